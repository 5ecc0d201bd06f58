/*
 * Counts containers as they are offered, detects holes in their ids and turns the running totals
 * into rates over time windows. A push counts the container, notes its id, hands it to the base
 * queue and then ticks the statistics, so windows close as a side effect of traffic. The totals
 * only grow; a reset moves the baselines they are compared with, at the next tick. One mutex
 * guards baselines and snapshot, another the queued elements.
 */
#include "sdk/stream/GenDCFrameQueue.h"
#include "wire/GenDCWire.h"

#include <cinttypes>
#include <cstring>
#include <deque>

// Capacity is clamped to 1 through INT32_MAX before the narrowing cast, so a request of 3000000000
// becomes 2147483647 instead of a negative number.
GenDCFrameQueue::GenDCFrameQueue(uint64_t capacity)
    : DataBuffer<QueuedContainer>(
          capacity == 0 ? 1 : (capacity > INT32_MAX ? INT32_MAX : static_cast<int32_t>(capacity))),
      logger_(getLogger())
{
}

uint64_t GenDCFrameQueue::GetContainerId(const GenDCContainer& container)
{
    if (!container || container->size() < gendc::kContainerIdEnd)
        return 0;
    return gendc::ContainerId(container->data());
}

bool GenDCFrameQueue::PushContainer(GenDCContainer container, StreamPosition position)
{
    QueuedContainer queued;
    queued.container = std::move(container);
    queued.position = position;
    return PushQueued(std::move(queued));
}

bool GenDCFrameQueue::PushQueued(QueuedContainer queued)
{
    const GenDCContainer& container = queued.container;
    if (!container)
        return false;
    // Counting and noting the id must precede the push: `container` refers into `queued`, which is
    // moved from there. A container that is dropped later still counts as received.
    received_.fetch_add(1, std::memory_order_relaxed);
    receivedBytes_.fetch_add(container->size(), std::memory_order_relaxed);
    NoteId(GetContainerId(container));
    const bool pushed = Push(std::move(queued));
    LogQueueStatistics(static_cast<uint64_t>(steadyClockMs()));
    return pushed;
}

void GenDCFrameQueue::CountDropped(uint64_t id)
{
    // No bytes are added, so the bit rate leaves this container out. With id 7 pushed and 8
    // counted here, a push of 9 finds no gap.
    received_.fetch_add(1, std::memory_order_relaxed);
    NoteId(id);
    droppedBySdk_.fetch_add(1, std::memory_order_relaxed);
    LogQueueStatistics(static_cast<uint64_t>(steadyClockMs()));
}

void GenDCFrameQueue::NoteId(uint64_t id)
{
    const uint64_t last = lastId_;
    // A restarted or repeated id counts nothing: only a jump forward is a loss.  last + 1 cannot
    // wrap into a false gap because an id above it is needed.
    if (lastIdValid_.load(std::memory_order_acquire) && last != UINT64_MAX && id > last + 1) {
        // Last id 5 and new id 9 give 3 missing: 6, 7 and 8.
        const uint64_t missing = id - last - 1;
        lostBeforeSdk_.fetch_add(missing, std::memory_order_relaxed);
        logger_.LogMessage(
            WARN, "Frame[%" PRIu64 "] - device/network loss - %" PRIu64 " frame(s) missing since id %" PRIu64,
            id, missing, last);
    }
    lastId_ = id;
    lastIdValid_.store(true, std::memory_order_release);
}

void GenDCFrameQueue::OnDrop(QueuedContainer& element)
{
    droppedBySdk_.fetch_add(1, std::memory_order_relaxed);
    logger_.LogMessage(WARN, "Frame[%" PRIu64 "] - dropped - GenDC frame queue full (%" PRId32 ")",
                       GetContainerId(element), capacity_);
}

void GenDCFrameQueue::SetCapacity(uint64_t n)
{
    const int32_t capacity = n == 0 ? 1 : (n > INT32_MAX ? INT32_MAX : static_cast<int32_t>(n));
    uint64_t trimmed = 0;
    // Declared outside the locked block so that the queue's hold on trimmed containers ends after
    // the mutex is unlocked, not while other threads wait for it.
    std::deque<QueuedContainer> released;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        capacity_ = capacity;
        while (static_cast<int64_t>(elements_.size()) > capacity_) {
            released.push_back(std::move(elements_.front()));
            elements_.pop_front();
            ++trimmed;
        }
    }
    if (trimmed > 0)
        logger_.LogMessage(INFO,
                           "GenDC frame queue capacity set to %" PRId32 " (trimmed %" PRIu64 " stale frames)",
                           capacity, trimmed);
    else
        logger_.LogMessage(INFO, "GenDC frame queue capacity set to %" PRId32, capacity);
}

void GenDCFrameQueue::LogQueueStatistics(uint64_t nowMs)
{
    StreamStatistics s;
    {
        std::lock_guard<std::mutex> lock(statisticsMutex_);
        const uint64_t received = received_.load(std::memory_order_relaxed);
        const uint64_t receivedBytes = receivedBytes_.load(std::memory_order_relaxed);
        const uint64_t processed = processed_.load(std::memory_order_relaxed);
        // A requested reset is carried out here, under the lock: the current totals become the new
        // baselines and a fresh window opens. The exchange clears the request, so it is served
        // once.
        if (resetRequested_.exchange(false)) {
            baseDropped_ = droppedBySdk_.load(std::memory_order_relaxed);
            baseLost_ = lostBeforeSdk_.load(std::memory_order_relaxed);
            windowReceived_ = received;
            windowReceivedBytes_ = receivedBytes;
            windowProcessed_ = processed;
            lostSinceReset_ = false;
            snapshot_ = StreamStatistics{};
            windowStartMs_ = nowMs;
            started_ = true;
            return;
        }
        // The first tick only opens a window, since there is no earlier total to compare with.
        if (!started_) {
            windowReceived_ = received;
            windowReceivedBytes_ = receivedBytes;
            windowProcessed_ = processed;
            windowStartMs_ = nowMs;
            started_ = true;
            return;
        }
        // A clock that went backwards (another thread ticked with a later value first) is no window.
        if (nowMs < windowStartMs_ || nowMs - windowStartMs_ < kWindowMs)
            return;
        // Real elapsed time, at least 5000 ms here, so a late tick averages over the longer span.
        // 150 containers of 1000000 bytes in 5000 ms give 30 Hz and 240 Mbit/s.
        const double dt = static_cast<double>(nowMs - windowStartMs_);
        s.receiveFrequency =
            static_cast<float>(static_cast<double>(received - windowReceived_) * 1000.0 / dt);
        s.processFrequency =
            static_cast<float>(static_cast<double>(processed - windowProcessed_) * 1000.0 / dt);
        s.receiveBitrate = static_cast<float>(static_cast<double>(receivedBytes - windowReceivedBytes_) *
                                              8.0 / (dt * 1000.0));
        s.lostFramesSDK = droppedBySdk_.load(std::memory_order_relaxed) - baseDropped_;
        s.lostFramesDevice = lostBeforeSdk_.load(std::memory_order_relaxed) - baseLost_;
        if (s.lostFramesSDK > 0 || s.lostFramesDevice > 0)
            lostSinceReset_ = true;
        s.lost = lostSinceReset_;
        // The half hertz of slack ignores small differences: 30 against 28 counts as filling, 30
        // against 29.8 does not.
        s.filling = s.receiveFrequency > s.processFrequency + 0.5f;
        snapshot_ = s;
        windowReceived_ = received;
        windowReceivedBytes_ = receivedBytes;
        windowProcessed_ = processed;
        windowStartMs_ = nowMs;
    }
    const uint32_t count = GetCount();
    const int32_t capacity = GetCapacity();
    logger_.LogMessage(INFO,
                       "GenDC stats - recv: %f Hz (%f Mbit/s) proc: %f Hz queue: %" PRIu32 "/%" PRId32
                       " drop total: %" PRIu64 " (sdk: %" PRIu64 " / dev: %" PRIu64 ")%s%s",
                       static_cast<double>(s.receiveFrequency), static_cast<double>(s.receiveBitrate),
                       static_cast<double>(s.processFrequency), count, capacity,
                       s.lostFramesSDK + s.lostFramesDevice, s.lostFramesSDK, s.lostFramesDevice,
                       s.filling ? " [FILLING]" : "", s.lost ? " [LOST]" : "");
}

void GenDCFrameQueue::ResetStatistics()
{
    // The flag goes up before the lock, so a tick that runs after the snapshot is cleared cannot
    // refill it from the old baselines.
    resetRequested_.store(true);
    std::lock_guard<std::mutex> lock(statisticsMutex_);
    // The next id is then taken as a start and shows no gap, however far it jumped.
    lastIdValid_.store(false, std::memory_order_release);
    snapshot_ = StreamStatistics{};
}

uint64_t GenDCFrameQueue::StatisticsDueMs()
{
    std::lock_guard<std::mutex> lock(statisticsMutex_);
    return started_ ? windowStartMs_ + kWindowMs : 0;
}

void GenDCFrameQueue::GetStatistics(StreamStatistics& out)
{
    std::lock_guard<std::mutex> lock(statisticsMutex_);
    out = snapshot_;
    // Until a tick serves the reset the baselines are old, and live differences would bring back
    // losses from before it.
    if (resetRequested_.load())
        return;
    out.lostFramesSDK = droppedBySdk_.load(std::memory_order_relaxed) - baseDropped_;
    out.lostFramesDevice = lostBeforeSdk_.load(std::memory_order_relaxed) - baseLost_;
    out.lost = lostSinceReset_ || out.lostFramesSDK > 0 || out.lostFramesDevice > 0;
}
