/*
 * Queues events per object and hands them to consumers, then decodes the delivered bytes on
 * request. Producers call the Fire methods, which build an item and push it under wait_cond, at
 * once the lock for the queue, flags and counters and the condition consumers sleep on.
 * GetEventData waits there, has CopyItem write the oldest item and pops it only once that
 * succeeds. The consumer may later pass those bytes to GetEventDataInfo, which checks them anew
 * before reading them. Remote-device packets are first verified and split by their format into
 * single-event packets. Items are accepted between OnOpen and OnClose, or at any time if
 * accept_unregistered is set.
 */
#include "vezer_izov/runtime/GenTLEvent.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>
#include <limits>
#include <mutex>
#include <new>
#include <string_view>
#include <utility>

#include "platform/ByteOrder.h"
#include "vezer_izov/runtime/ErrorHandling.h"
#include "vezer_izov/runtime/InfoCommandHandling.h"
#include "vezer_izov/runtime/Logger.h"
#include "vezer_izov/runtime/MiscUtils.h"

namespace GenTLCore {

namespace {

constexpr const char* kTag = "Event";
constexpr const char* kBufferTooSmall = "EventGetData: the buffer is too small to hold the data.";
constexpr const char* kNullEventBuffer = "GetEventDataInfo: null event buffer passed";
constexpr const char* kInvalidEventBuffer = "GetEventDataInfo: invalid event buffer passed";
constexpr const char* kCorruptedEventBuffer = "GetEventDataInfo: corrupted event buffer passed";
constexpr const char* kUnknownDataInfoCmd = "GetEventDataInfo: unknown event data info command requested";

// The error id every error event carries, and its 64-bit two's complement form.
constexpr int32_t kErrorEventID = GC_ERR_ERROR;
// With GC_ERR_ERROR being -1001 this is 0xFFFFFFFFFFFFFC17; read back as a signed 64-bit number it
// is the same negative code again.
constexpr uint64_t kErrorEventNumID = static_cast<uint64_t>(static_cast<int64_t>(GC_ERR_ERROR));

// Limits are configured as 64-bit numbers; a sum that would not fit is as good as no limit.
size_t SaturatingAdd(uint64_t a, uint64_t b)
{
    const uint64_t max = std::numeric_limits<size_t>::max();
    // The first test must come first, since max - a is only meaningful for a <= max, and comparing
    // b with that difference avoids computing a sum that wraps. With a 32-bit size_t, 0xFFFFFFFC
    // plus 8 gives 0xFFFFFFFF instead of 4.
    if (a > max || b > max - a)
        return static_cast<size_t>(max);
    return static_cast<size_t>(a + b);
}
// A limit smaller than the header taken off it gives 0 rather than a huge wrapped number: 10 less
// 12 is 0. The upper clamp matters only where size_t is narrower than 64 bits.
size_t SaturatingSub(uint64_t a, uint64_t b)
{
    if (a <= b)
        return 0;
    const uint64_t d = a - b;
    return d > std::numeric_limits<size_t>::max() ? std::numeric_limits<size_t>::max()
                                                  : static_cast<size_t>(d);
}

// Lower-case hexadecimal text of fixed width, leading zeros (independent of the locale).
std::string HexText(uint32_t value, int width)
{
    char digits[16];
    // The conversion result needs no error check: a 32-bit value has at most 8 hexadecimal digits
    // and the array holds 16.
    const auto res = std::to_chars(digits, digits + sizeof digits, value, 16);
    const size_t n = static_cast<size_t>(res.ptr - digits);
    // Value 0x1A with width 4 yields the digits "1a", so two zeros go in front: "001a". The
    // comparison guards the unsigned subtraction, and a value with more digits than the width is
    // kept whole.
    std::string text(n < static_cast<size_t>(width) ? static_cast<size_t>(width) - n : 0, '0');
    text.append(digits, n);
    return text;
}

// The whole packet into the consumer's buffer, or -1016 with buffer and size untouched.
GC_ERROR CopyPacket(const std::vector<uint8_t>& item, void* buffer, size_t* size)
{
    // Neither pointer is tested here: GetEventData calls CopyItem only with a buffer, and it has
    // already refused a buffer that comes without a size.
    if (*size < item.size())
        return ReportError(GC_ERR_BUFFER_TOO_SMALL, kBufferTooSmall);
    // The data pointer of an empty vector may be null, which memcpy does not permit even for zero
    // bytes.
    if (!item.empty())
        std::memcpy(buffer, item.data(), item.size());
    *size = item.size();
    return GC_ERR_SUCCESS;
}

// A text and its terminating zero into the consumer's buffer, or -1016.
GC_ERROR CopyText(const std::string& text, void* buffer, size_t* size)
{
    // A text of 5 characters needs 6 bytes, and a size of exactly 6 is enough. c_str() supplies
    // the zero byte, so a single copy moves both.
    const size_t needed = text.size() + 1;
    if (*size < needed)
        return ReportError(GC_ERR_BUFFER_TOO_SMALL, kBufferTooSmall);
    std::memcpy(buffer, text.c_str(), needed);
    *size = needed;
    return GC_ERR_SUCCESS;
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// GenTLEvent

GenTLEvent::~GenTLEvent()
{
    // An event has to be closed before it is deleted: waking blocked consumers and passing the
    // remaining items to OnItemDiscarded is the work of OnClose, and nothing here makes up for it.
    GENTL_ASSERT_TEXT(!IsOpen(), "!IsOpen()");
}

std::string GenTLEvent::GetID() const
{
    return MakeEventID(GetEventType());
}

// ---------------------------------------------------------------------------------------------------
// GenTLEventImpl

template <class T> GenTLEventImpl<T>::~GenTLEventImpl() = default;

// Hook for an item that leaves the queue undelivered, through DiscardAll or a GetEventData call
// without a buffer. It runs with wait_cond held. Items handed back through the returned list of
// PushItem do not pass through here.
template <class T> void GenTLEventImpl<T>::OnItemDiscarded(T&) {}

// Used by the two overwriting queue modifications, with wait_cond held, to put new content into an
// item that is already queued.
template <class T> void GenTLEventImpl<T>::OverwriteItem(T& dst, const T& src)
{
    dst = src;
}

// Aborts left from a Kill or from the previous OnClose are cleared, or they would fail the first
// GetEventData after opening. Items that accept_unregistered let in earlier stay queued, and
// num_delivered is kept: only ResetNumDelivered sets it back.
template <class T> GC_ERROR GenTLEventImpl<T>::OnOpen()
{
    std::lock_guard<WaitCondition> guard(wait_cond);
    enabled = true;
    num_fired = 0;
    wait_cond.ClearAborts();
    return GC_ERR_SUCCESS;
}

// Disabling, aborting and discarding share one lock, so no producer can slip an item in between. A
// consumer blocked in GetEventData returns GC_ERR_ABORT after this lock is released and still
// unlocks wait_cond on its way out, so the object must outlive that call.
template <class T> GC_ERROR GenTLEventImpl<T>::OnClose()
{
    std::lock_guard<WaitCondition> guard(wait_cond);
    enabled = false;
    wait_cond.AbortAll();
    DiscardAll();
    return GC_ERR_SUCCESS;
}

// The caller must hold wait_cond, as OnClose and Flush do. The hook sees each item while it is
// still in the queue.
template <class T> void GenTLEventImpl<T>::DiscardAll()
{
    for (T& item : evt_queue)
        OnItemDiscarded(item);
    evt_queue.clear();
}

// Delivers the oldest item, or drops it when buffer is null. On entry *size is the capacity, after
// success the number of bytes written. If the copy fails, for instance because the buffer is too
// small, the item stays at the front and the consumer can call again with a larger one.
template <class T> GC_ERROR GenTLEventImpl<T>::GetEventData(void* buffer, size_t* size, uint64_t timeout)
{
    // Held once for the whole call; the waits release it while they block.
    std::lock_guard<WaitCondition> guard(wait_cond);

    // A pending kill fails the next call even with items queued; the items stay.
    if (wait_cond.TryConsumeAbort())
        return ReportError(GC_ERR_ABORT, "GetEventData: event was in aborted state");
    // A null size is fine together with a null buffer, as nothing is copied then. Since the abort
    // test comes first, a call with a bad size pointer still uses up a pending kill.
    if (buffer != nullptr && size == nullptr)
        return ReportError(GC_ERR_INVALID_PARAMETER, "GetEventData: invalid buffer size pointer.");

    // The timeout counts only when the queue is empty; with an item waiting the call goes straight
    // to the copy.
    if (evt_queue.empty()) {
        int32_t outcome;
        if (timeout == GENTL_INFINITE) {
            // Another consumer may take the item this one was woken for: then it waits again.
            do {
                outcome = wait_cond.WaitInfinite();
            } while (outcome == WaitCondition::kNotified && evt_queue.empty());
        } else {
            // The timed wait is made once and not repeated, so the call does not start a second
            // full timeout when another consumer was quicker.
            outcome = wait_cond.Wait(timeout);
        }
        switch (outcome) {
        case WaitCondition::kNotified:
            break;
        case WaitCondition::kTimedOut:
            return ReportError(GC_ERR_TIMEOUT, "GetEventData: wait operation timed out");
        case WaitCondition::kAborted:
            return ReportError(GC_ERR_ABORT, "GetEventData: wait operation aborted");
        default:
            return ReportError(GC_ERR_ERROR, "GetEventData: internal failure during wait operation");
        }
        // Only a timed wait can arrive here with an empty queue, its item having been taken by
        // another consumer; the infinite wait loops until there is one.
        if (evt_queue.empty())
            return ReportError(GC_ERR_NO_DATA, "GetEventData: there are no data in the queue");
    }

    // The lock stays held from here to pop_front, so the reference remains valid and no second
    // consumer can receive the same item.
    T& item = evt_queue.front();
    if (buffer != nullptr) {
        const GC_ERROR result = CopyItem(item, buffer, size);
        if (result != GC_ERR_SUCCESS)
            return result;
        // Counts copies to consumers only; items dropped through a null buffer, a flush or a close
        // are not included.
        ++num_delivered;
    } else {
        // Dropping the oldest item without reading it.
        OnItemDiscarded(item);
    }
    evt_queue.pop_front();
    return GC_ERR_SUCCESS;
}

// Queue figures are snapshots: producers and consumers may change them before the caller looks. No
// lock is held around the switch, because GetNumInQueue takes it itself.
template <class T>
GC_ERROR GenTLEventImpl<T>::GetEventInfo(EVENT_INFO_CMD cmd, INFO_DATATYPE* type, void* out, size_t* size)
{
    switch (cmd) {
    case EVENT_EVENT_TYPE:
        return WriteInfoInt32(type, out, size, GetEventType());
    case EVENT_NUM_IN_QUEUE:
        return WriteInfoSizeT(type, out, size, GetNumInQueue());
    case EVENT_NUM_FIRED: {
        // Producers increment the counter concurrently, so it is copied under the lock; the lock
        // is released before the caller's memory is written.
        uint64_t fired;
        {
            std::lock_guard<WaitCondition> guard(wait_cond);
            fired = num_fired;
        }
        return WriteInfoUInt64(type, out, size, fired);
    }
    // The size a GetEventData buffer needs for the largest event, whereas EVENT_INFO_DATA_SIZE_MAX
    // bounds the value taken out of it. A module event with max_payload 100 answers 108 here and
    // 104 there.
    case EVENT_SIZE_MAX:
        return WriteInfoSizeT(type, out, size, GetEventSizeMax());
    case EVENT_INFO_DATA_SIZE_MAX:
        return WriteInfoSizeT(type, out, size, GetDataSizeMax());
    default:
        return ReportError(GC_ERR_NOT_IMPLEMENTED, "GetEventInfo: unknown event info command requested");
    }
}

// Only empties the queue: the event stays open, blocked consumers keep waiting, and num_fired
// still includes the flushed items.
template <class T> GC_ERROR GenTLEventImpl<T>::Flush()
{
    std::lock_guard<WaitCondition> guard(wait_cond);
    if (!evt_queue.empty())
        GENTL_LOG(kTag, kLogLevelDebug, "Flushing " << evt_queue.size() << " events");
    DiscardAll();
    return GC_ERR_SUCCESS;
}

// Ends one GetEventData call, where OnClose ends all that are blocked. If no consumer is waiting,
// the abort stays pending and the next call consumes it. Queued items are not touched.
template <class T> GC_ERROR GenTLEventImpl<T>::Kill()
{
    std::lock_guard<WaitCondition> guard(wait_cond);
    wait_cond.AbortOne();
    return GC_ERR_SUCCESS;
}

// Common body of the copying and the moving PushItem. False means the event is not accepting
// items. The append comes before the counter and the notification, so if it throws for want of
// memory, nothing is counted and nobody is woken.
template <class T> template <class U> bool GenTLEventImpl<T>::PushOne(U&& item)
{
    std::lock_guard<WaitCondition> guard(wait_cond);
    if (!enabled && !accept_unregistered)
        return false;
    evt_queue.push_back(std::forward<U>(item));
    ++num_fired;
    wait_cond.Notify();
    return true;
}

template <class T> bool GenTLEventImpl<T>::PushItem(const T& item)
{
    return PushOne(item);
}

// The Fire methods use this overload, so that a text or packet they have just built is moved into
// the queue instead of being copied again.
template <class T> bool GenTLEventImpl<T>::PushItem(T&& item)
{
    return PushOne(std::move(item));
}

// Adds an item by one of four queue modifications. Displaced items are moved into returned, which
// must be empty on entry, and belong to the caller from then on. On false neither the queue nor
// the counter has changed and no consumer is notified.
template <class T>
bool GenTLEventImpl<T>::PushItem(const T& item, int32_t modification_type, std::vector<T>& returned)
{
    std::lock_guard<WaitCondition> guard(wait_cond);
    GENTL_ASSERT_TEXT(returned.empty(), "returned_events.empty ()");
    if (!enabled && !accept_unregistered)
        return false;

    // Each branch first does what can fail for want of memory, so that a failure changes nothing.
    switch (modification_type) {
    case EventQueueModification::Append:
        evt_queue.push_back(item);
        break;
    // A queue of A, B, C given D becomes B, C, D: the count stays the same and the new content is
    // delivered last. With an empty queue there is nothing to overwrite, so false is returned.
    case EventQueueModification::OverwriteOldest: {
        if (evt_queue.empty())
            return false;
        // Moving the oldest item to the back keeps references to it valid.
        evt_queue.push_back(std::move(evt_queue.front()));
        // The front is only a moved-from shell by now. The lock hides this intermediate state from
        // consumers.
        evt_queue.pop_front();
        OverwriteItem(evt_queue.back(), item);
        break;
    }
    // A queue of A, B, C given D becomes D alone, and B and C are returned. A is not returned,
    // because its place was overwritten.
    case EventQueueModification::OverwriteOldestKeepOne: {
        if (evt_queue.empty())
            return false;
        const size_t base = returned.size();
        // Once the room is reserved, moving the items out needs no further growth of the list. The
        // subtraction cannot wrap, since the queue is known to hold at least one item.
        returned.reserve(base + evt_queue.size() - 1);
        OverwriteItem(evt_queue.front(), item);
        std::move(std::next(evt_queue.begin()), evt_queue.end(), std::back_inserter(returned));
        evt_queue.erase(std::next(evt_queue.begin()), evt_queue.end());
        GENTL_ASSERT_TEXT(evt_queue.size() == 1, "evt_queue.size() == 1");
        break;
    }
    // A queue of A, B, C given D becomes D alone, and A, B and C are returned, oldest first.
    // Unlike the overwriting modes this also works on an empty queue, where it amounts to an
    // append.
    case EventQueueModification::ReplaceAll: {
        const size_t old_count = evt_queue.size();
        returned.reserve(returned.size() + old_count);
        evt_queue.push_back(item);
        // The count was taken before the append, so old_end points at the new item and exactly the
        // items before it are moved out.
        auto old_end = std::next(evt_queue.begin(), static_cast<std::ptrdiff_t>(old_count));
        std::move(evt_queue.begin(), old_end, std::back_inserter(returned));
        evt_queue.erase(evt_queue.begin(), old_end);
        GENTL_ASSERT_TEXT(evt_queue.size() == 1, "evt_queue.size() == 1");
        break;
    }
    default:
        GENTL_ASSERT_TEXT(false, "false && \"Unknown queue modification type requested\"");
        return false;
    }

    if (!returned.empty())
        GENTL_LOG(kTag, kLogLevelDebug, "Returning " << returned.size() << " events");
    // Overwriting counts as firing too, so num_fired may exceed the items delivered and queued:
    // three appends and one OverwriteOldest give 4 with 3 in the queue.
    ++num_fired;
    wait_cond.Notify();
    return true;
}

template <class T> size_t GenTLEventImpl<T>::GetNumInQueue()
{
    std::lock_guard<WaitCondition> guard(wait_cond);
    return evt_queue.size();
}

template <class T> uint64_t GenTLEventImpl<T>::GetNumDelivered()
{
    std::lock_guard<WaitCondition> guard(wait_cond);
    return num_delivered;
}

template <class T> void GenTLEventImpl<T>::ResetNumDelivered()
{
    std::lock_guard<WaitCondition> guard(wait_cond);
    num_delivered = 0;
}

// The member templates are defined in this source file, so every item type used elsewhere has to
// be instantiated here, or linking fails.
template class GenTLEventImpl<ErrorEventData_>;
template class GenTLEventImpl<FeatureInvalidateEventData_>;
template class GenTLEventImpl<FeatureChangeEventData_>;
template class GenTLEventImpl<std::vector<uint8_t>>;
template class GenTLEventImpl<S_EVENT_NEW_BUFFER>;

// ---------------------------------------------------------------------------------------------------
// Error event

bool GenTLErrorEvent::FireEvent(const std::string& text)
{
    try {
        // A text that would not fit with its zero byte is cut here, so that every queued text can be
        // delivered.
        ErrorEventData_ item;
        // The limit includes the zero byte: a text of kMaxEventSize - 1 characters is kept whole,
        // one of kMaxEventSize characters loses its last.
        item.err_msg.assign(text, 0, std::min(text.size(), kMaxEventSize - 1));
        return PushItem(std::move(item));
    } catch (const std::bad_alloc&) {
        // The producer gets the same answer as for a closed event: the text was not queued.
        return false;
    }
}

GC_ERROR GenTLErrorEvent::CopyItem(const ErrorEventData_& item, void* buffer, size_t* size)
{
    GENTL_ASSERT_TEXT(item.err_msg.size() < kMaxEventSize, "evt_data.err_msg.size() < max_event_size");
    return CopyText(item.err_msg, buffer, size);
}

// Decodes the bytes of a delivered error event. Id and numeric id are the same for every error, so
// only EVENT_DATA_VALUE inspects the text.
GC_ERROR GenTLErrorEvent::GetEventDataInfo(const void* in_buffer, size_t in_size, EVENT_DATA_INFO_CMD cmd,
                                           INFO_DATATYPE* type, void* out, size_t* out_size)
{
    if (in_buffer == nullptr)
        return ReportError(GC_ERR_INVALID_PARAMETER, kNullEventBuffer);
    if (in_size == 0)
        return ReportError(GC_ERR_INVALID_PARAMETER, kInvalidEventBuffer);
    switch (cmd) {
    case EVENT_DATA_ID:
        return WriteInfoInt32(type, out, out_size, kErrorEventID);
    case EVENT_DATA_VALUE: {
        const char* text = static_cast<const char*>(in_buffer);
        // The bounded search proves that a zero byte lies inside the buffer; string_view looks for
        // the end without any limit and could otherwise run past it. The text may be shorter than
        // in_size.
        if (in_size > kMaxEventSize || std::memchr(text, 0, in_size) == nullptr)
            return ReportError(GC_ERR_INVALID_PARAMETER, kCorruptedEventBuffer);
        return WriteInfoString(type, out, out_size, std::string_view(text));
    }
    case EVENT_DATA_NUMID:
        return WriteInfoUInt64(type, out, out_size, kErrorEventNumID);
    default:
        return ReportError(GC_ERR_NOT_IMPLEMENTED, kUnknownDataInfoCmd);
    }
}

// ---------------------------------------------------------------------------------------------------
// Feature-invalidate and feature-change events

GC_ERROR GenTLFeatureInvalidateEvent::CopyItem(const FeatureInvalidateEventData_& item, void* buffer,
                                               size_t* size)
{
    return CopyText(item.ftr_name, buffer, size);
}

// A delivered item is a single zero-terminated name, and that name is the id; value and numeric id
// therefore answer GC_ERR_NOT_AVAILABLE.
GC_ERROR GenTLFeatureInvalidateEvent::GetEventDataInfo(const void* in_buffer, size_t in_size,
                                                       EVENT_DATA_INFO_CMD cmd, INFO_DATATYPE* type,
                                                       void* out, size_t* out_size)
{
    if (in_buffer == nullptr)
        return ReportError(GC_ERR_INVALID_PARAMETER, kNullEventBuffer);
    if (in_size == 0)
        return ReportError(GC_ERR_INVALID_PARAMETER, kInvalidEventBuffer);
    switch (cmd) {
    case EVENT_DATA_ID: {
        const char* name = static_cast<const char*>(in_buffer);
        // The terminator must be found within in_size before string_view measures the name.
        if (in_size > kMaxEventSize || std::memchr(name, 0, in_size) == nullptr)
            return ReportError(GC_ERR_INVALID_PARAMETER, kCorruptedEventBuffer);
        return WriteInfoString(type, out, out_size, std::string_view(name));
    }
    case EVENT_DATA_VALUE:
        return ReportError(GC_ERR_NOT_AVAILABLE,
                           "GetEventDataInfo: feature invalidate event carries no value, just the ID");
    case EVENT_DATA_NUMID:
        return ReportError(GC_ERR_NOT_AVAILABLE,
                           "GetEventDataInfo: feature invalidate event ID has no numeric representation");
    default:
        return ReportError(GC_ERR_NOT_IMPLEMENTED, kUnknownDataInfoCmd);
    }
}

GC_ERROR GenTLFeatureChangeEvent::CopyItem(const FeatureChangeEventData_& item, void* buffer, size_t* size)
{
    // Name and value are written back to back, each with its zero byte. For "Gain" and "10",
    // name_len is 5, needed is 8 and the value starts at offset 5.
    const size_t name_len = item.ftr_name.size() + 1;
    const size_t needed = name_len + item.value.size() + 1;
    // The total is checked before either copy, so a buffer that is too small is not left half
    // filled.
    if (*size < needed)
        return ReportError(GC_ERR_BUFFER_TOO_SMALL, kBufferTooSmall);
    char* out = static_cast<char*>(buffer);
    std::memcpy(out, item.ftr_name.c_str(), name_len);
    std::memcpy(out + name_len, item.value.c_str(), item.value.size() + 1);
    *size = needed;
    return GC_ERR_SUCCESS;
}

// Both strings are located before the command is looked at, so a damaged value also makes a query
// for the id fail.
GC_ERROR GenTLFeatureChangeEvent::GetEventDataInfo(const void* in_buffer, size_t in_size,
                                                   EVENT_DATA_INFO_CMD cmd, INFO_DATATYPE* type, void* out,
                                                   size_t* out_size)
{
    if (in_buffer == nullptr)
        return ReportError(GC_ERR_INVALID_PARAMETER, kNullEventBuffer);
    if (in_size == 0)
        return ReportError(GC_ERR_INVALID_PARAMETER, kInvalidEventBuffer);
    // Name and value each end with a zero byte within 64 bytes, both inside the buffer.
    const char* bytes = static_cast<const char*>(in_buffer);
    if (in_size > kMaxEventSize)
        return ReportError(GC_ERR_INVALID_PARAMETER, kCorruptedEventBuffer);
    // For "Gain" and "10" in 8 bytes, the name's zero byte is at 4, value_start is 5 and the
    // value's zero byte is found at 7.
    const void* name_end = std::memchr(bytes, 0, std::min(in_size, kMaxPartSize));
    if (name_end == nullptr)
        return ReportError(GC_ERR_INVALID_PARAMETER, kCorruptedEventBuffer);
    const size_t value_start = static_cast<size_t>(static_cast<const char*>(name_end) - bytes) + 1;
    // If the name's zero byte is the last byte of the buffer, value_start equals in_size: there is
    // no value, and the null result leads to the corrupted-buffer error.
    const void* value_end = value_start < in_size ? std::memchr(bytes + value_start, 0,
                                                                std::min(in_size - value_start, kMaxPartSize))
                                                  : nullptr;
    if (value_end == nullptr)
        return ReportError(GC_ERR_INVALID_PARAMETER, kCorruptedEventBuffer);
    switch (cmd) {
    case EVENT_DATA_ID:
        return WriteInfoString(type, out, out_size, std::string_view(bytes));
    case EVENT_DATA_VALUE:
        return WriteInfoString(type, out, out_size, std::string_view(bytes + value_start));
    case EVENT_DATA_NUMID:
        return ReportError(GC_ERR_NOT_AVAILABLE,
                           "GetEventDataInfo: feature change event ID has no numeric representation");
    default:
        return ReportError(GC_ERR_NOT_IMPLEMENTED, kUnknownDataInfoCmd);
    }
}

// ---------------------------------------------------------------------------------------------------
// Module event

size_t GenTLModuleEvent::GetEventSizeMax() const
{
    // The payload is preceded by 8 bytes: the packet tag and the event id, 4 bytes each.
    return SaturatingAdd(max_payload, 8);
}
size_t GenTLModuleEvent::GetDataSizeMax() const
{
    // The value handed out includes the event id but not the tag, so it is 4 bytes longer than the
    // payload.
    return SaturatingAdd(max_payload, 4);
}

// Builds a packet with the tag in bytes 0 to 3, the event id in bytes 4 to 7, both little-endian,
// and the payload from byte 8. Null data is accepted only with size 0, which gives a packet of 8
// bytes.
bool GenTLModuleEvent::FireEvent(uint32_t event_id, const void* data, size_t size)
{
    if (size > max_payload || (data == nullptr && size > 0)) {
        GENTL_LOG(kTag, kLogLevelError, "Rejected invalid module event packet");
        return false;
    }
    try {
        std::vector<uint8_t> packet(8 + size);
        platform::StoreLE32(packet.data(), kEventPacketTag);
        platform::StoreLE32(packet.data() + 4, event_id);
        if (size > 0)
            std::memcpy(packet.data() + 8, data, size);
        return PushItem(std::move(packet));
    } catch (const std::bad_alloc&) {
        return false;
    }
}

GC_ERROR GenTLModuleEvent::CopyItem(const std::vector<uint8_t>& item, void* buffer, size_t* size)
{
    return CopyPacket(item, buffer, size);
}

GC_ERROR GenTLModuleEvent::GetEventDataInfo(const void* in_buffer, size_t in_size, EVENT_DATA_INFO_CMD cmd,
                                            INFO_DATATYPE* type, void* out, size_t* out_size)
{
    if (in_buffer == nullptr)
        return ReportError(GC_ERR_INVALID_PARAMETER, kNullEventBuffer);
    const uint8_t* packet = static_cast<const uint8_t*>(in_buffer);
    // The size tests stand before the tag is loaded, so a buffer shorter than 8 bytes is refused
    // without being read.
    if (in_size > GetEventSizeMax() || in_size < 8 || platform::LoadLE32(packet) != kEventPacketTag)
        return ReportError(GC_ERR_INVALID_PARAMETER, kInvalidEventBuffer);
    const uint32_t event_id = platform::LoadLE32(packet + 4);
    switch (cmd) {
    case EVENT_DATA_ID:
        // Eight digits cover the full 32-bit id: 0x1A becomes "0000001a".
        return WriteInfoString(type, out, out_size, HexText(event_id, 8));
    case EVENT_DATA_VALUE:
        // The event id followed by the payload.
        return WriteInfoBuffer(type, out, out_size, packet + 4, in_size - 4);
    case EVENT_DATA_NUMID:
        return WriteInfoUInt64(type, out, out_size, event_id);
    default:
        return ReportError(GC_ERR_NOT_IMPLEMENTED, kUnknownDataInfoCmd);
    }
}

// ---------------------------------------------------------------------------------------------------
// Remote-device events

GC_ERROR GenTLRemoteDeviceEvent::CopyItem(const std::vector<uint8_t>& item, void* buffer, size_t* size)
{
    return CopyPacket(item, buffer, size);
}

// Serves all remote-device formats: the virtual packet methods know the layout, and this one only
// maps commands to them. Exactly one event is required, since that is what FireSingleEventPacket
// lets into the queue.
GC_ERROR GenTLRemoteDeviceEvent::GetEventDataInfo(const void* in_buffer, size_t in_size,
                                                  EVENT_DATA_INFO_CMD cmd, INFO_DATATYPE* type, void* out,
                                                  size_t* out_size)
{
    if (in_buffer == nullptr)
        return ReportError(GC_ERR_INVALID_PARAMETER, kNullEventBuffer);
    if (!VerifyEventPacket(in_buffer, in_size, true))
        return ReportError(GC_ERR_INVALID_PARAMETER, kInvalidEventBuffer);
    switch (cmd) {
    case EVENT_DATA_ID:
        // Remote-device ids have 16 bits, hence four digits: 0x1A becomes "001a".
        return WriteInfoString(type, out, out_size, HexText(GetEventNumID(in_buffer, in_size), 4));
    case EVENT_DATA_VALUE: {
        const EventValueRange evt_value = GetEventValueRange(in_buffer, in_size);
        // Testing the offset first and then comparing with the remainder avoids the sum of offset
        // and size, which could wrap.
        const bool inside = evt_value.offset <= in_size && evt_value.size <= in_size - evt_value.offset;
        GENTL_ASSERT_TEXT(inside, "evt_value.offset + evt_value.size <= size_in");
        if (!inside)
            return ReportError(GC_ERR_ERROR, "GetEventDataInfo: event value lies outside the packet");
        return WriteInfoBuffer(type, out, out_size, static_cast<const uint8_t*>(in_buffer) + evt_value.offset,
                               evt_value.size);
    }
    case EVENT_DATA_NUMID:
        return WriteInfoUInt64(type, out, out_size, GetEventNumID(in_buffer, in_size));
    default:
        return ReportError(GC_ERR_NOT_IMPLEMENTED, kUnknownDataInfoCmd);
    }
}

// Accepts a packet that may hold several events and queues each as a packet of its own. False can
// also mean that only the first events were queued, because the loop stops at the first refusal
// and takes nothing back.
bool GenTLRemoteDeviceEvent::FireEventPacket(const void* event_packet, size_t size)
{
    if (!VerifyEventPacket(event_packet, size, false)) {
        GENTL_LOG(kTag, kLogLevelError, "Rejected invalid device event packet");
        return false;
    }
    try {
        // All single packets are built before the first is pushed, so running out of memory during
        // the split queues nothing.
        std::vector<std::vector<uint8_t>> single_events;
        // False from the split means that the packet already is a single event, so it goes on
        // unchanged.
        if (!SplitEventPacket(event_packet, size, single_events))
            return FireSingleEventPacket(event_packet, size);
        for (const std::vector<uint8_t>& single : single_events) {
            if (!FireSingleEventPacket(single.data(), single.size()))
                return false;
        }
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool GenTLRemoteDeviceEvent::FireSingleEventPacket(const void* event_packet, size_t size)
{
    // Verified again with the stricter single-event rule: packets from the split carry a new
    // length, and this method may also be given a packet directly.
    if (!VerifyEventPacket(event_packet, size, true)) {
        GENTL_LOG(kTag, kLogLevelError, "Rejected invalid device single-event packet");
        return false;
    }
    try {
        const uint8_t* bytes = static_cast<const uint8_t*>(event_packet);
        // The queue gets its own copy of the bytes, so the producer can reuse its buffer as soon
        // as this returns.
        return PushItem(std::vector<uint8_t>(bytes, bytes + size));
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// Precondition checks shared by the formats: an internal error when violated, after which the
// operations answer as for a packet without events, without reading it.
#define GENTL_CHECK_VERIFIED(packet, size, single, text)                                                     \
    do {                                                                                                     \
        const bool verified_ = (packet) != nullptr && VerifyEventPacket(packet, size, single);               \
        GENTL_ASSERT_TEXT(verified_, text);                                                                  \
        if (!verified_)                                                                                      \
            return {};                                                                                       \
    } while (0)

// Splitting takes packets with several events, hence false in this text; reading an id or a value
// needs exactly one event, hence true in the next.
constexpr const char* kSplitPrecondition = "event_packet && VerifyEventPacket (event_packet, size, false)";
constexpr const char* kSinglePrecondition = "event_packet && VerifyEventPacket (event_packet, size, true)";

// Virtual format ------------------------------------------------------------------------------------

size_t GenTLVirtualRemoteDeviceEvent::GetEventSizeMax() const
{
    // Uses the same 8 leading bytes as a module event: tag, then event id.
    return SaturatingAdd(max_payload, 8);
}
size_t GenTLVirtualRemoteDeviceEvent::GetDataSizeMax() const
{
    return SaturatingAdd(max_payload, 4);
}

// The last parameter is ignored, because a packet of this format holds one event by definition.
// The test for fewer than 8 bytes must precede size - 8, which would wrap.
bool GenTLVirtualRemoteDeviceEvent::VerifyEventPacket(const void* event_packet, size_t size, bool) const
{
    if (event_packet == nullptr || size < 8 || size - 8 > max_payload)
        return false;
    const uint8_t* b = static_cast<const uint8_t*>(event_packet);
    // The id occupies 32 bits but must fit in 16, as GetEventNumID narrows it: 0x1FFFF is refused
    // here instead of turning into 0xFFFF there.
    return platform::LoadLE32(b) == kEventPacketTag && platform::LoadLE32(b + 4) <= 0xFFFF;
}

bool GenTLVirtualRemoteDeviceEvent::SplitEventPacket(const void* event_packet, size_t size,
                                                     std::vector<std::vector<uint8_t>>& single_events) const
{
    GENTL_ASSERT_TEXT(single_events.empty(), "single_events.empty ()");
    GENTL_CHECK_VERIFIED(event_packet, size, false, kSplitPrecondition);
    // There is never anything to split, and false tells FireEventPacket to queue the packet as it
    // is.
    return false;
}

uint16_t GenTLVirtualRemoteDeviceEvent::GetEventNumID(const void* event_packet, size_t size) const
{
    GENTL_CHECK_VERIFIED(event_packet, size, true, kSinglePrecondition);
    return static_cast<uint16_t>(platform::LoadLE32(static_cast<const uint8_t*>(event_packet) + 4));
}

EventValueRange GenTLVirtualRemoteDeviceEvent::GetEventValueRange(const void* event_packet, size_t size) const
{
    GENTL_CHECK_VERIFIED(event_packet, size, true, kSinglePrecondition);
    // The value starts at the id, behind the tag: a packet of 20 bytes has its value at offset 4
    // with 16 bytes.
    return {4, size - 4};
}

// An empty vector means failure and cannot be mistaken for a packet, which has at least 8 bytes.
// No payload limit is known here; a packet that is too long is refused by VerifyEventPacket when
// it is fired.
std::vector<uint8_t> MakeVirtualRemoteDeviceEventPacket(const void* data, size_t size)
{
    if (data == nullptr && size > 0) {
        GENTL_LOG(kTag, kLogLevelError, "Rejected invalid virtual remote device event packet");
        return {};
    }
    try {
        std::vector<uint8_t> packet(8 + size);
        platform::StoreLE32(packet.data(), kEventPacketTag);
        platform::StoreLE32(packet.data() + 4, kVirtualRemoteDeviceEventID);
        if (size > 0)
            std::memcpy(packet.data() + 8, data, size);
        return packet;
    } catch (const std::bad_alloc&) {
        return {};
    }
}

// GigE Vision format --------------------------------------------------------------------------------

namespace {

constexpr uint8_t kGevKey = 0x42;
constexpr uint8_t kGevExtendedIdFlag = 0x10;
constexpr uint16_t GEV_EVENT_CMDID = 0x00C0;
constexpr uint16_t GEV_EVENTDATA_CMDID = 0x00C2;
// Packet header with big-endian fields: key in byte 0, flags in byte 1, command in bytes 2 and 3,
// and in bytes 4 and 5 the length of what follows the header.
constexpr size_t kGevHeaderSize = 8;

// Size of one event's header: the extended-id flag makes it 24 bytes.
size_t GevEventHeaderSize(const uint8_t* packet)
{
    return (packet[1] & kGevExtendedIdFlag) != 0 ? 24 : 16;
}

// One event as a packet of its own: the incoming header with the length field set to the event's size.
std::vector<uint8_t> GevSingleEvent(const uint8_t* packet, const uint8_t* event, size_t event_size)
{
    std::vector<uint8_t> single(kGevHeaderSize + event_size);
    std::memcpy(single.data(), packet, kGevHeaderSize);
    // This must follow the header copy, which brings in the length of the whole incoming packet.
    // The cast loses nothing, since an event is no longer than that 16-bit length. A 24-byte event
    // gives a packet of 32 bytes with length 24.
    platform::StoreBE16(single.data() + 4, static_cast<uint16_t>(event_size));
    std::memcpy(single.data() + kGevHeaderSize, event, event_size);
    return single;
}

} // namespace

GenTLGEVRemoteDeviceEvent::GenTLGEVRemoteDeviceEvent(uint64_t event_size_max) : max_event_size(event_size_max)
{
    // With a limit of 0 VerifyEventPacket would refuse every packet.
    GENTL_ASSERT_TEXT(event_size_max > 0, "max_event_size>0");
}

size_t GenTLGEVRemoteDeviceEvent::GetEventSizeMax() const
{
    // Adding 0 serves only to clamp the 64-bit limit to the range of size_t.
    return SaturatingAdd(max_event_size, 0);
}
size_t GenTLGEVRemoteDeviceEvent::GetDataSizeMax() const
{
    // The value excludes the 8-byte packet header, in line with GetEventValueRange.
    return SaturatingSub(max_event_size, 8);
}

// Establishes what the split, id and value methods rely on: a complete header, at least one whole
// event header, a length that matches the size, and event sizes that exactly fill the packet. With
// single set, several events are refused.
bool GenTLGEVRemoteDeviceEvent::VerifyEventPacket(const void* event_packet, size_t size, bool single) const
{
    if (event_packet == nullptr || size > max_event_size || size < kGevHeaderSize)
        return false;
    const uint8_t* b = static_cast<const uint8_t*>(event_packet);
    const size_t h = GevEventHeaderSize(b);
    // At least one event header must follow the packet header, so 24 bytes, or 32 with extended
    // ids. The fixed offsets read below and in GetEventNumID therefore lie inside the packet.
    if (size < h + kGevHeaderSize)
        return false;
    if (b[0] != kGevKey)
        return false;
    const uint16_t cmd = platform::LoadBE16(b + 2);
    if (cmd != GEV_EVENT_CMDID && cmd != GEV_EVENTDATA_CMDID)
        return false;
    const size_t length = platform::LoadBE16(b + 4);
    if (size != length + kGevHeaderSize)
        return false;
    // The first two bytes of an event are its size field.
    const size_t first = platform::LoadBE16(b + kGevHeaderSize);

    if (cmd == GEV_EVENT_CMDID) {
        if (first != 0 && first != h)
            return false;
        // Events of this command are bare headers of equal size: with 16-byte headers a length of
        // 48 is three events, while 40 is refused. The length cannot be 0, because of the minimum
        // size checked above.
        if (length % h != 0)
            return false;
        return !single || length / h <= 1;
    }
    // Event-data command: a first size field of 0 or of the whole length means one event.
    if (first == length || first == 0)
        return true;
    if (single)
        return false;
    size_t pos = kGevHeaderSize;
    size_t remaining = length;
    // Walks from size field to size field. A length of 60 with events of 20 and 40 leaves 40, then
    // 0, and is accepted; bytes left over at the end that form no whole event make it fail.
    while (remaining > 0) {
        if (remaining < sizeof(uint16_t))
            return false;
        const size_t s = platform::LoadBE16(b + pos);
        // Requiring at least a header's size keeps the walk moving forward, and a size of 0 is
        // thereby accepted only in the first field.
        if (s < h || s > remaining)
            return false;
        pos += s;
        remaining -= s;
    }
    return true;
}

// Returns false for a packet with one event, which the caller then uses unchanged, and true when
// single_events was filled. The cases follow those of VerifyEventPacket.
bool GenTLGEVRemoteDeviceEvent::SplitEventPacket(const void* event_packet, size_t size,
                                                 std::vector<std::vector<uint8_t>>& single_events) const
{
    GENTL_ASSERT_TEXT(single_events.empty(), "single_events.empty ()");
    GENTL_CHECK_VERIFIED(event_packet, size, false, kSplitPrecondition);
    const uint8_t* b = static_cast<const uint8_t*>(event_packet);
    const size_t h = GevEventHeaderSize(b);
    const uint16_t cmd_id = platform::LoadBE16(b + 2);
    const size_t cmd_length = platform::LoadBE16(b + 4);
    const size_t first = platform::LoadBE16(b + kGevHeaderSize);

    if (cmd_id == GEV_EVENTDATA_CMDID) {
        // The same condition by which verification recognises one event: a size field that is 0 or
        // covers the whole length.
        if (first == 0 || first == cmd_length)
            return false;
        size_t pos = kGevHeaderSize;
        size_t remaining_size = cmd_length;
        while (remaining_size > 0) {
            GENTL_ASSERT_TEXT(remaining_size > sizeof(uint16_t), "remaining_size > sizeof (uint16_t)");
            if (remaining_size <= sizeof(uint16_t))
                return true;
            const size_t next_event_size = platform::LoadBE16(b + pos);
            GENTL_ASSERT_TEXT(next_event_size <= remaining_size, "next_event_size <= remaining_size");
            // Verification excludes both; they would otherwise read past the packet or never end.
            if (next_event_size > remaining_size || next_event_size == 0)
                return true;
            // The new packet's length equals the event's own size field, so it passes the
            // single-event check that follows in FireSingleEventPacket.
            single_events.push_back(GevSingleEvent(b, b + pos, next_event_size));
            pos += next_event_size;
            remaining_size -= next_event_size;
        }
        return true;
    }

    GENTL_ASSERT_TEXT(cmd_id == GEV_EVENT_CMDID, "cmd_id == GEV_EVENT_CMDID");
    GENTL_ASSERT_TEXT(0 == cmd_length % h, "0 == cmd_length % netto_event_header_size");
    const size_t n = cmd_length / h;
    if (n == 1)
        return false;
    // A length of 48 with 16-byte headers gives n = 3 and events at offsets 8, 24 and 40, each
    // becoming a packet of 24 bytes.
    for (size_t i = 0; i < n; ++i)
        single_events.push_back(GevSingleEvent(b, b + kGevHeaderSize + i * h, h));
    return true;
}

uint16_t GenTLGEVRemoteDeviceEvent::GetEventNumID(const void* event_packet, size_t size) const
{
    GENTL_CHECK_VERIFIED(event_packet, size, true, kSinglePrecondition);
    // The id follows the 2-byte size field of the event, which starts after the 8-byte packet
    // header.
    return platform::LoadBE16(static_cast<const uint8_t*>(event_packet) + 10);
}

EventValueRange GenTLGEVRemoteDeviceEvent::GetEventValueRange(const void* event_packet, size_t size) const
{
    GENTL_CHECK_VERIFIED(event_packet, size, true, kSinglePrecondition);
    // The value is the entire event including its own header: a packet of 24 bytes gives offset 8
    // and 16 bytes.
    return {kGevHeaderSize, size - kGevHeaderSize};
}

// USB3 Vision format --------------------------------------------------------------------------------

namespace {

constexpr uint16_t kU3vEventCommand = 0x0C00;
// The smallest packet accepted, which also keeps the fixed offsets read below, up to byte 15,
// inside the packet.
constexpr size_t kU3vMinPacket = 24;

} // namespace

GenTLU3VRemoteDeviceEvent::GenTLU3VRemoteDeviceEvent(uint64_t event_size_max) : max_event_size(event_size_max)
{
    GENTL_ASSERT_TEXT(event_size_max > 0, "max_event_size>0");
}

size_t GenTLU3VRemoteDeviceEvent::GetEventSizeMax() const
{
    return SaturatingAdd(max_event_size, 0);
}
size_t GenTLU3VRemoteDeviceEvent::GetDataSizeMax() const
{
    // The value leaves out the first 12 bytes of the packet, as GetEventValueRange does.
    return SaturatingSub(max_event_size, 12);
}

// The last parameter has no effect, as each packet is treated as one event. Fields are
// little-endian here, unlike in the GigE Vision format; the command is at offset 6, behind the
// four prefix characters and two further bytes.
bool GenTLU3VRemoteDeviceEvent::VerifyEventPacket(const void* event_packet, size_t size, bool) const
{
    if (event_packet == nullptr || size < kU3vMinPacket || size > max_event_size)
        return false;
    const uint8_t* b = static_cast<const uint8_t*>(event_packet);
    return std::memcmp(b, "U3VE", 4) == 0 && platform::LoadLE16(b + 6) == kU3vEventCommand;
}

bool GenTLU3VRemoteDeviceEvent::SplitEventPacket(const void* event_packet, size_t size,
                                                 std::vector<std::vector<uint8_t>>& single_events) const
{
    GENTL_ASSERT_TEXT(single_events.empty(), "single_events.empty ()");
    GENTL_CHECK_VERIFIED(event_packet, size, false, kSplitPrecondition);
    // Packets are not divided in this format, so FireEventPacket queues them whole.
    return false;
}

uint16_t GenTLU3VRemoteDeviceEvent::GetEventNumID(const void* event_packet, size_t size) const
{
    GENTL_CHECK_VERIFIED(event_packet, size, true, kSinglePrecondition);
    // The value part begins at offset 12 and the id is 2 bytes into it.
    return platform::LoadLE16(static_cast<const uint8_t*>(event_packet) + 14);
}

EventValueRange GenTLU3VRemoteDeviceEvent::GetEventValueRange(const void* event_packet, size_t size) const
{
    GENTL_CHECK_VERIFIED(event_packet, size, true, kSinglePrecondition);
    // A packet of 40 bytes gives offset 12 and 28 bytes. The subtraction cannot wrap, since
    // verified packets have at least kU3vMinPacket bytes.
    return {12, size - 12};
}

#undef GENTL_CHECK_VERIFIED

} // namespace GenTLCore
