/*
 * Declares a network engine whose decoder and consumer meet in one bounded frame queue. The
 * overrides work on that queue or on a typed pointer to the consumer, and both are empty until
 * Init has run.
 */
#pragma once
// The GenDC scan stream's engine: receiver, GenDCDataDecoder into a GenDCFrameQueue of 2 (oldest
// dropped), GendcDataConsumer out of it.

#include "sdk/stream/GenDCFrameQueue.h"
#include "sdk/stream/GendcDataConsumer.h"
#include "sdk/stream/NetworkEngine.h"

class GenDCNetworkEngine : public NetworkEngine {
public:
    static constexpr uint32_t kRingCapacity = 0x30000000;
    static constexpr uint64_t kQueueCapacity = 2;

    GenDCNetworkEngine() = default;
    ~GenDCNetworkEngine() override;

    void Init() override;
    void AddListener(std::shared_ptr<DataListener> listener) override;
    void SetListener(std::shared_ptr<DataListener> listener) override;
    bool GetStatistics(StreamStatistics& out) override;
    void ResetStatistics() override;
    void FlushInputQueue() override;
    void SetInputQueueSize(int32_t n) override;
    int32_t GetInputQueueSize() override;
    int32_t GetInputQueueCounter() override;

    // Empty before Init. The caller gets a share in the ownership, so the queue can outlive the
    // engine.
    std::shared_ptr<GenDCFrameQueue> GetFrameQueue() const { return frameQueue_; }

protected:
    bool ConsumerActive() const override;

private:
    std::shared_ptr<GenDCFrameQueue> frameQueue_;
    std::shared_ptr<GendcDataConsumer> gendcConsumer_;
};
