#pragma once
// Events: the objects behind GenTL event handles.
//
// GenTLEvent is the consumer-facing interface (EventGetData, EventGetDataInfo, EventGetInfo, EventFlush,
// EventKill).  GenTLEventImpl<T> is its one implementation: an unbounded first-in first-out queue of
// items of type T, filled by the module side and emptied by the consumer, with a wait object for waiting
// consumers and for kills.  The kinds (error, feature invalidate, feature change, module, remote device,
// and the data stream's new-buffer event) derive from it and say how one item is copied out and read.
//
// Locking: every data operation (the consumer operations, the pushes and the counters) takes only the
// wait object's lock, never the handle lock, so a consumer blocked in GetEventData stops neither the
// producer's pushes nor a kill, flush or query from another thread.  Open and close run under the handle
// lock and take the wait object's lock inside it.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "vezer_izov/runtime/GenTL.h"
#include "vezer_izov/runtime/GenTLHandle.h"
#include "vezer_izov/runtime/SyncObjects.h"

namespace GenTLCore {

// ---------------------------------------------------------------------------------------------------
// Base and queued event

class GenTLEvent : public GenTLHandle {
public:
    GenTLEvent() = default;
    // An event must be closed before it is destroyed (internal error otherwise).
    ~GenTLEvent() override;

    // The branding's prefix, "_EVT" and the type's short name; the same for every event of one type.
    std::string GetID() const override;

    // EventGetData: waits up to timeout milliseconds (GENTL_INFINITE: no limit) for an item and copies the
    // oldest one into buffer; a null buffer drops the oldest item without copying it.
    virtual GC_ERROR GetEventData(void* buffer, size_t* size, uint64_t timeout) = 0;
    // EventGetDataInfo: reads the id or value out of bytes that EventGetData delivered.
    virtual GC_ERROR GetEventDataInfo(const void* in_buffer, size_t in_size, EVENT_DATA_INFO_CMD cmd,
                                      INFO_DATATYPE* type, void* out, size_t* out_size) = 0;
    // EventGetInfo.
    virtual GC_ERROR GetEventInfo(EVENT_INFO_CMD cmd, INFO_DATATYPE* type, void* out, size_t* size) = 0;
    // EventFlush: discards every queued item; counters, kills and waiters are untouched.
    virtual GC_ERROR Flush() = 0;
    // EventKill: one abort token; it ends one current wait, else the next GetEventData.
    virtual GC_ERROR Kill() = 0;
    virtual EVENT_TYPE GetEventType() const = 0;
};

// How a push with a modification type changes the queue (values shared with the data stream's buffer
// handling modes).
namespace EventQueueModification {
inline constexpr int32_t Append = 0;
// The oldest item takes the new item's content and moves to the back.
inline constexpr int32_t OverwriteOldest = 1;
// The oldest item takes the new item's content; every other item is handed back.
inline constexpr int32_t OverwriteOldestKeepOne = 2;
// Every queued item is handed back; the new item is appended.
inline constexpr int32_t ReplaceAll = 3;
} // namespace EventQueueModification

template <class T> class GenTLEventImpl : public GenTLEvent {
public:
    // Destroys the wait object, then the queued items (without OnItemDiscarded).
    ~GenTLEventImpl() override;

    GC_ERROR GetEventData(void* buffer, size_t* size, uint64_t timeout) override;
    GC_ERROR GetEventInfo(EVENT_INFO_CMD cmd, INFO_DATATYPE* type, void* out, size_t* size) override;
    GC_ERROR Flush() override;
    GC_ERROR Kill() override;

    // EVENT_SIZE_MAX: the largest item EventGetData hands out.
    virtual size_t GetEventSizeMax() const = 0;
    // EVENT_INFO_DATA_SIZE_MAX: the largest value EventGetDataInfo hands out.
    virtual size_t GetDataSizeMax() const = 0;

    // Module side.  Appends a copy of the item and wakes one waiting consumer; false (nothing queued or
    // counted) while the event is not registered, unless the kind accepts items then.  An allocation
    // failure leaves the queue as it was and is passed on.
    bool PushItem(const T& item);
    // The same, taking over an item built for the push.
    bool PushItem(T&& item);
    // Changes the queue by the modification type and appends the items that leave it, in queue order, to
    // `returned` (which must be empty).  False, with nothing changed, when the event refuses items or when
    // an overwrite finds the queue empty.  An allocation failure leaves queue and `returned` as they were
    // and is passed on.
    bool PushItem(const T& item, int32_t modification_type, std::vector<T>& returned);
    size_t GetNumInQueue();
    uint64_t GetNumDelivered();
    void ResetNumDelivered();

protected:
    explicit GenTLEventImpl(bool accept = false) : accept_unregistered(accept) {}

    // Registration: enables the queue, restarts the fired count and forgets earlier kills.
    GC_ERROR OnOpen() override;
    // Unregistration: disables the queue, aborts every wait and discards the queue.
    GC_ERROR OnClose() override;

    // Writes one item into the consumer's buffer and its length into *size, or reports -1016 and leaves
    // both alone.  Both pointers are set.
    virtual GC_ERROR CopyItem(const T& item, void* buffer, size_t* size) = 0;
    // An item leaves the queue without being copied out.
    virtual void OnItemDiscarded(T& item);
    // A queued item takes the content of a new one.
    virtual void OverwriteItem(T& dst, const T& src);

private:
    template <class U> bool PushOne(U&& item);
    // Every item, oldest first, to OnItemDiscarded; then the queue is emptied.  Lock held.
    void DiscardAll();

    std::deque<T> evt_queue;
    const bool accept_unregistered;
    bool enabled = false;
    uint64_t num_fired = 0;
    uint64_t num_delivered = 0;
    // Declared last so that it goes first: no waiter may outlive it, and the items go after it.
    WaitCondition wait_cond;
};

// ---------------------------------------------------------------------------------------------------
// Items of the kinds

struct ErrorEventData_ {
    std::string err_msg;
};

struct FeatureInvalidateEventData_ {
    std::string ftr_name;
};

struct FeatureChangeEventData_ {
    std::string ftr_name;
    std::string value;
};

// The uint32 whose bytes, from the most significant to the least, read "zoqa": the first field of module
// event packets and of virtual remote-device event packets (little-endian on the wire: 61 71 6F 7A).
inline constexpr uint32_t kEventPacketTag =
    (uint32_t{'z'} << 24) | (uint32_t{'o'} << 16) | (uint32_t{'q'} << 8) | uint32_t{'a'};

// The id of the virtual remote-device packets the product builds.
inline constexpr uint32_t kVirtualRemoteDeviceEventID = 0xF001;

extern template class GenTLEventImpl<ErrorEventData_>;
extern template class GenTLEventImpl<FeatureInvalidateEventData_>;
extern template class GenTLEventImpl<FeatureChangeEventData_>;
extern template class GenTLEventImpl<std::vector<uint8_t>>;
extern template class GenTLEventImpl<S_EVENT_NEW_BUFFER>;

// ---------------------------------------------------------------------------------------------------
// Kinds

// Error texts of a module; every item carries the id -1001.
class GenTLErrorEvent : public GenTLEventImpl<ErrorEventData_> {
public:
    static constexpr size_t kMaxEventSize = 1024;

    GenTLErrorEvent() = default;
    EVENT_TYPE GetEventType() const override { return EVENT_ERROR; }
    size_t GetEventSizeMax() const override { return kMaxEventSize; }
    size_t GetDataSizeMax() const override { return kMaxEventSize; }
    GC_ERROR GetEventDataInfo(const void* in_buffer, size_t in_size, EVENT_DATA_INFO_CMD cmd,
                              INFO_DATATYPE* type, void* out, size_t* out_size) override;

    // Queues the text; one too long to be delivered whole with its zero byte is cut to the largest text
    // that can.  False while the event is not registered or when memory runs out.
    bool FireEvent(const std::string& text);

protected:
    GC_ERROR CopyItem(const ErrorEventData_& item, void* buffer, size_t* size) override;
};

// Declared for completeness of the event types; no module offers it.
class GenTLFeatureInvalidateEvent : public GenTLEventImpl<FeatureInvalidateEventData_> {
public:
    static constexpr size_t kMaxEventSize = 64;

    GenTLFeatureInvalidateEvent() = default;
    EVENT_TYPE GetEventType() const override { return EVENT_FEATURE_INVALIDATE; }
    size_t GetEventSizeMax() const override { return kMaxEventSize; }
    size_t GetDataSizeMax() const override { return 0; }
    GC_ERROR GetEventDataInfo(const void* in_buffer, size_t in_size, EVENT_DATA_INFO_CMD cmd,
                              INFO_DATATYPE* type, void* out, size_t* out_size) override;

protected:
    GC_ERROR CopyItem(const FeatureInvalidateEventData_& item, void* buffer, size_t* size) override;
};

// Declared for completeness of the event types; no module offers it.  An item is the name, a zero byte,
// the value and a zero byte.
class GenTLFeatureChangeEvent : public GenTLEventImpl<FeatureChangeEventData_> {
public:
    static constexpr size_t kMaxEventSize = 128;
    static constexpr size_t kMaxPartSize = 64;

    GenTLFeatureChangeEvent() = default;
    EVENT_TYPE GetEventType() const override { return EVENT_FEATURE_CHANGE; }
    size_t GetEventSizeMax() const override { return kMaxEventSize; }
    size_t GetDataSizeMax() const override { return kMaxPartSize; }
    GC_ERROR GetEventDataInfo(const void* in_buffer, size_t in_size, EVENT_DATA_INFO_CMD cmd,
                              INFO_DATATYPE* type, void* out, size_t* out_size) override;

protected:
    GC_ERROR CopyItem(const FeatureChangeEventData_& item, void* buffer, size_t* size) override;
};

// Tagged packets of a module: tag, 32-bit event id, up to max_payload payload bytes (little-endian).
class GenTLModuleEvent : public GenTLEventImpl<std::vector<uint8_t>> {
public:
    explicit GenTLModuleEvent(uint64_t payload_max) : max_payload(payload_max) {}
    EVENT_TYPE GetEventType() const override { return EVENT_MODULE; }
    size_t GetEventSizeMax() const override;
    size_t GetDataSizeMax() const override;
    GC_ERROR GetEventDataInfo(const void* in_buffer, size_t in_size, EVENT_DATA_INFO_CMD cmd,
                              INFO_DATATYPE* type, void* out, size_t* out_size) override;

    // Builds the packet and queues it.  A payload above max_payload, or a null data pointer with a size,
    // is rejected with a log line.  False also while the event is not registered or when memory runs out.
    bool FireEvent(uint32_t event_id, const void* data, size_t size);

protected:
    GC_ERROR CopyItem(const std::vector<uint8_t>& item, void* buffer, size_t* size) override;

private:
    const uint64_t max_payload;
};

// ---------------------------------------------------------------------------------------------------
// Remote-device events

// Where an event's value lies in a single-event packet.
struct EventValueRange {
    size_t offset = 0;
    size_t size = 0;
};

// Events that the remote device itself sends, one queued packet per device event, in a format the
// subclass defines.  Fired by the local device's device event engine while the event is registered.
class GenTLRemoteDeviceEvent : public GenTLEventImpl<std::vector<uint8_t>> {
public:
    EVENT_TYPE GetEventType() const override { return EVENT_REMOTE_DEVICE; }
    GC_ERROR GetEventDataInfo(const void* in_buffer, size_t in_size, EVENT_DATA_INFO_CMD cmd,
                              INFO_DATATYPE* type, void* out, size_t* out_size) override;

    // Whether the bytes are a well-formed packet of the format; with single set, whether they hold
    // exactly one event.
    virtual bool VerifyEventPacket(const void* event_packet, size_t size, bool single) const = 0;
    // True when the (verified) packet holds several events and was cut into one packet per event,
    // appended to single_events (empty on entry); false when it holds one event.
    virtual bool SplitEventPacket(const void* event_packet, size_t size,
                                  std::vector<std::vector<uint8_t>>& single_events) const = 0;
    // Event id and value of a packet that verifies as a single event.
    virtual uint16_t GetEventNumID(const void* event_packet, size_t size) const = 0;
    virtual EventValueRange GetEventValueRange(const void* event_packet, size_t size) const = 0;

    // Verifies the packet, splits it when it holds several events and queues one item per event, in
    // order; stops at the first event that cannot be queued (false; the rest are dropped).  A packet that
    // fails verification is logged and not queued.
    bool FireEventPacket(const void* event_packet, size_t size);
    // Verifies one single-event packet and queues it.
    bool FireSingleEventPacket(const void* event_packet, size_t size);

protected:
    GenTLRemoteDeviceEvent() = default;
    GC_ERROR CopyItem(const std::vector<uint8_t>& item, void* buffer, size_t* size) override;
};

// The framework's own tagged packets: tag, 32-bit event id (at most 0xFFFF), up to max_payload data
// bytes (little-endian).
class GenTLVirtualRemoteDeviceEvent : public GenTLRemoteDeviceEvent {
public:
    explicit GenTLVirtualRemoteDeviceEvent(uint64_t payload_max) : max_payload(payload_max) {}
    size_t GetEventSizeMax() const override;
    size_t GetDataSizeMax() const override;
    bool VerifyEventPacket(const void* event_packet, size_t size, bool single) const override;
    bool SplitEventPacket(const void* event_packet, size_t size,
                          std::vector<std::vector<uint8_t>>& single_events) const override;
    uint16_t GetEventNumID(const void* event_packet, size_t size) const override;
    EventValueRange GetEventValueRange(const void* event_packet, size_t size) const override;

private:
    const uint64_t max_payload;
};

// GigE Vision control-protocol event (0x00C0) and event-data (0x00C2) commands, big-endian.
class GenTLGEVRemoteDeviceEvent : public GenTLRemoteDeviceEvent {
public:
    // max_event_size, the largest whole packet, must be above 0 (internal error otherwise).
    explicit GenTLGEVRemoteDeviceEvent(uint64_t max_event_size);
    size_t GetEventSizeMax() const override;
    size_t GetDataSizeMax() const override;
    bool VerifyEventPacket(const void* event_packet, size_t size, bool single) const override;
    bool SplitEventPacket(const void* event_packet, size_t size,
                          std::vector<std::vector<uint8_t>>& single_events) const override;
    uint16_t GetEventNumID(const void* event_packet, size_t size) const override;
    EventValueRange GetEventValueRange(const void* event_packet, size_t size) const override;

private:
    const uint64_t max_event_size;
};

// USB3 Vision event commands, little-endian.
class GenTLU3VRemoteDeviceEvent : public GenTLRemoteDeviceEvent {
public:
    // max_event_size, the largest whole packet, must be above 0 (internal error otherwise).
    explicit GenTLU3VRemoteDeviceEvent(uint64_t max_event_size);
    size_t GetEventSizeMax() const override;
    size_t GetDataSizeMax() const override;
    bool VerifyEventPacket(const void* event_packet, size_t size, bool single) const override;
    bool SplitEventPacket(const void* event_packet, size_t size,
                          std::vector<std::vector<uint8_t>>& single_events) const override;
    uint16_t GetEventNumID(const void* event_packet, size_t size) const override;
    EventValueRange GetEventValueRange(const void* event_packet, size_t size) const override;

private:
    const uint64_t max_event_size;
};

// A virtual remote-device packet with event id 0xF001 that carries the data; empty when data is null
// with a size (logged) or memory runs out.
std::vector<uint8_t> MakeVirtualRemoteDeviceEventPacket(const void* data, size_t size);

} // namespace GenTLCore
