#include "gentl_producers/GenTessarune/GenTLLocalDeviceQV.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <utility>

#include "gentl_producers/GenTessarune/GenTLDataStreamQV.h"
#include "gentl_producers/GenTessarune/GenTLRemoteDeviceQV.h"
#include "gentl_producers/GenTessarune/SdkFunctions.h"
#include "gentl_producers/GenTessarune/StreamTagQV.h"
#include "gentl_producers/GenTessarune/network_interfaces.h"
#include "platform/ByteOrder.h"
#include "vezer_izov/runtime/ErrorHandling.h"
#include "vezer_izov/runtime/Logger.h"
#include "vezer_izov/runtime/MiscUtils.h"
#include "vezer_izov/runtime/SyncObjects.h"

namespace GenTLCore::Quorvel {

namespace {

constexpr const char* kLogTag = "Locdev";
constexpr auto kPollPeriod = std::chrono::milliseconds(500);
// The placeholder discovery gives a sensor without a name.
constexpr const char* kUnknownName = "unknown";

// The remote device whose registers are the sensor's features.
SmartPointer<GenTLRemoteDevice> MakeRemoteDevice(const SmartPointer<DeviceTagQV>& tag,
                                                 const SmartPointer<SensorInterface>& sensor)
{
    return SmartPointer<GenTLRemoteDevice>(new GenTLRemoteDeviceQV(tag, sensor));
}

// The one data stream of the sensor's scans.
void MakeDataStreams(const SmartPointer<DeviceTagQV>& tag, const SmartPointer<SensorInterface>& sensor,
                     std::vector<SmartPointer<GenTLDataStream>>& streams)
{
    streams.push_back(SmartPointer<GenTLDataStream>(
        new GenTLDataStreamQV(SmartPointer<StreamTag>(new StreamTagQV(tag->GetID())), sensor)));
}

constexpr DeviceParts kProductParts = {
    &MakeRemoteDevice,
    &MakeDataStreams,
};

std::atomic<const DeviceParts*> g_parts{&kProductParts};

const DeviceParts& Parts() noexcept
{
    return *g_parts.load(std::memory_order_acquire);
}

const RegisterDef kCustomRegisters[] = {
    {GenTLLocalDeviceQV::kRegConnectionStatus, kRegTypeUInt32, 0x50000000, 4, kRegAccessRO, false},
    {GenTLLocalDeviceQV::kRegUpdateConnectionStatus, kRegTypeUInt32, 0x50000004, 4, kRegAccessWO, false},
    {GenTLLocalDeviceQV::kRegEventNotification, kRegTypeUInt32, 0x50000114, 4, kRegAccessRW, false},
};

GC_ERROR UnknownCustomRegister(const char* message)
{
    GENTL_ASSERT_TEXT(false, "Unknown custom register");
    return ReportError(GC_ERR_ERROR, message);
}

} // namespace

const DeviceParts& ProductDeviceParts() noexcept
{
    return kProductParts;
}

const DeviceParts* InstallDeviceParts(const DeviceParts* parts) noexcept
{
    return g_parts.exchange(parts != nullptr ? parts : &kProductParts, std::memory_order_acq_rel);
}

GenTLLocalDeviceQV::GenTLLocalDeviceQV(const SmartPointer<DeviceTagQV>& tag)
    : GenTLLocalDevice(tag), device_tag(tag),
      monitor_thread(this, &GenTLLocalDeviceQV::ConnectionMonitorThread)
{
    RefreshForceValues();
}

GenTLLocalDeviceQV::~GenTLLocalDeviceQV()
{
    StopMonitor();
    sensor_interface.Reset();
}

// ---------------------------------------------------------------------------------------------------
// Open and close

GC_ERROR GenTLLocalDeviceQV::OpenDevice(DEVICE_ACCESS_FLAGS access)
{
    if (access == DEVICE_ACCESS_READONLY)
        return ReportError(GC_ERR_NOT_IMPLEMENTED, "Read-only device access not implemented by this example");
    if (access != DEVICE_ACCESS_CONTROL && access != DEVICE_ACCESS_EXCLUSIVE)
        return ReportError(GC_ERR_INVALID_PARAMETER, "Invalid device-open access flag requested");
    GENTL_ASSERT_TEXT(!connection && !monitor_running, "!sdk_handle && !monitor_thread");
    if (!device_tag)
        return ReportError(GC_ERR_ERROR, "Local device not fully constructed due to an internal error.");
    DeviceTagQV& tag = *device_tag;
    const std::string address = tag.ip_address;

    if (!tag.IsAvailable()) {
        const std::string text = tag.article_number + "_" + address +
                                 " is being used by others. Device connecting will not be carried out.";
        GENTL_LOG(kLogTag, kLogLevelAlways, text);
        return ReportError(GC_ERR_TIMEOUT, text);
    }

    SensorConnection made;
    if (tag.probe_handle) {
        GENTL_LOG(kLogTag, kLogLevelAlways, "Reusing already-established probe connection: " << address);
        made = std::move(tag.probe_handle);
    } else {
        GENTL_LOG(kLogTag, kLogLevelAlways, "Connecting to: " << address);
        made = SensorConnection::Connect(address, CurrentConnectTimeouts().openMs);
    }
    if (!made) {
        GENTL_LOG(kLogTag, kLogLevelAlways, "Connection attempt failed: " << address);
        return ReportError(GC_ERR_INVALID_PARAMETER, "Connection attempt failed");
    }
    GENTL_LOG(kLogTag, kLogLevelAlways, address << " Connected succesfully");
    // The close of an earlier open cancelled the sensor's commands until its next connection; when
    // another holder kept the connection up meanwhile, this open's commands must run all the same.
    Sdk().ResumeCommands(made.Get());

    try {
        SmartPointer<SensorInterface> made_interface(new SensorInterface(made.Get()));
        std::lock_guard<std::mutex> poll(poll_mutex);
        connection = std::move(made);
        sensor_interface = std::move(made_interface);
    } catch (const std::bad_alloc&) {
        ReleaseConnection();
        return GC_ERR_OUT_OF_MEMORY;
    }
    // The sensor answered the connect, so a loss before the first poll is a loss too.
    connected = true;
    stop_monitor = false;
    std::exception_ptr failure;
    monitor_running = monitor_thread.Start(&failure);
    if (!monitor_running) {
        ReleaseConnection();
        std::string why;
        try {
            if (failure)
                std::rethrow_exception(failure);
        } catch (const std::bad_alloc&) {
            return GC_ERR_OUT_OF_MEMORY;
        } catch (const std::exception& e) {
            why = std::string(": ") + e.what();
        } catch (...) {
        }
        return ReportError(GC_ERR_ERROR, "DeviceOpen: the connection monitor could not be started" + why);
    }
    return GC_ERR_SUCCESS;
}

void GenTLLocalDeviceQV::ReleaseConnection()
{
    StopMonitor();
    connected = false;
    std::lock_guard<std::mutex> poll(poll_mutex);
    DetachSensor();
    sensor_interface.Reset();
    // A close cancelled the sensor's commands (EndPendingWork), and detached, this device sends it none
    // any more.  Another holder that keeps the connection up (the same sensor opened on another
    // interface) goes on commanding the sensor; the last holder's disconnect stays cancelled, so it
    // never waits for a sensor that stopped answering.
    if (connection && SensorConnection::Holders(connection.Get()) > 1)
        Sdk().ResumeCommands(connection.Get());
    connection.Reset();
}

void GenTLLocalDeviceQV::DetachSensor()
{
    // The remote device or a stream may still hold the sensor interface; detached, it unregisters its
    // frame callback now, while the connection is still held, and never calls the SDK with the handle
    // again: the handle's value may come back from the next connect, for another sensor.
    if (sensor_interface)
        sensor_interface->Detach();
}

void GenTLLocalDeviceQV::CloseDevice(DeviceTag*)
{
    // The sensor interface ends when the remote device and the streams have let go of it too.
    ReleaseConnection();
}

void GenTLLocalDeviceQV::EndPendingWork() noexcept
{
    // Neither the device's lock nor poll_mutex: a register write or a poll may hold them while it waits
    // for the sensor.  Only an open or a close changes sensor_interface, and the library lock, held by
    // the caller, keeps both out.
    try {
        if (sensor_interface)
            sensor_interface->FailPendingCommands();
    } catch (...) {
        // Only taking a lock can fail here; the close then waits for the commands as it would anyway.
    }
}

bool GenTLLocalDeviceQV::HasDataStreams()
{
    return Parts().make_data_streams != nullptr;
}

SmartPointer<GenTLRemoteDevice> GenTLLocalDeviceQV::CreateRemoteDevice()
{
    GENTL_ASSERT_TEXT(static_cast<bool>(sensor_interface), "shared_state");
    return Parts().make_remote_device(device_tag, sensor_interface);
}

void GenTLLocalDeviceQV::CreateDataStreams(std::vector<SmartPointer<GenTLDataStream>>& streams)
{
    const DeviceParts& parts = Parts();
    if (parts.make_data_streams != nullptr)
        parts.make_data_streams(device_tag, sensor_interface, streams);
}

SmartPointer<GenTLRemoteDeviceEvent> GenTLLocalDeviceQV::CreateRemoteDeviceEvent()
{
    return SmartPointer<GenTLRemoteDeviceEvent>(new GenTLRemoteDeviceEventQV());
}

// ---------------------------------------------------------------------------------------------------
// Connection monitor

void GenTLLocalDeviceQV::PollConnection()
{
    std::lock_guard<std::mutex> poll(poll_mutex);
    if (!connection)
        return; // closed, or the loss was handled already
    uint32_t status = 0xFFFFFFFFu;
    const int32_t result = Sdk().GetSensorStatus(connection.Get(), &status);
    if (result == 0 && (status & 1u) != 0) {
        connected = true;
        return;
    }
    const bool was_connected = connected.exchange(false);
    {
        std::lock_guard<std::mutex> sleep(monitor_mutex);
        stop_monitor = true;
    }
    monitor_wake.notify_all();
    if (was_connected)
        FireModuleEvent(kDeviceLostEventID, nullptr, 0);
    // The remote device and the streams keep the sensor interface until the consumer closes the device;
    // their commands answer NOT_CONNECTED from now on.
    DetachSensor();
    // The device's share of the lost connection; the sensor is disconnected unless another holder
    // (a probe tag of the same address) still has it.
    connection.Reset();
}

void GenTLLocalDeviceQV::ConnectionMonitorThread()
{
    while (!stop_monitor.load()) {
        // A poll that fails (no memory for the device-lost event) is tried again at the next period.
        try {
            PollConnection();
        } catch (const std::exception& e) {
            GENTL_LOG(kLogTag, kLogLevelError, "Connection check failed: " << e.what());
        }
        std::unique_lock<std::mutex> sleep(monitor_mutex);
        monitor_wake.wait_for(sleep, kPollPeriod, [this] { return stop_monitor.load(); });
    }
}

void GenTLLocalDeviceQV::StopMonitor()
{
    {
        std::lock_guard<std::mutex> sleep(monitor_mutex);
        stop_monitor = true;
    }
    monitor_wake.notify_all();
    if (monitor_running) {
        monitor_thread.Join();
        monitor_running = false;
    }
}

void GenTLLocalDeviceQV::CheckConnection()
{
    PollConnection();
}

bool GenTLLocalDeviceQV::HasMonitor()
{
    ScopedLock guard(*GetLock());
    return monitor_running;
}

SensorHandle_t* GenTLLocalDeviceQV::GetSdkHandle()
{
    std::lock_guard<std::mutex> poll(poll_mutex);
    return connection.Get();
}

SmartPointer<SensorInterface> GenTLLocalDeviceQV::GetSensorInterface()
{
    ScopedLock guard(*GetLock());
    return sensor_interface;
}

// ---------------------------------------------------------------------------------------------------
// Events

bool GenTLLocalDeviceQV::GetModuleEventDataSize(uint64_t& size)
{
    size = kModuleEventDataSize;
    return true;
}

GC_ERROR GenTLLocalDeviceQV::StartEventEngine(const SmartPointer<GenTLRemoteDeviceEvent>& event)
{
    const bool own_event = DynamicPointerCast<GenTLRemoteDeviceEventQV>(event).Get() != nullptr;
    GENTL_ASSERT_TEXT(own_event, "pdev_evt_play");
    if (!own_event)
        return ReportError(GC_ERR_ERROR, "StartEventEngine: unexpected remote device event");
    if (sensor_interface)
        sensor_interface->SetEventSink(EventSink{&GenTLLocalDeviceQV::DeviceEventCallback, this});
    return GC_ERR_SUCCESS;
}

bool GenTLLocalDeviceQV::StopEventEngine()
{
    if (sensor_interface)
        sensor_interface->SetEventSink(EventSink{});
    return true;
}

void GenTLLocalDeviceQV::DeviceEventCallback(const std::string& text, void* device)
{
    if (device == nullptr)
        return;
    auto* self = static_cast<GenTLLocalDeviceQV*>(device);
    const size_t length = text.size();
    // A length that does not fit its 32-bit word cannot make a packet the event would take.
    if (length > UINT32_MAX)
        return;
    std::vector<uint8_t> data;
    try {
        data.resize(4 + length);
    } catch (const std::bad_alloc&) {
        return;
    }
    platform::StoreLE32(data.data(), static_cast<uint32_t>(length));
    if (length != 0)
        std::memcpy(data.data() + 4, text.data(), length);
    const std::vector<uint8_t> packet = MakeVirtualRemoteDeviceEventPacket(data.data(), data.size());
    if (!packet.empty())
        self->FireDeviceEvent(packet.data(), packet.size());
}

// ---------------------------------------------------------------------------------------------------
// Information

GC_ERROR GenTLLocalDeviceQV::GetTimestampFrequency(uint64_t&)
{
    return ReportError(GC_ERR_NOT_AVAILABLE, "Timestamp not handled in this example.");
}

void GenTLLocalDeviceQV::GetUserDefinedName(std::string& name)
{
    name = device_tag ? device_tag->user_defined_name : std::string();
}

void GenTLLocalDeviceQV::UpdateTag(const SmartPointer<DeviceTag>& new_tag)
{
    GenTLLocalDevice::UpdateTag(new_tag);
    RefreshForceValues();
}

// ---------------------------------------------------------------------------------------------------
// Registers

void GenTLLocalDeviceQV::DefineTLRegisters()
{
    AddRegisterTable(kCustomRegisters);
}

GC_ERROR GenTLLocalDeviceQV::ReadCustomUInt32(uint32_t id, uint32_t& value)
{
    ScopedLock guard(*GetLock());
    switch (id) {
    case kRegConnectionStatus:
        value = connected.load() ? 1 : 0;
        return GC_ERR_SUCCESS;
    case kRegEventNotification:
        value = event_notification ? 1 : 0;
        return GC_ERR_SUCCESS;
    default:
        return UnknownCustomRegister("Internal error: cannot identify the local device custom uint32 "
                                     "register to be read");
    }
}

GC_ERROR GenTLLocalDeviceQV::WriteCustomUInt32(uint32_t id, uint32_t value)
{
    ScopedLock guard(*GetLock());
    switch (id) {
    case kRegUpdateConnectionStatus:
        CheckConnection();
        return GC_ERR_SUCCESS;
    case kRegEventNotification:
        event_notification = value != 0;
        return GC_ERR_SUCCESS;
    default:
        return UnknownCustomRegister("Internal error: cannot identify the local device custom uint32 "
                                     "register to be written");
    }
}

// ---------------------------------------------------------------------------------------------------
// Network configuration

#define QV_TAG_TEXT(Name, field)                                                                             \
    std::string GenTLLocalDeviceQV::Name()                                                                   \
    {                                                                                                        \
        ScopedLock guard(*GetLock());                                                                        \
        return device_tag ? device_tag->field : std::string();                                               \
    }
QV_TAG_TEXT(GetIPAddress, ip_address)
QV_TAG_TEXT(GetSubnetMask, subnet_mask)
QV_TAG_TEXT(GetGateway, gateway)
QV_TAG_TEXT(GetMACAddress, mac_address)
#undef QV_TAG_TEXT

uint8_t GenTLLocalDeviceQV::GetAuthentication()
{
    ScopedLock guard(*GetLock());
    return device_tag ? device_tag->authentication : 0;
}

void GenTLLocalDeviceQV::RefreshForceValues()
{
    ScopedLock guard(*GetLock());
    if (!device_tag)
        return;
    force_ip_address = IpStringToInt(device_tag->ip_address);
    force_subnet_mask = IpStringToInt(device_tag->subnet_mask);
    force_gateway = IpStringToInt(device_tag->gateway);
}

int32_t GenTLLocalDeviceQV::ApplyForcedNetworkConfig()
{
    std::string address, article, serial, name;
    {
        ScopedLock guard(*GetLock());
        if (!device_tag)
            return -1;
        address = device_tag->ip_address;
        article = device_tag->article_number;
        serial = device_tag->serial_number;
        name = device_tag->user_defined_name;
    }
    if (name.empty()) {
        GENTL_LOG(kLogTag, kLogLevelAlways,
                  address << ": refusing to apply forced network config - the device's user-defined name is "
                             "not known and would be overwritten with an empty name");
        return -1;
    }
    if (name == kUnknownName) {
        GENTL_LOG(kLogTag, kLogLevelAlways,
                  address << ": refusing to apply forced network config - the device's user-defined name is "
                             "unknown and would be overwritten with the placeholder \""
                          << kUnknownName << "\"");
        return -1;
    }
    const std::string ip = IpIntToString(force_ip_address.load());
    const std::string mask = IpIntToString(force_subnet_mask.load());
    const std::string gateway = IpIntToString(force_gateway.load());
    const int32_t result = Sdk().SetupDeviceNetwork(article.c_str(), serial.c_str(), ip.c_str(), mask.c_str(),
                                                    gateway.c_str(), name.c_str());
    if (result != 0)
        return result;
    const bool reachable = IsDeviceReachable(ip);
    ScopedLock guard(*GetLock());
    device_tag->ip_address = ip;
    device_tag->gateway = gateway;
    device_tag->subnet_mask = mask;
    device_tag->reachable = reachable;
    return 0;
}

} // namespace GenTLCore::Quorvel
