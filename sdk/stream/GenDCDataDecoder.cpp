#include "sdk/stream/GenDCDataDecoder.h"

#include <algorithm>
#include <cinttypes>
#include <cstddef>
#include <cstring>

#include "platform/LargePages.h"
#include "platform/ScanStamps.h"
#include "sdk/stream/CopyCounter.h"
#include "sdk/stream/Crc32c.h"
#include "wire/GenDCWire.h"

GenDCDataDecoder::GenDCDataDecoder(std::string name, std::shared_ptr<RingBufferRegistry> registry)
    : BaseDataDecoder(std::move(name), std::move(registry), 0, 0)
{
}

GenDCDataDecoder::~GenDCDataDecoder()
{
    Stop();
    // Decoding begun on the owner's thread and never ended: ended here, or the container maker would
    // wait for its work for ever and the destruction of its thread with it.
    if (decoding_)
        EndDecoding();
}

bool GenDCDataDecoder::BeginDecoding()
{
    if (!inputRing_ || inputRing_->Attach() != 0)
        return false;
    uint8_t* p;
    uint32_t n;
    inputRing_->SkipToWriter(p, n); // bytes received before the start are never decoded
    needed_ = kInitialNeed;
    consumed_ = 0;
    skipping_ = 0;
    current_.reset();
    DropAhead();
    Straight().Withdraw(); // an offer a decoder stopped before this one may have left
    offered_ = false;
    StartMaker();
    decoding_ = true;
    return true;
}

namespace {

std::atomic<uint64_t> containersMade{0};

} // namespace

uint64_t sdkContainersMade()
{
    return containersMade.load(std::memory_order_relaxed);
}

uint64_t sdkCopiedBytes()
{
#ifdef ORT_COPY_COUNTERS
    return copiedBytesCounter().load(std::memory_order_relaxed);
#else
    return 0;
#endif
}

bool sdkCountsCopies()
{
#ifdef ORT_COPY_COUNTERS
    return true;
#else
    return false;
#endif
}

void GenDCDataDecoder::EndDecoding()
{
    decoding_ = false;
    // The receiver lets go of the buffers before they go back to the pool.
    WithdrawOffer();
    DropAhead();
    StopMaker();
    // The stream has ended: the container cut off by the stop and the spare ones go to the reserve, for
    // the next stream to begin with (the least recently released first, so that the reserve keeps the
    // latest), and those given back later follow them; without a reserve they are freed.  A stream that
    // never had a container leaves the reserve as it is.
    bool hadContainers = current_ != nullptr;
    {
        std::lock_guard<std::mutex> lock(pool_->mutex);
        pool_->filling = false;
        hadContainers = hadContainers || !pool_->spare.empty() || pool_->out > 0;
    }
    ContainerReserve* const reserve =
        hadContainers && reserve_ && reserve_->Open() ? reserve_.get() : nullptr;
    if (reserve)
        reserve->Offer(std::move(current_));
    current_.reset();
    LetSparesGo(0, reserve);
    if (inputRing_)
        inputRing_->Detach();
}

void GenDCDataDecoder::SetIdleAfter(std::chrono::milliseconds idle)
{
    {
        // Under the mutex, so that the maker either sees it before it sleeps or is woken by it.
        std::lock_guard<std::mutex> lock(pool_->mutex);
        idleAfterMs_.store(idle.count(), std::memory_order_relaxed);
    }
    pool_->work.notify_all();
}

size_t GenDCDataDecoder::SpareContainers() const
{
    std::lock_guard<std::mutex> lock(pool_->mutex);
    return pool_->Spares();
}

size_t GenDCDataDecoder::ContainerPool::FindFitting(size_t bytes) const
{
    for (size_t i = spare.size(); i-- > 0;) {
        if (spare[i]->capacity() >= bytes)
            return i;
    }
    return spare.size();
}

OwnedContainer GenDCDataDecoder::ContainerPool::TakeFitting(size_t bytes)
{
    const size_t at = FindFitting(bytes);
    if (at == spare.size())
        return nullptr;
    OwnedContainer taken = std::move(spare[at]);
    spare.erase(spare.begin() + static_cast<std::ptrdiff_t>(at));
    return taken;
}

size_t GenDCDataDecoder::FittingSpares(size_t size) const
{
    const size_t ahead = pool_->aheadCapacity != 0 && pool_->aheadCapacity >= size ? 1 : 0;
    return ahead +
           static_cast<size_t>(std::count_if(pool_->spare.begin(), pool_->spare.end(),
                                             [size](const auto& v) { return v->capacity() >= size; }));
}

bool GenDCDataDecoder::ShortOfContainers() const
{
    const ContainerPool& pool = *pool_;
    // The one being filled counts: a maker that looks while a scan comes in (after each make, as at a
    // stream's start) makes none beyond a steady stream's.  None before the stream's first container,
    // whose header gives the size.
    const size_t all = pool.out + pool.Spares() + (pool.filling ? 1 : 0);
    return pool.size > 0 && all > 0 && pool.Spares() < pool.spare.capacity() && all < kMostOut &&
           (FittingSpares(pool.size) < readyContainers_ || all < SteadyContainers(readyContainers_));
}

size_t GenDCDataDecoder::IdleSpares() const
{
    const ContainerPool& pool = *pool_;
    const size_t steady = SteadyContainers(readyContainers_);
    return std::max(pool.keptWhenIdle, steady > pool.out ? steady - pool.out : 0);
}

void GenDCDataDecoder::LetSparesGo(size_t keep, ContainerReserve* reserve)
{
    // The least recently released go first; each is freed outside the mutex, so a release or a take
    // never waits for pages to be given back.
    std::unique_lock<std::mutex> lock(pool_->mutex);
    while (pool_->Spares() > keep && !pool_->spare.empty()) {
        OwnedContainer gone = std::move(pool_->spare.front());
        pool_->spare.erase(pool_->spare.begin());
        lock.unlock();
        if (reserve)
            reserve->Offer(std::move(gone));
        gone.reset();
        lock.lock();
    }
}

OwnedContainer GenDCDataDecoder::FromReserve(size_t size)
{
    return reserve_ ? reserve_->Take(size) : nullptr;
}

void GenDCDataDecoder::StartMaker()
{
    {
        std::lock_guard<std::mutex> lock(pool_->mutex);
        pool_->ending = false;
        pool_->making = false;
        pool_->filling = false;
        pool_->keptWhenIdle = KeptWhenIdle(readyContainers_);
        pool_->size = 0;
        pool_->lastBegun = std::chrono::steady_clock::now();
    }
    try {
        maker_.Start([this] { MakerLoop(); });
    } catch (...) {
        // No thread to be had (a memory shortage): every container is made on the decoder's path.
    }
}

void GenDCDataDecoder::StopMaker()
{
    maker_.Stop([this] {
        {
            std::lock_guard<std::mutex> lock(pool_->mutex);
            pool_->ending = true;
        }
        pool_->work.notify_all();
    });
}

void GenDCDataDecoder::MakerLoop()
{
    ContainerPool& pool = *pool_;
    std::unique_lock<std::mutex> lock(pool.mutex);
    while (!pool.ending) {
        const size_t size = pool.size;
        // `making` set by the decoder hands this thread a container to make (see FinishContainer).
        const bool due =
            size > 0 && pool.Spares() < pool.spare.capacity() && (pool.making || ShortOfContainers());
        if (!due && pool.making) {
            // Handed one that has no room left: a scan waiting for it makes its own.
            pool.making = false;
            pool.returned.notify_all();
        }
        if (due) {
            pool.making = true;
            pool.makingSize = size;
            lock.unlock();
            OwnedContainer made;
            try {
                made = FromReserve(size);
                if (!made)
                    made = MakeBuffer(size, true);
                made->resize(size); // within the capacity: allocates nothing
            } catch (...) {
                // A shortage: the scans take what the pool has, or make their own, or are dropped.
            }
            lock.lock();
            pool.making = false;
            if (!made)
                pool.size = 0; // tried again once the next container has been handed on
            else if (pool.Spares() < pool.spare.capacity())
                pool.spare.push_back(std::move(made));
            pool.returned.notify_all();
            if (made) {
                lock.unlock();
                made.reset();
                lock.lock();
            }
            continue;
        }
        if (const size_t keep = IdleSpares(); pool.Spares() > keep && !pool.spare.empty()) {
            // More spares than a steady stream keeps (after a backlog): they stay while containers go on
            // beginning, and go once none has begun for the idle time.
            const auto idleAt =
                pool.lastBegun + std::chrono::milliseconds(idleAfterMs_.load(std::memory_order_relaxed));
            if (std::chrono::steady_clock::now() < idleAt) {
                pool.work.wait_until(lock, idleAt);
                continue;
            }
            lock.unlock();
            LetSparesGo(keep);
            lock.lock();
            continue;
        }
        pool.work.wait(lock);
    }
}

void GenDCDataDecoder::CheckFill()
{
    uint32_t fill = 0;
    if (inputRing_->GetFillLevel(fill) != 0)
        return;
    const uint64_t capacity = inputRing_->GetSlotCount();
    if (capacity == 0 || static_cast<uint64_t>(fill) * 10 <= capacity * 7)
        return;
    const int64_t now = steadyClockMs();
    if (warned_ && now - lastWarningMs_ < kFillWarningIntervalMs)
        return;
    warned_ = true;
    lastWarningMs_ = now;
    const uint64_t percent = static_cast<uint64_t>(fill) * 100 / capacity;
    logger_.LogMessage(WARN, "Raw ring buffer %llu%% full \xE2\x80\x94 decoder falling behind network writer",
                       static_cast<unsigned long long>(percent));
}

bool GenDCDataDecoder::DecodeStep()
{
    CheckFill();
    uint8_t* p = nullptr;
    uint32_t available = consumed_;
    consumed_ = 0;
    if (inputRing_->Read(p, available) != 0)
        return false;

    if (skipping_ > 0) {
        // A container without a buffer: its bytes leave the ring unread.
        const uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(available, skipping_));
        consumed_ = take;
        skipping_ -= take;
        return take > 0;
    }
    if (current_) {
        // The container's next bytes: those in the ring are copied out of it as they arrive; once the
        // receiver took the offer, the rest arrive in place and only go through the checksum.  The ring
        // is read before the offer's state is looked at, so what it showed is the container's while the
        // offer stands untaken.
        uint64_t ringEnd = currentSize_;
        uint64_t received = 0;
        bool straight = false;
        if (offered_) {
            uint64_t skipped = 0;
            const StraightReceive::State state = Straight().Progress(skipped, received);
            if (state == StraightReceive::State::Accepted) {
                ringEnd = skipped;
                straight = true;
            } else if (state == StraightReceive::State::Declined) {
                WithdrawOffer();
            }
        }
        bool moved = false;
        if (filled_ < ringEnd && available > 0) {
            const uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(available, ringEnd - filled_));
            AppendPiece(p, take);
            consumed_ = take;
            moved = true;
        }
        if (straight && filled_ >= ringEnd)
            moved = TakeStraight(ringEnd + received) || moved;
        if (filled_ == currentSize_)
            FinishContainer();
        return moved;
    }
    if (available < needed_) {
        if (available == 0)
            OfferAhead();
        return false;
    }

    // The signature's first byte by memchr, then the whole word: a stream in step costs one compare.
    const uint8_t first = static_cast<uint8_t>(kSignature & 0xFF);
    uint32_t at = available;
    for (uint32_t i = 0; i + 4 <= available;) {
        const void* hit = std::memchr(p + i, first, available - 3 - i);
        if (hit == nullptr)
            break;
        i = static_cast<uint32_t>(static_cast<const uint8_t*>(hit) - p);
        if (gendc::ContainerSignature(p + i) == kSignature) {
            at = i;
            break;
        }
        ++i;
    }
    if (at == available) {
        DropAhead();               // no container begins where it was offered
        consumed_ = available - 3; // the last 3 bytes may begin a signature
        return true;
    }
    if (at > 0) {
        DropAhead();
        consumed_ = at;
        return true;
    }
    const uint32_t descriptorSize = gendc::ContainerDescriptorSize(p);
    const uint64_t dataSize = gendc::ContainerDataSize(p);
    const uint64_t capacity = inputRing_->GetSlotCount();
    // A size no container can have is a false signature: step over its first byte and search on.  The
    // ring holds at most capacity - 1 unread bytes, so a container of the ring's whole size could never
    // be complete and the receiver, held back by the full ring, would stop for good.  Checked before
    // adding, so the sum cannot wrap; a zero size never stalls the search.
    if (dataSize >= capacity || descriptorSize + dataSize >= capacity ||
        descriptorSize + dataSize < kHeaderBytes) {
        DropAhead();
        consumed_ = 1;
        needed_ = kInitialNeed;
        return true;
    }
    // A container begins: where it began in the stream decides the acquisition it belongs to.  Its
    // bytes are copied from here on as they come; the next step takes the first piece.
    currentSize_ = descriptorSize + dataSize;
    checkedEnd_ = currentSize_ - gendc::kCrcTailBytes;
    crc_ = 0xFFFFFFFFu;
    filled_ = 0;
    if (ahead_ && ahead_->size() == currentSize_ && inputRing_->GetReadTotal() == aheadPosition_) {
        // The container the buffer was offered ahead for: the receiver may have taken the offer and
        // received bytes of it straight already, so the container began where the offer was made.
        currentPosition_ = StreamPosition{inputRing_->GetSerial(), aheadPosition_ + aheadStraight_};
        current_ = std::move(ahead_);
        {
            std::lock_guard<std::mutex> lock(pool_->mutex);
            pool_->aheadCapacity = 0;
            pool_->lastBegun = std::chrono::steady_clock::now();
        }
        offered_ = true;
    } else {
        DropAhead();
        currentPosition_ =
            StreamPosition{inputRing_->GetSerial(), inputRing_->GetReadTotal() + Straight().Total()};
        try {
            current_ = TakeBuffer(static_cast<size_t>(currentSize_));
        } catch (const std::exception& e) {
            SkipContainer(p, e.what());
            return true;
        } catch (...) {
            SkipContainer(p, "unknown failure");
            return true;
        }
        // What the ring does not hold yet by the receiver's next receive comes straight into the buffer.
        Straight().Offer(current_->data(), currentSize_, inputRing_->GetReadTotal());
        offered_ = true;
    }
    // At a stream's first container the maker begins the others at once: their pages are faulted in
    // while the first scan's bytes come, which on a new connection take tens of milliseconds, rather
    // than after it, when the next scans are already waiting in the ring.
    SetFilling(true);
    if constexpr (platform::kScanStamps)
        platform::StampScan(platform::ScanStep::HeaderSeen, gendc::ContainerId(p));
    needed_ = 1;
    return true;
}

void GenDCDataDecoder::SkipContainer(const uint8_t* header, const char* why)
{
    skipping_ = currentSize_;
    needed_ = kInitialNeed;
    const uint64_t id = gendc::ContainerId(header);
    try {
        logger_.LogMessage(ERROR, "Frame[%" PRIu64 "] - dropped - no memory for its %" PRIu64 " bytes (%s)",
                           id, currentSize_, why);
        if (frameQueue_)
            frameQueue_->CountDropped(id);
    } catch (...) {
        // Not even the line could be had: the container is passed over all the same.
    }
}

void GenDCDataDecoder::AbandonContainer(const char* why)
{
    WithdrawOffer();
    DropAhead();
    try {
        logger_.LogMessage(ERROR, "GenDC decoder: %s; the container being cut is dropped", why);
        if (current_ && frameQueue_ && filled_ >= gendc::kContainerIdEnd)
            frameQueue_->CountDropped(gendc::ContainerId(current_->data()));
    } catch (...) {
        // Not even the line could be had: the container is dropped all the same.
    }
    current_.reset();
    SetFilling(false);
    skipping_ = 0;
    needed_ = kInitialNeed;
}

void GenDCDataDecoder::CheckPiece(const uint8_t* bytes, uint32_t length)
{
    if (filled_ < checkedEnd_) {
        const uint64_t checked = std::min<uint64_t>(length, checkedEnd_ - filled_);
        crc_ = crc32cUpdate(crc_, bytes, static_cast<size_t>(checked));
    }
}

void GenDCDataDecoder::AppendPiece(const uint8_t* bytes, uint32_t length)
{
    // Piece by piece: the checksum reads a piece into the cache, the copy takes it from there.
    while (length > 0) {
        const uint32_t n = std::min(length, kPieceBytes);
        CheckPiece(bytes, n);
        std::memcpy(current_->data() + filled_, bytes, n);
        countCopiedBytes(n);
        filled_ += n;
        bytes += n;
        length -= n;
    }
}

bool GenDCDataDecoder::TakeStraight(uint64_t end)
{
    // The receiver put these bytes in place; they only go through the checksum, while still in cache.
    if (end <= filled_)
        return false;
    while (filled_ < end) {
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(end - filled_, kPieceBytes));
        CheckPiece(current_->data() + filled_, n);
        filled_ += n;
    }
    return true;
}

void GenDCDataDecoder::FinishContainer()
{
    if constexpr (platform::kScanStamps) {
        // A container the ring held whole was received by the time this thread read it.
        const uint64_t id = gendc::ContainerId(current_->data());
        const uint64_t received = offered_ ? Straight().CompletedAt() : 0;
        platform::StampScanAt(platform::ScanStep::Received, id,
                              received != 0 ? received : platform::ScanStampNow());
        platform::StampScan(platform::ScanStep::Assembled, id);
    }
    WithdrawOffer();
    QueuedContainer queued;
    queued.position = currentPosition_;
    queued.checksum = ContainerChecksum{true, checkedEnd_, crc_};
    queued.container = Share(std::move(current_));
    if (frameQueue_)
        frameQueue_->PushQueued(std::move(queued));
    needed_ = kInitialNeed;
    // The container just handed on may leave the pool short of ready ones (or, after the stream's first,
    // of those a steady stream has): the maker makes them while this one is delivered and the next is on
    // its way, on a thread no scan waits for.
    SetFilling(false);
}

void GenDCDataDecoder::SetFilling(bool filling)
{
    // Marked as being made from here on, so that the next scan waits for it rather than make its own
    // while the maker wakes.
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(pool_->mutex);
        pool_->filling = filling;
        wake = maker_.Running() && !pool_->making && ShortOfContainers();
        if (wake) {
            pool_->making = true;
            pool_->makingSize = 0;
        }
    }
    if (wake)
        pool_->work.notify_one();
}

StraightReceive& GenDCDataDecoder::Straight()
{
    return inputRing_->GetHeader()->straight;
}

void GenDCDataDecoder::WithdrawOffer()
{
    if (offered_) {
        Straight().Withdraw();
        offered_ = false;
    }
}

void GenDCDataDecoder::OfferAhead()
{
    if (ahead_ || !inputRing_)
        return;
    size_t size = 0;
    {
        std::lock_guard<std::mutex> lock(pool_->mutex);
        size = pool_->size;
        if (size == 0)
            return; // no container yet: the stream's first is taken when its header is found
        ahead_ = pool_->TakeFitting(size);
    }
    // None ready, as after a stream's first container when the maker has not yet run and that container
    // is still out: one an ended stream left, resident already, rather than let the next scan go through
    // the ring.
    if (!ahead_)
        ahead_ = FromReserve(size);
    if (!ahead_)
        return; // the next one is offered when its header is found
    {
        std::lock_guard<std::mutex> lock(pool_->mutex);
        pool_->aheadCapacity = ahead_->capacity();
    }
    ahead_->resize(size); // within its capacity: allocates nothing
    aheadPosition_ = inputRing_->GetReadTotal();
    // No offer stands, so no byte is being received straight: the count is the container's start.
    aheadStraight_ = Straight().Total();
    Straight().OfferAhead(ahead_->data(), size, aheadPosition_, kInitialNeed, &BeginsContainer);
}

void GenDCDataDecoder::DropAhead()
{
    if (!ahead_)
        return;
    // Taken by the receiver only for a container that begins where it was offered, which this thread
    // then finds there and keeps: dropped, it holds no byte of the stream.
    Straight().Withdraw();
    OwnedContainer back = std::move(ahead_);
    {
        std::lock_guard<std::mutex> lock(pool_->mutex);
        pool_->aheadCapacity = 0;
        if (pool_->spare.size() < pool_->spare.capacity())
            pool_->spare.push_back(std::move(back));
    }
    back.reset(); // with no room among the spares, freed outside the lock
}

// The receiver tests an offer made ahead once the ring holds kInitialNeed bytes of the container.
static_assert(offsetof(gendc::ContainerHeader, DataSize) + sizeof(uint64_t) <=
                  GenDCDataDecoder::kInitialNeed &&
              offsetof(gendc::ContainerHeader, DescriptorSize) + sizeof(uint32_t) <=
                  GenDCDataDecoder::kInitialNeed);

bool GenDCDataDecoder::BeginsContainer(const uint8_t* first, uint64_t length)
{
    // As the search takes a header, for a container of exactly `length` bytes.
    const uint64_t dataSize = gendc::ContainerDataSize(first);
    return gendc::ContainerSignature(first) == kSignature && dataSize <= length &&
           gendc::ContainerDescriptorSize(first) == length - dataSize;
}

OwnedContainer GenDCDataDecoder::MakeBuffer(size_t size, bool inPieces)
{
    const auto began = std::chrono::steady_clock::now();
    OwnedContainer vector;
    if (bufferSource_)
        vector.reset(bufferSource_(size).release());
    if (!vector) {
        // A mapping of its own, advised for large pages before the first touch (ContainerAllocator): the
        // receive, the checksum and the caller then walk a scan of tens of megabytes through a few
        // address translations instead of one per 4 KiB page.
        vector.reset(new ContainerBytes());
        vector->reserve(size);
        // Fresh memory faulted in by one call instead of page by page by the zeroing on resize: on a
        // virtual machine about half the time, and a new container costs milliseconds either way.  Ahead
        // of need, a large page at a time: the process's memory map stays locked for one piece only, so
        // the stream's own faults never queue behind the whole container.
        const size_t piece = inPieces ? kMakePieceBytes : size;
        for (size_t at = 0; at < size; at += piece)
            platform::PopulatePages(vector->data() + at, std::min(piece, size - at));
    }
    lastMakeNs_.store(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - began)
            .count(),
        std::memory_order_relaxed);
    made_.fetch_add(1, std::memory_order_relaxed);
    containersMade.fetch_add(1, std::memory_order_relaxed);
    return vector;
}

OwnedContainer GenDCDataDecoder::TakeBuffer(size_t size)
{
    OwnedContainer vector;
    OwnedContainer unfit;
    {
        std::unique_lock<std::mutex> lock(pool_->mutex);
        pool_->size = size;
        pool_->lastBegun = std::chrono::steady_clock::now();
        auto& spare = pool_->spare;
        // None large enough: the one the maker is faulting in, or the one container out (the scan just
        // handed on, as at the start of a stream) on its way back, comes sooner than fresh memory on this
        // thread, whose pages take milliseconds to fault in.  The one out is waited for a moment only.
        // The maker's, no longer than making one here would take (the latest make's time): it began
        // before this scan, so only a maker held up (a busy machine) comes later.  Making another here
        // meanwhile would fault memory in beside the maker's and the stream's bytes, and leave the stream
        // with a container more than it needs (as after a slow first scan, with the next ones waiting in
        // the ring).
        const bool makingFit = pool_->making && (pool_->makingSize == 0 || pool_->makingSize >= size);
        if (!pool_->HasFitting(size) && (pool_->making || pool_->out == 1)) {
            if (!pool_->making)
                returnWaits_.fetch_add(1, std::memory_order_relaxed);
            const std::chrono::nanoseconds wait =
                makingFit
                    ? std::max<std::chrono::nanoseconds>(
                          returnWait_, std::chrono::nanoseconds(lastMakeNs_.load(std::memory_order_relaxed)))
                    : std::chrono::nanoseconds(returnWait_);
            // A maker that stops without a fitting one (a shortage) ends the wait for it.
            pool_->returned.wait_for(lock, wait, [&] {
                return pool_->HasFitting(size) || (!pool_->making && (pool_->out == 0 || makingFit));
            });
        }
        vector = pool_->TakeFitting(size);
        if (!vector && !spare.empty()) {
            // None large enough (the scan size grew): one too small a spare goes with each such scan.
            unfit = std::move(spare.front());
            spare.erase(spare.begin());
        }
    }
    unfit.reset();
    if (!vector)
        vector = FromReserve(size);
    if (!vector) {
        vector = MakeBuffer(size, false);
        madeOnPath_.fetch_add(1, std::memory_order_relaxed);
    }
    // Filled in place, by the copy out of the ring or by the receiver: a spare of the same size (the
    // usual case) is neither zeroed nor faulted in again.
    vector->resize(size);
    return vector;
}

GenDCContainer GenDCDataDecoder::Share(OwnedContainer vector)
{
    std::weak_ptr<ContainerPool> weak = pool_;
    std::weak_ptr<ContainerReserve> reserveWeak = reserve_;
    {
        std::lock_guard<std::mutex> lock(pool_->mutex);
        ++pool_->out; // counted back by the deleter, which also runs if sharing fails
    }
    return GenDCContainer(vector.release(), [weak, reserveWeak](ContainerBytes* released) {
        OwnedContainer owned(released);
        bool ended = true;
        if (auto pool = weak.lock()) {
            bool aboveIdle = false;
            {
                std::lock_guard<std::mutex> lock(pool->mutex);
                --pool->out;
                ended = pool->ending;
                // Kept only where the list has room already (as many as can be out at once): a release
                // never allocates, so it cannot fail.
                if (!ended && pool->Spares() < pool->spare.capacity()) {
                    pool->spare.push_back(std::move(owned));
                    // The maker sleeps without a deadline while it holds no more than an idle stream
                    // keeps: it learns here that it has to let some go once the stream idles.
                    aboveIdle = pool->Spares() == pool->keptWhenIdle + 1;
                }
            }
            pool->returned.notify_all();
            if (aboveIdle)
                pool->work.notify_all();
        }
        // Given back after the stream ended (the scan delivered last, a frame a caller held): to the
        // reserve, which keeps it while it is open for the stream's containers and frees it otherwise.
        if (ended && owned) {
            if (auto reserve = reserveWeak.lock())
                reserve->Offer(std::move(owned));
        }
    });
}

void GenDCDataDecoder::Run()
{
    logger_.LogMessage(INFO, "Start decode process");
    const bool attached = BeginDecoding();
    NotifyStarted();
    if (!attached) {
        running_.store(false);
    } else {
        while (running_.load()) {
            // A fault in one step costs the container it met, never the thread (nor the host process).
            try {
                if (!DecodeStep())
                    Wait();
            } catch (const std::exception& e) {
                AbandonContainer(e.what());
            } catch (...) {
                AbandonContainer("unknown failure");
            }
        }
        EndDecoding();
    }
    logger_.LogMessage(INFO, "Finish decode process");
}
