/*
 * Turns one scan into a frame handle, passes it to the caller's function and logs how long that
 * call took. A refused scan returns false before anything is registered.
 */
#include "sdk/stream/ScanDataCallbackWrapper.h"

#include <chrono>
#include <cinttypes>

#include "platform/ScanStamps.h"
#include "sdk/stream/SDKLogger.h"

bool ScanDataCallbackWrapper::Receive(std::shared_ptr<GenDCScan> scan)
{
    if (!scan || callback_ == nullptr)
        return false;
    if (registry_.Count() >= FrameRegistry::kUserFrameLimit)
        return false;
    // Handle, id and container are read here because the move into the registry below ends any
    // reliance on `scan`.
    FrameHandle_t* handle = FrameRegistry::HandleOf(scan.get());
    const uint64_t id = scan->GetId();
    std::shared_ptr<ContainerBytes> container = delivered_ ? scan->rawContainer : nullptr;
    registry_.Set(handle, std::move(scan));

    // The duration is measured in 100-nanosecond ticks and reported in whole milliseconds.
    using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;
    const auto before = std::chrono::time_point_cast<Ticks>(std::chrono::system_clock::now());
    platform::StampScan(platform::ScanStep::Callback, id);
    callback_(handle, user_);
    const auto after = std::chrono::time_point_cast<Ticks>(std::chrono::system_clock::now());
    // The cast drops the fraction: 19999 ticks, or 1.9999 ms, are logged as 1.
    const int64_t elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(after - before).count();
    if (delivered_)
        delivered_->Record(std::move(container));
    getLogger().LogMessage(DEBUG, "Frame [%" PRIu64 "] calback executed.Duration: %" PRId64 "[ms]", id,
                           elapsedMs);
    return true;
}
