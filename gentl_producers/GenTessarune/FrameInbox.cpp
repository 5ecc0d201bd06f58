// The sensor interface's frame inbox: the SDK's frame callback parks each frame handle in the queue of
// five, and the stream engine takes them out, waiting for one when the queue is empty.  This is the
// stream path: the callback runs on the SDK's stream thread and only queues the handle.

#include "gentl_producers/GenTessarune/SensorInterface.h"

#include "gentl_producers/GenTessarune/SdkFunctions.h"
#include "platform/ScanStamps.h"

namespace GenTLCore::Quorvel {

bool SensorInterface::AcquisitionStarted()
{
    std::lock_guard<std::mutex> wait_lock(wait_mutex);
    return acquisition_started;
}

void SensorInterface::OnFrame(FrameHandle_t* frame, void* user)
{
    auto* self = static_cast<SensorInterface*>(user);
    if (self == nullptr || frame == nullptr)
        return;
    // The id is read before the push: once queued, the handle may be the engine's and already given back.
    uint64_t stamp_id = 0;
    if constexpr (platform::kScanStamps)
        Sdk().FrameGetID(frame, &stamp_id);
    try {
        {
            std::lock_guard<std::mutex> wait_lock(self->wait_mutex);
            self->frame_queue.Push(frame);
            platform::StampScan(platform::ScanStep::FrameQueued, stamp_id);
        }
        self->frame_available.notify_one();
    } catch (...) {
        // Out of memory on the SDK's thread: the frame is dropped, never kept.
        Sdk().ReleaseFrame(frame);
        self->CountProducerDroppedFrame();
    }
}

bool SensorInterface::TakeQueuedFrame(FrameHandle_t*& frame)
{
    FrameHandle_t* handle = frame_queue.TryPop();
    if (handle == nullptr)
        return false;
    frame = handle;
    return true;
}

bool SensorInterface::PopFrame(FrameHandle_t*& frame)
{
    std::unique_lock<std::mutex> wait_lock(wait_mutex);
    frame_available.wait(wait_lock, [this] { return frame_queue.Size() > 0 || !acquisition_started; });
    return TakeQueuedFrame(frame);
}

void SensorInterface::StopWaiting()
{
    std::lock_guard<std::mutex> wait_lock(wait_mutex);
    acquisition_started = false;
    frame_available.notify_all();
}

bool SensorInterface::WaitFrame(FrameHandle_t*& frame)
{
    std::unique_lock<std::mutex> wait_lock(wait_mutex);
    frame_available.wait(wait_lock, [this] { return frame_wait_cancelled || frame_queue.Size() > 0; });
    return !frame_wait_cancelled && TakeQueuedFrame(frame);
}

void SensorInterface::CancelFrameWait()
{
    std::lock_guard<std::mutex> wait_lock(wait_mutex);
    frame_wait_cancelled = true;
    frame_available.notify_all();
}

void SensorInterface::ResumeFrameWait()
{
    std::lock_guard<std::mutex> wait_lock(wait_mutex);
    frame_wait_cancelled = false;
}

void SensorInterface::ReleaseQueuedFrames()
{
    Lock lock(command_lock);
    GiveBackQueuedFrames();
}

void SensorInterface::GiveBackQueuedFrames()
{
    // A handle the SDK no longer knows is reported by the SDK and skipped; the rest still go back.
    while (FrameHandle_t* handle = frame_queue.TryPop())
        Sdk().ReleaseFrame(handle);
}

} // namespace GenTLCore::Quorvel
