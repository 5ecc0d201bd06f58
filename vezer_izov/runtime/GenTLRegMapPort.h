#pragma once
// A port served by a register map (GenTLRegMapPort), with the module-level operations every module
// shares: whether it has a port at all, its names for GCGetPortInfo and the hooks of feature persistence
// and register streaming; and the module base (GenTLModule), which adds the event source and the four
// operations that the modules' persistence and streaming registers call.
//
// Construction of a module (its OnFinishConstruction, under the module lock), in this order: the register
// map (standard registers, the document register at DOCUMENT_REGADDR, DefineCustomRegisters,
// FinalizeRegMap), then the URL table (MakeModuleURLInfo and SetURLs), then the events.

#include <cstdint>
#include <string>
#include <vector>

#include "vezer_izov/runtime/GenTLEventSrc.h"
#include "vezer_izov/runtime/GenTLPort.h"
#include "vezer_izov/runtime/GenTLRegisterMap.h"

namespace GenTLCore {

class GenTLRegMapPort : public GenTLPort, public GenTLRegisterMap {
public:
    GenTLRegMapPort();
    ~GenTLRegMapPort() override;

    // Port accesses go to the register map when the module has a port.
    GC_ERROR OnReadPort(uint64_t address, void* buffer, size_t* size) override;
    GC_ERROR OnWritePort(uint64_t address, const void* buffer, size_t* size) override;
    // PORT_INFO_ID to PORT_INFO_PORTNAME; any other command is not implemented.
    GC_ERROR GetPortInfo(PORT_INFO_CMD cmd, INFO_DATATYPE* type, void* buffer, size_t* size) override;

    // False for a module without a port (the buffer module): every port access and port query then fails.
    virtual bool IsPortImplemented();
    // The PORT_INFO_MODULE and PORT_INFO_PORTNAME texts.
    virtual std::string GetModuleName() = 0;
    virtual std::string GetPortName() = 0;
    // Framework (Core) and product (TL) parts of preparing for, and cleaning up after, feature persistence
    // and register streaming.  A Prepare hook answering false refuses; an End hook answering false reports
    // a failed clean-up.
    virtual bool CorePrepareFeaturePersistence();
    virtual bool CoreEndFeaturePersistence();
    virtual bool CorePrepareRegisterStreaming();
    virtual bool CoreEndRegisterStreaming();
    virtual bool TLPrepareFeaturePersistence();
    virtual bool TLEndFeaturePersistence();
    virtual bool TLPrepareRegisterStreaming();
    virtual bool TLEndRegisterStreaming();

    // The one local URL entry of a module's document: the URL from the file name and document, the file
    // version from the branding, the given digest, the document's length as size.
    static PortURLInfo MakeModuleURLInfo(const std::string& document, const std::vector<uint8_t>& sha1,
                                         const std::string& file_name);
};

// Base of the five module classes: a register-map port that is also an event source working under the
// module's own lock.  Destroyed in the order event source, register map, URL table, handle.
class GenTLModule : public GenTLRegMapPort, public GenTLEventSrc {
public:
    GenTLModule();
    ~GenTLModule() override;

    CriticalSection* GetOwnerLock() override { return GetLock(); }

    // Called by the modules' persistence and streaming register writes, under the module lock.  The
    // product part is asked first and the framework part second; a framework refusal undoes the product
    // part.  The End operations clean up framework first, product only when that succeeded, and log a
    // failure without reporting it.
    GC_ERROR StartFeaturePersistence();
    void EndFeaturePersistence();
    GC_ERROR StartRegisterStreaming();
    void EndRegisterStreaming();
};

} // namespace GenTLCore
