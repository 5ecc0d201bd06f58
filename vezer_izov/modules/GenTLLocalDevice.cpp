/*
 * Implements a local device module: opening and closing it, handing out its remote port and data
 * streams, answering info commands and serving its registers. OnFinishConstruction builds the
 * register map, the document URL and the events; OnOpen then connects through OpenDevice and
 * creates the streams and the remote device, which stay in all_stms and remote until OnClose drops
 * them. Identity data comes from the DeviceTag, while thread settings written to registers wait in
 * evt_thread_policy and evt_thread_priority until they are applied. Methods call one another with
 * the object's lock held (ReadUInt32 calls GetAccessStatus, for one), so that lock has to be
 * recursive.
 */
#include "vezer_izov/modules/GenTLLocalDevice.h"

#include <algorithm>
#include <climits>
#include <mutex>
#include <new>
#include <vector>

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

constexpr const char* kUnknownDeviceInfo = "GetDeviceInfo: unknown device info command requested";
// Stands for "not set" in the event-engine thread registers.
constexpr int32_t kNotSet = INT_MAX;

// Register ids of the local device.
enum : uint32_t {
    // Each id links a row of kDeviceRegisters to a case in the Read and Write methods below, so a
    // new register needs both. Ids 3019 to 3023 are left free here because kCommonRegisters starts
    // numbering at 3019; kRegDocument follows at 3024 and is not in the table, as its length is
    // known only at run time.
    kRegDeviceID = 3001,
    kRegSerialNumber = 3002,
    kRegUserID = 3003,
    kRegVendorName = 3004,
    kRegModelName = 3005,
    kRegVersion = 3006,
    kRegManufacturerInfo = 3007,
    kRegDisplayName = 3008,
    kRegAccessStatus = 3009,
    kRegUserIDAvail = 3010,
    kRegNrStreams = 3011,
    kRegStreamSelector = 3012,
    kRegStreamID = 3013,
    kRegEventEngineControl = 3014,
    kRegEventsPolicyImpl = 3015,
    kRegEventsPolicy = 3016,
    kRegEventsPriority = 3017,
    kRegEventsApplyPriority = 3018,
    kRegDocument = 3024,
};

// The local device's standard registers, as the local device document addresses them.
const RegisterDef kDeviceRegisters[] = {
    {kRegDeviceID, kRegTypeString, 0x0, 128, kRegAccessRO, false},
    {kRegSerialNumber, kRegTypeString, 0x80, 64, kRegAccessRO, false},
    {kRegUserID, kRegTypeString, 0xC0, 64, kRegAccessRO, false},
    {kRegVendorName, kRegTypeString, 0x100, 64, kRegAccessRO, false},
    {kRegModelName, kRegTypeString, 0x140, 64, kRegAccessRO, false},
    {kRegVersion, kRegTypeString, 0x180, 64, kRegAccessRO, false},
    {kRegManufacturerInfo, kRegTypeString, 0x1C0, 64, kRegAccessRO, false},
    {kRegDisplayName, kRegTypeString, 0x200, 128, kRegAccessRO, false},
    {kRegAccessStatus, kRegTypeUInt32, 0x280, 4, kRegAccessRO, false},
    {kRegUserIDAvail, kRegTypeUInt32, 0x284, 4, kRegAccessRO, false},
    {kRegNrStreams, kRegTypeUInt32, 0x10000000, 4, kRegAccessRO, false},
    {kRegStreamSelector, kRegTypeUInt32, 0x10000004, 4, kRegAccessRW, false},
    {kRegStreamID, kRegTypeString, 0x10000010, 128, kRegAccessRO, false},
    {kRegEventEngineControl, kRegTypeUInt32, 0x20000000, 4, kRegAccessRO, false},
    {kRegEventsPolicyImpl, kRegTypeUInt32, 0x20000004, 4, kRegAccessRO, false},
    {kRegEventsPolicy, kRegTypeInt32, 0x20000008, 4, kRegAccessRW, false},
    {kRegEventsPriority, kRegTypeInt32, 0x2000000C, 4, kRegAccessRW, false},
    {kRegEventsApplyPriority, kRegTypeUInt32, 0x20000010, 4, kRegAccessWO, false},
};

// The zero, persistence and streaming registers, numbered on from the table.
constexpr CommonRegisters kCommonRegisters{3019};

// The branding's alternative device id keys (plain ones, then probe ones), read at the first use after
// the product branding is installed and kept for the life of the process.
std::vector<std::string> AlternativeDeviceKeys()
{
    // Allocated once and never deleted, so no destructor runs at process exit while a late caller
    // could still ask for the keys.
    static BrandingListCache& cache = *new BrandingListCache;
    return cache.Get([] {
        GenTLBranding& branding = GetBranding();
        std::vector<std::string> keys = branding.AlternativeDeviceIDKeys(false);
        const std::vector<std::string> probe = branding.AlternativeDeviceIDKeys(true);
        keys.insert(keys.end(), probe.begin(), probe.end());
        return keys;
    });
}

// Reached when the register map knows an id that the Read or Write method has no case for, which
// means the table and the switches have drifted apart. It asserts and still gives the caller an
// error code.
GC_ERROR UnknownRegister(const char* message)
{
    GENTL_ASSERT_TEXT(false, "false && \"Unknown register\"");
    return ReportError(GC_ERR_ERROR, message);
}

// The assertion fires only when the branding announces engine control features, because then a
// product class has to override the two thread priority methods that call this. Without the
// feature the call passes silently and the caller just returns false.
void EngineControlMissing()
{
    GENTL_ASSERT_TEXT(!GetBranding().EventsEngineControlFeatures(),
                      "Attempt to use event engine control features but proper "
                      "support for that functonality not implemented");
}

} // namespace

// The device id is derived from the tag once, here, and a null tag leaves it empty. Both thread
// settings start as kNotSet, so a later apply can tell a value nobody wrote from a real one.
GenTLLocalDevice::GenTLLocalDevice(const SmartPointer<DeviceTag>& tag)
    : dev_tag(tag),
      dev_id(tag ? MakeDeviceID(tag->GetID(), tag->GetVendor(), tag->GetModel()) : std::string()),
      evt_thread_policy(kNotSet), evt_thread_priority(kNotSet)
{
    GENTL_ASSERT_TEXT(static_cast<bool>(tag), "dev_tag");
    if (!tag) {
        GENTL_LOG("Assert", kLogLevelInfo, "Local device not fully constructed due to an internal error.");
        // Marking the device keeps the half-built object from being used: DevGetPort and StmOpen
        // both refuse with GC_ERR_ACCESS_DENIED once IsInaccessible() holds.
        MarkInaccessible();
    }
}

// Releases nothing by hand and only checks the state that OnClose, or the undo path of OnOpen,
// leaves behind: closed, engine stopped, no streams and no remote device.
GenTLLocalDevice::~GenTLLocalDevice()
{
    GENTL_ASSERT_TEXT(!IsOpen(), "!IsOpen()");
    GENTL_ASSERT_TEXT(!evt_engine_started, "!evt_engine_started");
    GENTL_ASSERT_TEXT(!remote && all_stms.empty(), "!remote && all_stms.empty()");
}

// Second construction step, kept apart from the constructor because it calls hooks such as
// DefineCustomRegisters and CreateRemoteDeviceEvent, and virtual calls made in a constructor would
// not reach a derived class. All registers are added before FinalizeRegMap, and Finalize comes
// last.
void GenTLLocalDevice::OnFinishConstruction()
{
    GenTLBranding& branding = GetBranding();
    const std::string document = branding.LocalDeviceXml();
    AddRegisterTable(kDeviceRegisters);
    AddRegisters(kCommonRegisters.Table());
    // The register is exactly as long as the document is now. ReadString fetches the text from the
    // branding again on each read, so the branding has to keep returning the same document.
    AddStringRegister(DOCUMENT_REGADDR, document.size(), kRegAccessRO, kRegDocument);
    DefineCustomRegisters();
    FinalizeRegMap();

    SetURLs({MakeModuleURLInfo(document, branding.LocalDeviceXmlSha1(), branding.LocalDeviceXmlFileName())});

    // The event may be null, in which case none is added and FireDeviceEvent drops each packet it
    // is given.
    dev_evt = CreateRemoteDeviceEvent();
    if (dev_evt) {
        dev_evt->FinishConstruction();
        AddEvent(dev_evt);
    }
    CreateStandardEvents(false, 0);
    Finalize();
}

// ---------------------------------------------------------------------------------------------------
// Open and close

GC_ERROR GenTLLocalDevice::OnOpen()
{
    GENTL_ASSERT_TEXT(!IsOpen(), "!IsOpen()");
    // Only NOACCESS is refused here. A device whose tag reports it busy goes on to OpenDevice,
    // whose result then decides.
    if (GetAccessStatus() == DEVICE_ACCESS_STATUS_NOACCESS)
        return ReportError(GC_ERR_ACCESS_DENIED, "DeviceOpen: the device is currently not accessible");
    const GC_ERROR opened = OpenDevice(requested_access);
    if (opened != GC_ERR_SUCCESS)
        return opened;

    // Declared outside the try block because the check after it must tell a device that has no
    // streams from one whose streams could not be made.
    bool wants_streams = false;
    try {
        wants_streams = HasDataStreams();
        GENTL_ASSERT_TEXT(all_stms.empty(), "all_stms.empty()");
        if (wants_streams) {
            std::vector<SmartPointer<GenTLDataStream>> created;
            CreateDataStreams(created);
            AdoptStreams(created);
        }
        GENTL_ASSERT_TEXT(!remote, "!remote");
        remote = CreateRemoteDevice();
        if (remote)
            remote->FinishConstruction();
    } catch (const std::bad_alloc&) {
        // FinishConstruction may have thrown after remote was assigned. Clearing it makes the
        // check below take the failure path, also when the exception came from the streams and
        // some of them were already adopted.
        remote.Reset();
    }
    // An empty stream list is a failure only if HasDataStreams said there should be streams; a
    // device without them needs just the remote device. Null entries from CreateDataStreams are
    // skipped, so a list of nothing but nulls ends here too.
    if ((wants_streams && all_stms.empty()) || !remote) {
        // The product's connection is undone; the device stays closed, without streams or remote device.
        remote.Reset();
        all_stms.clear();
        CloseDevice(nullptr);
        return GC_ERR_OUT_OF_MEMORY;
    }
    // Recorded only once everything has succeeded. From here on GetAccessStatus reports this
    // value, and a later SetRequestedAccess does not change it until the next open.
    open_access = requested_access;
    return GC_ERR_SUCCESS;
}

// Moves usable streams into all_stms in the order they were created, dropping null entries and
// repeated ids. For ids A, B, A the result is A, B: the first one wins and the later one is never
// finished. Unique ids matter because StmOpen takes the first match.
void GenTLLocalDevice::AdoptStreams(std::vector<SmartPointer<GenTLDataStream>>& created)
{
    for (SmartPointer<GenTLDataStream>& stream : created) {
        if (!stream) {
            GENTL_ASSERT_TEXT(false, "Received empty stream instance");
            continue;
        }
        const std::string stream_id = stream->GetID();
        const bool repeated =
            std::any_of(all_stms.begin(), all_stms.end(), [&](const SmartPointer<GenTLDataStream>& kept) {
                return kept->GetID() == stream_id;
            });
        if (repeated) {
            GENTL_ASSERT_TEXT(false, "Received duplicate stream instance");
            continue;
        }
        // Finished before it is stored, so an exception thrown here leaves no half-built stream in
        // all_stms.
        stream->FinishConstruction();
        all_stms.push_back(stream);
    }
}

// Undoes OnOpen in an order that matters: streams and remote device first, then the event engine,
// then the product's connection. It reports success in every case; a failed engine stop is not
// passed on.
GC_ERROR GenTLLocalDevice::OnClose()
{
    open_access = 0;
    // The handle pool closes the device's children first.
    for (const SmartPointer<GenTLDataStream>& stream : all_stms)
        GENTL_ASSERT_TEXT(!stream->IsOpen(), "!(*it)->IsOpen ()");
    // Drops the device's own references only. A stream that a call in progress still holds lives
    // on until that call lets go.
    all_stms.clear();
    nodemap_stm_sel = 0;
    GENTL_ASSERT_TEXT(remote && !remote->IsOpen(), "remote && !remote->IsOpen()");
    remote.Reset();
    // The engine stops before the product lets go of the device.
    if (evt_engine_started) {
        StopEventEngine();
        evt_engine_started = false;
    }
    CloseDevice(dev_tag.Get());
    // Forgets the thread settings, so values written during this open are not applied to the next
    // one.
    evt_thread_policy = kNotSet;
    evt_thread_priority = kNotSet;
    return GC_ERR_SUCCESS;
}

// Stores the wish for the next OnOpen, so it has to be called before the device is opened to have
// an effect on that open.
void GenTLLocalDevice::SetRequestedAccess(DEVICE_ACCESS_FLAGS access)
{
    ScopedLock guard(*GetLock());
    requested_access = access;
}

// Has two sources: an open device answers from the access it was opened with, a closed one from
// its tag. Control and exclusive access both read as OPEN_READWRITE.
DEVICE_ACCESS_STATUS GenTLLocalDevice::GetAccessStatus()
{
    ScopedLock guard(*GetLock());
    if (IsOpen()) {
        switch (open_access) {
        case DEVICE_ACCESS_READONLY:
            return DEVICE_ACCESS_STATUS_OPEN_READONLY;
        case DEVICE_ACCESS_CONTROL:
        case DEVICE_ACCESS_EXCLUSIVE:
            return DEVICE_ACCESS_STATUS_OPEN_READWRITE;
        default:
            GENTL_ASSERT_TEXT(false, "Unexpected access flags for opened device");
            return DEVICE_ACCESS_STATUS_UNKNOWN;
        }
    }
    // A missing tag counts as not accessible, which makes OnOpen refuse such a device. Otherwise
    // an available device reads READWRITE and an unavailable one BUSY.
    DeviceTag* const tag = CheckedTag();
    if (tag == nullptr || tag->IsNotAccessible())
        return DEVICE_ACCESS_STATUS_NOACCESS;
    return tag->IsAvailable() ? DEVICE_ACCESS_STATUS_READWRITE : DEVICE_ACCESS_STATUS_BUSY;
}

// Hands out a shared reference to the remote device made by OnOpen; opening and pooling it is left
// to GenTLLibrary::Register.
GC_ERROR GenTLLocalDevice::DevGetPort(SmartPointer<GenTLRemoteDevice>& rmt_candidate)
{
    ScopedLock guard(*GetLock());
    GENTL_ASSERT_TEXT(!rmt_candidate, "!rmt_candidate");
    // A caller that found the device just before another thread closed it arrives here after the close,
    // which let go of the remote device: its handle is no longer valid.
    if (!IsOpen())
        return ReportError(GC_ERR_INVALID_HANDLE, "DevGetPort: the device was closed");
    if (IsInaccessible())
        return ReportError(
            GC_ERR_ACCESS_DENIED,
            "DevGetPort: the device is marked as inaccessible, refusing to open the remote port");
    GENTL_ASSERT_TEXT(static_cast<bool>(remote), "remote");
    if (!remote)
        return ReportError(GC_ERR_ERROR, "DevGetPort: no remote device instantiated for this local device");
    // The same object goes out on each call until the close, which is why Register can recognise a
    // second request and answer it with the handle already pooled.
    rmt_candidate = remote;
    return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------------------------------
// Data streams

GC_ERROR GenTLLocalDevice::GetNumDataStreams(uint32_t* num_datastreams)
{
    ScopedLock guard(*GetLock());
    if (num_datastreams == nullptr)
        return ReportError(GC_ERR_INVALID_PARAMETER, "GetNumDataStreams: invalid num_datastreams pointer");
    *num_datastreams = static_cast<uint32_t>(all_stms.size());
    return GC_ERR_SUCCESS;
}

// A device with no streams answers NOT_IMPLEMENTED for any index, and that check comes first. With
// two streams, indexes 0 and 1 are valid and 2 gives GC_ERR_INVALID_INDEX. A closed device has no
// streams either, as OnClose empties the list.
GC_ERROR GenTLLocalDevice::GetDataStreamID(uint32_t index, char* buffer, size_t* size)
{
    ScopedLock guard(*GetLock());
    if (all_stms.empty())
        return ReportError(GC_ERR_NOT_IMPLEMENTED,
                           "GetDataStreamID: no data stream available for this device");
    if (index >= all_stms.size())
        return ReportError(GC_ERR_INVALID_INDEX,
                           "GetDataStreamID: invalid stream index, exceeding number of streams");
    return CopyStringToBuffer(buffer, size, all_stms[index]->GetID());
}

// Finds the stream by its id or by a key and value pair and returns a shared reference without
// opening it; Register does the opening. The checks run in a fixed order, so a device without
// streams answers NOT_IMPLEMENTED even for a null id.
GC_ERROR GenTLLocalDevice::StmOpen(const char* id, SmartPointer<GenTLDataStream>& stm_candidate)
{
    ScopedLock guard(*GetLock());
    GENTL_ASSERT_TEXT(!stm_candidate, "!stm_candidate");
    if (all_stms.empty())
        return ReportError(GC_ERR_NOT_IMPLEMENTED, "StmOpen: no data stream available for this device");
    if (id == nullptr)
        return ReportError(GC_ERR_INVALID_PARAMETER, "StmOpen: invalid datastream ID pointer");
    if (IsInaccessible())
        return ReportError(GC_ERR_ACCESS_DENIED,
                           "StmOpen: the device is marked as inaccessible, refusing to open the datastream");
    StreamIDMatcher matcher;
    matcher.id = id;
    // An id in key and value form is split once before the search, and by_key tells the matcher
    // which comparison to make for each stream.
    if (IsKeyValueID(matcher.id)) {
        matcher.by_key = true;
        SplitKeyValueID(matcher.id, matcher.key, matcher.value);
    }
    // The matcher takes each stream's lock inside the device's.
    const auto found = std::find_if(all_stms.begin(), all_stms.end(), matcher);
    if (found == all_stms.end())
        return ReportError(GC_ERR_INVALID_ID, "StmOpen: invalid datastream ID, no such datastream exists");
    GENTL_ASSERT_TEXT(static_cast<bool>(*found), "*it_stm");
    stm_candidate = *found;
    return GC_ERR_SUCCESS;
}

// Brings the stored selector into range and keeps the corrected value: with three streams a
// selector of 7 becomes 2 and stays 2. The empty case is handled first because size() - 1 would
// wrap around on an empty list. It takes no lock, so the caller must hold the device's.
uint32_t GenTLLocalDevice::ClampedStreamSelector()
{
    if (all_stms.empty())
        nodemap_stm_sel = 0;
    else if (nodemap_stm_sel >= all_stms.size())
        nodemap_stm_sel = static_cast<uint32_t>(all_stms.size() - 1);
    return nodemap_stm_sel;
}

// Returns null when there are no streams, so callers check all_stms first, as ReadString does for
// the stream id register.
SmartPointer<GenTLDataStream> GenTLLocalDevice::GetSelectedStream()
{
    ScopedLock guard(*GetLock());
    GENTL_ASSERT_TEXT(!all_stms.empty(), "Access to a register depending on an empty stream selector");
    if (all_stms.empty())
        return SmartPointer<GenTLDataStream>();
    return all_stms[ClampedStreamSelector()];
}

// ---------------------------------------------------------------------------------------------------
// Information

GC_ERROR GenTLLocalDevice::GetCustomDeviceInfo(DEVICE_INFO_CMD, INFO_DATATYPE*, void*, size_t*)
{
    return ReportError(GC_ERR_NOT_IMPLEMENTED, kUnknownDeviceInfo);
}

GC_ERROR GenTLLocalDevice::GetDeviceInfo(DEVICE_INFO_CMD cmd, INFO_DATATYPE* type, void* buffer, size_t* size)
{
    ScopedLock guard(*GetLock());
    // Custom commands branch off before the switch, so GetCustomDeviceInfo sees each id from
    // DEVICE_INFO_CUSTOM_ID upwards and the default case below handles only unknown standard ones.
    if (cmd >= DEVICE_INFO_CUSTOM_ID)
        return GetCustomDeviceInfo(cmd, type, buffer, size);
    switch (cmd) {
    case DEVICE_INFO_ID:
        return WriteInfoString(type, buffer, size, dev_id);
    case DEVICE_INFO_VENDOR:
        return WriteInfoString(type, buffer, size, GetVendor());
    case DEVICE_INFO_MODEL:
        return WriteInfoString(type, buffer, size, GetModel());
    case DEVICE_INFO_TLTYPE:
        return WriteInfoString(type, buffer, size, GetBranding().TLType());
    case DEVICE_INFO_DISPLAYNAME:
        return WriteInfoString(type, buffer, size, GetDisplayName());
    case DEVICE_INFO_ACCESS_STATUS:
        return WriteInfoInt32(type, buffer, size, GetAccessStatus());
    case DEVICE_INFO_USER_DEFINED_NAME:
        // Lack of support is an error here, whereas the user id register reads as an empty text in
        // the same situation.
        if (!SupportsUserID())
            return ReportError(GC_ERR_NOT_AVAILABLE,
                               "GetDeviceInfo: user defined name not supported by the device");
        return WriteInfoString(type, buffer, size, GetUserDefinedNameLocked());
    case DEVICE_INFO_SERIAL_NUMBER:
        return WriteInfoString(type, buffer, size, GetSerialNumber());
    case DEVICE_INFO_VERSION:
        return WriteInfoString(type, buffer, size, GetVersion());
    case DEVICE_INFO_TIMESTAMP_FREQUENCY: {
        uint64_t frequency = 0;
        // The frequency is obtained before anything is written, so a failure returns its own code
        // and leaves the caller's type, buffer and size untouched.
        const GC_ERROR result = GetTimestampFrequency(frequency);
        if (result != GC_ERR_SUCCESS)
            return result;
        return WriteInfoValue64(type, buffer, size, frequency, INFO_DATATYPE_UINT64);
    }
    default:
        return ReportError(GC_ERR_NOT_IMPLEMENTED, kUnknownDeviceInfo);
    }
}

// The branding's name wins when it is not empty. Otherwise the name is composed: vendor "V", model
// "M" and device id "X" give "V M (X)". Without a tag the result is empty.
std::string GenTLLocalDevice::GetDisplayName()
{
    if (!dev_tag)
        return std::string();
    const std::string branded =
        GetBranding().DeviceDisplayName(dev_tag->GetID(), dev_tag->GetVendor(), dev_tag->GetModel());
    if (!branded.empty())
        return branded;
    ScopedLock guard(*GetLock());
    return dev_tag->GetVendor() + " " + dev_tag->GetModel() + " (" + dev_id + ")";
}

// Only keys the branding lists are passed on to the tag; any other key is answered with false
// without taking the device's lock.
bool GenTLLocalDevice::MatchesAlternativeKey(const std::string& key, const std::string& value)
{
    const std::vector<std::string> keys = AlternativeDeviceKeys();
    bool listed = false;
    for (const std::string& listed_key : keys)
        listed = listed || listed_key == key;
    if (!listed)
        return false;
    ScopedLock guard(*GetLock());
    GENTL_ASSERT_TEXT(static_cast<bool>(dev_tag), "dev_tag");
    return dev_tag && dev_tag->MatchesAlternativeKey(key, value);
}

bool GenTLLocalDevice::IsSameDevice(const SmartPointer<DeviceTag>& tested_tag)
{
    GENTL_ASSERT_TEXT(tested_tag && dev_tag, "tested_tag && dev_tag");
    if (!tested_tag || !dev_tag)
        return false;
    return dev_tag->IsSameDevice(*tested_tag);
}

// Refreshes the existing tag in place instead of swapping the pointer, so other holders of that
// tag see the new data as well. The device id is not derived again and stays as the constructor
// made it.
void GenTLLocalDevice::UpdateTag(const SmartPointer<DeviceTag>& new_tag)
{
    ScopedLock guard(*GetLock());
    GENTL_ASSERT_TEXT(new_tag && dev_tag, "new_tag && dev_tag");
    if (new_tag && dev_tag)
        dev_tag->Update(*new_tag);
}

// Returns a borrowed pointer that dev_tag still owns. It can be null after the assertion, so
// callers have to test it.
DeviceTag* GenTLLocalDevice::CheckedTag()
{
    GENTL_ASSERT_TEXT(static_cast<bool>(dev_tag), "pointer != NULL");
    return dev_tag.Get();
}

// Generates getters that forward to the tag's method of the same name under the device's lock and
// return the fallback when there is no tag. Name therefore has to exist both in this class and in
// DeviceTag.
#define GENTL_TAG_ACCESSOR(Type, Name, fallback)                                                             \
    Type GenTLLocalDevice::Name()                                                                            \
    {                                                                                                        \
        ScopedLock guard(*GetLock());                                                                        \
        DeviceTag* const tag = CheckedTag();                                                                 \
        return tag != nullptr ? tag->Name() : fallback;                                                      \
    }
GENTL_TAG_ACCESSOR(std::string, GetVendor, std::string())
GENTL_TAG_ACCESSOR(std::string, GetModel, std::string())
GENTL_TAG_ACCESSOR(std::string, GetVersion, std::string())
GENTL_TAG_ACCESSOR(std::string, GetSerialNumber, std::string())
GENTL_TAG_ACCESSOR(bool, SupportsUserID, false)
GENTL_TAG_ACCESSOR(std::string, GetManufacturerInfo, std::string())
GENTL_TAG_ACCESSOR(uint32_t, GetTLVersionMajor, 0u)
GENTL_TAG_ACCESSOR(uint32_t, GetTLVersionMinor, 0u)
#undef GENTL_TAG_ACCESSOR

std::string GenTLLocalDevice::GetUserDefinedNameLocked()
{
    ScopedLock guard(*GetLock());
    std::string name;
    GetUserDefinedName(name);
    return name;
}

// ---------------------------------------------------------------------------------------------------
// Device events

GC_ERROR GenTLLocalDevice::OnRegisterEvent(EVENT_TYPE type)
{
    if (type != EVENT_REMOTE_DEVICE)
        return GC_ERR_SUCCESS;
    GENTL_ASSERT_TEXT(!evt_engine_started, "!evt_engine_started");
    if (!HasEventInterface())
        return ReportError(GC_ERR_NOT_AVAILABLE,
                           "RegisterEvent: the message channel not available on this device.");
    GENTL_ASSERT_TEXT(static_cast<bool>(dev_evt), "dev_evt");
    const GC_ERROR started = StartEventEngine(dev_evt);
    // Set only after a successful start, so a failed one leaves nothing for OnClose or
    // OnUnregisterEvent to stop.
    if (started == GC_ERR_SUCCESS)
        evt_engine_started = true;
    return started;
}

// Counterpart of OnRegisterEvent: stops the engine and empties the event's queue. The result is
// that of the stop, and a device without an event interface answers false.
bool GenTLLocalDevice::OnUnregisterEvent(EVENT_TYPE type)
{
    if (type != EVENT_REMOTE_DEVICE)
        return true;
    if (!HasEventInterface())
        return false;
    GENTL_ASSERT_TEXT(static_cast<bool>(dev_evt), "dev_evt");
    // Nothing to stop: the engine never started, or the close stopped it already.
    if (!evt_engine_started)
        return true;
    // Cleared before the stop and whatever its result, so the OnClose that follows does not stop
    // the engine a second time.
    evt_engine_started = false;
    const bool stopped = StopEventEngine();
    // Flushed after the stop, so packets the engine delivered up to that moment are discarded as
    // well.
    if (dev_evt)
        dev_evt->Flush();
    return stopped;
}

// Passes a packet to the remote device event. False means it was not delivered, be it for an empty
// packet, a missing event or one that is not open.
bool GenTLLocalDevice::FireDeviceEvent(const void* event_packet, size_t size)
{
    GENTL_ASSERT_TEXT(event_packet != nullptr && size != 0, "event_packet != NULL && size != 0");
    GENTL_ASSERT_TEXT(HasEventInterface(), "HasEventInterface ()");
    if (event_packet == nullptr || size == 0 || !dev_evt)
        return false;
    // Between the pool closing the event and the device's own close the event is no longer registered:
    // the packet is dropped.
    if (!dev_evt->IsOpen())
        return false;
    return dev_evt->FireEventPacket(event_packet, size);
}

// Fallback for products without engine control. The false makes ApplyEventEngineThreadPriority log
// an error.
bool GenTLLocalDevice::SetEventEngineThreadPriority(int32_t, int32_t)
{
    EngineControlMissing();
    return false;
}

// Leaves both outputs untouched and returns false, so ReadInt32 falls back to the stored value.
bool GenTLLocalDevice::GetEventEngineThreadPriority(int32_t&, int32_t&)
{
    EngineControlMissing();
    return false;
}

// Sends the stored thread settings to the engine, and does nothing unless the branding has the
// feature and the device has an event interface. A failure is only logged, so callers cannot
// detect it.
void GenTLLocalDevice::ApplyEventEngineThreadPriority()
{
    ScopedLock guard(*GetLock());
    if (!GetBranding().EventsEngineControlFeatures() || !HasEventInterface())
        return;
    // A priority nobody wrote is first filled with the current one, so that changing the policy
    // alone keeps it. With policy 1 written, no priority written and 5 reported by the engine, the
    // call below receives 1 and 5.
    if (evt_thread_priority == kNotSet) {
        int32_t policy = 0;
        int32_t priority = 0;
        if (GetEventEngineThreadPriority(policy, priority) && evt_thread_priority == kNotSet)
            evt_thread_priority = priority;
    }
    if (!SetEventEngineThreadPriority(evt_thread_policy, evt_thread_priority))
        GENTL_LOG("Event", kLogLevelError, "Failed to configure thread priority parameters");
}

// Applies the thread settings that were stored while registers were being streamed in. It returns
// true even when applying them failed.
bool GenTLLocalDevice::CoreEndRegisterStreaming()
{
    ApplyEventEngineThreadPriority();
    return true;
}

// ---------------------------------------------------------------------------------------------------
// Registers

GC_ERROR GenTLLocalDevice::ReadUInt32(uint32_t id, uint32_t& value)
{
    ScopedLock guard(*GetLock());
    switch (id) {
    case kRegAccessStatus: {
        const DEVICE_ACCESS_STATUS status = GetAccessStatus();
        // The register is meant to be read on an open device, so only the two open states are
        // passed through; any other asserts and reads 0.
        if (status == DEVICE_ACCESS_STATUS_OPEN_READWRITE || status == DEVICE_ACCESS_STATUS_OPEN_READONLY) {
            value = static_cast<uint32_t>(status);
        } else {
            GENTL_ASSERT_TEXT(false, "Unexpected access status for opened device");
            value = 0;
        }
        return GC_ERR_SUCCESS;
    }
    case kRegUserIDAvail:
        value = SupportsUserID() ? 1 : 0;
        return GC_ERR_SUCCESS;
    case kRegNrStreams:
        value = static_cast<uint32_t>(all_stms.size());
        return GC_ERR_SUCCESS;
    case kRegStreamSelector:
        // Clamped as the other selectors are; a device without streams reads 0.
        value = ClampedStreamSelector();
        return GC_ERR_SUCCESS;
    case kRegEventEngineControl:
        // Uses the same two conditions as ApplyEventEngineThreadPriority, so 1 means that an apply
        // will really reach the engine.
        value = GetBranding().EventsEngineControlFeatures() && HasEventInterface() ? 1 : 0;
        return GC_ERR_SUCCESS;
    case kRegEventsPolicyImpl:
        value = 0;
        return GC_ERR_SUCCESS;
    default:
        // The common registers are tried last. Their Read returns false for an id that is not
        // theirs, and only then is the id reported as unknown.
        if (kCommonRegisters.Read(id, value))
            return GC_ERR_SUCCESS;
        return UnknownRegister("Internal error: cannot identify the local device uint32 register to be read");
    }
}

// Asks the engine for both settings but updates only the one being read. If the query fails, the
// read still succeeds with the stored value, which is INT_MAX when nothing has set it.
GC_ERROR GenTLLocalDevice::ReadInt32(uint32_t id, int32_t& value)
{
    ScopedLock guard(*GetLock());
    if (id != kRegEventsPolicy && id != kRegEventsPriority)
        return UnknownRegister("Internal error: cannot identify the local device int32 register to be read");
    int32_t policy = 0;
    int32_t priority = 0;
    if (GetEventEngineThreadPriority(policy, priority)) {
        if (id == kRegEventsPolicy)
            evt_thread_policy = policy;
        else
            evt_thread_priority = priority;
    } else {
        GENTL_LOG("Event", kLogLevelError, "Failed to query thread priority parameters");
    }
    value = id == kRegEventsPolicy ? evt_thread_policy : evt_thread_priority;
    return GC_ERR_SUCCESS;
}

// Holds the lock over the whole read, so the check for streams and the use of the selected one see
// the same list.
GC_ERROR GenTLLocalDevice::ReadString(uint32_t id, std::string& value)
{
    ScopedLock guard(*GetLock());
    switch (id) {
    case kRegDeviceID:
        value = dev_id;
        return GC_ERR_SUCCESS;
    case kRegSerialNumber:
        value = GetSerialNumber();
        return GC_ERR_SUCCESS;
    case kRegUserID:
        // A device without user id reads an empty text.
        value = SupportsUserID() ? GetUserDefinedNameLocked() : std::string();
        return GC_ERR_SUCCESS;
    case kRegVendorName:
        value = GetVendor();
        return GC_ERR_SUCCESS;
    case kRegModelName:
        value = GetModel();
        return GC_ERR_SUCCESS;
    case kRegVersion:
        value = GetVersion();
        return GC_ERR_SUCCESS;
    case kRegManufacturerInfo:
        value = GetManufacturerInfo();
        return GC_ERR_SUCCESS;
    case kRegDisplayName:
        value = GetDisplayName();
        return GC_ERR_SUCCESS;
    case kRegStreamID:
        // A device without streams has no selected stream: an empty text.
        value = all_stms.empty() ? std::string() : GetSelectedStream()->GetID();
        return GC_ERR_SUCCESS;
    case kRegDocument:
        value = GetBranding().LocalDeviceXml();
        return GC_ERR_SUCCESS;
    default:
        return UnknownRegister("Internal error: cannot identify the local device string register to be read");
    }
}

// Selector writes are only stored, while a write to the apply register acts at once and ignores
// the value written. The apply write reports success even if the engine refused the settings.
GC_ERROR GenTLLocalDevice::WriteUInt32(uint32_t id, uint32_t value)
{
    ScopedLock guard(*GetLock());
    switch (id) {
    case kRegStreamSelector:
        // Stored as written; reads clamp it to the streams there are.
        nodemap_stm_sel = value;
        return GC_ERR_SUCCESS;
    case kRegEventsApplyPriority:
        ApplyEventEngineThreadPriority();
        return GC_ERR_SUCCESS;
    default:
        // Write returns whether the id belongs to the common registers, and result carries the
        // outcome of the write itself. The two are separate, so a common register that fails
        // returns its own error and not the unknown register one.
        if (GC_ERROR result = GC_ERR_SUCCESS; kCommonRegisters.Write(*this, id, result))
            return result;
        return UnknownRegister(
            "Internal error: cannot identify the local device uint32 register to be written");
    }
}

// Stores the setting without touching the engine; it takes effect with a write to
// kRegEventsApplyPriority or at the end of register streaming. A priority of INT_MAX equals
// kNotSet and is therefore treated as never written.
GC_ERROR GenTLLocalDevice::WriteInt32(uint32_t id, int32_t value)
{
    ScopedLock guard(*GetLock());
    switch (id) {
    case kRegEventsPolicy:
        evt_thread_policy = value;
        return GC_ERR_SUCCESS;
    case kRegEventsPriority:
        evt_thread_priority = value;
        return GC_ERR_SUCCESS;
    default:
        return UnknownRegister(
            "Internal error: cannot identify the local device int32 register to be written");
    }
}

} // namespace GenTLCore
