#pragma once
// The interface module: the object behind an IF handle.  The system's discovery update makes one for each
// interface tag of the product; TLOpenInterface opens it and IFClose closes it.
//
// The interface keeps its tag for life and the list of its local devices, published ones first, which the
// discovery update brings up to date from the product's device discovery or from a direct probe of one
// device by key and value.  It opens devices by GenTL id or alternative key, answers device ids by index,
// device information by id and its own interface information, and serves its register map, whose
// selector registers describe one device of the published list.  The product derives its interface class
// from it and supplies the device discovery, the probe and the creation of its local devices.
//
// Every public operation, its register accesses (through its port) and its discovery run under the
// interface's own (recursive) lock.  Lock order: the library lock, the system's lock where the call comes
// through the system, the interface's, then a device's.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vezer_izov/modules/ChildList.h"
#include "vezer_izov/modules/DiscoveryTags.h"
#include "vezer_izov/modules/DiscoveryUpdate.h"
#include "vezer_izov/modules/GenTLLocalDevice.h"
#include "vezer_izov/runtime/GenTL.h"
#include "vezer_izov/runtime/GenTLRegMapPort.h"
#include "vezer_izov/runtime/SmartPointers.h"

namespace GenTLCore {

class GenTLInterface;

// The device list's rules of the discovery update.
struct DeviceDiscoveryPolicy {
    using Owner = GenTLInterface;
    using Child = GenTLLocalDevice;
    using Tag = DeviceTag;
    static constexpr bool kDevices = true;
    static constexpr const char* kNoun = "device";
    static constexpr const char* kArticle = "A";
    static GC_ERROR Discover(GenTLInterface& owner, std::vector<SmartPointer<DeviceTag>>& candidates,
                             uint64_t timeout_ms);
    static GC_ERROR Probe(GenTLInterface& owner, const std::string& key, const std::string& value,
                          SmartPointer<DeviceTag>& tag);
    static SmartPointer<GenTLLocalDevice> Create(GenTLInterface& owner, const SmartPointer<DeviceTag>& tag);
    static bool IsSame(GenTLLocalDevice& child, const SmartPointer<DeviceTag>& candidate)
    {
        return child.IsSameDevice(candidate);
    }
    static void TakeOver(GenTLLocalDevice& child, const SmartPointer<DeviceTag>& candidate)
    {
        child.UpdateTag(candidate);
    }
};

class GenTLInterface : public GenTLModule {
public:
    // Shares the tag; the id is the branding's prefix, "_ITF_" and the tag's id.  A null tag is an internal
    // error: the interface then has an empty id and marks itself inaccessible, so it is never handed out.
    explicit GenTLInterface(const SmartPointer<InterfaceTag>& tag);
    // The interface must be closed and its device list empty by then (internal errors otherwise).
    ~GenTLInterface() override;

    std::string GetID() const override { return itf_id; }
    bool IsPortImplemented() override { return true; }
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

    // IFGetNumDevices, IFGetDeviceID (by index) and IFGetDeviceInfo (by GenTL id, byte for byte): the
    // published devices only.
    GC_ERROR GetNumDevices(uint32_t* num_devices);
    GC_ERROR GetDeviceID(uint32_t index, char* buffer, size_t* size);
    GC_ERROR GetDeviceInfo(const char* id, DEVICE_INFO_CMD cmd, INFO_DATATYPE* type, void* buffer,
                           size_t* size);
    // The body of IFOpenDevice: by GenTL id or alternative key, published or not.  When nothing accessible
    // matches, one discovery without publication runs first: a probe of the id's key and value when the key
    // is a probe key, else the device discovery; its failure is returned as it is.  The open flags go to the
    // device, which checks them when it is opened.  dev must be empty on entry.
    GC_ERROR DevOpen(const char* id, DEVICE_ACCESS_FLAGS flags, SmartPointer<GenTLLocalDevice>& dev);
    // The published device the (clamped) DeviceSelector names; null when none is published.
    GenTLLocalDevice* GetSelectedDevice();

    // The discovery update of the device list (without probe, or with the probe's key and value), and the
    // body of IFUpdateDeviceList.
    GC_ERROR UpdateDeviceList(bool update_published, uint64_t timeout_ms);
    GC_ERROR UpdateDeviceListWithProbe(bool update_published, uint64_t timeout_ms,
                                       const std::string& probe_key, const std::string& probe_value);
    GC_ERROR UpdatePublishedDeviceList(bool* changed, uint64_t timeout_ms);

    // The product's own information commands (from 1000); the default knows none (-1003).
    virtual GC_ERROR GetCustomInterfaceInfo(INTERFACE_INFO_CMD cmd, INFO_DATATYPE* type, void* buffer,
                                            size_t* size);
    // The product's device discovery: appends one tag per device found to the empty list.  A non-zero
    // result ends the update with it.
    virtual GC_ERROR DiscoverDevices(std::vector<SmartPointer<DeviceTag>>& candidates,
                                     uint64_t timeout_ms) = 0;
    // Looks for the one device the key and value name; leaves the tag null when there is none.  The default
    // cannot probe (-1001); a product whose branding lists probe keys overrides it.
    virtual GC_ERROR ProbeSpecificDevice(const std::string& key, const std::string& value,
                                         SmartPointer<DeviceTag>& tag);
    // A new, not yet finished local device on the tag; null means out of memory.
    virtual SmartPointer<GenTLLocalDevice> CreateDevice(const SmartPointer<DeviceTag>& tag) = 0;
    // The product's work when the interface is opened (non-zero refuses the open, after reporting its own
    // error) and closed.  Defaults: accept, nothing.
    virtual GC_ERROR OpenInterface();
    virtual void CloseInterface();

    GC_ERROR ReadUInt32(uint32_t id, uint32_t& value) override;
    GC_ERROR ReadString(uint32_t id, std::string& value) override;
    GC_ERROR WriteUInt32(uint32_t id, uint32_t value) override;

protected:
    GC_ERROR OnOpen() override;
    // Releases the device list, then the product's CloseInterface.
    GC_ERROR OnClose() override;
    // Registers, URL table and standard events.
    void OnFinishConstruction() override;

    const SmartPointer<InterfaceTag>& Tag() const noexcept { return itf_tag; }

private:
    // The consumer's view of the device list, with the interface's error texts.
    ChildList<GenTLLocalDevice> Devices() const;

    SmartPointer<InterfaceTag> itf_tag;
    std::string itf_id;
    std::vector<SmartPointer<GenTLLocalDevice>> all_devs;
    uint32_t nr_published_devs = 0;
    uint32_t nodemap_dev_sel = 0;
    uint32_t nodemap_dev_timeout = 0;
};

} // namespace GenTLCore
