#pragma once
// Single-writer rings between the threads of one connection, found by name and kind in a registry.
//
// A byte ring (RingBufferRAW) is shared memory mapped twice back to back, so a block that runs across
// the end of the storage reads as one contiguous block.  A chunk ring (RingBufferChunk) is a ring of
// fixed-size slots on the heap.  The writer creates the ring and publishes its header; a reader builds
// its own object under the same name and kind and attaches to that header.
//
// The writer never passes data that an attached reader still needs: GetWritable offers only the space
// up to the reader's published position (or, while the reader holds a slot it has read past, up to that
// slot).  A byte-ring writer also keeps only about what is in flight resident: in rings made of whole
// blocks it moves the pages of blocks its reader has released to the blocks it fills next (a few spare
// ones kept, the rest given back), so a streaming ring reuses a small set of pages instead of faulting
// in and zeroing fresh ones on every lap; other rings give released pages back in large steps.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/DoubleMappedMemory.h"
#include "sdk/stream/StraightReceive.h"
#include "sdk/stream/WakeSignal.h"

class RingBuffer;

struct RingBufHead {
    std::string name;
    int32_t kind = 0;
    uint64_t serial = 0;     // rings in order of creation, from 1
    int32_t attachCount = 0; // guarded by the registry's mutex
    RingBuffer* writer = nullptr;
    std::atomic<bool> active{false};
    uint32_t capacity = 0;
    uint32_t chunkSize = 1;
    uint32_t slotCount = 0;
    std::atomic<uint32_t> writeIndex{0};
    // Slots committed since the ring was made; always congruent to writeIndex modulo slotCount, stored
    // before it, so a reader can place its index in the writer's count of the stream.
    std::atomic<uint64_t> committedTotal{0};
    uint8_t* base = nullptr;

    // The storage belongs to the header, so whichever side detaches last frees it with the right size.
    DoubleMappedMemory mapping;      // byte ring
    std::unique_ptr<uint8_t[]> heap; // chunk ring

    // Flow control.  `readers` counts attached readers; `releaseIndex` is the first slot the reader
    // still needs; `readerEpoch` changes with every attach so the writer knows the position restarted.
    std::atomic<int32_t> readers{0};
    std::atomic<uint32_t> releaseIndex{0};
    std::atomic<uint32_t> readerEpoch{0};

    // Waking a sleeping side.  `commits` counts the writer's commits, `releases` the changes of the
    // reader's released position (and of the readers attached); each side bumps its counter and then
    // notifies `wake`, which rings of one connection may share so that one thread can sleep on both.
    std::atomic<uint32_t> commits{0};
    std::atomic<uint32_t> releases{0};
    std::shared_ptr<WakeSignal> wake = std::make_shared<WakeSignal>();

    // The rest of a large container received outside the ring, straight into the reader's buffer.
    StraightReceive straight;

    // Wakes every thread sleeping on this ring, so that it looks at its stop condition again.
    void WakeReaders() { wake->NotifyAll(); }
};

class RingBufferRegistry {
public:
    // First entry with this name (same length and bytes) and kind, or empty.
    std::shared_ptr<RingBufHead> FindHeader(const std::string& name, int32_t kind) const;
    size_t Size() const;

private:
    friend class RingBuffer;
    std::shared_ptr<RingBufHead> FindLocked(const std::string& name, int32_t kind) const;

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<RingBufHead>> entries_; // in order of creation
};

class RingBuffer {
public:
    enum : int32_t { kByteRing = 0, kChunkRing = 1 };

    virtual ~RingBuffer();
    RingBuffer(const RingBuffer&) = delete;
    RingBuffer& operator=(const RingBuffer&) = delete;

    // Writer: allocates the storage and registers a new header.  0, or -1 when the name and kind are
    // taken in the registry or the storage cannot be made; CreateError then tells why.
    virtual int32_t Create(uint32_t capacity, uint32_t chunkSize) = 0;
    // Why the last Create failed, as a negative system error (platform/SystemError.h): kErrorExists for a
    // name and kind already taken, kErrorInvalidArgument for an impossible size, else what the system
    // refused.  0 when it succeeded.
    int CreateError() const { return createError_; }
    // Writer: `count` in = slots just written at the last position; out = next position and the slots
    // from there to the end of the storage.  Fails without storage or while not active.
    virtual int32_t CommitWrite(uint8_t*& position, uint32_t& count);

    // Reader: attaches to the registered header of this name and kind.
    int32_t Attach();
    int32_t Detach();

    int32_t BeginWrite(uint8_t*& position, uint32_t& count);
    int32_t StopWriting();
    // Writer: wakes sleeping readers only once this many slots have been committed since the last wake
    // (0, the default: at every commit).  A writer that batches must call WakeReadersNow before it
    // sleeps and when it stops, so that nothing committed waits unannounced.  Batching spares the
    // writer a wake-up per receive while a large container streams in.
    void SetWakeBatch(uint32_t slots) { wakeBatch_ = slots; }
    // Writer: wakes sleeping readers if commits are unannounced.
    void WakeReadersNow();
    // Writer: wakes sleeping readers for news outside the ring (bytes received straight into a reader's
    // buffer), as a commit would.
    void AnnounceToReaders();
    // Writer: the position to write next and how many slots may be written there now without passing
    // the end of the storage or data an attached reader still needs.
    int32_t GetWritable(uint8_t*& position, uint32_t& count);
    // Writer of a ring made of exchangeable blocks, with nothing to write for now: moves pages into the
    // blocks ahead of it (a few more than GetWritable keeps) and gives surplus released blocks back, so
    // that the next burst of writes finds its pages present and GetWritable has no pages to move or give
    // back while bytes are waiting.  Does nothing on other rings.
    void PrepareForWrites();

    // Reader: `count` in = slots finished with; out = first unread slot and the unread count from it.
    int32_t Read(uint8_t*& position, uint32_t& count);
    int32_t SkipToWriter(uint8_t*& position, uint32_t& count);
    int32_t GetFillLevel(uint32_t& count) const;
    // Reader: slots of the writer's stream before the first unread one (where the position Read and
    // SkipToWriter return stands in the whole stream).
    uint64_t GetReadTotal() const { return readTotal_; }
    // Writer: slots committed since the ring was made.
    uint64_t GetCommittedTotal() const { return committed_; }
    // The ring's number in the order rings are made (from 1), or 0 without a header.
    uint64_t GetSerial() const { return header_ ? header_->serial : 0; }
    // Reader: keeps the slot at `position` and everything after it from the writer, even after Read
    // has moved past it (the data is still being used in place elsewhere).  Null releases the hold.
    int32_t Hold(const uint8_t* position);
    // Reader: sleeps until the writer commits something the last Read or SkipToWriter did not see,
    // `keepWaiting` turns false (with WakeReaders on the header), or `timeoutMs` passes (never when
    // negative).  True when a commit ended the wait (or had already happened), false otherwise.  `own`:
    // the sleeping thread's own counters, which count the sleep too (as for the next).
    bool WaitForCommit(int32_t timeoutMs, const std::atomic<bool>& keepWaiting,
                       ThreadSleepCounters* own = nullptr);
    // Writer: sleeps until the reader releases space the last GetWritable did not see (or a reader
    // attaches or detaches), or `keepWaiting` turns false.  True when the space may have grown.
    bool WaitForRelease(const std::atomic<bool>& keepWaiting, ThreadSleepCounters* own = nullptr);
    // Reader's commit count as its last Read saw it; writer's release count as its last GetWritable
    // saw it.  A thread that sleeps on two rings sharing one wake compares these itself.
    uint32_t SeenCommits() const { return seenCommits_; }
    uint32_t SeenReleases() const { return seenReleases_; }
    // Makes this ring wake through `wake`, another ring's signal: one thread can then sleep until either
    // changes. Only while no thread uses either ring.
    void ShareWake(std::shared_ptr<WakeSignal> wake);

    uint32_t GetCapacity() const;
    uint32_t GetSlotCount() const;
    uint32_t GetSpan() const { return span_; }
    bool IsValid() const { return base_ != nullptr; }
    std::string GetName() const { return name_; }
    int32_t GetKind() const { return kind_; }
    uint8_t* GetBase() const { return base_; }
    std::shared_ptr<RingBufHead> GetHeader() const { return header_; }

protected:
    RingBuffer(std::string name, int32_t kind, std::shared_ptr<RingBufferRegistry> registry);

    // Fills the header and appends it to the registry; fails only when the name and kind were taken
    // meanwhile.
    int32_t Register(std::shared_ptr<RingBufHead> head, uint32_t capacity, uint32_t chunkSize, uint8_t* base);
    bool NameTaken() const;
    // Frees the header's storage; called by the last Detach.
    virtual void ReleaseStorage() {}
    void PublishRelease();
    void PopulateAhead(uint32_t writeIndex);
    // Writer of a ring with exchangeable blocks: keeps the blocks ahead resident with pages from
    // released blocks and gives surplus released blocks back.  `freeSlots` is the space the reader
    // leaves the writer from `writeIndex` on; `preparing` when PrepareForWrites calls (see the constants
    // of RingBufferRAW for how far each goes).
    void RecycleBlocks(uint32_t writeIndex, uint32_t freeSlots, uint32_t epoch, bool preparing);
    void MarkWrittenBlocks(uint32_t writeIndex);

    uint32_t readIndex_ = 0;
    std::string name_;
    int32_t kind_;
    uint8_t* base_ = nullptr;
    std::shared_ptr<RingBufHead> header_;
    uint32_t span_ = 0;
    std::shared_ptr<RingBufferRegistry> registry_;
    int createError_ = 0;

private:
    // Reader: the writer's total at readIndex_, given the writer's total `total` loaded after the index.
    uint64_t TotalAt(uint32_t index, uint64_t total) const;

    bool isReader_ = false;
    uint64_t readTotal_ = 0;
    bool holding_ = false;
    uint32_t holdIndex_ = 0;
    // Reader: the writer's commit count when it last looked at the write index.
    uint32_t seenCommits_ = 0;
    // Writer: the release count when it last looked at the released position.
    uint32_t seenReleases_ = 0;
    // Reader: the released position last published.
    uint32_t publishedRelease_ = UINT32_MAX;
    // Writer's view of the reader's released position, for giving pages back.
    uint32_t seenEpoch_ = 0;
    uint32_t seenRelease_ = 0;
    // Writer's last pre-populated block of a byte ring.
    uint32_t populatedBlock_ = UINT32_MAX;

protected:
    // Writer of a byte ring made of exchangeable blocks (empty otherwise): which blocks have pages.
    std::vector<uint8_t> blockResident_;
    uint64_t committed_ = 0; // bytes committed so far
    uint32_t wakeBatch_ = 0;
    uint64_t announced_ = 0; // committed_ when readers were last woken

private:
    uint64_t markedUpTo_ = 0; // committed_ when the written blocks were last marked
    uint64_t seenFirstBlock_ = UINT64_MAX;
    uint64_t seenEndBlock_ = UINT64_MAX;
    uint32_t recycleEpoch_ = UINT32_MAX;
    // The last recycling at the blocks seen was PrepareForWrites's.
    bool seenPrepared_ = false;
};

// Where a ring reader's thread sleeps between its reads: the ring it sleeps on is recorded here, so that
// its owner's Stop, which turns the thread's running flag false first, wakes it wherever it is.
class RingReaderSleep {
public:
    // Before the thread sleeps on `ring`: true when it should now sleep on the ring until a commit or
    // the stop; false when it is stopping, or has no ring (not attached) and slept here until Wake.
    bool Prepare(const RingBuffer* ring, const std::atomic<bool>& running);
    // Called after the running flag turned false.
    void Wake();

private:
    std::mutex mutex_;
    std::condition_variable condition_;
    std::shared_ptr<RingBufHead> head_; // guarded by mutex_
};

class RingBufferRAW : public RingBuffer {
public:
    RingBufferRAW(std::string name, std::shared_ptr<RingBufferRegistry> registry);
    ~RingBufferRAW() override;
    // A new reader of `ring` (its name, kind and registry), for handing a ring to its reader as the
    // object itself; it attaches with Attach.
    static std::shared_ptr<RingBufferRAW> ReaderOf(const RingBufferRAW& ring);

    // The chunk size is ignored: a byte ring has 1-byte slots.  The capacity is rounded up to the
    // system's granularity, and twice the rounded size must fit in 32 bits.
    int32_t Create(uint32_t capacity, uint32_t chunkSize = 1) override;
    int32_t CommitWrite(uint8_t*& position, uint32_t& count) override;

    // Released pages are given back once this many bytes have gathered.
    static constexpr uint32_t kDiscardStep = 4u << 20;
    // The writer makes pages present a block ahead of itself, in one call per block.  Rings made of at
    // least kMinRecycleBlocks whole blocks of this size move pages between blocks instead.
    static constexpr uint32_t kPopulateBlock = 2u << 20;
    static constexpr uint32_t kMinRecycleBlocks = 4;
    // Blocks kept resident ahead of the writer.
    static constexpr uint32_t kAheadBlocks = 2;
    // Blocks PrepareForWrites makes resident beyond kAheadBlocks: a burst that crosses into as many new
    // blocks finds the ones GetWritable wants ahead resident already.
    static constexpr uint32_t kPreparedAheadBlocks = 2;
    // Released blocks GetWritable keeps beyond the spare ones (those PrepareForWrites put ahead among
    // them) before it gives any back; PrepareForWrites gives the surplus back.
    static constexpr uint32_t kReceiveSlackBlocks = kPreparedAheadBlocks + 1;
    // Released blocks kept for reuse: enough to cover a reader that releases in bursts, at most 1/32 of
    // the ring, within 1 and 8.
    static uint32_t SpareBlocks(uint32_t blocks);

protected:
    void ReleaseStorage() override;
};

class RingBufferChunk : public RingBuffer {
public:
    RingBufferChunk(std::string name, std::shared_ptr<RingBufferRegistry> registry);
    ~RingBufferChunk() override;
    // A new reader of `ring`, as RingBufferRAW::ReaderOf.
    static std::shared_ptr<RingBufferChunk> ReaderOf(const RingBufferChunk& ring);

    int32_t Create(uint32_t capacity, uint32_t chunkSize) override;

protected:
    void ReleaseStorage() override;
};

// "<base>_<address in lower-case hex, at least 8 digits>": how owners name their rings.
std::string ringNameFor(const std::string& base, const void* owner);
