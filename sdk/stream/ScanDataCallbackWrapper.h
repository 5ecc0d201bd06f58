#pragma once
// The receiver of the epoch dispatcher while a frame callback is registered: registers each scan as a
// frame held by the caller and calls the caller's function with its handle, on the stream consumer
// thread and under the dispatcher mutex.  While callers hold the user-frame limit, scans are dropped
// without calling back.  The container of each scan called back with is recorded as the sensor's last
// delivered one, once the callback has returned.

#include <memory>

#include "sdk/stream/FrameRegistry.h"
#include "sdk/stream/GenDCScan.h"
#include "sdk/stream/LastRawContainer.h"
#include "sdk/stream/ScanDataReceiver.h"

// The caller's frame function: the handle of the delivered frame and the user pointer given at
// registration.
typedef void (*FrameCallback)(FrameHandle_t* frame, void* user);

class ScanDataCallbackWrapper : public ScanDataReceiver<GenDCScan> {
public:
    // `callback` must not be null (registration refuses that before it builds a wrapper).  Without
    // `delivered` nothing is recorded.
    ScanDataCallbackWrapper(FrameCallback callback, void* user,
                            std::shared_ptr<LastRawContainer> delivered = {},
                            FrameRegistry& registry = FrameRegistry::Instance())
        : callback_(callback), user_(user), delivered_(std::move(delivered)), registry_(registry)
    {
    }

    // False (scan released, callback not called) while the limit of held frames is reached.
    bool Receive(std::shared_ptr<GenDCScan> scan) override;

private:
    FrameCallback callback_;
    void* user_;
    std::shared_ptr<LastRawContainer> delivered_;
    FrameRegistry& registry_;
};
