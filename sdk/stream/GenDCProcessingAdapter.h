#pragma once
// The processing stage of a sensor's scan pipeline, in the route only while a step is enabled: for
// each component of a scan that has an engine it makes a view over the component's data and runs the
// engine on it in a task of its own; it waits until every task has ended, makes the container's
// CRC-32C chunk right again when a step may have changed points, and passes the scan on.
//
// Tasks run on long-lived workers of the adapter (started on demand, so a task starts at once and
// runs beside the others up to one worker per processor).  A task that cannot be started runs on the
// calling thread instead.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "sdk/stream/ComponentBase.h"
#include "sdk/stream/GenDCScan.h"
#include "sdk/stream/ProcessingEngine.h"
#include "sdk/stream/ScanDataReceiver.h"
#include "wire/GenDCWire.h"

class GenDCProcessingAdapter : public ScanDataReceiver<GenDCScan> {
public:
    static constexpr uint32_t kCrcChunkId = gendc::kCrcChunkId;

    GenDCProcessingAdapter();
    ~GenDCProcessingAdapter() override;
    GenDCProcessingAdapter(const GenDCProcessingAdapter&) = delete;
    GenDCProcessingAdapter& operator=(const GenDCProcessingAdapter&) = delete;

    // Always true; the scan goes on (to the next receiver, if any) once its processing has ended,
    // best effort: a failing step leaves the points as far as the steps before it changed them.
    bool Receive(std::shared_ptr<GenDCScan> scan) override;

    // The engine for components of this pixel format, replacing an earlier one.
    void SetPointCloudEngine(std::shared_ptr<BaseProcessingEngine> engine,
                             int32_t pixelFormat = gendc::kPfncCoord3D_ABC32f);
    void SetNextReceiver(std::shared_ptr<ScanDataReceiver<GenDCScan>> receiver);

    // Rewrites the 8-byte "CR32" chunk (the first in the metadata components' chunk parts, as the scan
    // listener finds it) with the CRC-32C of every byte before its data.  False when the scan has no
    // such chunk inside its container.
    static bool RecomputeCrc(GenDCScan& scan);

protected:
    // Starts `task` at once beside the caller; throws (std::system_error) when it cannot be started.
    virtual std::future<void> StartTask(std::function<void()> task);

private:
    void WorkerLoop();

    std::mutex routeMutex_; // guards engines_ and nextReceiver_
    std::map<int32_t, std::shared_ptr<BaseProcessingEngine>> engines_;
    std::shared_ptr<ScanDataReceiver<GenDCScan>> nextReceiver_;

    std::mutex poolMutex_;
    std::condition_variable poolWake_;
    std::deque<std::packaged_task<void()>> pending_;
    std::vector<std::thread> workers_;
    size_t idleWorkers_ = 0;
    size_t maxWorkers_;
    bool stopping_ = false;
};
