#pragma once
// Decoder thread of the GenDC stream: finds each GenDC container in the byte ring that the TCP
// receiver fills and pushes it into the frame queue.  The ring is where signatures are searched and a
// broken stream is resynchronised; once a container's header is found, its bytes leave the ring piece
// by piece as they arrive, each piece copied into the container's own buffer and run through the
// CRC-32C in the same pass while it is still in cache.  The container's buffer is offered to the
// receiver as soon as its header is found: what the receiver has not yet put in the ring by then it
// receives straight into the buffer (see StraightReceive.h), and those bytes only go through the
// checksum here.  When the last byte arrives only the last piece is left to do, whatever the
// container's size.  Between containers a spare buffer of the stream's container size is offered ahead
// for the next one: the receiver takes it once the container's first bytes have come, so its bytes come
// straight into the buffer even while this thread is still being woken for its header.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "sdk/stream/BaseDataDecoder.h"
#include "sdk/stream/ContainerReserve.h"
#include "sdk/stream/FrameRegistry.h"
#include "sdk/stream/GenDCFrameQueue.h"
#include "sdk/stream/GenDCNetworkEngine.h"
#include "sdk/stream/GenDCScanBuffer.h"
#include "sdk/stream/WorkerThread.h"
#include "wire/GenDCWire.h"

// Containers made by every GenDC decoder of the process so far (for the benchmarks).
uint64_t sdkContainersMade();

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
    using BufferSource = std::function<std::unique_ptr<ContainerBytes>(size_t)>;
    void SetBufferSource(BufferSource source) { bufferSource_ = std::move(source); }

    // Where the stream's containers go when it ends, and where its first ones come from before any is
    // made: the process's reserve unless a test gives another, or none.  Only while the thread is
    // stopped.
    void SetContainerReserve(std::shared_ptr<ContainerReserve> reserve) { reserve_ = std::move(reserve); }

    // How long a container waits for the one container out to come back, and at least for the one the
    // maker is making, when no spare one is large enough (see TakeBuffer).  Only while the thread is
    // stopped.
    static constexpr std::chrono::milliseconds kReturnWait{5};
    void SetReturnWait(std::chrono::milliseconds wait) { returnWait_ = wait; }
    // The time the latest container took to make, as if one had been made so (until the next make): a
    // scan waits that long for the maker's.
    void SetLatestMakeTime(std::chrono::nanoseconds took) { lastMakeNs_.store(took.count()); }
    // Scans that have waited for a container to come back (not for the maker), from any thread.
    uint64_t ReturnWaits() const { return returnWaits_.load(std::memory_order_relaxed); }

    // Containers are made ahead on a thread of the decoder's own (the container maker), started and
    // ended with the decoding: a fresh container of tens of megabytes takes milliseconds to fault in,
    // which no thread a scan is handed between can spare.  Once a container has been handed on, the
    // maker makes containers of its size until this many spare ones are ready and the stream has at
    // least the containers a steady stream has at once (or as many as can be out at once exist).  0
    // makes none ahead.  Only while the thread is stopped.
    static constexpr size_t kReadyContainers = 1;
    void SetReadyContainers(size_t count) { readyContainers_ = count; }
    // The containers a steady stream has at once, made as soon as its first container has been handed
    // on: the one being cut, the one delivered last (kept for "SaveLastGenDCContainer") and the ready
    // ones.  An idle stream keeps as many (KeptWhenIdle spares and the one delivered last).
    static constexpr size_t SteadyContainers(size_t ready) { return ready == 0 ? 0 : ready + 2; }
    // The most containers a stream can have out at once: the frame queue's, the output queue's, the
    // frames callers may hold, the one in the consumer's hands (or remembered as the last delivered)
    // and the one being cut.  The containers the stream has needed are kept up to this many, so a
    // backlog costs fresh memory once per acquisition, not once per backlog.
    static constexpr size_t kMostOut = GenDCNetworkEngine::kQueueCapacity +
                                       GenDCScanBuffer::kDefaultCapacity + FrameRegistry::kUserFrameLimit + 2;
    // When no container has begun for this long the acquisition has stopped: the maker lets the spare
    // containers go beyond those a steady stream keeps (the ready ones and the one delivered last), so
    // an idle connection does not hold a backlog's memory.  From any thread.
    static constexpr std::chrono::milliseconds kIdleAfter{2000};
    void SetIdleAfter(std::chrono::milliseconds idle);
    static constexpr size_t KeptWhenIdle(size_t ready) { return ready + 1; }

    // Containers made so far from fresh memory (not taken from the reserve), by the maker and on the
    // decoder's path, and those made on its path alone (a scan then waited for its memory to be faulted
    // in).  From any thread.
    uint64_t ContainersMade() const { return made_.load(std::memory_order_relaxed); }
    uint64_t ContainersMadeOnPath() const { return madeOnPath_.load(std::memory_order_relaxed); }
    // Spare containers ready now, from any thread.
    size_t SpareContainers() const;

    // The thread's body in pieces, so that it can also be driven step by step.
    // Attaches the input ring and skips what it already holds; false when nothing can be decoded.  A
    // decoding begun and not ended when the decoder goes is ended by its destructor.
    bool BeginDecoding();
    // One pass over the unread bytes; false when it has to wait for more bytes.
    bool DecodeStep();

    // Bytes a container's copy takes from the ring per step of the fused copy and checksum: small
    // enough to stay in the cache between the two.
    static constexpr uint32_t kPieceBytes = 64u << 10;
    void EndDecoding();

protected:
    void Run() override;

private:
    // Where released containers go back to; outlives the decoder while a container is held.
    struct ContainerPool {
        ContainerPool() { spare.reserve(kMostOut); }
        std::mutex mutex;
        // A container came back or was made, or the maker finished one.
        std::condition_variable returned;
        std::vector<OwnedContainer> spare;
        // Containers shared and not yet released.
        size_t out = 0;
        // For the maker: the size the stream's containers have (0 before the first), whether it is
        // making one now (or has been handed one to make), whether the stream has ended (the maker then
        // ends and released containers are freed), and when the last container began.
        std::condition_variable work;
        size_t size = 0;
        bool making = false;
        // The size of the container being made (0: handed a job, the stream's size when it begins).
        size_t makingSize = 0;
        bool ending = false;
        // The capacity of the spare offered ahead for the next container (0: none); it counts as a
        // spare.
        size_t aheadCapacity = 0;
        // Whether the decoder is filling a container (taken, not yet handed on); it counts among the
        // stream's containers.
        bool filling = false;
        // Spare containers, the one offered ahead among them.
        size_t Spares() const { return spare.size() + (aheadCapacity != 0 ? 1 : 0); }
        // Whether a spare of at least `bytes` is ready, and the most recently released of them taken
        // out of the spares (its pages the likeliest still in the cache), or null.
        bool HasFitting(size_t bytes) const { return FindFitting(bytes) != spare.size(); }
        OwnedContainer TakeFitting(size_t bytes);
        // Its index among the spares, or their count when none fits.
        size_t FindFitting(size_t bytes) const;
        // The fewest spares an idle stream keeps (KeptWhenIdle; see IdleSpares).
        size_t keptWhenIdle = KeptWhenIdle(kReadyContainers);
        std::chrono::steady_clock::time_point lastBegun{};
    };
    // Spare containers of at least `size` bytes; under the pool's mutex.
    size_t FittingSpares(size_t size) const;
    // Whether the maker should make a container of the stream's size: once the stream has one, fewer
    // ready or fewer in all than a steady stream has, and room for one more; under the pool's mutex.
    bool ShortOfContainers() const;
    // The spares an idle stream keeps: KeptWhenIdle, and with those out no fewer than a steady stream
    // has, so that the maker never makes what it has just let go; under the pool's mutex.
    size_t IdleSpares() const;
    // A fresh container with room for `size` bytes, its pages faulted in (`inPieces`: a large page at a
    // time); throws as the source does.
    static constexpr size_t kMakePieceBytes = size_t{2} << 20;
    OwnedContainer MakeBuffer(size_t size, bool inPieces);
    void MakerLoop();
    void StartMaker();
    void StopMaker();
    // Frees the spare containers beyond `keep`, the least recently released first, or offers them to
    // `reserve`.
    void LetSparesGo(size_t keep, ContainerReserve* reserve = nullptr);
    // A container with room for `size` bytes from the reserve, or null.
    OwnedContainer FromReserve(size_t size);
    void CheckFill();
    // An empty vector with room for `size` bytes, a spare one when one is large enough, or the one
    // container out once it comes back within the return wait.  Throws what the buffer source throws
    // (std::bad_alloc when the system cannot give the memory).
    OwnedContainer TakeBuffer(size_t size);
    // The container that begins at `header` gets no buffer: its bytes are passed over as they come and
    // it counts as a scan lost by the SDK.
    void SkipContainer(const uint8_t* header, const char* why);
    // After a fault in a step: the container being cut, if any, is given up and the search for the next
    // signature goes on from where the step had got to.
    void AbandonContainer(const char* why);
    // Shares `vector` so that it goes back to the pool when its last user lets it go.
    GenDCContainer Share(OwnedContainer vector);
    // Runs the next `length` bytes of the container being cut (at `bytes`) through its checksum.
    void CheckPiece(const uint8_t* bytes, uint32_t length);
    // Copies `length` bytes from the ring into the container being cut, checksum in the same pass.
    void AppendPiece(const uint8_t* bytes, uint32_t length);
    // The receiver has put the container's bytes up to `end` in place: runs the new ones through the
    // checksum.  False when nothing new came.
    bool TakeStraight(uint64_t end);
    void FinishContainer();
    // Notes that a container is being filled (or no longer is) and wakes the maker when the stream is
    // short of containers; takes the pool's mutex.
    void SetFilling(bool filling);
    StraightReceive& Straight();
    // Ends the offer of the container's buffer, if one stands: the receiver no longer touches it.
    void WithdrawOffer();
    // With no container being cut and the ring read to its end: offers the receiver a spare of the
    // stream's container size ahead for the next container, when one is ready (see StraightReceive.h).
    void OfferAhead();
    // Ends the offer made ahead, if one stands, and gives its container back to the spares.
    void DropAhead();
    // The receiver's test of an offer made ahead: `first` begin a container of `length` bytes.
    static bool BeginsContainer(const uint8_t* first, uint64_t length);

    std::shared_ptr<ContainerPool> pool_ = std::make_shared<ContainerPool>();
    std::shared_ptr<ContainerReserve> reserve_ = ContainerReserve::Shared();

    std::shared_ptr<GenDCFrameQueue> frameQueue_;
    BufferSource bufferSource_;
    std::chrono::milliseconds returnWait_ = kReturnWait;
    std::atomic<uint64_t> returnWaits_{0};
    size_t readyContainers_ = kReadyContainers;
    std::atomic<int64_t> idleAfterMs_{kIdleAfter.count()};
    std::atomic<uint64_t> made_{0};
    // How long the latest container took to make, in nanoseconds: a scan waits no longer for the maker.
    std::atomic<int64_t> lastMakeNs_{0};
    std::atomic<uint64_t> madeOnPath_{0};
    WorkerThread maker_;
    // Begun and not yet ended, on whichever thread drives the decoding.
    bool decoding_ = false;
    uint64_t needed_ = kInitialNeed;
    // Bytes of a skipped container still to pass over.
    uint64_t skipping_ = 0;
    uint32_t consumed_ = 0;
    bool warned_ = false;
    int64_t lastWarningMs_ = 0;

    // The container being cut: its buffer, full size, where it began and the checksum so far of its
    // first `checkedEnd_` bytes (all but the CRC chunk's value and tag, which the sensor puts last).
    OwnedContainer current_;
    uint64_t currentSize_ = 0;
    uint64_t filled_ = 0;
    // The container's buffer is offered to the receiver (see StraightReceive.h).
    bool offered_ = false;
    uint64_t checkedEnd_ = 0;
    uint32_t crc_ = 0;
    StreamPosition currentPosition_;
    // The spare offered ahead for the next container, the ring's read total where that container is to
    // begin, and the bytes received straight before it.
    OwnedContainer ahead_;
    uint64_t aheadPosition_ = 0;
    uint64_t aheadStraight_ = 0;
};