/*
 * Runs point cloud engines over the components of a scan in parallel and hands the scan on when
 * they have finished. Receive copies the routes, builds views for components that have an engine,
 * starts tasks through StartTask, waits for them and has RecomputeCrc update the checksum if a
 * view was modified. WorkerLoop takes the tasks from a queue that poolMutex_ guards together with
 * the worker counts. The routes have their own lock, and the two are not held together.
 */
#include "sdk/stream/GenDCProcessingAdapter.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <exception>
#include <system_error>
#include <utility>

#include "sdk/stream/Crc32c.h"
#include "sdk/stream/SDKLogger.h"

namespace {
// One view of a scan with the bytes it covers in the container.
struct Work {
    std::shared_ptr<ComponentBase> component;
    // Shared, so an engine replaced through SetPointCloudEngine lives on until the scan using it
    // is done.
    std::shared_ptr<BaseProcessingEngine> engine;
    const uint8_t* begin;
    const uint8_t* end;
};

// Exceptions end here in a log line, so one failing component stops neither the others nor the
// delivery of the scan.
void runEngine(BaseProcessingEngine& engine, const std::shared_ptr<ComponentBase>& component, uint64_t scanId)
{
    try {
        (void)engine.Process(component);
    } catch (const std::exception& e) {
        getLogger().LogMessage(ERROR, "Frame[%" PRIu64 "] - point cloud processing failed: %s", scanId,
                               e.what());
    } catch (...) {
        getLogger().LogMessage(ERROR, "Frame[%" PRIu64 "] - point cloud processing failed", scanId);
    }
}
} // namespace

// hardware_concurrency may return 0 when the count is unknown; the minimum of two still lets tasks
// run side by side.
GenDCProcessingAdapter::GenDCProcessingAdapter()
    : maxWorkers_(std::max<size_t>(2, std::thread::hardware_concurrency()))
{
}

GenDCProcessingAdapter::~GenDCProcessingAdapter()
{
    {
        // Set under the mutex, so a worker that has just tested its wait condition cannot go to
        // sleep and miss the notification.
        std::lock_guard<std::mutex> lock(poolMutex_);
        stopping_ = true;
    }
    poolWake_.notify_all();
    for (auto& worker : workers_)
        worker.join();
}

void GenDCProcessingAdapter::SetPointCloudEngine(std::shared_ptr<BaseProcessingEngine> engine,
                                                 int32_t pixelFormat)
{
    // Declared before the lock and so destroyed after it: if this was the last reference, the old
    // engine's destructor runs with the mutex released.
    std::shared_ptr<BaseProcessingEngine> previous;
    std::lock_guard<std::mutex> lock(routeMutex_);
    auto& slot = engines_[pixelFormat];
    previous = std::move(slot);
    // An empty engine switches the format off, since Receive skips empty slots.
    slot = std::move(engine);
}

void GenDCProcessingAdapter::SetNextReceiver(std::shared_ptr<ScanDataReceiver<GenDCScan>> receiver)
{
    // Outlives the lock for the same reason as in SetPointCloudEngine.
    std::shared_ptr<ScanDataReceiver<GenDCScan>> previous;
    std::lock_guard<std::mutex> lock(routeMutex_);
    previous = std::move(nextReceiver_);
    nextReceiver_ = std::move(receiver);
}

std::future<void> GenDCProcessingAdapter::StartTask(std::function<void()> task)
{
    std::packaged_task<void()> packaged(std::move(task));
    std::future<void> done = packaged.get_future();
    std::unique_lock<std::mutex> lock(poolMutex_);
    // Queued tasks already have a claim on the idle workers. With 1 idle and 1 pending a new
    // worker is started; with 2 idle and 1 pending the second idle one will do. At maxWorkers_ the
    // task waits in the queue.
    if (idleWorkers_ <= pending_.size() && workers_.size() < maxWorkers_) {
        // May throw std::system_error; nothing has been queued then.
        workers_.emplace_back([this] { WorkerLoop(); });
    }
    pending_.push_back(std::move(packaged));
    lock.unlock();
    poolWake_.notify_one();
    return done;
}

void GenDCProcessingAdapter::WorkerLoop()
{
    std::unique_lock<std::mutex> lock(poolMutex_);
    for (;;) {
        ++idleWorkers_;
        poolWake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
        --idleWorkers_;
        // Tested instead of stopping_, so tasks still queued at shutdown are run before the
        // workers leave.
        if (pending_.empty())
            return; // stopping
        std::packaged_task<void()> task = std::move(pending_.front());
        pending_.pop_front();
        // Released while the task runs, or the workers would run one at a time and StartTask would
        // block.
        lock.unlock();
        task();
        lock.lock();
    }
}

bool GenDCProcessingAdapter::Receive(std::shared_ptr<GenDCScan> scan)
{
    std::map<int32_t, std::shared_ptr<BaseProcessingEngine>> engines;
    std::shared_ptr<ScanDataReceiver<GenDCScan>> next;
    {
        // Working on copies lets the setters go through during processing, and this scan keeps the
        // routes it started with.
        std::lock_guard<std::mutex> lock(routeMutex_);
        engines = engines_;
        next = nextReceiver_;
    }
    if (!scan)
        return true;
    const uint64_t scanId = scan->GetId();

    std::vector<Work> work;
    for (const auto& component : scan->components) {
        if (!component)
            continue;
        const auto found = engines.find(static_cast<int32_t>(component->GetFormat()));
        if (found == engines.end() || !found->second)
            continue;
        std::shared_ptr<ComponentBase> view;
        try {
            view = MakeComponent(component);
        } catch (const std::exception& e) {
            getLogger().LogMessage(ERROR, "Frame[%" PRIu64 "] - component not processed: %s", scanId,
                                   e.what());
            continue;
        }
        auto* array = dynamic_cast<Array2DComponentBase*>(view.get());
        if (array == nullptr)
            continue;
        const auto* begin = static_cast<const uint8_t*>(array->GetData());
        const auto* end = begin + array->GetByteSize();
        // Two tasks writing the same bytes at once would race: a container whose components share
        // their data gets the overlapping ones left out.
        const bool overlaps = std::any_of(work.begin(), work.end(),
                                          [&](const Work& w) { return begin < w.end && w.begin < end; });
        // The ranges exclude their end: [0,100) and [100,200) may run together, while [50,150)
        // would clash with both. The component that comes first in the scan is the one processed.
        if (overlaps) {
            getLogger().LogMessage(
                ERROR, "Frame[%" PRIu64 "] - component not processed: its data overlaps another", scanId);
            continue;
        }
        work.push_back({std::move(view), found->second, begin, end});
    }

    std::vector<std::future<void>> tasks;
    // With the space reserved, push_back cannot fail after a task has started; a failure there
    // would lose its future and make the handler below run the engine a second time.
    tasks.reserve(work.size());
    for (const auto& w : work) {
        try {
            tasks.push_back(StartTask([engine = w.engine, component = w.component, scanId] {
                runEngine(*engine, component, scanId);
            }));
        } catch (const std::exception& e) {
            getLogger().LogMessage(ERROR,
                                   "Frame[%" PRIu64 "] - processing task could not be started (%s); "
                                   "processing on the calling thread",
                                   scanId, e.what());
            runEngine(*w.engine, w.component, scanId);
        }
    }
    // In the order started; the views point into the container, which the scan holds until here.
    for (auto& task : tasks) {
        try {
            // Needed as the wait itself: the future of a packaged_task does not block in its
            // destructor, so without this the scan would move on while engines still write to it.
            task.get();
        } catch (const std::exception& e) {
            getLogger().LogMessage(ERROR, "Frame[%" PRIu64 "] - processing task failed: %s", scanId,
                                   e.what());
        }
    }

    // Read only after the tasks have ended. The checksum is then rewritten before the next
    // receiver sees the scan.
    const bool modified =
        std::any_of(work.begin(), work.end(), [](const Work& w) { return w.component->IsModified(); });
    work.clear();
    if (modified && !RecomputeCrc(*scan))
        getLogger().LogMessage(WARN, "Frame[%" PRIu64 "] - processed without a CRC chunk to update", scanId);

    if (next)
        (void)next->Receive(std::move(scan));
    return true;
}

bool GenDCProcessingAdapter::RecomputeCrc(GenDCScan& scan)
{
    if (!scan.rawContainer || scan.rawContainer->empty())
        return false;
    uint8_t* container = scan.rawContainer->data();
    const uint64_t size = scan.rawContainer->size();
    std::shared_ptr<GenDCChunk> chunk;
    for (const auto& component : scan.components) {
        if (!component || !component->IsMetadata())
            continue;
        for (const auto& part : component->GetParts()) {
            const auto* chunkPart = dynamic_cast<const GenDCPartChunk*>(part.get());
            if (chunkPart == nullptr)
                continue;
            chunk = chunkPart->FindChunk(kCrcChunkId);
            if (chunk)
                break;
        }
        if (chunk)
            break;
    }
    // The size test also keeps size - 8 below from wrapping.
    if (!chunk || chunk->GetLength() != 8 || size < 8)
        return false;
    const uint8_t* value = chunk->GetData();
    // The 8 bytes must end inside the container: with a size of 1000, offset 992 passes and 993
    // does not.
    if (value < container || static_cast<uint64_t>(value - container) > size - 8)
        return false;
    const uint64_t offset = static_cast<uint64_t>(value - container);
    if (offset > UINT32_MAX)
        return false;
    const uint64_t crc = crc32c(container, static_cast<uint32_t>(offset));
    // The value lies just behind the bytes it covers, so writing it does not change what was
    // summed.
    std::memcpy(container + offset, &crc, 8);
    return true;
}
