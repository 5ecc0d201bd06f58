#pragma once
// The local device module: the object behind a device handle, the producer's own view of one device.
// The interface creates one per discovered device from its tag and opens it on IFOpenDevice: the open
// lets the product connect to the sensor with the requested access and then creates the device's remote
// device port.  The device answers DevGetInfo and DevGetPort, serves its own register map (identity
// texts, access status, device-event thread priority, feature persistence and register streaming) and
// carries the remote-device event through which the product delivers device events.
//
// Everything that touches the sensor is a virtual operation of the product's subclass.  Every public
// operation takes the device's own lock unless said otherwise; FireDeviceEvent takes none (the event's
// own lock suffices), so the product fires from its own thread.
//
// The device's data streams are not part of this class yet.

#include <cstddef>
#include <cstdint>
#include <string>

#include "vezer_izov/modules/DiscoveryTags.h"
#include "vezer_izov/modules/GenTLRemoteDevice.h"
#include "vezer_izov/runtime/GenTL.h"
#include "vezer_izov/runtime/GenTLEvent.h"
#include "vezer_izov/runtime/GenTLRegMapPort.h"
#include "vezer_izov/runtime/SmartPointers.h"

namespace GenTLCore {

class GenTLLocalDevice : public GenTLModule {
public:
    // Shares the tag; the id is MakeDeviceID of the tag's id, vendor and model.  A null tag is an internal
    // error: the device then has an empty id and is marked inaccessible.
    explicit GenTLLocalDevice(const SmartPointer<DeviceTag>& tag);
    // The device must be closed, its event engine stopped and its remote device released by then.
    ~GenTLLocalDevice() override;

    std::string GetID() const override { return dev_id; }
    std::string GetModuleName() override { return "TLDevice"; }
    std::string GetPortName() override { return "DevicePort"; }
    bool CoreEndRegisterStreaming() override;

    // ---- The product's part

    // A newer tag of the same device, seen again by a discovery: passed to the current tag's Update.
    virtual void UpdateTag(const SmartPointer<DeviceTag>& new_tag);
    // The device's remote-device event, or null; asked once, during construction.
    virtual SmartPointer<GenTLRemoteDeviceEvent> CreateRemoteDeviceEvent() = 0;
    // A new, unfinished remote device for the connected sensor; asked by every open, null fails the open.
    virtual SmartPointer<GenTLRemoteDevice> CreateRemoteDevice() = 0;
    // DevGetInfo from command 1000 up.  Default: not implemented (-1003).
    virtual GC_ERROR GetCustomDeviceInfo(DEVICE_INFO_CMD cmd, INFO_DATATYPE* type, void* buffer,
                                         size_t* size);
    // Connects to the device for the access; a non-zero answer refuses the open and is passed back.
    virtual GC_ERROR OpenDevice(DEVICE_ACCESS_FLAGS access) = 0;
    // Undoes OpenDevice: the device's tag from a close, null from an open that failed afterwards.
    virtual void CloseDevice(DeviceTag* tag) = 0;
    // Whether the device has a message channel for device events.
    virtual bool HasEventInterface() = 0;
    // Ticks per second of the device's timestamps.
    virtual GC_ERROR GetTimestampFrequency(uint64_t& frequency) = 0;
    // Asked only when the tag supports a user id, under the device lock.
    virtual void GetUserDefinedName(std::string& name) = 0;
    // Starts delivering device events into the event (0: started); stops them (false: failed).
    virtual GC_ERROR StartEventEngine(const SmartPointer<GenTLRemoteDeviceEvent>& event) = 0;
    virtual bool StopEventEngine() = 0;
    // Thread parameters of the device event engine; only for a branding with event engine control
    // features.  Defaults: false.
    virtual bool SetEventEngineThreadPriority(int32_t policy, int32_t priority);
    virtual bool GetEventEngineThreadPriority(int32_t& policy, int32_t& priority);

    // ---- The framework's part

    // The DEVICE_ACCESS_FLAGS of the next open.
    void SetRequestedAccess(DEVICE_ACCESS_FLAGS access);
    // DevGetPort: the remote device of the open device (rmt_candidate must be empty).
    GC_ERROR DevGetPort(SmartPointer<GenTLRemoteDevice>& rmt_candidate);
    // DevGetInfo.
    GC_ERROR GetDeviceInfo(DEVICE_INFO_CMD cmd, INFO_DATATYPE* type, void* buffer, size_t* size);
    // Open: 6 for read-only access, 5 for control or exclusive access.  Closed: 3 when the tag says not
    // accessible, else 1 when available, else 4.
    DEVICE_ACCESS_STATUS GetAccessStatus();
    // The branding's display name for the tag; when it gives none, "<vendor> <model> (<id>)".
    std::string GetDisplayName();
    // False unless the key is one of the branding's alternative device id keys; then the tag decides.
    bool MatchesAlternativeKey(const std::string& key, const std::string& value);
    // Whether the device's tag claims the tested one; false for a null tag.  Takes no lock.
    bool IsSameDevice(const SmartPointer<DeviceTag>& tested_tag);
    // The product's entry for device events: the packet goes to the remote-device event.  Returns what
    // the event answered; false while the event is not registered.
    bool FireDeviceEvent(const void* event_packet, size_t size);
    // Sets the stored event-engine thread priority, when the branding and the device support it.
    void ApplyEventEngineThreadPriority();

    // The tag's answers, under the device lock.
    std::string GetVendor();
    std::string GetModel();
    std::string GetVersion();
    std::string GetSerialNumber();
    bool SupportsUserID();
    std::string GetManufacturerInfo();
    uint32_t GetTLVersionMajor();
    uint32_t GetTLVersionMinor();
    std::string GetUserDefinedNameLocked();

    // Registers of the local device.
    GC_ERROR ReadUInt32(uint32_t id, uint32_t& value) override;
    GC_ERROR ReadInt32(uint32_t id, int32_t& value) override;
    GC_ERROR ReadString(uint32_t id, std::string& value) override;
    GC_ERROR WriteUInt32(uint32_t id, uint32_t value) override;
    GC_ERROR WriteInt32(uint32_t id, int32_t value) override;

    // Event source: registering EVENT_REMOTE_DEVICE starts the device's event engine, unregistering stops
    // it and drops undelivered device events.
    GC_ERROR OnRegisterEvent(EVENT_TYPE type) override;
    bool OnUnregisterEvent(EVENT_TYPE type) override;

protected:
    GC_ERROR OnOpen() override;
    GC_ERROR OnClose() override;
    void OnFinishConstruction() override;

    const SmartPointer<DeviceTag>& Tag() const noexcept { return dev_tag; }

private:
    DeviceTag* CheckedTag();

    SmartPointer<DeviceTag> dev_tag;
    std::string dev_id;
    SmartPointer<GenTLRemoteDeviceEvent> dev_evt;
    SmartPointer<GenTLRemoteDevice> remote;
    bool evt_engine_started = false;
    DEVICE_ACCESS_FLAGS requested_access = 0;
    DEVICE_ACCESS_FLAGS open_access = 0;
    int32_t evt_thread_policy;
    int32_t evt_thread_priority;
};

} // namespace GenTLCore
