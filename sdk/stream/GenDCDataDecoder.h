#pragma once
// Decoder thread of the GenDC stream: finds each GenDC container in the byte ring that the TCP
// receiver fills and pushes it into the frame queue.  The ring is where signatures are searched and a
// broken stream is resynchronised; once a container's header is found, its bytes leave the ring piece
// by piece as they arrive, each piece copied into the container's own buffer and run through the
// CRC-32C in the same pass while it is still in cache.  The container's buffer is offered to the
// receiver as soon as its header is found: what the receiver has not yet put in the ring by then it
// receives straight into the buffer (see StraightReceive.h), and those bytes only go through the
// checksum here.  When the last byte arrives only the last piece is left to do, whatever the
// container's size.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "sdk/stream/BaseDataDecoder.h"
#include "sdk/stream/GenDCFrameQueue.h"
#include "wire/GenDCWire.h"

class GenDCDataDecoder : public BaseDataDecoder {
public:
    static constexpr uint32_t kSignature = gendc::kSignature;
    static constexpr uint32_t kHeaderBytes = gendc::kContainerHeaderSize;
    static constexpr uint32_t kInitialNeed = 64;
    static constexpr int64_t kFillWarningIntervalMs = 5000;

    // Containers go to the frame queue: the decoder makes no descriptor ring.
    GenDCDataDecoder(std::string name, std::shared_ptr<RingBufferRegistry> registry);
    ~GenDCDataDecoder() override;

    // Only while the thread is stopped.
    void SetFrameQueue(std::shared_ptr<GenDCFrameQueue> queue) { frameQueue_ = std::move(queue); }

    // Where a new container buffer comes from when no spare one is large enough: an empty vector with
    // room for the given number of bytes.  The default reserves it in large pages; a test puts a source
    // here that fails on request.  A source that throws costs that one container, never the thread.
    // Only while the thread is stopped; an empty function restores the default.
    using BufferSource = std::function<std::unique_ptr<std::vector<uint8_t>>(size_t)>;
    void SetBufferSource(BufferSource source) { bufferSource_ = std::move(source); }

    // How long a container waits for the one container out to come back when no spare one is large
    // enough (see TakeBuffer).  Only while the thread is stopped.
    static constexpr std::chrono::milliseconds kReturnWait{5};
    void SetReturnWait(std::chrono::milliseconds wait) { returnWait_ = wait; }
    // Scans that have waited for a container to come back, from any thread.
    uint64_t ReturnWaits() const { return returnWaits_.load(std::memory_order_relaxed); }

    // The thread's body in pieces, so that it can also be driven step by step.
    // Attaches the input ring and skips what it already holds; false when nothing can be decoded.
    bool BeginDecoding();
    // One pass over the unread bytes; false when it has to wait for more bytes.
    bool DecodeStep();

    // Bytes a container's copy takes from the ring per step of the fused copy and checksum: small
    // enough to stay in the cache between the two.
    static constexpr uint32_t kPieceBytes = 64u << 10;
    void EndDecoding();

protected:
    void Run() override;

    // Spare container vectors kept for reuse: enough for the queue, the scan in the pipeline and the
    // one being cut, so a steady stream neither allocates nor faults in fresh pages per scan.
    static constexpr size_t kSpareContainers = 4;

private:
    // Where released containers go back to; outlives the decoder while a container is held.
    struct ContainerPool {
        ContainerPool() { spare.reserve(kSpareContainers); }
        std::mutex mutex;
        std::condition_variable returned;
        std::vector<std::unique_ptr<std::vector<uint8_t>>> spare;
        // Containers shared and not yet released.
        size_t out = 0;
    };
    void CheckFill();
    // An empty vector with room for `size` bytes, a spare one when one is large enough, or the one
    // container out once it comes back within the return wait.  Throws what the buffer source throws
    // (std::bad_alloc when the system cannot give the memory).
    std::unique_ptr<std::vector<uint8_t>> TakeBuffer(size_t size);
    // The container that begins at `header` gets no buffer: its bytes are passed over as they come and
    // it counts as a scan lost by the SDK.
    void SkipContainer(const uint8_t* header, const char* why);
    // After a fault in a step: the container being cut, if any, is given up and the search for the next
    // signature goes on from where the step had got to.
    void AbandonContainer(const char* why);
    // Shares `vector` so that it goes back to the pool when its last user lets it go.
    GenDCContainer Share(std::unique_ptr<std::vector<uint8_t>> vector);
    // Runs the next `length` bytes of the container being cut (at `bytes`) through its checksum.
    void CheckPiece(const uint8_t* bytes, uint32_t length);
    // Copies `length` bytes from the ring into the container being cut, checksum in the same pass.
    void AppendPiece(const uint8_t* bytes, uint32_t length);
    // The receiver has put the container's bytes up to `end` in place: runs the new ones through the
    // checksum.  False when nothing new came.
    bool TakeStraight(uint64_t end);
    void FinishContainer();
    StraightReceive& Straight();
    // Ends the offer of the container's buffer, if one stands: the receiver no longer touches it.
    void WithdrawOffer();

    std::shared_ptr<ContainerPool> pool_ = std::make_shared<ContainerPool>();

    std::shared_ptr<GenDCFrameQueue> frameQueue_;
    BufferSource bufferSource_;
    std::chrono::milliseconds returnWait_ = kReturnWait;
    std::atomic<uint64_t> returnWaits_{0};
    uint64_t needed_ = kInitialNeed;
    // Bytes of a skipped container still to pass over.
    uint64_t skipping_ = 0;
    uint32_t consumed_ = 0;
    bool warned_ = false;
    int64_t lastWarningMs_ = 0;

    // The container being cut: its buffer, full size, where it began and the checksum so far of its
    // first `checkedEnd_` bytes (all but the CRC chunk's value and tag, which the sensor puts last).
    std::unique_ptr<std::vector<uint8_t>> current_;
    uint64_t currentSize_ = 0;
    uint64_t filled_ = 0;
    // The container's buffer is offered to the receiver (see StraightReceive.h).
    bool offered_ = false;
    uint64_t checkedEnd_ = 0;
    uint32_t crc_ = 0;
    StreamPosition currentPosition_;
};