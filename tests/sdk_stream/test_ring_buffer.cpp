// ctest-labels: tsan
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/DoubleMappedMemory.h"
#include "platform/SystemError.h"
#include "sdk/stream/RingBuffer.h"

namespace {
const uint32_t kPage = static_cast<uint32_t>(DoubleMappedMemory::Granularity());

struct ByteRingPair {
    std::shared_ptr<RingBufferRegistry> registry = std::make_shared<RingBufferRegistry>();
    RingBufferRAW writer{"Qelt_test", registry};
    RingBufferRAW reader{"Qelt_test", registry};
    uint8_t* wpos = nullptr;
    uint32_t wcount = 0;

    explicit ByteRingPair(uint32_t capacity)
    {
        EXPECT_EQ(writer.Create(capacity, 1), 0);
        EXPECT_EQ(reader.Attach(), 0);
        uint8_t* p;
        uint32_t n;
        EXPECT_EQ(reader.SkipToWriter(p, n), 0);
        EXPECT_EQ(writer.BeginWrite(wpos, wcount), 0);
    }
    // Writes `n` bytes at the write position (at most to the end of the storage) and commits them.
    void Write(const uint8_t* data, uint32_t n)
    {
        ASSERT_LE(n, wcount);
        std::memcpy(wpos, data, n);
        ASSERT_EQ(writer.CommitWrite(wpos, n), 0);
        wcount = n;
    }
};

// A new writer's first bytes: `text` at the start of the storage, committed.
void writeFirst(RingBuffer& writer, const std::string& text)
{
    uint8_t* p;
    uint32_t n;
    ASSERT_EQ(writer.BeginWrite(p, n), 0);
    ASSERT_LE(text.size(), n);
    std::memcpy(p, text.data(), text.size());
    n = static_cast<uint32_t>(text.size());
    ASSERT_EQ(writer.CommitWrite(p, n), 0);
}

size_t residentPages(const uint8_t* base, size_t size)
{
    std::vector<unsigned char> v(size / kPage);
    if (mincore(const_cast<uint8_t*>(base), size, v.data()) != 0)
        return SIZE_MAX;
    return static_cast<size_t>(std::count_if(v.begin(), v.end(), [](unsigned char c) { return c & 1; }));
}
} // namespace

TEST(RingBuffer, ByteRingRoundsToTheSystemGranularity)
{
    auto registry = std::make_shared<RingBufferRegistry>();
    RingBufferRAW ring("r", registry);
    ASSERT_EQ(ring.Create(100000, 7), 0);
    const uint32_t rounded = (100000 + kPage - 1) / kPage * kPage;
    EXPECT_EQ(ring.GetCapacity(), rounded);
    EXPECT_EQ(ring.GetSlotCount(), rounded); // chunk size argument ignored: 1-byte slots
    EXPECT_EQ(ring.GetSpan(), 2 * rounded);
    EXPECT_TRUE(ring.IsValid());
}

TEST(RingBuffer, ImpossibleSizesFailWithoutStorage)
{
    auto registry = std::make_shared<RingBufferRegistry>();
    RingBufferRAW zero("z", registry), huge("h", registry);
    EXPECT_EQ(zero.Create(0, 1), -1);
    EXPECT_EQ(huge.Create(0x80000000u, 1), -1); // both views would not fit 32 bits
    RingBufferChunk noSlots("c", registry), zeroChunk("d", registry);
    EXPECT_EQ(noSlots.Create(8, 16), -1);
    EXPECT_EQ(zeroChunk.Create(64, 0), -1);
    EXPECT_EQ(registry->Size(), 0u);
    for (const RingBuffer* ring :
         {static_cast<const RingBuffer*>(&zero), static_cast<const RingBuffer*>(&huge),
          static_cast<const RingBuffer*>(&noSlots), static_cast<const RingBuffer*>(&zeroChunk)})
        EXPECT_EQ(ring->CreateError(), platform::kErrorInvalidArgument) << ring->GetName();
    uint8_t* p;
    uint32_t n = 0;
    EXPECT_EQ(zero.BeginWrite(p, n), -1);
    EXPECT_EQ(zero.Read(p, n), -1);
    EXPECT_EQ(zero.SkipToWriter(p, n), -1);
    EXPECT_EQ(zero.GetFillLevel(n), -1);
    EXPECT_EQ(zero.StopWriting(), -1);
    EXPECT_EQ(zero.Detach(), -1);
    EXPECT_FALSE(zero.IsValid());
}

TEST(RingBuffer, CommitThatReachesTheEndWrapsToTheStart)
{
    ByteRingPair r(kPage);
    std::vector<uint8_t> bytes(kPage, 1);
    r.Write(bytes.data(), kPage - 10);
    EXPECT_EQ(r.wcount, 10u);
    uint8_t* p;
    uint32_t n = kPage;
    r.reader.Read(p, n); // release everything so the writer is free
    r.Write(bytes.data(), 10);
    EXPECT_EQ(r.wpos, r.writer.GetBase());
    EXPECT_EQ(r.wcount, kPage);
    EXPECT_EQ(r.writer.GetHeader()->writeIndex.load(), 0u);
}

TEST(RingBuffer, BlockAcrossTheEndReadsContiguously)
{
    ByteRingPair r(kPage);
    std::vector<uint8_t> filler(kPage - 60, 0);
    r.Write(filler.data(), kPage - 60);
    uint8_t* p;
    uint32_t n = kPage;
    r.reader.Read(p, n);
    std::vector<uint8_t> block(100);
    std::iota(block.begin(), block.end(), 1);
    r.Write(block.data(), 60);
    r.Write(block.data() + 60, 40);
    n = 0;
    ASSERT_EQ(r.reader.Read(p, n), 0);
    EXPECT_EQ(n, 100u);
    EXPECT_EQ(p, r.reader.GetBase() + kPage - 60);
    EXPECT_EQ(std::memcmp(p, block.data(), 100), 0);
}

TEST(RingBuffer, ReadConsumesAtMostWhatIsThereAndFillLevelFollows)
{
    ByteRingPair r(kPage);
    uint32_t fill = 99;
    ASSERT_EQ(r.reader.GetFillLevel(fill), 0);
    EXPECT_EQ(fill, 0u);
    std::vector<uint8_t> bytes(300, 7);
    r.Write(bytes.data(), 300);
    r.reader.GetFillLevel(fill);
    EXPECT_EQ(fill, 300u);

    struct Case {
        uint32_t consume, expectCount, expectOffset;
    };
    // Offsets are relative to where the reader started.
    const Case cases[] = {{0, 300, 0}, {100, 200, 100}, {0, 200, 100}, {1000, 0, 300}};
    uint8_t* first = nullptr;
    for (const auto& c : cases) {
        uint8_t* p;
        uint32_t n = c.consume;
        ASSERT_EQ(r.reader.Read(p, n), 0);
        if (!first)
            first = p;
        EXPECT_EQ(n, c.expectCount) << "consume " << c.consume;
        EXPECT_EQ(p - first, static_cast<ptrdiff_t>(c.expectOffset)) << "consume " << c.consume;
    }
}

TEST(RingBuffer, SkipToWriterDiscardsUnreadBytes)
{
    ByteRingPair r(kPage);
    std::vector<uint8_t> bytes(500, 3);
    r.Write(bytes.data(), 500);
    uint8_t* p;
    uint32_t n = 1;
    ASSERT_EQ(r.reader.SkipToWriter(p, n), 0);
    EXPECT_EQ(p, r.reader.GetBase());
    EXPECT_EQ(n, 0u);
    r.reader.GetFillLevel(n);
    EXPECT_EQ(n, 0u);
    r.Write(bytes.data(), 5);
    n = 0;
    r.reader.Read(p, n);
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(p, r.reader.GetBase() + 500);
}

TEST(RingBuffer, CommitNeedsAnActiveWriter)
{
    auto registry = std::make_shared<RingBufferRegistry>();
    RingBufferChunk ring("c", registry);
    ASSERT_EQ(ring.Create(0x8000, 16), 0);
    EXPECT_EQ(ring.GetSlotCount(), 2048u);
    uint8_t* p = nullptr;
    uint32_t n = 1;
    EXPECT_EQ(ring.CommitWrite(p, n), -1);
    EXPECT_EQ(ring.GetHeader()->writeIndex.load(), 0u);
    ASSERT_EQ(ring.BeginWrite(p, n), 0);
    EXPECT_EQ(n, 2048u);
    n = 1;
    EXPECT_EQ(ring.CommitWrite(p, n), 0);
    EXPECT_EQ(p, ring.GetBase() + 16);
    EXPECT_EQ(n, 2047u);
    ASSERT_EQ(ring.StopWriting(), 0);
    n = 1;
    EXPECT_EQ(ring.CommitWrite(p, n), -1);
    EXPECT_EQ(ring.GetHeader()->writeIndex.load(), 1u);
}

TEST(RingBufferRegistry, NamesAreUniquePerKindAndRegistry)
{
    auto registry = std::make_shared<RingBufferRegistry>();
    auto other = std::make_shared<RingBufferRegistry>();
    RingBufferRAW first("Qelt_1", registry);
    ASSERT_EQ(first.Create(kPage, 1), 0);
    EXPECT_EQ(first.CreateError(), 0);
    RingBufferRAW again("Qelt_1", registry);
    EXPECT_EQ(again.Create(kPage, 1), -1);
    EXPECT_EQ(again.CreateError(), platform::kErrorExists);
    EXPECT_FALSE(again.IsValid());
    EXPECT_EQ(registry->FindHeader("Qelt_1", RingBuffer::kByteRing).get(), first.GetHeader().get());
    RingBufferChunk otherKind("Qelt_1", registry);
    EXPECT_EQ(otherKind.Create(64, 16), 0);
    RingBufferRAW otherRegistry("Qelt_1", other);
    EXPECT_EQ(otherRegistry.Create(kPage, 1), 0);
    EXPECT_EQ(registry->Size(), 2u);
    EXPECT_EQ(registry->FindHeader("Qelt_1", RingBuffer::kChunkRing).get(), otherKind.GetHeader().get());
    EXPECT_EQ(registry->FindHeader("Qelt_", RingBuffer::kByteRing), nullptr);
    EXPECT_EQ(registry->FindHeader("Qelt_12", RingBuffer::kByteRing), nullptr);
}

TEST(RingBufferRegistry, AttachAndDetachFollowTheHeader)
{
    auto registry = std::make_shared<RingBufferRegistry>();
    RingBufferRAW reader("ring", registry);
    EXPECT_EQ(reader.Attach(), -1); // not created yet
    {
        RingBufferRAW writer("ring", registry);
        ASSERT_EQ(writer.Create(kPage, 1), 0);
        ASSERT_EQ(reader.Attach(), 0);
        EXPECT_EQ(reader.Attach(), -1); // already has storage
        EXPECT_EQ(writer.GetHeader()->attachCount, 2);
        EXPECT_EQ(reader.GetBase(), writer.GetBase());
        writeFirst(writer, "abc");
    } // the writer goes first; the storage stays for the reader
    ASSERT_TRUE(reader.IsValid());
    auto head = reader.GetHeader();
    uint8_t* p;
    uint32_t n = 0;
    reader.Read(p, n);
    ASSERT_EQ(n, 3u);
    EXPECT_EQ(std::memcmp(reader.GetBase(), "abc", 3), 0);
    EXPECT_EQ(reader.Detach(), 0); // the last one frees the storage
    EXPECT_FALSE(head->mapping.IsValid());
    EXPECT_EQ(registry->Size(), 0u);
    RingBufferRAW late("ring", registry);
    EXPECT_EQ(late.Attach(), -1);
}

// A ring handed over as the object reads that very ring, whatever another registry holds by its name.
TEST(RingBufferRegistry, AReaderOfTheObjectReadsThatRing)
{
    auto registry = std::make_shared<RingBufferRegistry>();
    auto other = std::make_shared<RingBufferRegistry>();
    RingBufferRAW bytes("ring", registry);
    RingBufferRAW namesake("ring", other);
    RingBufferChunk chunks("ring", registry);
    ASSERT_EQ(bytes.Create(kPage, 1), 0);
    ASSERT_EQ(namesake.Create(kPage, 1), 0);
    ASSERT_EQ(chunks.Create(4 * 64, 64), 0);

    const auto byteReader = RingBufferRAW::ReaderOf(bytes);
    const auto chunkReader = RingBufferChunk::ReaderOf(chunks);
    ASSERT_EQ(byteReader->Attach(), 0);
    ASSERT_EQ(chunkReader->Attach(), 0);
    EXPECT_EQ(byteReader->GetHeader().get(), bytes.GetHeader().get());
    EXPECT_EQ(chunkReader->GetHeader().get(), chunks.GetHeader().get());
    EXPECT_EQ(bytes.GetHeader()->attachCount, 2);
    EXPECT_EQ(namesake.GetHeader()->attachCount, 1);

    writeFirst(bytes, "xyz");
    uint8_t* p;
    uint32_t n = 0;
    ASSERT_EQ(byteReader->Read(p, n), 0);
    ASSERT_EQ(n, 3u);
    EXPECT_EQ(std::memcmp(p, "xyz", 3), 0);
}

TEST(RingBuffer, WriterNeverOffersUnreadOrHeldBytes)
{
    ByteRingPair r(kPage);
    uint8_t* p;
    uint32_t room;
    ASSERT_EQ(r.writer.GetWritable(p, room), 0);
    EXPECT_EQ(room, kPage - 1); // one slot stays empty so full and empty differ
    std::vector<uint8_t> bytes(kPage, 9);
    r.Write(bytes.data(), 1000);
    r.writer.GetWritable(p, room);
    EXPECT_EQ(room, kPage - 1001);
    r.Write(bytes.data(), room);
    r.writer.GetWritable(p, room);
    EXPECT_EQ(room, 0u); // full: the reader has not consumed anything
    uint32_t n = 400;
    r.reader.Read(p, n);
    r.writer.GetWritable(p, room);
    EXPECT_EQ(room, 1u); // the last byte before the end of the storage
    r.Write(bytes.data(), 1);
    r.writer.GetWritable(p, room);
    EXPECT_EQ(room, 399u); // from the start up to one before the reader

    // A hold keeps bytes from the writer after the reader has read past them.
    const uint8_t* held = r.reader.GetBase() + 400;
    ASSERT_EQ(r.reader.Hold(held), 0);
    n = 600;
    r.reader.Read(p, n);
    r.writer.GetWritable(p, room);
    EXPECT_EQ(room, 399u);
    ASSERT_EQ(r.reader.Hold(nullptr), 0);
    r.writer.GetWritable(p, room);
    EXPECT_EQ(room, 999u);

    // Without a reader the writer may go to the end of the storage.
    r.reader.Detach();
    r.writer.GetWritable(p, room);
    EXPECT_EQ(room, kPage);
}

TEST(RingBuffer, ConsumedPagesDoNotStayResident)
{
    const uint32_t capacity = 8 * RingBufferRAW::kDiscardStep;
    ByteRingPair r(capacity);
    const uint32_t block = 256 * 1024;
    std::vector<uint8_t> bytes(block, 0xC3);
    uint64_t streamed = 0;
    size_t maxResident = 0;
    while (streamed < 5ull * capacity) {
        uint8_t* p;
        uint32_t room;
        ASSERT_EQ(r.writer.GetWritable(p, room), 0);
        uint32_t n = std::min(room, block);
        ASSERT_GT(n, 0u);
        r.Write(bytes.data(), n);
        streamed += n;
        uint32_t done = 0;
        r.reader.Read(p, done); // look
        ASSERT_EQ(done, n);
        ASSERT_EQ(p[0], 0xC3);
        r.reader.Read(p, done); // finish
        maxResident = std::max(maxResident, residentPages(r.writer.GetBase(), capacity));
    }
    // Only what has not been given back yet stays: about one step, the blocks made present ahead of the
    // writer, the few released ones the writer keeps between preparations, the block in flight and a few
    // edge pages.  The ring itself is about twice that.
    const size_t bound = size_t{RingBufferRAW::kDiscardStep} + 2 * RingBufferRAW::kPopulateBlock +
                         size_t{RingBufferRAW::kReceiveSlackBlocks} * RingBufferRAW::kPopulateBlock + block +
                         64 * kPage;
    ASSERT_LT(2 * bound, capacity);
    EXPECT_LE(maxResident * kPage, bound);
}

TEST(RingBuffer, RingNamesCarryTheOwnerAddressInHex)
{
    EXPECT_EQ(ringNameFor("Qelt", reinterpret_cast<void*>(0x1a2b)), "Qelt_00001a2b");
    EXPECT_EQ(ringNameFor("DECD_Qelt", reinterpret_cast<void*>(0x7f00deadbeefULL)), "DECD_Qelt_7f00deadbeef");
}

// A ring made of whole blocks moves the pages of released blocks ahead of the writer.  A reader that
// sometimes lags by most of the ring and then catches up must still read every byte as written (no page
// it has not released is ever moved or given back), and once it has caught up the ring must shrink back
// to what is in flight plus the few blocks kept ahead and spare.
TEST(RingBuffer, RecycledBlocksKeepUnreadBytesAndStayBounded)
{
    const uint32_t block = RingBufferRAW::kPopulateBlock;
    const uint32_t blocks = 16;
    const uint32_t capacity = blocks * block;
    ByteRingPair r(capacity);
    // The stream repeats with a period that is no multiple of anything in the ring, so a stale or
    // misplaced page cannot pass for the right one.
    std::vector<uint8_t> source(1000003);
    std::mt19937 gen(11);
    for (auto& b : source)
        b = static_cast<uint8_t>(gen());
    auto streamAt = [&](uint64_t s) { return source.data() + s % source.size(); };
    // How much of the stream from `s` lies in one piece of `source`.
    auto piece = [&](uint64_t s, uint32_t n) {
        return static_cast<uint32_t>(std::min<uint64_t>(n, source.size() - s % source.size()));
    };

    std::mt19937 rng(5);
    uint64_t written = 0, read = 0;
    // Beyond the blocks holding unread bytes: the blocks kept ahead, the spare ones with the few more the
    // writer keeps between preparations, and the writer's current block and the reader's, which the
    // unread bytes may only partly cover.
    const size_t slack = RingBufferRAW::kAheadBlocks + RingBufferRAW::SpareBlocks(blocks) +
                         RingBufferRAW::kReceiveSlackBlocks + 2;
    ASSERT_LT(slack, blocks);
    size_t worstOverInFlight = 0;
    for (int phase = 0; phase < 24; ++phase) {
        // Odd phases: the reader stalls until the ring is (nearly) full; even ones: it keeps up.
        const bool lag = phase % 2 == 1;
        const uint64_t phaseEnd = written + (lag ? capacity : 3ull * capacity);
        while (written < phaseEnd) {
            uint8_t* p;
            uint32_t room;
            ASSERT_EQ(r.writer.GetWritable(p, room), 0);
            if (room == 0)
                break; // full: only the reader can go on
            uint32_t n = std::min<uint32_t>(room, 1 + rng() % (3 * block / 2));
            n = piece(written, n);
            r.Write(streamAt(written), n);
            written += n;
            uint32_t fillLevel = 0;
            r.reader.GetFillLevel(fillLevel);
            const size_t resident = residentPages(r.writer.GetBase(), capacity) * kPage;
            const size_t inFlight = (static_cast<size_t>(fillLevel) + block - 1) / block * block;
            worstOverInFlight = std::max(worstOverInFlight, resident > inFlight ? resident - inFlight : 0);
            if (lag)
                continue;
            uint32_t done = 0;
            r.reader.Read(p, done);
            uint32_t take = std::min<uint32_t>(done, 1 + rng() % (2 * block));
            take = piece(read, take);
            ASSERT_EQ(std::memcmp(p, streamAt(read), take), 0) << "at stream byte " << read;
            read += take;
            r.reader.Read(p, take);
        }
        if (lag) {
            // Catch up, in reads that run across the end of the storage where they fall.
            for (;;) {
                uint8_t* p;
                uint32_t done = 0;
                r.reader.Read(p, done);
                if (done == 0)
                    break;
                uint32_t take = piece(read, done);
                ASSERT_EQ(std::memcmp(p, streamAt(read), take), 0) << "at stream byte " << read;
                read += take;
                r.reader.Read(p, take);
            }
        }
    }
    EXPECT_EQ(read, written);
    EXPECT_GT(written, 20ull * capacity);
    EXPECT_LE(worstOverInFlight, slack * block);
}

// A writer that prepares the ring between bursts (as the receive thread does before it sleeps) finds
// the pages of the next burst's blocks in place: while it writes a burst that crosses into as many new
// blocks as were prepared, no block gives up its pages.  Without the preparation the same bursts move
// pages between blocks as the writer crosses into them.
TEST(RingBuffer, APreparedRingMovesNoPagesDuringTheNextBurst)
{
    const uint32_t block = RingBufferRAW::kPopulateBlock;
    const uint32_t half = block / 2;
    const uint32_t blocks = 16;
    const std::vector<uint8_t> bytes(half, 0x5A);
    auto residentPerBlock = [&](const ByteRingPair& r) {
        std::vector<size_t> out;
        for (uint32_t b = 0; b < blocks; ++b)
            out.push_back(residentPages(r.writer.GetBase() + size_t{b} * block, block));
        return out;
    };
    // Writes `halves` half blocks, each read as soon as it is written; true when some block held fewer
    // pages after a write than before it.
    auto burst = [&](ByteRingPair& r, uint32_t halves) {
        bool lost = false;
        for (uint32_t i = 0; i < halves; ++i) {
            const std::vector<size_t> before = residentPerBlock(r);
            uint32_t room = 0;
            EXPECT_EQ(r.writer.GetWritable(r.wpos, room), 0);
            EXPECT_GE(room, half);
            r.wcount = room;
            r.Write(bytes.data(), half);
            const std::vector<size_t> after = residentPerBlock(r);
            for (uint32_t b = 0; b < blocks; ++b)
                lost = lost || after[b] < before[b];
            uint8_t* p;
            uint32_t done = 0;
            r.reader.Read(p, done);
            EXPECT_EQ(done, half);
            r.reader.Read(p, done);
        }
        return lost;
    };
    for (const bool prepared : {true, false}) {
        ByteRingPair r(blocks * block);
        burst(r, 4 * blocks); // two laps: released blocks with pages are there to be moved
        bool lost = false;
        for (int b = 0; b < 12; ++b) {
            if (prepared)
                r.writer.PrepareForWrites();
            lost = burst(r, 2 * RingBufferRAW::kPreparedAheadBlocks) || lost;
        }
        EXPECT_EQ(lost, !prepared) << (prepared ? "prepared" : "not prepared");
    }
}

// ---- waking the reader ---------------------------------------------------------------------------

namespace {
using Clock = std::chrono::steady_clock;
// Long enough that a wait ended by its time-out cannot pass for one ended by a wake-up.
constexpr int32_t kLongWaitMs = 60000;

// A writer and an attached reader of either kind, with one-slot commits.
struct WakePair {
    std::shared_ptr<RingBufferRegistry> registry = std::make_shared<RingBufferRegistry>();
    std::unique_ptr<RingBuffer> writer;
    std::unique_ptr<RingBuffer> reader;
    uint8_t* wpos = nullptr;
    uint32_t wcount = 0;

    explicit WakePair(int32_t kind)
    {
        if (kind == RingBuffer::kByteRing) {
            writer = std::make_unique<RingBufferRAW>("Qelt_wake", registry);
            reader = std::make_unique<RingBufferRAW>("Qelt_wake", registry);
            EXPECT_EQ(writer->Create(kPage, 1), 0);
        } else {
            writer = std::make_unique<RingBufferChunk>("Qelt_wake", registry);
            reader = std::make_unique<RingBufferChunk>("Qelt_wake", registry);
            EXPECT_EQ(writer->Create(64 * 16, 16), 0);
        }
        EXPECT_EQ(reader->Attach(), 0);
        uint8_t* p;
        uint32_t n;
        EXPECT_EQ(reader->SkipToWriter(p, n), 0);
        EXPECT_EQ(writer->BeginWrite(wpos, wcount), 0);
    }
    void CommitOne(uint8_t value)
    {
        uint32_t room = 0;
        ASSERT_EQ(writer->GetWritable(wpos, room), 0);
        ASSERT_GT(room, 0u);
        *wpos = value;
        uint32_t one = 1;
        ASSERT_EQ(writer->CommitWrite(wpos, one), 0);
    }
    // Until the reader sleeps (counted in the header); false if it never does.
    bool AwaitSleeper() const
    {
        auto head = writer->GetHeader();
        const auto until = Clock::now() + std::chrono::seconds(10);
        while (head->wake->Sleepers() == 0) {
            if (Clock::now() > until)
                return false;
            std::this_thread::yield();
        }
        return true;
    }
};

const int32_t kKinds[] = {RingBuffer::kByteRing, RingBuffer::kChunkRing};
} // namespace

TEST(RingBufferWake, CommitWakesASleepingReader)
{
    for (int32_t kind : kKinds) {
        SCOPED_TRACE(kind);
        WakePair r(kind);
        std::atomic<bool> keep{true};
        bool woke = false;
        Clock::duration slept{};
        std::thread reader([&] {
            const auto t0 = Clock::now();
            woke = r.reader->WaitForCommit(kLongWaitMs, keep);
            slept = Clock::now() - t0;
        });
        ASSERT_TRUE(r.AwaitSleeper());
        r.CommitOne(7);
        reader.join();
        EXPECT_TRUE(woke);
        EXPECT_LT(slept, std::chrono::seconds(10));
        uint8_t* p;
        uint32_t n = 0;
        ASSERT_EQ(r.reader->Read(p, n), 0);
        ASSERT_EQ(n, 1u);
        EXPECT_EQ(*p, 7);
        EXPECT_EQ(r.writer->GetHeader()->wake->Sleepers(), 0u);
    }
}

TEST(RingBufferWake, CommitsSinceTheLastLookEndTheWaitAtOnce)
{
    for (int32_t kind : kKinds) {
        SCOPED_TRACE(kind);
        WakePair r(kind);
        std::atomic<bool> keep{true};
        uint8_t* p;
        uint32_t n = 0;
        // Committed after the reader's last look but before it sleeps: that commit must not be missed.
        r.CommitOne(1);
        auto t0 = Clock::now();
        EXPECT_TRUE(r.reader->WaitForCommit(kLongWaitMs, keep));
        EXPECT_LT(Clock::now() - t0, std::chrono::seconds(10));
        // A Read that saw the commit makes the next wait sleep again, until its time-out.
        ASSERT_EQ(r.reader->Read(p, n), 0);
        EXPECT_EQ(n, 1u);
        t0 = Clock::now();
        EXPECT_FALSE(r.reader->WaitForCommit(20, keep));
        EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(20));
        // Reading past it changes nothing: only a new commit counts.
        ASSERT_EQ(r.reader->Read(p, n), 0);
        EXPECT_FALSE(r.reader->WaitForCommit(0, keep));
        r.CommitOne(2);
        ASSERT_EQ(r.reader->SkipToWriter(p, n), 0);
        EXPECT_FALSE(r.reader->WaitForCommit(0, keep)) << "skipping counts as having looked";
        // The writer has no reader's view to wait on.
        EXPECT_FALSE(r.writer->WaitForCommit(0, keep));
    }
}

TEST(RingBufferWake, StopEndsTheWaitWithoutACommit)
{
    WakePair r(RingBuffer::kByteRing);
    std::atomic<bool> keep{true};
    bool woke = true;
    Clock::duration slept{};
    std::thread reader([&] {
        const auto t0 = Clock::now();
        woke = r.reader->WaitForCommit(kLongWaitMs, keep);
        slept = Clock::now() - t0;
    });
    ASSERT_TRUE(r.AwaitSleeper());
    keep.store(false);
    r.writer->GetHeader()->WakeReaders();
    reader.join();
    EXPECT_FALSE(woke);
    EXPECT_LT(slept, std::chrono::seconds(10));
    // A reader told to stop before it sleeps does not sleep at all.
    const auto t0 = Clock::now();
    EXPECT_FALSE(r.reader->WaitForCommit(kLongWaitMs, keep));
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(10));
}

TEST(RingBufferWake, NoWakeUpIsLostInAPingPong)
{
    // The writer commits one slot at a time and waits until the reader has consumed it, so nearly every
    // commit meets a reader that is about to sleep or sleeps.  A lost wake-up would stall a round for
    // the whole long wait.
    for (int32_t kind : kKinds) {
        SCOPED_TRACE(kind);
        WakePair r(kind);
        constexpr int kRounds = 3000;
        std::atomic<bool> keep{true};
        std::atomic<int> consumed{0};
        int mismatches = 0;
        Clock::duration longest{};
        std::thread reader([&] {
            uint8_t* p;
            uint32_t n = 0;
            for (int i = 0; i < kRounds;) {
                n = 0;
                if (r.reader->Read(p, n) != 0)
                    return;
                if (n == 0) {
                    const auto t0 = Clock::now();
                    r.reader->WaitForCommit(kLongWaitMs, keep);
                    longest = std::max(longest, Clock::now() - t0);
                    continue;
                }
                if (*p != static_cast<uint8_t>(i))
                    ++mismatches;
                n = 1;
                r.reader->Read(p, n); // releases the slot
                consumed.store(++i);
            }
        });
        const auto t0 = Clock::now();
        bool stalled = false;
        for (int i = 0; i < kRounds && !stalled; ++i) {
            r.CommitOne(static_cast<uint8_t>(i));
            while (consumed.load() <= i) {
                if (Clock::now() - t0 > std::chrono::seconds(30)) {
                    stalled = true;
                    break;
                }
                std::this_thread::yield();
            }
        }
        keep.store(false);
        r.writer->GetHeader()->WakeReaders();
        reader.join();
        EXPECT_FALSE(stalled);
        EXPECT_EQ(consumed.load(), kRounds);
        EXPECT_EQ(mismatches, 0);
        EXPECT_LT(longest, std::chrono::seconds(10));
    }
}
