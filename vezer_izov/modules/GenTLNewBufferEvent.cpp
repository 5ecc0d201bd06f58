/*
 * Turns filled buffers into queue items and keeps each buffer's queued flag in step with its item.
 * Pushes come in from the stream's acquisition side, plainly or with a policy that may evict or
 * overwrite items. An item leaves through CopyItem when it is delivered or through OnItemDiscarded
 * when it is dropped, and both clear the flag in LeaveQueue. GetEventDataInfo later decodes the
 * delivered bytes without touching the queue.
 */
#include "vezer_izov/modules/GenTLNewBufferEvent.h"

#include <cstring>
#include <new>

#include "vezer_izov/modules/GenTLBuffer.h"
#include "vezer_izov/runtime/ErrorHandling.h"
#include "vezer_izov/runtime/InfoCommandHandling.h"
#include "vezer_izov/runtime/MiscUtils.h"
#include "vezer_izov/runtime/SyncObjects.h"

namespace GenTLCore {

namespace {

// The handle must be null or point at a live GenTLHandle, since the static_cast is unchecked; the
// dynamic_cast then yields null for a handle of another module type.
GenTLBuffer* AsBuffer(BUFFER_HANDLE handle)
{
    return handle == nullptr ? nullptr : dynamic_cast<GenTLBuffer*>(static_cast<GenTLHandle*>(handle));
}

} // namespace

void GenTLNewBufferEvent::LeaveQueue(BUFFER_HANDLE handle)
{
    GenTLBuffer* buffer_module = AsBuffer(handle);
    GENTL_ASSERT_TEXT(buffer_module != nullptr, "buffer_module");
    if (buffer_module == nullptr)
        return;
    GENTL_ASSERT_TEXT(!buffer_module->IsAuxiliary(), "!buffer_module->IsAuxiliary()");
    // Under the buffer's lock: queued must have been set, scheduled must be clear (both asserted there).
    buffer_module->SetQueued(false);
}

GC_ERROR GenTLNewBufferEvent::CopyItem(const S_EVENT_NEW_BUFFER& item, void* buffer, size_t* size)
{
    // A refusal returns before LeaveQueue, so the buffer's queued flag stays set.
    if (*size < kEventSize)
        return ReportError(GC_ERR_BUFFER_TOO_SMALL,
                           "EventGetData: the buffer is too small to hold the data.");
    std::memcpy(buffer, &item, kEventSize);
    *size = kEventSize;
    if constexpr (platform::kScanStamps)
        if (GenTLBuffer* stamped = AsBuffer(item.BufferHandle))
            StampBuffer(platform::ScanStep::EventDataWoken, *stamped);
    LeaveQueue(item.BufferHandle);
    return GC_ERR_SUCCESS;
}

// An item dropped undelivered passes here instead of CopyItem; without this its buffer would stay
// flagged as queued with no item behind it.
void GenTLNewBufferEvent::OnItemDiscarded(S_EVENT_NEW_BUFFER& item)
{
    LeaveQueue(item.BufferHandle);
}

// The destination item remains in the queue, so its buffer's queued flag is left alone.
void GenTLNewBufferEvent::OverwriteItem(S_EVENT_NEW_BUFFER& dst, const S_EVENT_NEW_BUFFER& src)
{
    GenTLBuffer* buffer_to = AsBuffer(dst.BufferHandle);
    GenTLBuffer* buffer_from = AsBuffer(src.BufferHandle);
    GENTL_ASSERT_TEXT(buffer_to != nullptr, "buffer_to");
    GENTL_ASSERT_TEXT(buffer_from != nullptr, "buffer_from");
    // The item keeps its own handle and user pointer; only the data move.
    if (buffer_to != nullptr && buffer_from != nullptr)
        buffer_to->CopyFromAuxiliary(*buffer_from);
}

// The buffer's queued flag must be set before the call: nothing here sets it, and a reader may
// take the item at once and clear it in LeaveQueue.
bool GenTLNewBufferEvent::PushBuffer(BUFFER_HANDLE buffer, void* user_pointer)
{
    try {
        return PushItem(S_EVENT_NEW_BUFFER{buffer, user_pointer});
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool GenTLNewBufferEvent::PushBufferWithPolicy(BUFFER_HANDLE buffer, void* user_pointer,
                                               int32_t modification_type,
                                               std::vector<BUFFER_HANDLE>& returned_bufs)
{
    try {
        std::vector<S_EVENT_NEW_BUFFER> returned;
        // Room for every handle that can come back is made before the queue changes, so that the hand-back
        // itself cannot fail.  Only the stream's acquisition side pushes, so the queue can only shrink
        // meanwhile.
        const size_t queued = GetNumInQueue();
        returned.reserve(queued);
        std::vector<BUFFER_HANDLE> handles;
        // With 3 items queued both vectors get room for 3, so the push_back calls after PushItem
        // do not reallocate even if all 3 come back.
        handles.reserve(queued);
        if (!PushItem(S_EVENT_NEW_BUFFER{buffer, user_pointer}, modification_type, returned))
            return false;
        GENTL_ASSERT_TEXT(returned_bufs.empty(), "returned_bufs.empty()");
        for (const S_EVENT_NEW_BUFFER& item : returned)
            handles.push_back(item.BufferHandle);
        // The swap comes last and cannot throw, so the caller's vector changes only on success.
        returned_bufs.swap(handles);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

GC_ERROR GenTLNewBufferEvent::GetEventDataInfo(const void* in_buffer, size_t in_size, EVENT_DATA_INFO_CMD cmd,
                                               INFO_DATATYPE* type, void* out, size_t* out_size)
{
    if (in_buffer == nullptr)
        return ReportError(GC_ERR_INVALID_PARAMETER, "GetEventDataInfo: null event buffer passed");
    if (in_size < kEventSize)
        return ReportError(GC_ERR_INVALID_PARAMETER, "GetEventDataInfo: invalid event buffer passed");
    S_EVENT_NEW_BUFFER item;
    // Copied out because the caller's bytes need not be aligned for the struct; a larger in_size
    // is accepted and the rest ignored.
    std::memcpy(&item, in_buffer, kEventSize);
    switch (cmd) {
    case EVENT_DATA_ID:
        return WriteInfoPointer(type, out, out_size, item.BufferHandle);
    case EVENT_DATA_VALUE:
        return WriteInfoPointer(type, out, out_size, item.pUserPointer);
    case EVENT_DATA_NUMID:
        // The handle's address as a number; the buffer itself is not accessed.
        return WriteInfoUInt64(type, out, out_size,
                               static_cast<uint64_t>(reinterpret_cast<uintptr_t>(item.BufferHandle)));
    default:
        return ReportError(GC_ERR_NOT_IMPLEMENTED,
                           "GetEventDataInfo: unknown event data info command requested");
    }
}

} // namespace GenTLCore
