/*
 * Serves one GenTL interface from three pieces of state: its tag, the device list all_devs, whose
 * first nr_published_devs entries are the published ones, and the selector and timeout that the
 * register map writes. Queries and opens go through a short-lived ChildList view of that list.
 * Updates go to the DiscoveryUpdate template, which comes back through DeviceDiscoveryPolicy to
 * the virtual discovery, probe and creation hooks. Reads of the device registers go through
 * GetSelectedDevice, which first brings the selector into range. OnFinishConstruction has to run
 * after the constructor to set up the register map and events, and OnClose empties the list before
 * destruction.
 */
#include "vezer_izov/modules/GenTLInterface.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "vezer_izov/modules/ChildList.h"
#include "vezer_izov/modules/CommonRegisters.h"
#include "vezer_izov/runtime/ErrorHandling.h"
#include "vezer_izov/runtime/GenTLBranding.h"
#include "vezer_izov/runtime/GenTLRegisterMap.h"
#include "vezer_izov/runtime/InfoCommandHandling.h"
#include "vezer_izov/runtime/Logger.h"
#include "vezer_izov/runtime/MiscUtils.h"
#include "vezer_izov/runtime/SyncObjects.h"

namespace GenTLCore {

namespace {

// Shared by GetInterfaceInfo and the default GetCustomInterfaceInfo, so an unknown command reports
// the same text on either side of the custom range.
constexpr const char* kUnknownInfoCommand = "GetInterfaceInfo: unknown interface info command requested";

// Register ids of the interface.
enum : uint32_t {
    kRegInterfaceID = 2001,
    kRegDisplayName = 2002,
    kRegTLVersionsAvailable = 2003,
    kRegTLVersionMajor = 2004,
    kRegTLVersionMinor = 2005,
    kRegDeviceUpdateList = 2006,
    kRegNrDevices = 2007,
    kRegDeviceSelector = 2008,
    kRegDeviceAccessStatus = 2009,
    // ReadString tests for the run from kRegDeviceID to kRegDeviceUserID (2010 to 2014) as one
    // range, so these five ids must stay contiguous. Another id placed inside the run would land
    // in the inner default branch there and read the user-defined name.
    kRegDeviceID = 2010,
    kRegDeviceVendorName = 2011,
    kRegDeviceModelName = 2012,
    kRegDeviceSerialNumber = 2013,
    kRegDeviceUserID = 2014,
    kRegDeviceUserIDAvail = 2015,
    kRegDeviceTLVersionMajor = 2016,
    kRegDeviceTLVersionMinor = 2017,
    kRegDeviceUpdateTimeout = 2018,
    // kCommonRegisters numbers its registers from 2019, so the ids between the table and this one
    // are left to it; a new id must not fall into that gap.
    kRegDocument = 2024,
};

// The interface's standard registers, as the interface document addresses them.
const RegisterDef kInterfaceRegisters[] = {
    {kRegInterfaceID, kRegTypeString, 0x0, 128, kRegAccessRO, false},
    {kRegDisplayName, kRegTypeString, 0x80, 128, kRegAccessRO, false},
    {kRegTLVersionsAvailable, kRegTypeUInt32, 0x100, 4, kRegAccessRO, false},
    {kRegTLVersionMajor, kRegTypeUInt32, 0x104, 4, kRegAccessRO, false},
    {kRegTLVersionMinor, kRegTypeUInt32, 0x108, 4, kRegAccessRO, false},
    {kRegDeviceUpdateList, kRegTypeUInt32, 0x10000000, 4, kRegAccessWO, false},
    {kRegNrDevices, kRegTypeUInt32, 0x10000004, 4, kRegAccessRO, false},
    {kRegDeviceSelector, kRegTypeUInt32, 0x10000008, 4, kRegAccessRW, false},
    {kRegDeviceAccessStatus, kRegTypeUInt32, 0x1000000C, 4, kRegAccessRO, false},
    {kRegDeviceID, kRegTypeString, 0x10000010, 128, kRegAccessRO, false},
    {kRegDeviceVendorName, kRegTypeString, 0x10000090, 64, kRegAccessRO, false},
    {kRegDeviceModelName, kRegTypeString, 0x100000D0, 64, kRegAccessRO, false},
    {kRegDeviceSerialNumber, kRegTypeString, 0x10000110, 64, kRegAccessRO, false},
    {kRegDeviceUserID, kRegTypeString, 0x10000150, 64, kRegAccessRO, false},
    {kRegDeviceUserIDAvail, kRegTypeUInt32, 0x10000190, 4, kRegAccessRO, false},
    {kRegDeviceTLVersionMajor, kRegTypeUInt32, 0x10000194, 4, kRegAccessRO, false},
    {kRegDeviceTLVersionMinor, kRegTypeUInt32, 0x10000198, 4, kRegAccessRO, false},
    {kRegDeviceUpdateTimeout, kRegTypeUInt32, 0x1000019C, 4, kRegAccessRW, false},
};

// The zero, persistence and streaming registers, numbered on from the table.
constexpr CommonRegisters kCommonRegisters{2019};

// The branding's alternative interface id keys, read at the first use after the product branding is
// installed and kept for the life of the process.
std::vector<std::string> AlternativeInterfaceKeys()
{
    // Allocated once and never deleted, so no destructor runs for it at process exit and a late
    // caller still finds the cache.
    static BrandingListCache& cache = *new BrandingListCache;
    return cache.Get([] { return GetBranding().AlternativeInterfaceIDKeys(); });
}

// The branding's probe keys for devices, read and kept the same way.
std::vector<std::string> DeviceProbeKeys()
{
    static BrandingListCache& cache = *new BrandingListCache;
    return cache.Get([] { return GetBranding().AlternativeDeviceIDKeys(true); });
}

} // namespace

// The shared update template knows only the policy; this call reaches the product's override
// through the virtual DiscoverDevices.
GC_ERROR DeviceDiscoveryPolicy::Discover(GenTLInterface& owner,
                                         std::vector<SmartPointer<DeviceTag>>& candidates,
                                         uint64_t timeout_ms)
{
    return owner.DiscoverDevices(candidates, timeout_ms);
}

GC_ERROR DeviceDiscoveryPolicy::Probe(GenTLInterface& owner, const std::string& key, const std::string& value,
                                      SmartPointer<DeviceTag>& tag)
{
    return owner.ProbeSpecificDevice(key, value, tag);
}

SmartPointer<GenTLLocalDevice> DeviceDiscoveryPolicy::Create(GenTLInterface& owner,
                                                             const SmartPointer<DeviceTag>& tag)
{
    return owner.CreateDevice(tag);
}

// Nothing in the class changes itf_id after this point, which is why GetID can return it without
// taking the lock. The null test in the initializer keeps the tag from being dereferenced before
// the body can report the error.
GenTLInterface::GenTLInterface(const SmartPointer<InterfaceTag>& tag)
    : itf_tag(tag), itf_id(tag ? MakeInterfaceID(tag->GetID()) : std::string())
{
    GENTL_ASSERT_TEXT(static_cast<bool>(tag), "itf_tag");
    // Tested again beside the assertion, so that a null tag still ends in the inaccessible state
    // when execution continues past it.
    if (!tag) {
        GENTL_LOG("Assert", kLogLevelInfo, "Interface not fully constructed due to an internal error.");
        MarkInaccessible();
    }
}

// An orderly close meets both checks, because OnClose is where the device list is emptied.
GenTLInterface::~GenTLInterface()
{
    GENTL_ASSERT_TEXT(!IsOpen(), "!IsOpen ()");
    GENTL_ASSERT_TEXT(all_devs.empty(), "all_devs.empty ()");
}

void GenTLInterface::OnFinishConstruction()
{
    GenTLBranding& branding = GetBranding();
    // One copy of the document supplies both the register's length and the URL entry, so these two
    // agree. ReadString fetches the text again for kRegDocument, so the branding has to keep
    // returning the same document.
    const std::string document = branding.InterfaceXml();
    // Within each of the table's two blocks the registers follow one another without gaps: the
    // device id at 0x10000010 is 128 (0x80) bytes long, so the vendor name starts at 0x10000090.
    // Changing a length moves everything behind it, and the interface document has to match.
    AddRegisterTable(kInterfaceRegisters);
    AddRegisters(kCommonRegisters.Table());
    // The document's length is known only at run time, so its register cannot sit in the constant
    // table with the fixed lengths.
    AddStringRegister(DOCUMENT_REGADDR, document.size(), kRegAccessRO, kRegDocument);
    DefineCustomRegisters();
    // Comes after the last registration, the product's custom registers included; a register added
    // later would miss this step.
    FinalizeRegMap();

    SetURLs({MakeModuleURLInfo(document, branding.InterfaceXmlSha1(), branding.InterfaceXmlFileName())});

    // A module event only when the event source's own size query asks for one.
    CreateStandardEvents(false, 0);
    Finalize();
}

// Starts no discovery itself. Unless the product's hook does so, the list stays empty until an
// update runs, or until DevOpen finds no match and triggers one.
GC_ERROR GenTLInterface::OnOpen()
{
    return OpenInterface();
}

GC_ERROR GenTLInterface::OnClose()
{
    // The pool closed the open devices first; the next open starts with an empty list.
    all_devs.clear();
    // Has to drop to zero together with the list. GetSelectedDevice checks its index against this
    // count alone, so a stale count would make it index past the end of the emptied vector.
    nr_published_devs = 0;
    // The selector starts again at 0, while nodemap_dev_timeout is not reset and keeps the last
    // written value across a close.
    nodemap_dev_sel = 0;
    // Runs last, when the interface has already given up its references to the devices.
    CloseInterface();
    return GC_ERR_SUCCESS;
}

GC_ERROR GenTLInterface::ProbeSpecificDevice(const std::string&, const std::string&, SmartPointer<DeviceTag>&)
{
    return ReportError(GC_ERR_ERROR,
                       "Attempt to direct probe a device, but direct probing not fully implemented.");
}

GC_ERROR GenTLInterface::OpenInterface()
{
    return GC_ERR_SUCCESS;
}
void GenTLInterface::CloseInterface() {}

GC_ERROR GenTLInterface::GetCustomInterfaceInfo(INTERFACE_INFO_CMD, INFO_DATATYPE*, void*, size_t*)
{
    return ReportError(GC_ERR_NOT_IMPLEMENTED, kUnknownInfoCommand);
}

std::string GenTLInterface::GetDisplayName()
{
    // GetInterfaceInfo and ReadString call this with the lock already held; the second acquisition
    // relies on the lock being recursive.
    ScopedLock guard(*GetLock());
    if (!itf_tag)
        return std::string();
    const std::string tag_name = itf_tag->GetDisplayName();
    std::string name = GetBranding().InterfaceDisplayName(itf_tag->GetID(), tag_name);
    // An empty branding name counts as none given. The id in the fallback keeps interfaces with
    // equal tag names apart: a tag name "Port" and the id "X_ITF_1" give "Port (X_ITF_1)".
    if (name.empty())
        name = tag_name + " (" + itf_id + ")";
    return name;
}

GC_ERROR GenTLInterface::GetInterfaceInfo(INTERFACE_INFO_CMD cmd, INFO_DATATYPE* type, void* buffer,
                                          size_t* size)
{
    ScopedLock guard(*GetLock());
    switch (cmd) {
    case INTERFACE_INFO_ID:
        return WriteInfoString(type, buffer, size, itf_id);
    case INTERFACE_INFO_DISPLAYNAME:
        return WriteInfoString(type, buffer, size, GetDisplayName());
    case INTERFACE_INFO_TLTYPE:
        return WriteInfoString(type, buffer, size, GetBranding().TLType());
    default:
        break;
    }
    // Command 999 without a case above fails as not implemented, while 1000 goes to the virtual
    // hook with the caller's pointers passed on unchanged.
    if (cmd >= INTERFACE_INFO_CUSTOM_ID)
        return GetCustomInterfaceInfo(cmd, type, buffer, size);
    return ReportError(GC_ERR_NOT_IMPLEMENTED, kUnknownInfoCommand);
}

bool GenTLInterface::IsSameInterface(const SmartPointer<InterfaceTag>& candidate)
{
    if (!candidate)
        return false;
    ScopedLock guard(*GetLock());
    return itf_tag && itf_tag->IsSameInterface(*candidate);
}

bool GenTLInterface::MatchesAlternativeKey(const std::string& key, const std::string& value)
{
    // The key filter needs only the cached branding list, so it runs before the lock is taken; a
    // foreign key is turned away without waiting for a running discovery.
    const std::vector<std::string> keys = AlternativeInterfaceKeys();
    if (std::find(keys.begin(), keys.end(), key) == keys.end())
        return false;
    ScopedLock guard(*GetLock());
    return itf_tag && itf_tag->MatchesAlternativeKey(key, value);
}

// ---------------------------------------------------------------------------------------------------
// Device list

ChildList<GenTLLocalDevice> GenTLInterface::Devices() const
{
    // The initializer is positional, so the order of these texts must follow the members of
    // ChildListTexts. Static storage lets them outlive the view returned below.
    static constexpr ChildListTexts kTexts = {
        "GetNumDevices: invalid num_devices pointer",
        "GetDeviceID: invalid device index, exceeding number of devices",
        "GetDeviceInfo: invalid device ID pointer",
        "GetDeviceInfo: invalid device ID, no such device exists",
        "DevOpen: invalid device ID pointer",
        "DevOpen: invalid device ID, no such device exists",
        "DevOpen: the requested device exists in the list, but is marked as inaccessible",
    };
    // The callers in this class take the lock first and use the view within a single statement. It
    // should not be kept beyond that, since an update changes the list and the count.
    return ChildList<GenTLLocalDevice>(all_devs, nr_published_devs, kTexts);
}

GC_ERROR GenTLInterface::GetNumDevices(uint32_t* num_devices)
{
    ScopedLock guard(*GetLock());
    return Devices().GetNum(num_devices);
}

GC_ERROR GenTLInterface::GetDeviceID(uint32_t index, char* buffer, size_t* size)
{
    ScopedLock guard(*GetLock());
    return Devices().GetID(index, buffer, size);
}

GC_ERROR GenTLInterface::GetDeviceInfo(const char* id, DEVICE_INFO_CMD cmd, INFO_DATATYPE* type, void* buffer,
                                       size_t* size)
{
    ScopedLock guard(*GetLock());
    // ChildList resolves the id and the callback adds only the command and the caller's buffers.
    // The device is called with the interface's lock held, in keeping with the lock order.
    return Devices().GetInfo(
        id, [&](GenTLLocalDevice& dev) { return dev.GetDeviceInfo(cmd, type, buffer, size); });
}

GC_ERROR GenTLInterface::DevOpen(const char* id, DEVICE_ACCESS_FLAGS flags,
                                 SmartPointer<GenTLLocalDevice>& dev)
{
    ScopedLock guard(*GetLock());
    GENTL_ASSERT_TEXT(!dev, "!dev");
    // A probe key names one device the product can look for directly; anything else needs the full
    // discovery.
    const auto update = [this](bool key_value, const std::string& key, const std::string& value) {
        // Stays false for an id that is not a key and value pair; a pair also has to use one of
        // the branding's probe keys. If "serial" is such a key, the pair "serial" and "123" probes
        // for that one device with timeout 0; with any other key the full discovery runs with the
        // branding's default timeout.
        bool probe = false;
        if (key_value) {
            const std::vector<std::string> probe_keys = DeviceProbeKeys();
            probe = std::find(probe_keys.begin(), probe_keys.end(), key) != probe_keys.end();
        }
        // Both branches pass false for update_published, so opening a device does not ask for a
        // change to the list that the index-based calls show.
        return probe ? UpdateDeviceListWithProbe(false, 0, key, value)
                     : UpdateDeviceList(false, GetBranding().DefaultDiscoveryTimeout());
    };
    // The update callback takes the interface's lock again from inside this call, which the
    // recursive lock permits. On failure dev may still be null, so the flags are set only after
    // success.
    const GC_ERROR opened = Devices().Open(id, update, dev);
    // The device checks the flags itself when the pool opens it.
    if (opened == GC_ERR_SUCCESS)
        dev->SetRequestedAccess(flags);
    return opened;
}

GC_ERROR GenTLInterface::UpdateDeviceList(bool update_published, uint64_t timeout_ms)
{
    // A plain update is the probe variant with an empty key and value, so both take the same path
    // under the same lock.
    return UpdateDeviceListWithProbe(update_published, timeout_ms, std::string(), std::string());
}

GC_ERROR GenTLInterface::UpdateDeviceListWithProbe(bool update_published, uint64_t timeout_ms,
                                                   const std::string& probe_key,
                                                   const std::string& probe_value)
{
    ScopedLock guard(*GetLock());
    // The list and its count go in together because they describe one state: the count says how
    // many leading entries are published. The lock is held for the whole discovery, so a long
    // timeout also holds up other calls that need it.
    return DiscoveryUpdate<DeviceDiscoveryPolicy>::Run(*this, all_devs, nr_published_devs, update_published,
                                                       timeout_ms, probe_key, probe_value);
}

GC_ERROR GenTLInterface::UpdatePublishedDeviceList(bool* changed, uint64_t timeout_ms)
{
    ScopedLock guard(*GetLock());
    return DiscoveryUpdate<DeviceDiscoveryPolicy>::RunAndReportChange(*this, all_devs, nr_published_devs,
                                                                      changed, timeout_ms);
}

GenTLLocalDevice* GenTLInterface::GetSelectedDevice()
{
    ScopedLock guard(*GetLock());
    // This case must come before the clamp: with no published device, nr_published_devs - 1 would
    // wrap to 4294967295 and be used as an index.
    if (nr_published_devs == 0) {
        nodemap_dev_sel = 0;
        return nullptr;
    }
    // The clamped value is written back, not just used once. With 3 published devices a selector
    // of 7 becomes 2, and it stays 2 if the list later grows to 10.
    if (nodemap_dev_sel >= nr_published_devs)
        nodemap_dev_sel = nr_published_devs - 1;
    // A plain pointer that adds no reference; the list keeps the device alive. The register
    // methods hold the interface's lock while they use it, and a caller elsewhere needs the same
    // protection against an update dropping the device.
    return all_devs[nodemap_dev_sel].Get();
}

// ---------------------------------------------------------------------------------------------------
// Registers

GC_ERROR GenTLInterface::ReadUInt32(uint32_t id, uint32_t& value)
{
    ScopedLock guard(*GetLock());
    GenTLBranding& branding = GetBranding();
    switch (id) {
    case kRegTLVersionsAvailable:
        value = branding.TLType() == "Custom" ? 0 : 1;
        return GC_ERR_SUCCESS;
    case kRegTLVersionMajor:
        value = static_cast<uint32_t>(branding.TLVersionMajor());
        return GC_ERR_SUCCESS;
    case kRegTLVersionMinor:
        value = static_cast<uint32_t>(branding.TLVersionMinor());
        return GC_ERR_SUCCESS;
    case kRegNrDevices:
        value = nr_published_devs;
        return GC_ERR_SUCCESS;
    case kRegDeviceSelector:
        // Called for its side effect of clamping the selector, so the value read back is the one
        // in force. After writing 9 with 2 devices published, the read gives 1.
        GetSelectedDevice();
        value = nodemap_dev_sel;
        return GC_ERR_SUCCESS;
    case kRegDeviceAccessStatus: {
        GenTLLocalDevice* const dev = GetSelectedDevice();
        const DEVICE_ACCESS_STATUS status =
            dev != nullptr ? dev->GetAccessStatus() : DEVICE_ACCESS_STATUS_UNKNOWN;
        // In the GenTL numbering the accepted range runs from 1 to 6. A status outside it, such as
        // a custom value of 1000, reads 0, just as when no device is selected.
        value = status >= DEVICE_ACCESS_STATUS_READWRITE && status <= DEVICE_ACCESS_STATUS_OPEN_READONLY
                    ? static_cast<uint32_t>(status)
                    : 0;
        return GC_ERR_SUCCESS;
    }
    case kRegDeviceUserIDAvail: {
        GenTLLocalDevice* const dev = GetSelectedDevice();
        value = dev != nullptr && dev->SupportsUserID() ? 1 : 0;
        return GC_ERR_SUCCESS;
    }
    case kRegDeviceTLVersionMajor: {
        GenTLLocalDevice* const dev = GetSelectedDevice();
        value = dev != nullptr ? dev->GetTLVersionMajor() : 0;
        return GC_ERR_SUCCESS;
    }
    case kRegDeviceTLVersionMinor: {
        GenTLLocalDevice* const dev = GetSelectedDevice();
        value = dev != nullptr ? dev->GetTLVersionMinor() : 0;
        return GC_ERR_SUCCESS;
    }
    case kRegDeviceUpdateTimeout:
        value = nodemap_dev_timeout;
        return GC_ERR_SUCCESS;
    default:
        // The return value tells whether the id belongs to the common registers; if not, control
        // falls to the internal error below.
        if (kCommonRegisters.Read(id, value))
            return GC_ERR_SUCCESS;
        break;
    }
    // A readable uint32 register added to kInterfaceRegisters also needs a case above, or its
    // reads end here. The write-only kRegDeviceUpdateList has none.
    GENTL_ASSERT_TEXT(false, "false && \"Unknown interface uint32 register read\"");
    return ReportError(GC_ERR_ERROR,
                       "Internal error: cannot identify the interface uint32 register to be read");
}

GC_ERROR GenTLInterface::ReadString(uint32_t id, std::string& value)
{
    ScopedLock guard(*GetLock());
    switch (id) {
    case kRegInterfaceID:
        value = itf_id;
        return GC_ERR_SUCCESS;
    case kRegDisplayName:
        value = GetDisplayName();
        return GC_ERR_SUCCESS;
    case kRegDocument:
        value = GetBranding().InterfaceXml();
        return GC_ERR_SUCCESS;
    default:
        break;
    }
    if (id >= kRegDeviceID && id <= kRegDeviceUserID) {
        GenTLLocalDevice* const dev = GetSelectedDevice();
        // Cleared before the null test, so that with no published device the read succeeds with an
        // empty text and leaves nothing of the caller's old value.
        value.clear();
        if (dev == nullptr)
            return GC_ERR_SUCCESS;
        switch (id) {
        case kRegDeviceID:
            value = dev->GetID();
            break;
        case kRegDeviceVendorName:
            value = dev->GetVendor();
            break;
        case kRegDeviceModelName:
            value = dev->GetModel();
            break;
        case kRegDeviceSerialNumber:
            value = dev->GetSerialNumber();
            break;
        // Within the range tested above, only kRegDeviceUserID is left for this branch. One hold
        // of the device's lock covers both the support check and the name, and it is taken after
        // the interface's lock as the lock order demands.
        default: {
            // A device whose tag has no user-defined name reads an empty text.
            ScopedLock device_guard(*dev->GetLock());
            if (dev->SupportsUserID())
                value = dev->GetUserDefinedNameLocked();
            break;
        }
        }
        return GC_ERR_SUCCESS;
    }
    GENTL_ASSERT_TEXT(false, "false && \"Unknown interface string register read\"");
    return ReportError(GC_ERR_ERROR,
                       "Internal error: cannot identify the interface string register to be read");
}

GC_ERROR GenTLInterface::WriteUInt32(uint32_t id, uint32_t value)
{
    ScopedLock guard(*GetLock());
    switch (id) {
    // Works as a command: the written value is ignored and the discovery runs, with publication,
    // inside the write call. It uses the timeout stored at that moment, so kRegDeviceUpdateTimeout
    // has to be written beforehand.
    case kRegDeviceUpdateList:
        // The write itself succeeds whatever the discovery answers; its failure is already reported.
        UpdateDeviceList(true, DiscoveryTimeoutOfRegister(nodemap_dev_timeout));
        return GC_ERR_SUCCESS;
    case kRegDeviceSelector:
        // Stored without a range check; GetSelectedDevice clamps it at the next use. A 5 written
        // while nothing is published survives an update that publishes 8 devices, but a device
        // register read in between resets it to 0.
        nodemap_dev_sel = value;
        return GC_ERR_SUCCESS;
    case kRegDeviceUpdateTimeout:
        nodemap_dev_timeout = value;
        return GC_ERR_SUCCESS;
    default:
        // The return value says whether the id was a common register, and result carries the
        // outcome of the write. A recognized register whose write fails therefore returns its own
        // error and not the unknown register one.
        if (GC_ERROR result = GC_ERR_SUCCESS; kCommonRegisters.Write(*this, id, result))
            return result;
        break;
    }
    // The read-only registers of the table have no case above, so a write to one of them would end
    // here if it got this far.
    GENTL_ASSERT_TEXT(false, "false && \"Unknown interface uint32 register write\"");
    return ReportError(GC_ERR_ERROR,
                       "Internal error: cannot identify the interface uint32 register to be written");
}

} // namespace GenTLCore
