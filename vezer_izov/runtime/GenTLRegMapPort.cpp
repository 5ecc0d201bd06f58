/*
 * Routes port accesses into the register map and answers port info queries from the module's names
 * and the branding. Reads, writes and info queries ask IsPortImplemented first, so a subclass that
 * answers false turns them into GC_ERR_NOT_IMPLEMENTED. GenTLModule builds its persistence and
 * streaming operations from Prepare and End hooks, whose defaults here agree. A refused Start
 * needs no matching End: either nothing was prepared, or the product part has already been
 * released.
 */
#include "vezer_izov/runtime/GenTLRegMapPort.h"

#include "vezer_izov/runtime/ErrorHandling.h"
#include "vezer_izov/runtime/GenTLBranding.h"
#include "vezer_izov/runtime/InfoCommandHandling.h"
#include "vezer_izov/runtime/Logger.h"
#include "vezer_izov/runtime/MiscUtils.h"
#include "vezer_izov/runtime/SyncObjects.h"

namespace GenTLCore {

namespace {

constexpr const char* kNoPortText = "Port functionality not implemented for this module.";

} // namespace

GenTLRegMapPort::GenTLRegMapPort() = default;
GenTLRegMapPort::~GenTLRegMapPort() = default;

bool GenTLRegMapPort::IsPortImplemented()
{
    return true;
}
// These eight defaults consent, so a subclass overrides just the hooks it has work for.
bool GenTLRegMapPort::CorePrepareFeaturePersistence()
{
    return true;
}
bool GenTLRegMapPort::CoreEndFeaturePersistence()
{
    return true;
}
bool GenTLRegMapPort::CorePrepareRegisterStreaming()
{
    return true;
}
bool GenTLRegMapPort::CoreEndRegisterStreaming()
{
    return true;
}
bool GenTLRegMapPort::TLPrepareFeaturePersistence()
{
    return true;
}
bool GenTLRegMapPort::TLEndFeaturePersistence()
{
    return true;
}
bool GenTLRegMapPort::TLPrepareRegisterStreaming()
{
    return true;
}
bool GenTLRegMapPort::TLEndRegisterStreaming()
{
    return true;
}

GC_ERROR GenTLRegMapPort::OnReadPort(uint64_t address, void* buffer, size_t* size)
{
    if (!IsPortImplemented())
        return ReportError(GC_ERR_NOT_IMPLEMENTED, kNoPortText);
    // The map takes its size as a uint64_t reference, hence the copy. ReadFromRegMap serves a
    // request in full or fails, so on success *size already holds the right count and is not
    // written back.
    uint64_t request = *size;
    return ReadFromRegMap(address, buffer, request);
}

GC_ERROR GenTLRegMapPort::OnWritePort(uint64_t address, const void* buffer, size_t* size)
{
    if (!IsPortImplemented())
        return ReportError(GC_ERR_NOT_IMPLEMENTED, kNoPortText);
    uint64_t request = *size;
    return WriteToRegMap(address, buffer, request);
}

GC_ERROR GenTLRegMapPort::GetPortInfo(PORT_INFO_CMD cmd, INFO_DATATYPE* type, void* buffer, size_t* size)
{
    // The caller holds the lock already; taking it again (it is recursive) keeps a direct caller safe too.
    ScopedLock guard(*GetLock());
    if (!IsPortImplemented())
        return ReportError(GC_ERR_NOT_IMPLEMENTED, kNoPortText);
    // Compared unsigned: a negative command is as unknown as one above the table.
    switch (static_cast<uint32_t>(cmd)) {
    case PORT_INFO_ID:
        return WriteInfoString(type, buffer, size, GetID());
    case PORT_INFO_VENDOR:
        return WriteInfoString(type, buffer, size, GetBranding().VendorName());
    case PORT_INFO_MODEL:
        return WriteInfoString(type, buffer, size, GetBranding().ModelName());
    case PORT_INFO_TLTYPE:
        return WriteInfoString(type, buffer, size, GetBranding().TLType());
    case PORT_INFO_MODULE:
        return WriteInfoString(type, buffer, size, GetModuleName());
    case PORT_INFO_LITTLE_ENDIAN:
        return WriteInfoBool8(type, buffer, size, true);
    case PORT_INFO_BIG_ENDIAN:
        return WriteInfoBool8(type, buffer, size, false);
    // The access answers are constants that speak of the port as a whole; a single register may
    // still refuse a read or a write in the map.
    case PORT_INFO_ACCESS_READ:
        return WriteInfoBool8(type, buffer, size, true);
    case PORT_INFO_ACCESS_WRITE:
        return WriteInfoBool8(type, buffer, size, true);
    case PORT_INFO_ACCESS_NA:
        return WriteInfoBool8(type, buffer, size, false);
    case PORT_INFO_ACCESS_NI:
        return WriteInfoBool8(type, buffer, size, false);
    case PORT_INFO_VERSION:
        return WriteInfoString(type, buffer, size, GetBranding().ProducerVersion());
    case PORT_INFO_PORTNAME:
        return WriteInfoString(type, buffer, size, GetPortName());
    default:
        return ReportError(GC_ERR_NOT_IMPLEMENTED, "GetPortInfo: unknown port info command requested");
    }
}

GenTLModule::GenTLModule() = default;
GenTLModule::~GenTLModule() = default;

GC_ERROR GenTLModule::StartFeaturePersistence()
{
    if (!TLPrepareFeaturePersistence())
        return ReportError(GC_ERR_ACCESS_DENIED,
                           "TL-specific features refused to prepare for feature persistence operation.");
    if (!CorePrepareFeaturePersistence()) {
        // The product part has agreed by now, so it is released before the refusal is reported.
        // Its answer is ignored: the caller gets GC_ERR_ACCESS_DENIED either way.
        TLEndFeaturePersistence();
        return ReportError(GC_ERR_ACCESS_DENIED,
                           "Core features refused to prepare for feature persistence operation.");
    }
    return GC_ERR_SUCCESS;
}

void GenTLModule::EndFeaturePersistence()
{
    // The && is what skips the product hook after a framework failure; swapping the operands would
    // also reverse the order of clean-up.
    const bool cleaned = CoreEndFeaturePersistence() && TLEndFeaturePersistence();
    if (!cleaned)
        GENTL_LOG("Control", kLogLevelWarning,
                  "Failure reported during cleanup at the end of feature persistence operation.");
}

// Uses the order and rollback of StartFeaturePersistence, with the streaming hooks.
GC_ERROR GenTLModule::StartRegisterStreaming()
{
    if (!TLPrepareRegisterStreaming())
        return ReportError(GC_ERR_ACCESS_DENIED,
                           "TL-specific registers refused to prepare for register streaming operation.");
    if (!CorePrepareRegisterStreaming()) {
        TLEndRegisterStreaming();
        return ReportError(GC_ERR_ACCESS_DENIED,
                           "Core registers refused to prepare for register streaming operation.");
    }
    return GC_ERR_SUCCESS;
}

void GenTLModule::EndRegisterStreaming()
{
    // Works as in EndFeaturePersistence, but a failure is logged as an error here and as a warning
    // there.
    const bool cleaned = CoreEndRegisterStreaming() && TLEndRegisterStreaming();
    if (!cleaned)
        GENTL_LOG("Control", kLogLevelError,
                  "Failure reported during cleanup at the end of register streaming operation.");
}

PortURLInfo GenTLRegMapPort::MakeModuleURLInfo(const std::string& document, const std::vector<uint8_t>& sha1,
                                               const std::string& file_name)
{
    GenTLBranding& branding = GetBranding();
    // The listed size is the byte length of document, so document must be the same text that the
    // document register serves. The digest is passed on as given, not computed or compared here.
    return PortURLInfo(MakeLocalURL(file_name, document), branding.XmlFileVersionMajor(),
                       branding.XmlFileVersionMinor(), branding.XmlFileVersionSubMinor(), sha1,
                       document.size(), file_name);
}

} // namespace GenTLCore
