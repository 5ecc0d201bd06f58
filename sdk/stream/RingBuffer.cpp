#include "sdk/stream/RingBuffer.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <new>

#include "platform/SystemError.h"

std::string ringNameFor(const std::string& base, const void* owner)
{
    char digits[24];
    std::snprintf(digits, sizeof digits, "%08" PRIx64,
                  static_cast<uint64_t>(reinterpret_cast<uintptr_t>(owner)));
    return base + "_" + digits;
}

// ---- registry ----------------------------------------------------------------------------------

std::shared_ptr<RingBufHead> RingBufferRegistry::FindLocked(const std::string& name, int32_t kind) const
{
    for (const auto& e : entries_)
        if (e->kind == kind && e->name == name)
            return e;
    return nullptr;
}

std::shared_ptr<RingBufHead> RingBufferRegistry::FindHeader(const std::string& name, int32_t kind) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return FindLocked(name, kind);
}

size_t RingBufferRegistry::Size() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

// ---- base ----------------------------------------------------------------------------------------

RingBuffer::RingBuffer(std::string name, int32_t kind, std::shared_ptr<RingBufferRegistry> registry)
    : name_(std::move(name)), kind_(kind), registry_(std::move(registry))
{
}

RingBuffer::~RingBuffer() = default;

bool RingBuffer::NameTaken() const
{
    return !registry_ || registry_->FindHeader(name_, kind_) != nullptr;
}

int32_t RingBuffer::Register(std::shared_ptr<RingBufHead> head, uint32_t capacity, uint32_t chunkSize,
                             uint8_t* base)
{
    static std::atomic<uint64_t> serials{0};
    head->serial = serials.fetch_add(1, std::memory_order_relaxed) + 1;
    head->attachCount = 1;
    head->name = name_;
    head->kind = kind_;
    head->writer = this;
    head->active.store(false);
    head->capacity = capacity;
    head->chunkSize = chunkSize;
    head->slotCount = capacity / chunkSize;
    head->writeIndex.store(0);
    head->base = base;
    {
        std::lock_guard<std::mutex> lock(registry_->mutex_);
        // Another thread may have created the same ring since the first check.
        if (registry_->FindLocked(name_, kind_))
            return -1;
        registry_->entries_.push_back(head);
    }
    header_ = std::move(head);
    base_ = base;
    isReader_ = false;
    return 0;
}

int32_t RingBuffer::Attach()
{
    if (base_ || !registry_)
        return -1;
    std::shared_ptr<RingBufHead> h;
    {
        std::lock_guard<std::mutex> lock(registry_->mutex_);
        h = registry_->FindLocked(name_, kind_);
        if (!h)
            return -1;
        ++h->attachCount;
        // Until the reader places its index, hold everything from the writer's current position on.
        h->releaseIndex.store(h->writeIndex.load(std::memory_order_acquire), std::memory_order_release);
        h->readerEpoch.fetch_add(1, std::memory_order_acq_rel);
        h->readers.fetch_add(1, std::memory_order_acq_rel);
        h->releases.fetch_add(1, std::memory_order_seq_cst);
    }
    h->wake->Notify();
    header_ = std::move(h);
    base_ = header_->base;
    isReader_ = true;
    holding_ = false;
    publishedRelease_ = UINT32_MAX;
    seenCommits_ = header_->commits.load(std::memory_order_seq_cst);
    readTotal_ = TotalAt(readIndex_, header_->committedTotal.load(std::memory_order_acquire));
    return 0;
}

uint64_t RingBuffer::TotalAt(uint32_t index, uint64_t total) const
{
    // The writer never runs a whole ring ahead of its reader, so the last total at or before `total`
    // that lands on `index` is the one.
    const uint64_t n = header_->slotCount;
    if (n == 0)
        return total;
    const uint64_t behind = (total % n + n - index) % n;
    return total >= behind ? total - behind : 0;
}

int32_t RingBuffer::Detach()
{
    if (!base_ || !registry_)
        return -1;
    {
        std::lock_guard<std::mutex> lock(registry_->mutex_);
        auto h = registry_->FindLocked(name_, kind_);
        if (!h)
            return -1;
        header_ = h;
        if (isReader_) {
            h->readers.fetch_sub(1, std::memory_order_acq_rel);
            h->releases.fetch_add(1, std::memory_order_seq_cst);
            h->wake->Notify();
        } else if (h->writer == this)
            h->writer = nullptr;
        if (--h->attachCount == 0) {
            auto& e = registry_->entries_;
            e.erase(std::remove(e.begin(), e.end(), h), e.end());
            ReleaseStorage();
        }
    }
    base_ = nullptr;
    header_.reset();
    isReader_ = false;
    holding_ = false;
    return 0;
}

int32_t RingBuffer::BeginWrite(uint8_t*& position, uint32_t& count)
{
    if (!base_)
        return -1;
    header_->active.store(true, std::memory_order_relaxed);
    uint32_t w = header_->writeIndex.load(std::memory_order_relaxed);
    position = base_ + static_cast<size_t>(w) * header_->chunkSize;
    count = header_->slotCount - w;
    return 0;
}

int32_t RingBuffer::CommitWrite(uint8_t*& position, uint32_t& count)
{
    if (!base_ || !header_->active.load(std::memory_order_relaxed))
        return -1;
    const uint32_t n = header_->slotCount;
    uint32_t w = header_->writeIndex.load(std::memory_order_relaxed);
    uint64_t next = static_cast<uint64_t>(w) + count;
    w = next < n ? static_cast<uint32_t>(next) : 0;
    committed_ += count;
    header_->committedTotal.store(committed_, std::memory_order_release);
    // Release: the slots just written become visible before the index that covers them.
    header_->writeIndex.store(w, std::memory_order_release);
    // A reader that missed this count has not yet checked under the mutex and will see it; one that
    // already sleeps is counted in `sleepers` and is woken.  No lock while nobody sleeps.
    header_->commits.fetch_add(1, std::memory_order_seq_cst);
    if (committed_ - announced_ >= wakeBatch_) {
        announced_ = committed_;
        header_->wake->Notify();
    }
    position = base_ + static_cast<size_t>(w) * header_->chunkSize;
    count = n - w;
    return 0;
}

int32_t RingBuffer::StopWriting()
{
    if (!base_)
        return -1;
    header_->active.store(false, std::memory_order_relaxed);
    WakeReadersNow();
    return 0;
}

void RingBuffer::WakeReadersNow()
{
    if (!base_ || announced_ == committed_)
        return;
    announced_ = committed_;
    header_->wake->Notify();
}

void RingBuffer::AnnounceToReaders()
{
    if (!base_)
        return;
    header_->commits.fetch_add(1, std::memory_order_seq_cst);
    header_->wake->Notify();
}

int32_t RingBuffer::GetWritable(uint8_t*& position, uint32_t& count)
{
    if (!base_)
        return -1;
    const uint32_t n = header_->slotCount;
    // Counted before the released position is loaded: a release this look misses changes the count.
    seenReleases_ = header_->releases.load(std::memory_order_seq_cst);
    const uint32_t w = header_->writeIndex.load(std::memory_order_relaxed);
    position = base_ + static_cast<size_t>(w) * header_->chunkSize;
    const uint32_t toEnd = n - w;
    if (header_->readers.load(std::memory_order_acquire) == 0) {
        count = toEnd;
        return 0;
    }
    const uint32_t epoch = header_->readerEpoch.load(std::memory_order_acquire);
    const uint32_t released = header_->releaseIndex.load(std::memory_order_acquire);
    const uint32_t used = (n - released + w) % n;
    count = std::min(n - 1 - used, toEnd);

    if (kind_ != kByteRing)
        return 0;
    if (!blockResident_.empty()) {
        RecycleBlocks(w, n - 1 - used, epoch, false);
        return 0;
    }
    PopulateAhead(w);
    if (epoch != seenEpoch_) {
        seenEpoch_ = epoch;
        seenRelease_ = released;
        return 0;
    }
    // Pages between the last released position seen and the current one hold only consumed bytes, and
    // only this thread writes there, after it has passed the free space before them.  Give them back in
    // large steps, and always before the next write reaches them.
    const uint32_t pending = (n - seenRelease_ + released) % n;
    if (pending == 0)
        return 0;
    const uint32_t freeBefore = (n - w + seenRelease_) % n;
    if (pending >= RingBufferRAW::kDiscardStep || count > freeBefore) {
        DoubleMappedMemory& m = header_->mapping;
        if (seenRelease_ < released) {
            m.Discard(seenRelease_, released - seenRelease_);
        } else {
            m.Discard(seenRelease_, n - seenRelease_);
            m.Discard(0, released);
        }
        seenRelease_ = released;
    }
    return 0;
}

void RingBuffer::PrepareForWrites()
{
    if (!base_ || kind_ != kByteRing || blockResident_.empty() ||
        header_->readers.load(std::memory_order_acquire) == 0)
        return;
    const uint32_t n = header_->slotCount;
    const uint32_t w = header_->writeIndex.load(std::memory_order_relaxed);
    const uint32_t epoch = header_->readerEpoch.load(std::memory_order_acquire);
    const uint32_t released = header_->releaseIndex.load(std::memory_order_acquire);
    const uint32_t used = (n - released + w) % n;
    RecycleBlocks(w, n - 1 - used, epoch, true);
}

void RingBuffer::MarkWrittenBlocks(uint32_t w)
{
    const uint64_t fresh = committed_ - markedUpTo_;
    if (fresh == 0)
        return;
    markedUpTo_ = committed_;
    const uint64_t n = header_->slotCount;
    const uint64_t block = RingBufferRAW::kPopulateBlock;
    const uint64_t blocks = blockResident_.size();
    if (fresh >= n) {
        std::fill(blockResident_.begin(), blockResident_.end(), uint8_t{1});
        return;
    }
    // Everything committed since the last look ends at the write index.
    const uint64_t start = (w + n - fresh) % n;
    for (uint64_t k = start / block; k <= (start + fresh - 1) / block; ++k)
        blockResident_[k % blocks] = 1;
}

uint32_t RingBufferRAW::SpareBlocks(uint32_t blocks)
{
    return std::clamp<uint32_t>(blocks / 32, 1, 8);
}

void RingBuffer::RecycleBlocks(uint32_t w, uint32_t freeSlots, uint32_t epoch, bool preparing)
{
    MarkWrittenBlocks(w);
    constexpr uint64_t block = RingBufferRAW::kPopulateBlock;
    // The whole blocks inside the writer's free space, in the order it reaches them: [first, end), counted
    // on from block 0 of this lap.  They hold no byte the reader still needs, and only this thread writes
    // there, between its receives; the reader only ever widens this space meanwhile.  The last of them
    // were released most recently.
    const uint64_t blocks = blockResident_.size();
    const uint64_t first = (static_cast<uint64_t>(w) + block - 1) / block;
    const uint64_t end = (static_cast<uint64_t>(w) + freeSlots) / block;
    // Nothing changes unless a side crossed a block boundary (a reader that catches up a whole lap ends
    // where it began, but the free space's end has moved); what PrepareForWrites left there also serves
    // GetWritable.
    if (first == seenFirstBlock_ && end == seenEndBlock_ && epoch == recycleEpoch_ &&
        (seenPrepared_ || !preparing))
        return;
    seenFirstBlock_ = first;
    seenEndBlock_ = end;
    recycleEpoch_ = epoch;
    seenPrepared_ = preparing;
    if (end <= first)
        return;
    // Preparing goes further ahead and keeps fewer released blocks than a writer about to write.
    const uint64_t ahead = std::min<uint64_t>(
        RingBufferRAW::kAheadBlocks + (preparing ? RingBufferRAW::kPreparedAheadBlocks : 0), end - first);
    const uint32_t spare = RingBufferRAW::SpareBlocks(static_cast<uint32_t>(blocks)) +
                           (preparing ? 0 : RingBufferRAW::kReceiveSlackBlocks);
    DoubleMappedMemory& memory = header_->mapping;
    uint64_t donors = end;
    for (uint64_t i = first; i < first + ahead; ++i) {
        const size_t target = static_cast<size_t>(i % blocks);
        if (blockResident_[target])
            continue;
        bool moved = false;
        while (donors > first + ahead) {
            const size_t donor = static_cast<size_t>(--donors % blocks);
            if (!blockResident_[donor])
                continue;
            // The stale bytes come along; the writer overwrites them before the reader may look.
            if (memory.Exchange(donor, target)) {
                blockResident_[donor] = 0;
                moved = true;
            }
            break;
        }
        // No released block to take: fresh pages, in one call instead of a fault per page.
        if (!moved)
            memory.Populate(target * block, block);
        blockResident_[target] = 1;
    }
    // Keep a few released blocks for the next ones ahead; give the others back.
    uint32_t kept = 0;
    for (uint64_t i = end; i-- > first + ahead;) {
        const size_t b = static_cast<size_t>(i % blocks);
        if (!blockResident_[b])
            continue;
        if (kept < spare) {
            ++kept;
            continue;
        }
        if (memory.Discard(b * block, block))
            blockResident_[b] = 0;
    }
}

void RingBuffer::PopulateAhead(uint32_t w)
{
    // Pages given back come again as faults, one per page inside the receive copy; making the next
    // block present at once costs a fraction of that.  Small rings stay resident and need none of it.
    const uint32_t n = header_->slotCount;
    constexpr uint32_t block = RingBufferRAW::kPopulateBlock;
    if (n < 8 * block)
        return;
    const uint32_t blocks = n / block;
    const uint32_t next = (w / block + 1) % blocks;
    if (next == populatedBlock_)
        return;
    if (populatedBlock_ == UINT32_MAX || (populatedBlock_ + 1) % blocks != next)
        header_->mapping.Populate(static_cast<size_t>(w / block) * block,
                                  block); // after a jump: this one too
    header_->mapping.Populate(static_cast<size_t>(next) * block,
                              next + 1 == blocks ? n - next * block : block);
    populatedBlock_ = next;
}

void RingBuffer::PublishRelease()
{
    if (!isReader_)
        return;
    const uint32_t released = holding_ ? holdIndex_ : readIndex_;
    if (released == publishedRelease_)
        return;
    publishedRelease_ = released;
    header_->releaseIndex.store(released, std::memory_order_release);
    header_->releases.fetch_add(1, std::memory_order_seq_cst);
    header_->wake->Notify();
}

int32_t RingBuffer::Read(uint8_t*& position, uint32_t& count)
{
    if (!base_)
        return -1;
    const uint32_t n = header_->slotCount;
    // Counted before the index is loaded: a commit this look misses changes the count after it.
    seenCommits_ = header_->commits.load(std::memory_order_seq_cst);
    const uint32_t w = header_->writeIndex.load(std::memory_order_acquire);
    const uint32_t available = (n - readIndex_ + w) % n;
    const uint32_t consumed = std::min(count, available);
    readIndex_ = static_cast<uint32_t>((static_cast<uint64_t>(readIndex_) + consumed) % n);
    readTotal_ += consumed;
    PublishRelease();
    position = base_ + static_cast<size_t>(readIndex_) * header_->chunkSize;
    count = (n - readIndex_ + w) % n;
    return 0;
}

int32_t RingBuffer::SkipToWriter(uint8_t*& position, uint32_t& count)
{
    if (!base_)
        return -1;
    seenCommits_ = header_->commits.load(std::memory_order_seq_cst);
    readIndex_ = header_->writeIndex.load(std::memory_order_acquire);
    readTotal_ = TotalAt(readIndex_, header_->committedTotal.load(std::memory_order_acquire));
    PublishRelease();
    position = base_;
    count = 0;
    return 0;
}

int32_t RingBuffer::GetFillLevel(uint32_t& count) const
{
    if (!base_)
        return -1;
    const uint32_t n = header_->slotCount;
    count = (n - readIndex_ + header_->writeIndex.load(std::memory_order_acquire)) % n;
    return 0;
}

int32_t RingBuffer::Hold(const uint8_t* position)
{
    if (!base_)
        return -1;
    if (!position) {
        holding_ = false;
    } else {
        const size_t chunk = header_->chunkSize;
        const size_t n = header_->slotCount;
        if (position < base_)
            return -1;
        size_t slot = static_cast<size_t>(position - base_) / chunk;
        // A byte ring's second view repeats the first.
        if (slot >= (kind_ == kByteRing ? 2 * n : n))
            return -1;
        holdIndex_ = static_cast<uint32_t>(slot % n);
        holding_ = true;
    }
    PublishRelease();
    return 0;
}

bool RingBuffer::WaitForCommit(int32_t timeoutMs, const std::atomic<bool>& keepWaiting,
                               ThreadSleepCounters* own)
{
    if (!base_ || !isReader_)
        return false;
    RingBufHead& h = *header_;
    const uint32_t seen = seenCommits_;
    h.wake->Wait([&] { return h.commits.load(std::memory_order_seq_cst) != seen || !keepWaiting.load(); },
                 WakeSignal::After(timeoutMs), false, own);
    return h.commits.load(std::memory_order_seq_cst) != seen;
}

bool RingBuffer::WaitForRelease(const std::atomic<bool>& keepWaiting, ThreadSleepCounters* own)
{
    if (!base_ || isReader_)
        return false;
    RingBufHead& h = *header_;
    const uint32_t seen = seenReleases_;
    h.wake->Wait([&] { return h.releases.load(std::memory_order_seq_cst) != seen || !keepWaiting.load(); },
                 WakeSignal::kNever, false, own);
    return h.releases.load(std::memory_order_seq_cst) != seen;
}

void RingBuffer::ShareWake(std::shared_ptr<WakeSignal> wake)
{
    if (header_ && wake)
        header_->wake = std::move(wake);
}

uint32_t RingBuffer::GetCapacity() const
{
    return header_ ? header_->capacity : 0;
}

uint32_t RingBuffer::GetSlotCount() const
{
    return header_ ? header_->slotCount : 0;
}

// ---- byte ring ---------------------------------------------------------------------------------------

RingBufferRAW::RingBufferRAW(std::string name, std::shared_ptr<RingBufferRegistry> registry)
    : RingBuffer(std::move(name), kByteRing, std::move(registry))
{
}

std::shared_ptr<RingBufferRAW> RingBufferRAW::ReaderOf(const RingBufferRAW& ring)
{
    return std::make_shared<RingBufferRAW>(ring.name_, ring.registry_);
}

RingBufferRAW::~RingBufferRAW()
{
    Detach();
}

int32_t RingBufferRAW::Create(uint32_t capacity, uint32_t /*chunkSize*/)
{
    createError_ = platform::kErrorExists;
    if (base_ || NameTaken())
        return -1;
    const uint64_t g = DoubleMappedMemory::Granularity();
    const uint64_t size = (static_cast<uint64_t>(capacity) + g - 1) / g * g;
    if (size == 0 || 2 * size > UINT32_MAX) {
        createError_ = platform::kErrorInvalidArgument;
        return -1;
    }
    std::shared_ptr<RingBufHead> head;
    try {
        head = std::make_shared<RingBufHead>();
    } catch (const std::bad_alloc&) {
        createError_ = platform::kErrorOutOfMemory;
        return -1;
    }
    if (const int error = head->mapping.Create(static_cast<size_t>(size)); error != 0) {
        createError_ = error;
        return -1;
    }
    const uint64_t blocks = size / kPopulateBlock;
    const bool recycle = size % kPopulateBlock == 0 && blocks >= kMinRecycleBlocks &&
                         head->mapping.EnableExchange(kPopulateBlock);
    if (Register(head, static_cast<uint32_t>(size), 1, head->mapping.Base()) != 0)
        return -1;
    createError_ = 0;
    span_ = static_cast<uint32_t>(2 * size);
    committed_ = 0;
    if (recycle)
        blockResident_.assign(static_cast<size_t>(blocks), 0);
    return 0;
}

int32_t RingBufferRAW::CommitWrite(uint8_t*& position, uint32_t& count)
{
    return RingBuffer::CommitWrite(position, count);
}

void RingBufferRAW::ReleaseStorage()
{
    if (header_)
        header_->mapping.Release();
    base_ = nullptr;
}

bool RingReaderSleep::Prepare(const RingBuffer* ring, const std::atomic<bool>& running)
{
    auto head = ring ? ring->GetHeader() : nullptr;
    std::unique_lock<std::mutex> lock(mutex_);
    if (!head) {
        condition_.wait(lock, [&running] { return !running.load(); });
        return false;
    }
    // A Wake after this sees the ring; one before it left running false, seen here.
    if (head_ != head)
        head_ = std::move(head);
    return running.load();
}

void RingReaderSleep::Wake()
{
    std::shared_ptr<RingBufHead> head;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        head = head_;
    }
    condition_.notify_all();
    if (head)
        head->WakeReaders();
}

// ---- chunk ring --------------------------------------------------------------------------------------

RingBufferChunk::RingBufferChunk(std::string name, std::shared_ptr<RingBufferRegistry> registry)
    : RingBuffer(std::move(name), kChunkRing, std::move(registry))
{
}

std::shared_ptr<RingBufferChunk> RingBufferChunk::ReaderOf(const RingBufferChunk& ring)
{
    return std::make_shared<RingBufferChunk>(ring.name_, ring.registry_);
}

RingBufferChunk::~RingBufferChunk()
{
    Detach();
}

int32_t RingBufferChunk::Create(uint32_t capacity, uint32_t chunkSize)
{
    createError_ = platform::kErrorExists;
    if (base_ || NameTaken())
        return -1;
    // A ring needs at least one whole slot.
    if (chunkSize == 0 || capacity / chunkSize == 0) {
        createError_ = platform::kErrorInvalidArgument;
        return -1;
    }
    std::shared_ptr<RingBufHead> head;
    try {
        head = std::make_shared<RingBufHead>();
        head->heap.reset(new uint8_t[capacity]());
    } catch (const std::bad_alloc&) {
        createError_ = platform::kErrorOutOfMemory;
        return -1;
    }
    uint8_t* base = head->heap.get();
    if (Register(head, capacity, chunkSize, base) != 0)
        return -1;
    createError_ = 0;
    span_ = capacity;
    return 0;
}

void RingBufferChunk::ReleaseStorage()
{
    if (header_)
        header_->heap.reset();
    base_ = nullptr;
}
