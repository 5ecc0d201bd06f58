#pragma once
// The interface module: the object behind an IF handle.  The system's discovery update makes one for each
// interface tag of the product; TLOpenInterface opens it and IFClose closes it.
//
// This class holds the interface's identity: its tag (kept for life), its GenTL id, its display name, the
// questions discovery and TLOpenInterface ask of it (same interface as a candidate, alternative key) and
// its information commands.  The product derives its interface class from it.

#include <cstddef>
#include <string>

#include "vezer_izov/modules/DiscoveryTags.h"
#include "vezer_izov/runtime/GenTL.h"
#include "vezer_izov/runtime/GenTLRegMapPort.h"
#include "vezer_izov/runtime/SmartPointers.h"

namespace GenTLCore {

class GenTLInterface : public GenTLModule {
public:
    // Shares the tag; the id is the branding's prefix, "_ITF_" and the tag's id.  A null tag is an internal
    // error: the interface then has an empty id and marks itself inaccessible, so it is never handed out.
    explicit GenTLInterface(const SmartPointer<InterfaceTag>& tag);
    // The interface must be closed by then (internal error otherwise).
    ~GenTLInterface() override;

    std::string GetID() const override { return itf_id; }
    std::string GetModuleName() override { return "TLInterface"; }
    std::string GetPortName() override { return "InterfacePort"; }

    // INTERFACE_INFO_ID, _DISPLAYNAME and _TLTYPE; commands from 1000 go to GetCustomInterfaceInfo, any
    // other fails with -1003.  Under the interface's lock.
    GC_ERROR GetInterfaceInfo(INTERFACE_INFO_CMD cmd, INFO_DATATYPE* type, void* buffer, size_t* size);
    // The branding's display name for the tag's id and display name; when it gives none, the tag's display
    // name, " (", the id and ")".
    std::string GetDisplayName();
    // Whether the interface's own tag claims the candidate; false for a null candidate.
    bool IsSameInterface(const SmartPointer<InterfaceTag>& candidate);
    // False unless the key is one of the branding's alternative interface id keys; then the tag decides,
    // under the interface's lock.
    bool MatchesAlternativeKey(const std::string& key, const std::string& value);

    // The product's own information commands (from 1000); the default knows none (-1003).
    virtual GC_ERROR GetCustomInterfaceInfo(INTERFACE_INFO_CMD cmd, INFO_DATATYPE* type, void* buffer,
                                            size_t* size);
    // The product's work when the interface is opened (non-zero refuses the open, after reporting its own
    // error) and closed.  Defaults: accept, nothing.
    virtual GC_ERROR OpenInterface();
    virtual void CloseInterface();

protected:
    GC_ERROR OnOpen() override;
    GC_ERROR OnClose() override;

    const SmartPointer<InterfaceTag>& Tag() const noexcept { return itf_tag; }

private:
    SmartPointer<InterfaceTag> itf_tag;
    std::string itf_id;
};

} // namespace GenTLCore
