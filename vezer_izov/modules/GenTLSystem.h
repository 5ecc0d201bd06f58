#pragma once
// The system module: the root of the module tree and the object behind the TL handle.  One exists per
// initialised library: the library creates and finishes it at GCInitLib, TLOpen registers and opens it,
// TLClose or GCCloseLib closes it.  It answers the TL information, keeps the list of interface modules and
// publishes it (the discovery update), opens interfaces by id or alternative key, answers interface ids
// by index and interface information by id, and serves the system's registers, whose document the
// branding supplies.  The product derives its system from it and supplies the interface discovery.
//
// Every public operation, its register accesses (through its port) and its discovery run under the
// system's own (recursive) lock.  Lock order: the library lock, then the system's, then an interface's.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vezer_izov/modules/ChildList.h"
#include "vezer_izov/modules/DiscoveryTags.h"
#include "vezer_izov/modules/DiscoveryUpdate.h"
#include "vezer_izov/modules/GenTLInterface.h"
#include "vezer_izov/runtime/GenTL.h"
#include "vezer_izov/runtime/GenTLRegMapPort.h"
#include "vezer_izov/runtime/SmartPointers.h"

namespace GenTLCore {

class GenTLSystem;

// The interface list's rules of the discovery update.
struct InterfaceDiscoveryPolicy {
    using Owner = GenTLSystem;
    using Child = GenTLInterface;
    using Tag = InterfaceTag;
    static constexpr bool kDevices = false;
    static constexpr const char* kNoun = "interface";
    static constexpr const char* kArticle = "An";
    static GC_ERROR Discover(GenTLSystem& owner, std::vector<SmartPointer<InterfaceTag>>& candidates,
                             uint64_t timeout_ms);
    static SmartPointer<GenTLInterface> Create(GenTLSystem& owner, const SmartPointer<InterfaceTag>& tag);
    static bool IsSame(GenTLInterface& child, const SmartPointer<InterfaceTag>& candidate)
    {
        return child.IsSameInterface(candidate);
    }
};

class GenTLSystem : public GenTLModule {
public:
    // At most one system object lives at a time (internal error otherwise).
    GenTLSystem();
    // The system must be closed and its list empty by then (internal errors otherwise).
    ~GenTLSystem() override;

    std::string GetID() const override { return tl_id; }
    // The branding's id prefix and "_SYSTEM".
    std::string GetUniqueID() const override;
    bool IsPortImplemented() override { return true; }
    std::string GetModuleName() override { return "TLSystem"; }
    std::string GetPortName() override { return "TLPort"; }

    // TLGetInfo and GCGetInfo.
    GC_ERROR GetTLInfo(TL_INFO_CMD cmd, INFO_DATATYPE* type, void* buffer, size_t* size);
    GC_ERROR GetNumInterfaces(uint32_t* num_interfaces);
    GC_ERROR GetInterfaceID(uint32_t index, char* buffer, size_t* size);
    // Published interfaces only, by their GenTL id byte for byte.
    GC_ERROR GetInterfaceInfo(const char* id, INTERFACE_INFO_CMD cmd, INFO_DATATYPE* type, void* buffer,
                              size_t* size);
    // The body of TLOpenInterface: by GenTL id or alternative key, published or not, with one discovery
    // run without publication when nothing accessible matches.  itf must be empty on entry.
    GC_ERROR ItfOpen(const char* id, SmartPointer<GenTLInterface>& itf);

    // The discovery update of the interface list, and the body of TLUpdateInterfaceList.
    GC_ERROR UpdateInterfaceList(bool update_published, uint64_t timeout_ms);
    GC_ERROR UpdatePublishedInterfaceList(bool* changed, uint64_t timeout_ms);

    // The product's own TL information commands (from 1000); the default knows none (-1003).
    virtual GC_ERROR GetCustomTLInfo(TL_INFO_CMD cmd, INFO_DATATYPE* type, void* buffer, size_t* size);
    // The product's interface discovery: appends one tag per interface present to the empty list.  A
    // non-zero result ends the update with it.
    virtual GC_ERROR DiscoverInterfaces(std::vector<SmartPointer<InterfaceTag>>& candidates,
                                        uint64_t timeout_ms) = 0;
    // A new, not yet finished interface on the tag; null means out of memory.
    virtual SmartPointer<GenTLInterface> CreateInterface(const SmartPointer<InterfaceTag>& tag) = 0;

    GC_ERROR ReadUInt32(uint32_t id, uint32_t& value) override;
    GC_ERROR ReadString(uint32_t id, std::string& value) override;
    GC_ERROR WriteUInt32(uint32_t id, uint32_t value) override;
    GC_ERROR WriteString(uint32_t id, const std::string& value) override;

    // Number of live system objects (diagnostics and tests).
    static int32_t InstanceCount() noexcept { return system_instances.load(); }

protected:
    // Releases every interface of the list.
    GC_ERROR OnClose() override;
    // Registers, URL table and standard events.
    void OnFinishConstruction() override;

    // "Ortivane_GenTL_1_6" unless a product constructor sets another.
    std::string tl_id;

private:
    // Index of the published interface the selector names, clamped (and stored back); false when none is
    // published.
    bool SelectedInterface(uint32_t& index);
    // The consumer's view of the interface list, with the system's error texts.
    ChildList<GenTLInterface> Interfaces() const;

    static std::atomic<int32_t> system_instances;

    std::vector<SmartPointer<GenTLInterface>> all_itfs;
    uint32_t nr_published_itfs = 0;
    uint32_t nodemap_itf_sel = 0;
    uint32_t nodemap_itf_timeout = 0;
    uint32_t test_rw_value = 0;
    uint32_t test_wo_value = 0;
    std::string test_rw_text;
    std::string test_wo_text;
};

} // namespace GenTLCore
