/*
 * Finds the sensors this host can see, describes each one in a device tag, creates local devices
 * from such tags, and answers the interface registers about the selected device. Discovery works
 * from the SDK's device list, while the direct probe connects to one given address; both produce a
 * DeviceTagQV, the only tag type CreateDevice accepts. The register calls look up the selected
 * device anew each time and pass the access on to it. To force a network configuration, the
 * address, mask and gateway are written first, and a write to the command register then applies
 * them. The adapter source is shared by all instances and guarded by a mutex.
 */
#include "gentl_producers/GenTessarune/GenTLInterfaceQV.h"

#include <cstring>
#include <mutex>
#include <utility>

#include "gentl_producers/GenTessarune/GenTLLocalDeviceQV.h"
#include "gentl_producers/GenTessarune/SdkFunctions.h"
#include "gentl_producers/GenTessarune/SensorConnection.h"
#include "gentl_producers/GenTessarune/network_interfaces.h"
#include "vezer_izov/runtime/ErrorHandling.h"
#include "vezer_izov/runtime/GenTLRegisterMap.h"
#include "vezer_izov/runtime/Logger.h"
#include "vezer_izov/runtime/MiscUtils.h"

namespace GenTLCore::Quorvel {

namespace {

constexpr const char* kLogTag = "Interface";
constexpr const char* kInvalidDevice = "Invalid Device";
constexpr const char* kForceFailed = "Setting Network Config failed";
constexpr uint64_t kModuleEventDataSize = 256;

// Each address must leave room for the width of the register before it: the MAC address takes 8
// bytes at 0x5FFFFF14, so the next register starts at 0x5FFFFF1C.
const RegisterDef kCustomRegisters[] = {
    {GenTLInterfaceQV::kRegDeviceIPAddress, kRegTypeUInt32, 0x5FFFFF04, 4, kRegAccessRW, false},
    {GenTLInterfaceQV::kRegDeviceSubnetMask, kRegTypeUInt32, 0x5FFFFF0C, 4, kRegAccessRW, false},
    {GenTLInterfaceQV::kRegDeviceGateway, kRegTypeUInt32, 0x5FFFFF10, 4, kRegAccessRW, false},
    {GenTLInterfaceQV::kRegDeviceMACAddress, kRegTypeUInt64, 0x5FFFFF14, 8, kRegAccessRW, false},
    {GenTLInterfaceQV::kRegDeviceForceIP, kRegTypeUInt32, 0x5FFFFF1C, 4, kRegAccessRW, false},
    {GenTLInterfaceQV::kRegDeviceForceIPAddress, kRegTypeUInt32, 0x5FFFFF20, 4, kRegAccessRW, false},
    {GenTLInterfaceQV::kRegDeviceForceSubnetMask, kRegTypeUInt32, 0x5FFFFF24, 4, kRegAccessRW, false},
    {GenTLInterfaceQV::kRegDeviceForceGateway, kRegTypeUInt32, 0x5FFFFF28, 4, kRegAccessRW, false},
    {GenTLInterfaceQV::kRegAuthentication, kRegTypeUInt32, 0x5FFFFF2C, 4, kRegAccessRO, false},
};

// Guards only the pointer below. It is held just long enough to copy or replace it, so enumerating
// adapters never blocks a caller of SetAdapterSource.
std::mutex g_adapter_source_mutex;
std::shared_ptr<platform::AdapterSource> g_adapter_source;

// Returns a copy of the shared pointer, so a source replaced during a discovery stays alive until
// that discovery is done with it. Null means that none was set.
std::shared_ptr<platform::AdapterSource> AdapterSource()
{
    std::lock_guard<std::mutex> lock(g_adapter_source_mutex);
    return g_adapter_source;
}

// A text field of a discovery record: up to its first zero byte, never past the field.
template <size_t N> std::string FieldText(const char (&field)[N])
{
    return std::string(field, ::strnlen(field, N));
}

// Changes ASCII letters only and does not depend on the locale; other bytes pass through as they
// are.
std::string Lower(const std::string& text)
{
    std::string lower = text;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

// One identity text of a connected sensor; false when the SDK fails the read.
bool ReadDeviceText(SensorHandle_t* handle, const char* name, std::string& out)
{
    char area[GenTLInterfaceQV::kReadAreaSize] = {};
    if (Sdk().ReadData(handle, name, area, static_cast<int32_t>(sizeof area)) != 0)
        return false;
    // Ends the text inside the array even if the read filled every byte; a text that long loses
    // its last character. `out` is assigned only after a successful read.
    area[sizeof area - 1] = '\0';
    out = area;
    return true;
}

// Shared ending for ids that a register handler does not know: it asserts, then gives the caller
// an error to return.
GC_ERROR UnknownCustomRegister(const char* message)
{
    GENTL_ASSERT_TEXT(false, "Unknown custom register");
    return ReportError(GC_ERR_ERROR, message);
}

} // namespace

GenTLInterfaceQV::GenTLInterfaceQV(const SmartPointer<InterfaceTag>& tag) : GenTLInterface(tag) {}

GenTLInterfaceQV::~GenTLInterfaceQV() = default;

// Takes effect at the next discovery, since a running one keeps the copy it took. A null source
// brings back the default enumeration.
void GenTLInterfaceQV::SetAdapterSource(std::shared_ptr<platform::AdapterSource> source)
{
    std::lock_guard<std::mutex> lock(g_adapter_source_mutex);
    g_adapter_source = std::move(source);
}

// ---------------------------------------------------------------------------------------------------
// Discovery

GC_ERROR GenTLInterfaceQV::DiscoverDevices(std::vector<SmartPointer<DeviceTag>>& candidates, uint64_t)
{
    GENTL_ASSERT_TEXT(candidates.empty(), "cur_devs.empty()");
    candidates.clear();

    // The adapters are listed once, before the loop, so that every sensor of this scan is checked
    // for an address conflict against the same list.
    network_config config;
    if (const std::shared_ptr<platform::AdapterSource> source = AdapterSource())
        EnumerateAdapters(config, *source);
    else
        EnumerateAdapters(config);
    const std::vector<NetworkAdapter> adapters = config.GetAdapters();

    int32_t count = 0;
    // Only a failed update is an error. A successful update with a count of 0 skips the loops and
    // returns success with no candidates.
    if (Sdk().UpdateDeviceList(&count) != 0)
        return ReportError(GC_ERR_ERROR, "No devices found");

    struct Candidate {
        DeviceTagQV tag;
        std::string article;
    };
    // Records are gathered first and tags handed out later, so that one probe call can cover all
    // addresses instead of one call per sensor.
    std::vector<Candidate> found;
    std::vector<std::string> to_probe;
    for (int32_t index = 0; index < count; ++index) {
        DeviceInfo_t info;
        // Zeroed for each record, so a field the SDK leaves alone reads as empty text and nothing
        // carries over from the previous sensor. The size is set afterwards because the clearing
        // would wipe it.
        std::memset(&info, 0, sizeof info);
        info.size = ORTIVANE_DEVICE_INFO_SIZE;
        // A record that cannot be read costs only that sensor, so fewer candidates than `count`
        // may come back.
        if (Sdk().GetDeviceInfo(index, &info) != 0)
            continue;
        Candidate candidate;
        DeviceTagQV& tag = candidate.tag;
        tag.ip_address = FieldText(info.ip);
        tag.article_number = FieldText(info.articleNumber);
        tag.serial_number = FieldText(info.serialNumber);
        tag.firmware_version = FieldText(info.firmwareVersion);
        tag.hardware_version = FieldText(info.hardwareVersion);
        tag.mac_address = FieldText(info.mac);
        tag.subnet_mask = FieldText(info.mask);
        tag.gateway = FieldText(info.gateway);
        tag.user_defined_name = FieldText(info.userDefinedName);
        tag.authentication = info.authentication;
        const std::string used_by = FieldText(info.oruappConnectedTo);
        // The comparison is exact: an empty text or "none" means free, while "None" or any other
        // text means in use.
        tag.in_use = !used_by.empty() && used_by != "none";
        tag.ip_conflict = HasNicIpConflict(tag.ip_address, adapters);
        candidate.article = tag.article_number;
        if (!tag.in_use)
            to_probe.push_back(tag.ip_address);
        found.push_back(std::move(candidate));
    }

    const ProbeResult probed = ReachabilityProbe(to_probe);
    for (Candidate& candidate : found) {
        DeviceTagQV& tag = candidate.tag;
        const auto result = probed.find(tag.ip_address);
        // A sensor in use was left out of the probe and counts as reachable without it. For the
        // others, an address absent from the result is treated like a failed probe.
        tag.reachable = tag.in_use || (result != probed.end() && result->second);
        const std::string name = candidate.article + "_" + tag.ip_address;
        GENTL_LOG(kLogTag, kLogLevelDebug,
                  name << (tag.reachable ? " | device reachable" : " | device NOT reachable"));
        if (tag.reachable)
            GENTL_LOG(kLogTag, kLogLevelDebug,
                      name << (tag.in_use ? ": device in use" : ": device NOT InUse"));
        GENTL_LOG(kLogTag, kLogLevelDebug, "--------------------------------------------");
        // Unreachable sensors are listed too, with `reachable` false, so the consumer of the list
        // has to look at the flag.
        candidates.push_back(SmartPointer<DeviceTag>(new DeviceTagQV(tag)));
    }
    return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------------------------------
// Probe by IP address

GC_ERROR GenTLInterfaceQV::ProbeSpecificDevice(const std::string& key, const std::string& value,
                                               SmartPointer<DeviceTag>& tag)
{
    // "ip", "IP" and "Ip" are all accepted; any other key is refused before a connection is tried.
    if (Lower(key) != "ip")
        return ReportError(GC_ERR_INVALID_PARAMETER, "Unsupported probe key: " + key);
    SmartPointer<DeviceTagQV> probed;
    if (ProbeDeviceByIP(value, probed) != GC_ERR_SUCCESS)
        return ReportError(GC_ERR_ERROR, "Failed to read info from device at IP " + value);
    tag = probed;
    GENTL_LOG(kLogTag, kLogLevelDebug, "ProbeSpecificDevice: created direct-probe device for IP " << value);
    return GC_ERR_SUCCESS;
}

// Succeeds completely or not at all: `tag` is assigned only after the connection and all four
// reads have succeeded. The subnet mask, gateway, MAC address and user-defined name are not read
// here and stay as the tag's constructor left them.
GC_ERROR GenTLInterfaceQV::ProbeDeviceByIP(const std::string& address, SmartPointer<DeviceTagQV>& tag)
{
    SmartPointer<DeviceTagQV> probed(new DeviceTagQV());
    SensorConnection connection = SensorConnection::Connect(address, CurrentConnectTimeouts().probeMs);
    if (!connection) {
        GENTL_LOG(kLogTag, kLogLevelDebug, "ProbeDeviceByIP: failed to connect to device at IP " << address);
        return ReportError(GC_ERR_ERROR, "Failed to connect to device at IP " + address);
    }
    struct Read {
        const char* name;
        const char* what;
        std::string DeviceTagQV::*field;
    };
    // Pairs the name passed to the SDK with the name used in messages and the tag member that
    // receives the text. Another identity text needs only another row.
    static const Read kReads[] = {
        {"GetDeviceModelName", "DeviceModelName", &DeviceTagQV::article_number},
        {"GetDeviceSerialNumber", "DeviceSerialNumber", &DeviceTagQV::serial_number},
        {"GetDeviceFirmwareVersion", "DeviceFirmwareVersion", &DeviceTagQV::firmware_version},
        {"GetDeviceVersion", "DeviceVersion", &DeviceTagQV::hardware_version},
    };
    for (const Read& read : kReads) {
        if (!ReadDeviceText(connection.Get(), read.name, (*probed).*read.field)) {
            // Only this probe's hold goes: a device already open at the address keeps its connection.
            connection.Reset();
            GENTL_LOG(kLogTag, kLogLevelDebug,
                      "ProbeDeviceByIP: failed to read " << read.what << " from device at IP " << address);
            return ReportError(GC_ERR_ERROR,
                               std::string("Failed to read ") + read.what + " from device at IP " + address);
        }
    }
    probed->ip_address = address;
    // The connection just made is the proof, so no separate reachability probe is run.
    probed->reachable = true;
    probed->ip_conflict = false;
    probed->in_use = false;
    probed->authentication = 0;
    // The tag takes over the connection, which therefore outlasts this function.
    probed->probe_handle = std::move(connection);
    tag = probed;
    return GC_ERR_SUCCESS;
}

// Returns a null pointer for a tag that is not a DeviceTagQV, so the caller must check the result.
SmartPointer<GenTLLocalDevice> GenTLInterfaceQV::CreateDevice(const SmartPointer<DeviceTag>& tag)
{
    const SmartPointer<DeviceTagQV> own_tag = DynamicPointerCast<DeviceTagQV>(tag);
    GENTL_ASSERT_TEXT(static_cast<bool>(own_tag), "DynamicPointerCast<DeviceTagQV>(tag)");
    if (!own_tag)
        return SmartPointer<GenTLLocalDevice>();
    return SmartPointer<GenTLLocalDevice>(new GenTLLocalDeviceQV(own_tag));
}

bool GenTLInterfaceQV::GetModuleEventDataSize(uint64_t& size)
{
    size = kModuleEventDataSize;
    return true;
}

// ---------------------------------------------------------------------------------------------------
// Registers of the selected device

void GenTLInterfaceQV::DefineTLRegisters()
{
    AddRegisterTable(kCustomRegisters);
}

namespace {

// The selected device as the product's local device; null when no device is listed (or, which cannot
// happen, the selected one is another product's).
GenTLLocalDeviceQV* SelectedDevice(GenTLInterface& itf)
{
    // A dynamic_cast of null yields null, so one check by the caller covers both cases.
    return dynamic_cast<GenTLLocalDeviceQV*>(itf.GetSelectedDevice());
}

} // namespace

// The device is checked before the id, so with none selected even an unknown id reports "Invalid
// Device". The current addresses are converted from text on each read; the forced ones are passed
// on as the device returns them.
GC_ERROR GenTLInterfaceQV::ReadCustomUInt32(uint32_t id, uint32_t& value)
{
    GenTLLocalDeviceQV* const device = SelectedDevice(*this);
    if (device == nullptr)
        return ReportError(GC_ERR_ERROR, kInvalidDevice);
    switch (id) {
    case kRegDeviceIPAddress:
        value = IpStringToInt(device->GetIPAddress());
        return GC_ERR_SUCCESS;
    case kRegDeviceSubnetMask:
        value = IpStringToInt(device->GetSubnetMask());
        return GC_ERR_SUCCESS;
    case kRegDeviceGateway:
        value = IpStringToInt(device->GetGateway());
        return GC_ERR_SUCCESS;
    case kRegDeviceForceIP:
        // A command register: an engine that checks a command's completion reads it back.
        value = 0;
        return GC_ERR_SUCCESS;
    case kRegDeviceForceIPAddress:
        value = device->GetForceIPAddress();
        return GC_ERR_SUCCESS;
    case kRegDeviceForceSubnetMask:
        value = device->GetForceSubnetMask();
        return GC_ERR_SUCCESS;
    case kRegDeviceForceGateway:
        value = device->GetForceGateway();
        return GC_ERR_SUCCESS;
    case kRegAuthentication:
        value = device->GetAuthentication();
        return GC_ERR_SUCCESS;
    default:
        return UnknownCustomRegister(
            "Internal error: cannot identify the interface custom uint32 register to "
            "be read");
    }
}

GC_ERROR GenTLInterfaceQV::ReadCustomUInt64(uint32_t id, uint64_t& value)
{
    GenTLLocalDeviceQV* const device = SelectedDevice(*this);
    if (device == nullptr)
        return ReportError(GC_ERR_ERROR, kInvalidDevice);
    if (id != kRegDeviceMACAddress)
        return UnknownCustomRegister("Internal error: unexpected uint64 custom register read access");
    value = MacStringToInt(device->GetMACAddress());
    return GC_ERR_SUCCESS;
}

GC_ERROR GenTLInterfaceQV::WriteCustomUInt32(uint32_t id, uint32_t value)
{
    GenTLLocalDeviceQV* const device = SelectedDevice(*this);
    // Handled before the general device check, so that a missing device is reported as a failed
    // configuration and not as "Invalid Device". The value written is ignored: writing 0 triggers
    // the command as well.
    if (id == kRegDeviceForceIP) {
        if (device == nullptr || device->ApplyForcedNetworkConfig() != 0) {
            // Both a missing device and a failed apply lead here, hence the second null check
            // before the device refreshes its force values.
            if (device != nullptr)
                device->RefreshForceValues();
            return ReportError(GC_ERR_ERROR, kForceFailed);
        }
        return GC_ERR_SUCCESS;
    }
    if (device == nullptr)
        return ReportError(GC_ERR_ERROR, kInvalidDevice);
    switch (id) {
    // These three writes only hand a value to the device, so they must come before the command
    // that applies them.
    case kRegDeviceForceIPAddress:
        device->SetForceIPAddress(value);
        return GC_ERR_SUCCESS;
    case kRegDeviceForceSubnetMask:
        device->SetForceSubnetMask(value);
        return GC_ERR_SUCCESS;
    case kRegDeviceForceGateway:
        device->SetForceGateway(value);
        return GC_ERR_SUCCESS;
    case kRegDeviceIPAddress:
    case kRegDeviceSubnetMask:
    case kRegDeviceGateway:
        // Shown, not written: the address changes only through the forced configuration.
        return ReportError(
            GC_ERR_ERROR,
            "Internal error: cannot identify the interface custom uint32 register to be written");
    default:
        // The authentication register also ends here, as it has no case for writing.
        return UnknownCustomRegister(
            "Internal error: cannot identify the interface custom uint32 register to "
            "be written");
    }
}

// Every path returns an error, since no 64-bit register can be written. The MAC address differs
// from an unknown id only in that it raises no assertion.
GC_ERROR GenTLInterfaceQV::WriteCustomUInt64(uint32_t id, uint64_t)
{
    if (SelectedDevice(*this) == nullptr)
        return ReportError(GC_ERR_ERROR, kInvalidDevice);
    if (id != kRegDeviceMACAddress)
        GENTL_ASSERT_TEXT(false, "Unknown custom register");
    return ReportError(GC_ERR_ERROR, "Internal error: unexpected uint64 custom register write access");
}

} // namespace GenTLCore::Quorvel
