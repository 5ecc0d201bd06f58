#pragma once
// Decoder thread of the GenDC stream: finds each GenDC container in the byte ring that the TCP
// receiver fills, copies it once into a shared byte vector and pushes it into the frame queue.

#include <memory>
#include <mutex>
#include <vector>

#include "sdk/stream/BaseDataDecoder.h"
#include "sdk/stream/GenDCFrameQueue.h"

class GenDCDataDecoder : public BaseDataDecoder {
public:
    static constexpr uint32_t kSignature = 0x43444E47; // "GNDC"
    // The container header up to and with DescriptorSize: nothing shorter can be a container.
    static constexpr uint32_t kHeaderBytes = 56;
    static constexpr uint32_t kInitialNeed = 64;
    static constexpr int64_t kFillWarningIntervalMs = 5000;

    GenDCDataDecoder(std::string name, std::shared_ptr<RingBufferRegistry> registry, uint32_t chunkSize,
                     uint32_t capacity);
    ~GenDCDataDecoder() override;

    // Only while the thread is stopped.
    void SetFrameQueue(std::shared_ptr<GenDCFrameQueue> queue) { frameQueue_ = std::move(queue); }

    // The thread's body in pieces, so that it can also be driven step by step.
    // Attaches the input ring and skips what it already holds; false when nothing can be decoded.
    bool BeginDecoding();
    // One pass over the unread bytes; false when it has to wait for more bytes.
    bool DecodeStep();
    void EndDecoding();

protected:
    void Run() override;

    // Spare container vectors kept for reuse: enough for the queue, the scan in the pipeline and the
    // one being cut, so a steady stream neither allocates nor faults in fresh pages per scan.
    static constexpr size_t kSpareContainers = 4;

private:
    // Where released containers go back to; outlives the decoder while a container is held.
    struct ContainerPool {
        std::mutex mutex;
        std::vector<std::unique_ptr<std::vector<uint8_t>>> spare;
    };
    void CheckFill();
    // A shared copy of `size` bytes, in a spare vector when one is large enough.
    GenDCContainer CopyContainer(const uint8_t* bytes, size_t size);

    std::shared_ptr<ContainerPool> pool_ = std::make_shared<ContainerPool>();

    std::shared_ptr<GenDCFrameQueue> frameQueue_;
    uint64_t needed_ = kInitialNeed;
    uint32_t consumed_ = 0;
    bool warned_ = false;
    int64_t lastWarningMs_ = 0;
};
