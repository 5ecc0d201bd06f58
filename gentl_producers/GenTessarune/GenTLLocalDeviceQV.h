#pragma once
// The product's local device module: the object behind a GenTL device handle, one per discovered or
// probed sensor.  Opening connects to the sensor (or takes over the connection a probe by IP address left
// in the tag), builds the device's SensorInterface, which the remote device and the data streams share,
// and starts a connection monitor that reports a lost sensor as the device-lost module event (id
// 0xBBBBBB01, no data) and then lets go of the connection.  The device also serves its three custom
// registers (connection status, connection check, event notification), carries out the forced network
// configuration the interface's registers ask for, and owns the device's remote-device event.
//
// Threads: the framework calls every module operation on the consumer's threads under the device's lock.
// The monitor runs on a thread of its own (the framework's MemFunThread, as the stream engine does, so a
// fault that escapes a poll ends that thread and never the process) and takes no lock of the module: it
// polls the SDK for the sensor's status every 500 ms, sleeping on a condition variable that a close wakes
// at once.  The monitor
// and the connection check (register 13002) share one small lock of their own, so a loss is handled
// once, fires exactly one event, and the device's share of the connection is released exactly once.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "gentl_producers/GenTessarune/DeviceTagQV.h"
#include "gentl_producers/GenTessarune/SensorConnection.h"
#include "gentl_producers/GenTessarune/SensorInterface.h"
#include "vezer_izov/modules/GenTLDataStream.h"
#include "vezer_izov/modules/GenTLLocalDevice.h"
#include "vezer_izov/modules/GenTLRemoteDevice.h"
#include "vezer_izov/runtime/GenTL.h"
#include "vezer_izov/runtime/GenTLEvent.h"
#include "vezer_izov/runtime/SmartPointers.h"
#include "vezer_izov/runtime/SyncObjects.h"

namespace GenTLCore::Quorvel {

// The device's remote-device event: the framework's tagged packets with at most 128 data bytes, so
// packets of 8 to 136 bytes are accepted.
class GenTLRemoteDeviceEventQV : public GenTLVirtualRemoteDeviceEvent {
public:
    static constexpr uint64_t kMaxData = 128;
    GenTLRemoteDeviceEventQV() : GenTLVirtualRemoteDeviceEvent(kMaxData) {}
};

// What an open device is made of besides its sensor interface.  Both are asked by every open, after the
// connection is made, with the device's tag and its sensor interface.
struct DeviceParts {
    // A new, unfinished remote device over the sensor interface; null fails the open.
    SmartPointer<GenTLRemoteDevice> (*make_remote_device)(const SmartPointer<DeviceTagQV>& tag,
                                                          const SmartPointer<SensorInterface>& sensor);
    // Appends the device's new, unfinished data streams; null when the device has none.
    void (*make_data_streams)(const SmartPointer<DeviceTagQV>& tag,
                              const SmartPointer<SensorInterface>& sensor,
                              std::vector<SmartPointer<GenTLDataStream>>& streams);
};

// The product's own parts.
const DeviceParts& ProductDeviceParts() noexcept;
// Makes `parts` the parts of every later open (null: the product's own again) and returns the previous
// ones.  The table must outlive the devices opened with it; tests use it to fail a part.
const DeviceParts* InstallDeviceParts(const DeviceParts* parts) noexcept;

class GenTLLocalDeviceQV : public GenTLLocalDevice {
public:
    static constexpr uint32_t kDeviceLostEventID = 0xBBBBBB01u;
    static constexpr uint32_t kRemoteDeviceEventID = 0xF001u;
    static constexpr uint64_t kModuleEventDataSize = 256;

    // Custom registers.
    static constexpr uint32_t kRegConnectionStatus = 13001;
    static constexpr uint32_t kRegUpdateConnectionStatus = 13002;
    static constexpr uint32_t kRegEventNotification = 13003;

    // Shares the tag; the force values start as the tag's addresses.
    explicit GenTLLocalDeviceQV(const SmartPointer<DeviceTagQV>& tag);
    // Stops the monitor and lets go of the sensor interface; the framework has closed the device by then.
    ~GenTLLocalDeviceQV() override;

    // ---- module part
    // Takes the newer tag's data, then the force values follow the tag's addresses again.
    void UpdateTag(const SmartPointer<DeviceTag>& new_tag) override;
    SmartPointer<GenTLRemoteDeviceEvent> CreateRemoteDeviceEvent() override;
    SmartPointer<GenTLRemoteDevice> CreateRemoteDevice() override;
    void CreateDataStreams(std::vector<SmartPointer<GenTLDataStream>>& streams) override;
    // Access 3 and 4 connect; 2 is not implemented (-1003); any other is invalid (-1009).  A sensor
    // another host uses is refused (-1011) without a connection; no connection gives -1009.
    GC_ERROR OpenDevice(DEVICE_ACCESS_FLAGS access) override;
    // Releases the sensor interface, stops the monitor, then lets go of the connection.
    void CloseDevice(DeviceTag* tag) override;
    // Ends the sensor's waiting commands, and fails every later one of this open, so that the close
    // (of the remote device and the streams first) waits for no reply of a sensor that stopped answering.
    void EndPendingWork() noexcept override;
    bool HasDataStreams() override;
    bool HasEventInterface() override { return true; }
    // Not available (-1014).
    GC_ERROR GetTimestampFrequency(uint64_t& frequency) override;
    void GetUserDefinedName(std::string& name) override;
    // Installs the device's event callback in the sensor interface; the event must be the device's own.
    GC_ERROR StartEventEngine(const SmartPointer<GenTLRemoteDeviceEvent>& event) override;
    bool StopEventEngine() override;

    // ---- register-map part
    void DefineTLRegisters() override;
    GC_ERROR ReadCustomUInt32(uint32_t id, uint32_t& value) override;
    GC_ERROR WriteCustomUInt32(uint32_t id, uint32_t value) override;

    // ---- event-source part: a module event with up to 256 data bytes.
    bool GetModuleEventDataSize(uint64_t& size) override;

    // One connection poll now, on the calling thread (the write of register 13002).
    void CheckConnection();
    // Builds the remote-device event packet of `text` (id 0xF001, the length as a 32-bit word, the text's
    // bytes) and fires it into the device's remote-device event; the event refuses texts over 124 bytes.
    // Nothing happens for a null device.
    static void DeviceEventCallback(const std::string& text, void* device);

    // Asks the sensor, by the SDK's network set-up, to take the force values, with the tag's article
    // number, serial number and user-defined name.  A tag without a known name (empty or "unknown") is
    // refused with -1 and a log line and nothing is sent: the sensor would take that name.  On success
    // the tag takes the new addresses and is probed for reachability; a failure's SDK code is returned
    // and the tag keeps its texts.  An open connection is not touched.
    int32_t ApplyForcedNetworkConfig();
    // The force values become the tag's current addresses.
    void RefreshForceValues();

    // Force values (first octet in the most significant byte).
    uint32_t GetForceIPAddress() const noexcept { return force_ip_address.load(); }
    uint32_t GetForceSubnetMask() const noexcept { return force_subnet_mask.load(); }
    uint32_t GetForceGateway() const noexcept { return force_gateway.load(); }
    void SetForceIPAddress(uint32_t value) noexcept { force_ip_address.store(value); }
    void SetForceSubnetMask(uint32_t value) noexcept { force_subnet_mask.store(value); }
    void SetForceGateway(uint32_t value) noexcept { force_gateway.store(value); }
    // The tag's texts, under the device's lock.
    std::string GetIPAddress();
    std::string GetSubnetMask();
    std::string GetGateway();
    std::string GetMACAddress();
    uint8_t GetAuthentication();

    // The sensor interface of the open device; empty while closed.
    SmartPointer<SensorInterface> GetSensorInterface();
    // The SDK handle of the open device's connection; null while closed or once the sensor was lost.
    SensorHandle_t* GetSdkHandle();
    // Whether the last poll (or the open) saw the sensor connected.
    bool IsConnected() const noexcept { return connected.load(); }
    // Whether a connection monitor thread was started and not yet joined.
    bool HasMonitor();

private:
    // Polls the SDK once; a lost sensor fires the device-lost event (when the sensor was seen connected),
    // stops the monitor and lets go of the device's share of the connection.
    void PollConnection();
    void ConnectionMonitorThread();
    // Asks the monitor to end and joins it.
    void StopMonitor();
    // Undoes a partly done open: no sensor interface, no monitor, no connection.
    void ReleaseConnection();
    // Detaches the sensor interface from the connection before the device lets go of it; the caller
    // holds poll_mutex.
    void DetachSensor();

    SmartPointer<DeviceTagQV> device_tag;
    // Both changed under poll_mutex, the sensor interface only by the open and the close (under the
    // device's lock, while no monitor runs): the device's sensor interface, and its share of the sensor's
    // connection, whose handle is the device's SDK handle.  A poll that finds the sensor lost detaches the
    // interface and lets go of the connection.
    SmartPointer<SensorInterface> sensor_interface;
    SensorConnection connection;
    std::atomic<uint32_t> force_ip_address{0};
    std::atomic<uint32_t> force_subnet_mask{0};
    std::atomic<uint32_t> force_gateway{0};
    MemFunThread monitor_thread;
    // Whether monitor_thread was started and not joined yet (the framework's calls, under the device's
    // lock).
    bool monitor_running = false;
    std::atomic<bool> stop_monitor{false};
    std::atomic<bool> connected{false};
    bool event_notification = true;

    std::mutex poll_mutex;    // one poll at a time; guards `connection` while a monitor may run
    std::mutex monitor_mutex; // the monitor's sleep; taken inside poll_mutex, never around it
    std::condition_variable monitor_wake;
};

} // namespace GenTLCore::Quorvel
