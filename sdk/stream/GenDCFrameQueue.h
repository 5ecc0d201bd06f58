#pragma once
// The queue of whole GenDC containers between the stream decoder thread and the stream consumer
// thread.  Drops the oldest container when full, counts what arrives, what is processed and what is
// lost (gaps in the container id), and keeps the stream statistics in windows of at least 5 s.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "sdk/stream/ContainerAllocator.h"
#include "sdk/stream/DataBuffer.h"
#include "sdk/stream/SDKLogger.h"
#include "sdk/stream/StreamPosition.h"
#include "sdk/stream/StreamStatistics.h"

using GenDCContainer = std::shared_ptr<ContainerBytes>;

// A queued container and where it began in the stream, which decides the acquisition it belongs to.
struct QueuedContainer {
    GenDCContainer container;
    StreamPosition position;
    // Computed by the decoder while it copied the container.
    ContainerChecksum checksum;
    explicit operator bool() const { return container != nullptr; }
};

class GenDCFrameQueue : public DataBuffer<QueuedContainer> {
public:
    explicit GenDCFrameQueue(uint64_t capacity);

    // Counts the container, notices an id gap, queues it (dropping the oldest when full) and ticks the
    // statistics.  An empty pointer is refused and counts nothing.
    bool PushContainer(GenDCContainer container, StreamPosition position = {});
    bool PushQueued(QueuedContainer queued);
    // A container the decoder could not take (no memory for it): counted as offered and as dropped by
    // the SDK, and its id noted, so that the next container shows no loss of the device's.
    void CountDropped(uint64_t id);
    // Capacity n (0 becomes 1); containers beyond it are trimmed oldest first, without counting them.
    void SetCapacity(uint64_t n);
    // Releases every queued container; counts and logs nothing.
    void Flush() { Clear(); }

    // The statistics tick: closes a window once `nowMs` is 5000 ms or more past its start.
    void LogQueueStatistics(uint64_t nowMs);
    void ResetStatistics();
    // When the open window is due to close (steady milliseconds); 0 before the first tick.
    uint64_t StatisticsDueMs();
    void GetStatistics(StreamStatistics& out);

    // Containers offered, and handed to the listeners, since the queue was made.
    uint64_t GetReceivedCount() const { return received_.load(std::memory_order_relaxed); }
    uint64_t GetProcessedCount() const { return processed_.load(std::memory_order_relaxed); }

    // Called by the consumer after it handed a container to its listeners.
    void CountProcessed() { processed_.fetch_add(1, std::memory_order_relaxed); }

    // Bytes 16 to 23, little-endian; 0 for a container too short to hold them.
    static uint64_t GetContainerId(const GenDCContainer& container);
    static uint64_t GetContainerId(const QueuedContainer& queued) { return GetContainerId(queued.container); }

    static constexpr uint64_t kWindowMs = 5000;

protected:
    void OnDrop(QueuedContainer& element) override;

private:
    // Notes the id of the container offered after the last one, logging and counting a gap before it.
    void NoteId(uint64_t id);

    std::atomic<uint64_t> received_{0};
    std::atomic<uint64_t> receivedBytes_{0};
    std::atomic<uint64_t> droppedBySdk_{0};
    std::atomic<uint64_t> processed_{0};
    std::atomic<uint64_t> lostBeforeSdk_{0};
    uint64_t lastId_ = 0; // pushing thread only
    std::atomic<bool> lastIdValid_{false};

    std::mutex statisticsMutex_;
    StreamStatistics snapshot_;
    uint64_t baseDropped_ = 0;
    uint64_t baseLost_ = 0;
    uint64_t windowReceived_ = 0;
    uint64_t windowReceivedBytes_ = 0;
    uint64_t windowProcessed_ = 0;
    uint64_t windowStartMs_ = 0;
    bool lostSinceReset_ = false;
    bool started_ = false;
    std::atomic<bool> resetRequested_{false};
    SDKLogger& logger_;
};
