#pragma once
// The local device module: the object behind a device handle, the producer's own view of one device.
// The interface creates one per discovered device from its tag and opens it on IFOpenDevice: the open
// lets the product connect to the sensor with the requested access and then creates the device's data
// streams and its remote device port; both exist only while the device is open.  The device answers
// DevGetInfo, DevGetPort, DevGetNumDataStreams, DevGetDataStreamID and DevOpenDataStream, serves its own
// register map (identity texts, access status, stream selector, device-event thread priority, feature
// persistence and register streaming) and carries the remote-device event through which the product
// delivers device events.
//
// Everything that touches the sensor is a virtual operation of the product's subclass.  Every public
// operation takes the device's own lock unless said otherwise; FireDeviceEvent takes none (the event's
// own lock suffices), so the product fires from its own thread.  Lock order: the device, then one of its
// streams.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vezer_izov/modules/DiscoveryTags.h"
#include "vezer_izov/modules/GenTLDataStream.h"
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
    // The device must be closed, its event engine stopped and its streams and remote device released by
    // then.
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
    // The device's streams, new and unfinished, each with an id of its own (streams is empty on entry);
    // asked by every open of a device that has data streams.  Null entries and repeated ids are internal
    // errors and are left out; an answer that leaves no stream fails the open.
    virtual void CreateDataStreams(std::vector<SmartPointer<GenTLDataStream>>& streams) = 0;
    // DevGetInfo from command 1000 up.  Default: not implemented (-1003).
    virtual GC_ERROR GetCustomDeviceInfo(DEVICE_INFO_CMD cmd, INFO_DATATYPE* type, void* buffer,
                                         size_t* size);
    // Connects to the device for the access; a non-zero answer refuses the open and is passed back.
    virtual GC_ERROR OpenDevice(DEVICE_ACCESS_FLAGS access) = 0;
    // Undoes OpenDevice: the device's tag from a close, null from an open that failed afterwards.
    virtual void CloseDevice(DeviceTag* tag) = 0;
    // Whether the device delivers data streams; asked once by every open.
    virtual bool HasDataStreams() = 0;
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
    // DevGetPort: the remote device of the open device (rmt_candidate must be empty).  A close and a reopen
    // between this call and the port's registration would put the remote device of the earlier open under
    // the new one: the caller holds the library lock through both.
    GC_ERROR DevGetPort(SmartPointer<GenTLRemoteDevice>& rmt_candidate);
    // DevGetNumDataStreams: the number of streams, 0 while closed.
    GC_ERROR GetNumDataStreams(uint32_t* num_datastreams);
    // DevGetDataStreamID: the id of the index-th stream, in the order the product created them.
    GC_ERROR GetDataStreamID(uint32_t index, char* buffer, size_t* size);
    // DevOpenDataStream: the stream with that id, or (for a composite id "<sep>key<sep>value" whose key
    // the branding lists) the first stream whose tag matches key and value.  stm_candidate must be empty;
    // the caller registers (opens) the stream.
    GC_ERROR StmOpen(const char* id, SmartPointer<GenTLDataStream>& stm_candidate);
    // The stream the stream selector points at, the selector clamped to the last stream (and stored so);
    // null when the device has no streams, which is an internal error.
    SmartPointer<GenTLDataStream> GetSelectedStream();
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
    // Keeps the product's streams that are neither null nor a repeated id, finished, in their order.
    void AdoptStreams(std::vector<SmartPointer<GenTLDataStream>>& created);
    // Clamps the stream selector to the last stream; 0 without streams.
    uint32_t ClampedStreamSelector();

    SmartPointer<DeviceTag> dev_tag;
    std::string dev_id;
    SmartPointer<GenTLRemoteDeviceEvent> dev_evt;
    SmartPointer<GenTLRemoteDevice> remote;
    std::vector<SmartPointer<GenTLDataStream>> all_stms;
    bool evt_engine_started = false;
    DEVICE_ACCESS_FLAGS requested_access = 0;
    DEVICE_ACCESS_FLAGS open_access = 0;
    uint32_t nodemap_stm_sel = 0;
    int32_t evt_thread_policy;
    int32_t evt_thread_priority;
};

} // namespace GenTLCore
