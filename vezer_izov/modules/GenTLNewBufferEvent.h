#pragma once
// The new-buffer event: a data stream's output queue.  Each item is a filled (or flushed) buffer's handle
// and the user pointer it was announced with.  The event keeps every buffer's queued flag in step with
// the queue: a buffer that leaves it in any way (delivered, dropped, flushed, discarded at close) is no
// longer queued.  Items are accepted whether or not the consumer registered the event.
//
// Lock order: the event's queue lock, then a buffer's lock.  Code holding a buffer's lock must not push
// into, flush or read from this event.

#include <cstddef>
#include <vector>

#include "vezer_izov/runtime/GenTL.h"
#include "vezer_izov/runtime/GenTLEvent.h"

namespace GenTLCore {

class GenTLNewBufferEvent : public GenTLEventImpl<S_EVENT_NEW_BUFFER> {
public:
    static constexpr size_t kEventSize = sizeof(S_EVENT_NEW_BUFFER);
    static constexpr size_t kDataSize = sizeof(void*);

    GenTLNewBufferEvent() : GenTLEventImpl<S_EVENT_NEW_BUFFER>(true) {}
    EVENT_TYPE GetEventType() const override { return EVENT_NEW_BUFFER; }
    size_t GetEventSizeMax() const override { return kEventSize; }
    size_t GetDataSizeMax() const override { return kDataSize; }
    GC_ERROR GetEventDataInfo(const void* in_buffer, size_t in_size, EVENT_DATA_INFO_CMD cmd,
                              INFO_DATATYPE* type, void* out, size_t* out_size) override;

    // Appends {buffer, user pointer}; false when memory runs out.
    bool PushBuffer(BUFFER_HANDLE buffer, void* user_pointer);
    // Changes the queue by the modification type (EventQueueModification) and hands back, in queue order,
    // the buffers that left it; returned_bufs must be empty.  False, with returned_bufs unchanged, when an
    // overwrite finds the queue empty or memory runs out.
    bool PushBufferWithPolicy(BUFFER_HANDLE buffer, void* user_pointer, int32_t modification_type,
                              std::vector<BUFFER_HANDLE>& returned_bufs);

protected:
    GC_ERROR CopyItem(const S_EVENT_NEW_BUFFER& item, void* buffer, size_t* size) override;
    void OnItemDiscarded(S_EVENT_NEW_BUFFER& item) override;
    void OverwriteItem(S_EVENT_NEW_BUFFER& dst, const S_EVENT_NEW_BUFFER& src) override;

private:
    // The buffer leaves the queued state under its own lock.
    static void LeaveQueue(BUFFER_HANDLE handle);
};

} // namespace GenTLCore
