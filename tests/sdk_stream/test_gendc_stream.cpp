// ctest-labels: tsan
// The GenDC stream path: the decoder cutting containers out of the byte ring, the scan listener's
// parse, CRC check, epoch stamp and dumps, and the whole engine against the emulated sensor with each
// of its stream faults.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "sdk/stream/CopyCounter.h"
#include "sdk/stream/Crc32c.h"
#include "sdk/stream/EpochGatedScanDataDispatcher.h"
#include "sdk/stream/GenDCDataDecoder.h"
#include "sdk/stream/GenDCNetworkEngine.h"
#include "sdk/stream/GenDCScanDecoderListener.h"
#include "sdk/stream/GendcDataConsumer.h"
#include "sdk/stream/OruEthProtoDevice.h"
#include "sdk/stream/StraightReceive.h"
#include "tests/sdk_stream/GenDCBuilder.h"
#include "tests/sdk_stream/StreamRig.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MemoryMappings.h"
#include "tests/support/WaitFor.h"
#include "tools/emulator/GenDCScan.h"

using namespace streamtest;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes scanBytes(uint64_t id, emu::CrcMode mode = emu::CrcMode::Correct)
{
    static const emu::ScanTemplate scan(64, 64);
    return scan.buildContainer(id, 1000 + id, mode);
}

// Ring, decoder and frame queue driven step by step on the test's thread.
struct DecoderRig {
    std::shared_ptr<ContainerReserve> reserve;
    std::shared_ptr<RingBufferRegistry> registry = std::make_shared<RingBufferRegistry>();
    RingBufferRAW ring{"Qelt_test", registry};
    GenDCDataDecoder decoder{"GenDCDec", registry};
    std::shared_ptr<GenDCFrameQueue> queue = std::make_shared<GenDCFrameQueue>(1000);
    uint8_t* wpos = nullptr;
    uint32_t wcount = 0;

    // `ready`: the containers the decoder keeps made ahead (0: every container is made on its path).
    // `reserve`: where the stream's containers go when it ends; by default one of the rig's own, so that
    // containers of the process's other streams never come into its counts.
    explicit DecoderRig(uint32_t capacity = 1u << 20, size_t ready = GenDCDataDecoder::kReadyContainers,
                        std::chrono::milliseconds idle = GenDCDataDecoder::kIdleAfter,
                        std::shared_ptr<ContainerReserve> reserve_ = std::make_shared<ContainerReserve>())
        : reserve(std::move(reserve_))
    {
        EXPECT_EQ(ring.Create(capacity, 1), 0);
        decoder.SetInputRing(ring.GetName());
        decoder.SetFrameQueue(queue);
        decoder.SetReadyContainers(ready);
        decoder.SetIdleAfter(idle);
        decoder.SetContainerReserve(reserve);
        EXPECT_TRUE(decoder.BeginDecoding());
        ring.BeginWrite(wpos, wcount);
    }
    ~DecoderRig() { decoder.EndDecoding(); }
    void Pump()
    {
        for (int steps = 0; decoder.DecodeStep(); ++steps)
            ASSERT_LT(steps, 10000000) << "decoder does not settle";
    }
    void Feed(const Bytes& bytes)
    {
        Put(bytes);
        Pump();
    }
    // Writes `bytes` into the ring as the receiver does, without the decoder looking.
    void Put(const Bytes& bytes)
    {
        size_t at = 0;
        while (at < bytes.size()) {
            uint32_t room = 0;
            ring.GetWritable(wpos, room);
            ASSERT_GT(room, 0u);
            const uint32_t n = static_cast<uint32_t>(std::min<size_t>(room, bytes.size() - at));
            std::memcpy(wpos, bytes.data() + at, n);
            uint32_t count = n; // CommitWrite answers with the room left to the end
            ring.CommitWrite(wpos, count);
            at += n;
        }
    }
    // The receiver with an offer made ahead: puts the first `inRing` bytes of `bytes` in the ring, and when
    // the receiver takes the offer, the rest straight into the offered buffer in one receive; whatever is
    // left goes into the ring.  Returns where the offered buffer begins (null: the offer was declined).
    const uint8_t* ReceiveWithOfferAhead(const Bytes& bytes, size_t inRing)
    {
        Put(Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(inRing)));
        size_t at = inRing;
        const uint8_t* into = nullptr;
        {
            RingBufHead& head = *ring.GetHeader();
            StraightReceive::Slot slot =
                head.straight.WriterSlot(ring.GetCommittedTotal(), 1u << 20, head.base, head.slotCount);
            if (slot) {
                into = slot.at - inRing;
                EXPECT_EQ(slot.room, bytes.size() - inRing) << "the rest of the scan in one receive";
                std::memcpy(slot.at, bytes.data() + at, slot.room);
                at += slot.room;
                EXPECT_TRUE(slot.Filled(slot.room)) << "the rest of the scan in one receive";
            }
        } // the slot holds the receiver's side of the offer until it goes
        Put(Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end()));
        return into;
    }
    std::vector<uint64_t> Ids()
    {
        std::vector<uint64_t> ids;
        while (auto c = queue->Pop(0))
            ids.push_back(GenDCFrameQueue::GetContainerId(c));
        return ids;
    }
};

Bytes falseSignature(uint32_t descriptorSize, uint64_t dataSize)
{
    Bytes b(64, 0x11);
    const uint32_t sig = 0x43444E47;
    std::memcpy(b.data(), &sig, 4);
    std::memcpy(b.data() + 48, &descriptorSize, 4);
    std::memcpy(b.data() + 32, &dataSize, 8);
    return b;
}

TEST(GenDCDataDecoder, ContainerInPiecesIsPushedOnceWhenComplete)
{
    DecoderRig rig;
    const Bytes scan = scanBytes(7);
    for (size_t at = 0; at < scan.size(); at += 1000) {
        EXPECT_EQ(rig.queue->GetCount(), 0u);
        rig.Feed(Bytes(scan.begin() + at, scan.begin() + std::min(scan.size(), at + 1000)));
    }
    ASSERT_EQ(rig.queue->GetCount(), 1u);
    const auto c = rig.queue->Pop(0);
    EXPECT_EQ(streamtest::bytesOf(*c.container), scan);
}

// A scan's buffer lies in memory advised for large pages, so that the receive, the checksum and the
// caller walk its megabytes through a few address translations.
TEST(GenDCDataDecoder, AScansBufferLiesInLargePages)
{
    if (!testmaps::systemHasLargePages())
        GTEST_SKIP() << "this kernel has no transparent large pages";
    DecoderRig rig(16u << 20);
    const emu::ScanTemplate large(1024, 512); // 8 MiB
    const Bytes scan = large.buildContainer(3, 1003);
    rig.Feed(scan);
    ASSERT_EQ(rig.queue->GetCount(), 1u);
    const auto c = rig.queue->Pop(0);
    ASSERT_EQ(streamtest::bytesOf(*c.container), scan);
    EXPECT_TRUE(testmaps::largePagesAdvised(c.container->data() + c.container->size() / 2));
}

TEST(GenDCDataDecoder, FalseSignaturesAndGarbageAreSkipped)
{
    struct Case {
        const char* name;
        Bytes before;
    };
    const Case cases[] = {
        {"garbage_100", emu::SensorEmulator::garbageBytes(100)},
        {"size_above_ring", falseSignature(544, 1u << 20)},
        // A ring holds at most its capacity - 1 unread bytes: this one could never be complete.
        {"size_equal_to_ring", falseSignature(64, (1u << 20) - 64)},
        {"data_size_wraps_sum", falseSignature(0xFFFFFFFF, UINT64_MAX - 100)},
        {"size_zero", falseSignature(0, 0)},
        {"size_55", falseSignature(55, 0)},
        {"signature_at_end", Bytes{0x47, 0x4E, 0x44}},
    };
    for (const auto& c : cases) {
        DecoderRig rig;
        ASSERT_EQ(rig.ring.GetSlotCount(), 1u << 20);
        Bytes stream = c.before;
        const Bytes scan = scanBytes(3);
        stream.insert(stream.end(), scan.begin(), scan.end());
        const Bytes next = scanBytes(4);
        stream.insert(stream.end(), next.begin(), next.end());
        rig.Feed(stream);
        EXPECT_EQ(rig.Ids(), (std::vector<uint64_t>{3, 4})) << c.name;
    }
}

TEST(GenDCDataDecoder, BytesBeforeTheStartAreNeverDecoded)
{
    auto registry = std::make_shared<RingBufferRegistry>();
    RingBufferRAW ring("Qelt_early", registry);
    ASSERT_EQ(ring.Create(1u << 20, 1), 0);
    uint8_t* w;
    uint32_t n;
    ring.BeginWrite(w, n);
    const Bytes early = scanBytes(1);
    std::memcpy(w, early.data(), early.size());
    uint32_t count = static_cast<uint32_t>(early.size());
    ring.CommitWrite(w, count);
    GenDCDataDecoder decoder("GenDCDec", registry);
    auto queue = std::make_shared<GenDCFrameQueue>(10);
    decoder.SetInputRing(ring.GetName());
    decoder.SetFrameQueue(queue);
    ASSERT_TRUE(decoder.BeginDecoding());
    while (decoder.DecodeStep()) {
    }
    EXPECT_EQ(queue->GetCount(), 0u);
    decoder.EndDecoding();
}

// A decoder stepped on its owner's thread and let go without its end: its destructor ends the decoding
// itself, its container maker with it, and returns; the container handed on stays the caller's.
TEST(GenDCDataDecoder, ADecoderBegunAndNeverEndedIsLetGo)
{
    auto registry = std::make_shared<RingBufferRegistry>();
    RingBufferRAW ring("Qelt_unended", registry);
    ASSERT_EQ(ring.Create(1u << 20, 1), 0);
    auto decoder = std::make_unique<GenDCDataDecoder>("GenDCDec", registry);
    auto queue = std::make_shared<GenDCFrameQueue>(10);
    decoder->SetInputRing(ring.GetName());
    decoder->SetFrameQueue(queue);
    decoder->SetContainerReserve(nullptr);
    ASSERT_TRUE(decoder->BeginDecoding());
    // A scan handed on, so that the maker has containers of its size to make.
    const Bytes scan = scanBytes(5);
    uint8_t* w = nullptr;
    uint32_t room = 0;
    ring.BeginWrite(w, room);
    ring.GetWritable(w, room);
    ASSERT_GE(room, scan.size());
    std::memcpy(w, scan.data(), scan.size());
    uint32_t count = static_cast<uint32_t>(scan.size());
    ring.CommitWrite(w, count);
    while (decoder->DecodeStep()) {
    }
    GenDCContainer kept = queue->Pop(0).container;
    ASSERT_TRUE(kept);

    std::atomic<bool> gone{false};
    std::thread letGo([&] {
        decoder.reset();
        gone = true;
    });
    EXPECT_WAIT_FOR(gone.load(), "the decoder's destructor to return");
    if (!gone) {
        letGo.detach(); // held for good in the destructor: the program ends with it
        return;
    }
    letGo.join();
    EXPECT_EQ(streamtest::bytesOf(*kept), scan);
    kept.reset();
}

TEST(GenDCDataDecoder, FillWarningNamesThePercentageOncePerInterval)
{
    LogCapture log;
    DecoderRig rig(1u << 20);
    const uint32_t capacity = rig.ring.GetSlotCount();
    // Bytes written faster than the decoder looks: most of the ring unread when it does.
    Bytes head = falseSignature(64, capacity - 1000 - 64);
    head.resize(capacity / 10 * 8, 0x22); // 80 % unread
    rig.Feed(head);
    rig.Pump();
    const std::string line =
        "[WARN]: Raw ring buffer 79% full \xE2\x80\x94 decoder falling behind network writer";
    EXPECT_EQ(log.Count(line), 1u) << log.Text();
    rig.Pump();
    EXPECT_EQ(log.Count("Raw ring buffer"), 1u); // not repeated within 5 s
}

// A buffer source that fails the requests whose numbers (from 1) it is given, as a system without the
// memory does, and otherwise gives what the decoder would make itself.
struct FailingBufferSource {
    std::vector<int> failing;
    std::atomic<int> requests{0};
    GenDCDataDecoder::BufferSource Source()
    {
        return [this](size_t size) {
            const int n = ++requests;
            if (std::find(failing.begin(), failing.end(), n) != failing.end())
                throw std::bad_alloc();
            auto v = std::make_unique<ContainerBytes>();
            v->reserve(size);
            return v;
        };
    }
};

// A scan whose buffer the system cannot give is dropped with a line naming its size, counts as lost
// by the SDK (not by the device), and the next container is found and pushed whole.
TEST(GenDCDataDecoder, AScanWithoutMemoryIsDroppedAndTheStreamGoesOn)
{
    struct Case {
        const char* name;
        size_t piece; // bytes per write; 0: the whole stream at once
        std::vector<int> failing;
        std::vector<uint64_t> pushed;
    };
    const Case cases[] = {
        {"second_whole", 0, {2}, {1, 3, 4}},
        {"second_in_pieces", 1000, {2}, {1, 3, 4}},
        {"first_two", 777, {1, 2}, {3, 4}},
        {"last", 0, {4}, {1, 2, 3}},
    };
    for (const auto& c : cases) {
        LogCapture log;
        ASSERT_TRUE(log.Opened());
        DecoderRig rig(1u << 20, 0); // every buffer asked for on the decoder's path, in scan order
        FailingBufferSource source;
        source.failing = c.failing;
        rig.decoder.SetBufferSource(source.Source());
        Bytes stream;
        for (uint64_t id = 1; id <= 4; ++id) {
            const Bytes scan = scanBytes(id);
            stream.insert(stream.end(), scan.begin(), scan.end());
        }
        const size_t piece = c.piece == 0 ? stream.size() : c.piece;
        for (size_t at = 0; at < stream.size(); at += piece)
            rig.Feed(Bytes(stream.begin() + at, stream.begin() + std::min(stream.size(), at + piece)));

        std::vector<uint64_t> ids;
        while (auto q = rig.queue->Pop(0)) {
            ids.push_back(GenDCFrameQueue::GetContainerId(q));
            EXPECT_EQ(streamtest::bytesOf(*q.container), scanBytes(ids.back())) << c.name;
        }
        EXPECT_EQ(ids, c.pushed) << c.name;
        StreamStatistics stats;
        rig.queue->GetStatistics(stats);
        EXPECT_EQ(stats.lostFramesSDK, c.failing.size()) << c.name;
        EXPECT_EQ(stats.lostFramesDevice, 0u) << c.name;
        for (int n : c.failing) {
            const std::string line = "[ERROR]: Frame[" + std::to_string(n) +
                                     "] - dropped - no memory for its " +
                                     std::to_string(scanBytes(1).size()) + " bytes";
            EXPECT_EQ(log.Count(line), 1u) << c.name << "\n" << log.Text();
        }
    }
}

// The same on the decoder's own thread: the failure never leaves it, and it goes on decoding.
TEST(GenDCDataDecoder, TheDecoderThreadOutlivesScansWithoutMemory)
{
    LogCapture log;
    auto registry = std::make_shared<RingBufferRegistry>();
    RingBufferRAW ring("Qelt_short", registry);
    ASSERT_EQ(ring.Create(1u << 20, 1), 0);
    GenDCDataDecoder decoder("GenDCDec", registry);
    auto queue = std::make_shared<GenDCFrameQueue>(100);
    FailingBufferSource source;
    source.failing = {2, 4, 5};
    decoder.SetInputRing(ring.GetName());
    decoder.SetFrameQueue(queue);
    decoder.SetBufferSource(source.Source());
    decoder.SetContainerReserve(nullptr); // every container from the failing source
    decoder.SetReadyContainers(0);
    decoder.Start();
    uint8_t* w = nullptr;
    uint32_t n = 0;
    ring.BeginWrite(w, n);
    for (uint64_t id = 1; id <= 6; ++id) {
        const Bytes scan = scanBytes(id);
        // Written as the room comes: the decoder frees it as it goes.
        for (size_t at = 0; at < scan.size();) {
            uint32_t room = 0;
            ASSERT_TRUE(waitUntil([&] { return ring.GetWritable(w, room) == 0 && room > 0; }, 10000ms));
            const uint32_t k = static_cast<uint32_t>(std::min<size_t>(room, scan.size() - at));
            std::memcpy(w, scan.data() + at, k);
            uint32_t count = k;
            ring.CommitWrite(w, count);
            at += k;
        }
    }
    ASSERT_TRUE(waitUntil([&] { return queue->GetReceivedCount() == 6; }, 10000ms))
        << queue->GetReceivedCount() << " containers offered\n"
        << log.Text();
    EXPECT_TRUE(decoder.IsThreadActive());
    decoder.Stop();
    std::vector<uint64_t> ids;
    while (auto q = queue->Pop(0))
        ids.push_back(GenDCFrameQueue::GetContainerId(q));
    EXPECT_EQ(ids, (std::vector<uint64_t>{1, 3, 6}));
    EXPECT_EQ(log.Count("- dropped - no memory for its"), 3u) << log.Text();
}

// Without containers made ahead, a scan that finds no spare container waits a moment for the one
// container out (the scan just handed on, as at the start of a stream) instead of taking fresh memory; with
// more than one out, or once the wait is over, it takes fresh memory.
TEST(GenDCDataDecoder, TheOneContainerOutIsWaitedForBeforeFreshMemory)
{
    struct Case {
        const char* name;
        int held;           // containers taken from the queue and held before the next scan comes
        bool releasedLater; // the last of them is let go while the next scan is being cut
        std::chrono::milliseconds wait;
        int requests; // fresh buffers asked for, the next scan's included
        bool reused;  // the next scan lies in the memory of the one let go
        bool waited;  // the next scan waited for a container to come back
    };
    const Case cases[] = {
        {"one_out_comes_back", 1, true, 60000ms, 1, true, true},
        {"one_out_stays_out", 1, false, 50ms, 2, false, true},
        {"two_out", 2, false, 60000ms, 3, false, false},
    };
    for (const Case& c : cases) {
        DecoderRig rig(1u << 20, 0); // without containers made ahead
        FailingBufferSource source;
        rig.decoder.SetBufferSource(source.Source());
        rig.decoder.SetReturnWait(0ms); // the containers held come without waiting
        std::vector<GenDCContainer> held;
        for (int id = 1; id <= c.held; ++id) {
            rig.Feed(scanBytes(id));
            held.push_back(rig.queue->Pop(0).container);
            ASSERT_TRUE(held.back()) << c.name;
        }
        const uint8_t* const lastMemory = held.back()->data();
        const uint64_t waitsBefore = rig.decoder.ReturnWaits();
        std::thread releaser;
        if (c.releasedLater)
            releaser = std::thread([&held, &rig, waitsBefore] {
                // Let go once the next scan waits: without a wait it goes only after that scan.
                waitUntil([&] { return rig.decoder.ReturnWaits() > waitsBefore; }, 10000ms);
                held.back().reset();
            });
        const Bytes next = scanBytes(static_cast<uint64_t>(c.held) + 1);
        rig.decoder.SetReturnWait(c.wait);
        const auto start = std::chrono::steady_clock::now();
        rig.Feed(next);
        const auto took = std::chrono::steady_clock::now() - start;
        if (releaser.joinable())
            releaser.join();
        const GenDCContainer cut = rig.queue->Pop(0).container;
        ASSERT_TRUE(cut) << c.name;
        EXPECT_EQ(streamtest::bytesOf(*cut), next) << c.name;
        EXPECT_EQ(source.requests.load(), c.requests) << c.name;
        EXPECT_EQ(cut->data() == lastMemory, c.reused) << c.name;
        EXPECT_EQ(rig.decoder.ReturnWaits() - waitsBefore, c.waited ? 1u : 0u) << c.name;
        EXPECT_LT(took, 30s) << c.name << ": waited although the container out could not come back";
    }
}

// Between scans the decoder offers a spare ahead for the next one.  The receiver takes it once the first
// bytes in the ring begin a container of the spare's size, and receives the rest of that scan straight
// into it before the decoder has looked; anything else (bytes before the next header, a scan of another
// size) goes through the ring.  Either way the scan arrives whole, stamped with where it began in the
// stream.
TEST(GenDCDataDecoder, TheNextScanComesStraightIntoASpareOfferedAhead)
{
    static const emu::ScanTemplate other(128, 64);
    struct Case {
        const char* name;
        size_t garbage; // bytes before the next scan's header
        bool otherSize; // the next scan is of another size than the one before
        bool taken;     // the receiver takes the offer
    };
    const Case cases[] = {
        {"the_next_scan", 0, false, true},
        {"bytes_before_its_header", 100, false, false},
        {"a_scan_of_another_size", 0, true, false},
    };
    constexpr size_t kInRing = 100; // the first receive's bytes, enough for the receiver's test
    for (const Case& c : cases) {
        DecoderRig rig;
        const Bytes first = scanBytes(1);
        rig.Feed(first);
        ASSERT_TRUE(rig.queue->Pop(0)) << c.name; // let go: a spare of its size
        ASSERT_WAIT_FOR(rig.decoder.SpareContainers() >= 1, c.name << ": a spare");
        EXPECT_FALSE(rig.decoder.DecodeStep()) << c.name << ": the ring is read to its end";
        StraightReceive& straight = rig.ring.GetHeader()->straight;
        uint64_t skipped = 0, received = 0;
        EXPECT_EQ(straight.Progress(skipped, received), StraightReceive::State::Offered) << c.name;

        const Bytes scan = c.otherSize ? other.buildContainer(2, 1002) : scanBytes(2);
        Bytes next(c.garbage, 0x5A);
        next.insert(next.end(), scan.begin(), scan.end());
        const uint8_t* const straightInto = rig.ReceiveWithOfferAhead(next, kInRing);
        EXPECT_EQ(straightInto != nullptr, c.taken) << c.name;
        rig.Pump();
        const QueuedContainer cut = rig.queue->Pop(0);
        ASSERT_TRUE(cut) << c.name;
        EXPECT_EQ(streamtest::bytesOf(*cut.container), scan) << c.name;
        EXPECT_EQ(cut.position.offset, first.size() + c.garbage) << c.name << ": where the scan began";
        if (c.taken) {
            EXPECT_EQ(cut.container->data(), straightInto) << c.name << ": the spare offered ahead";
        }
        EXPECT_FALSE(rig.queue->Pop(0)) << c.name;
    }
}

// A stream that follows an ended one offers its second scan a container the ended one left as soon as
// the first is handed on: the second comes straight into it, though the first is still out and no
// spare has been made or given back.
TEST(GenDCDataDecoder, TheSecondScanComesStraightIntoAContainerAnEndedStreamLeft)
{
    const auto reserve = std::make_shared<ContainerReserve>(std::chrono::hours(1));
    const Bytes first = scanBytes(1), second = scanBytes(2);
    ASSERT_TRUE(reserve->Open());
    std::set<const uint8_t*> left;
    for (int i = 0; i < 2; ++i) {
        auto container = std::make_unique<ContainerBytes>();
        container->reserve(first.size());
        left.insert(container->data());
        reserve->Offer(std::move(container));
    }
    // No container made ahead: nothing is ready but what the reserve holds.
    DecoderRig rig(1u << 20, 0, GenDCDataDecoder::kIdleAfter, reserve);
    rig.Feed(first);
    const GenDCContainer held = rig.queue->Pop(0).container; // still out when the next scan begins
    ASSERT_TRUE(held);
    EXPECT_EQ(rig.decoder.SpareContainers(), 1u) << "the reserve's other container, offered ahead";
    StraightReceive& straight = rig.ring.GetHeader()->straight;
    uint64_t skipped = 0, received = 0;
    ASSERT_EQ(straight.Progress(skipped, received), StraightReceive::State::Offered);

    constexpr size_t kInRing = 100; // the first receive's bytes, enough for the receiver's test
    const uint8_t* const straightInto = rig.ReceiveWithOfferAhead(second, kInRing);
    ASSERT_NE(straightInto, nullptr) << "the receiver declined the offer";
    rig.Pump();
    const QueuedContainer cut = rig.queue->Pop(0);
    ASSERT_TRUE(cut);
    EXPECT_EQ(streamtest::bytesOf(*cut.container), second);
    EXPECT_EQ(cut.position.offset, first.size());
    EXPECT_EQ(cut.container->data(), straightInto) << "not the container offered ahead";
    EXPECT_EQ(left.count(cut.container->data()), 1u) << "not a container the ended stream left";
    EXPECT_EQ(reserve->Taken(), 2u);
    EXPECT_EQ(rig.decoder.ContainersMade(), 0u);
}

// Only the first scan of a stream waits for its container to be made: once it is handed on, the maker
// makes the containers a steady stream has, off the decoder's path, and while each scan is delivered and
// kept as the last one (so that it is still out when the next begins) no scan waits for one to come
// back and none is made again.
TEST(GenDCDataDecoder, OnlyTheFirstScanWaitsForAContainerToBeMade)
{
    DecoderRig rig;
    rig.decoder.SetReturnWait(std::chrono::hours(1)); // however slowly the maker runs here
    const size_t steady = GenDCDataDecoder::SteadyContainers(GenDCDataDecoder::kReadyContainers);
    GenDCContainer last;
    for (uint64_t id = 1; id <= 6; ++id) {
        const Bytes scan = scanBytes(id);
        rig.Feed(scan);
        GenDCContainer cut = rig.queue->Pop(0).container;
        ASSERT_TRUE(cut) << "scan " << id;
        EXPECT_EQ(streamtest::bytesOf(*cut), scan) << "scan " << id;
        last = std::move(cut); // the one before goes back only now
        if (id == 1) {
            // From the stream's first container on, the maker makes the rest of a steady stream's.
            ASSERT_WAIT_FOR(rig.decoder.ContainersMade() == steady,
                            "the containers of a steady stream; " << rig.decoder.ContainersMade() << " made");
        }
    }
    EXPECT_EQ(rig.decoder.ContainersMadeOnPath(), 1u);
    EXPECT_EQ(rig.decoder.ReturnWaits(), 0u);
    EXPECT_EQ(rig.decoder.ContainersMade(), steady) << "containers made after the stream's first";
}

// The maker begins the stream's other containers as soon as its first is taken, so that their pages are
// faulted in while the first scan is still coming in rather than while the next ones wait in the ring.
// The one being filled counts among the stream's containers: the maker, looking again after each make,
// stops at a steady stream's.
TEST(GenDCDataDecoder, TheMakerMakesTheStreamsContainersWhileItsFirstScanComesIn)
{
    DecoderRig rig;
    const size_t steady = GenDCDataDecoder::SteadyContainers(GenDCDataDecoder::kReadyContainers);
    const pid_t decoderThread = testwait::ThreadId(); // the rig decodes on this thread
    std::atomic<pid_t> maker{0};
    rig.decoder.SetBufferSource([&](size_t size) {
        if (testwait::ThreadId() != decoderThread)
            maker = testwait::ThreadId();
        auto vector = std::make_unique<ContainerBytes>();
        vector->reserve(size);
        return vector;
    });
    const Bytes first = scanBytes(1);
    const auto half = first.begin() + static_cast<std::ptrdiff_t>(first.size() / 2);
    rig.Feed(Bytes(first.begin(), half));
    ASSERT_EQ(rig.queue->GetCount(), 0u);
    ASSERT_WAIT_FOR(rig.decoder.ContainersMade() == steady && testwait::ThreadSleeps(maker.load()),
                    "a steady stream's containers while the first scan comes in, and the maker idle; "
                        << rig.decoder.ContainersMade() << " made");
    EXPECT_EQ(rig.decoder.ContainersMadeOnPath(), 1u);
    EXPECT_EQ(rig.decoder.SpareContainers(), steady - 1);
    rig.Feed(Bytes(half, first.end()));
    const GenDCContainer cut = rig.queue->Pop(0).container;
    ASSERT_TRUE(cut);
    EXPECT_EQ(streamtest::bytesOf(*cut), first);
    EXPECT_EQ(rig.decoder.ContainersMade(), steady);
}

// A scan that finds the maker making its container waits for it, up to as long as the latest make took
// (here, as after a slow first scan: an hour), rather than make another beside it.  The stream then has
// no container more than a steady one has.
TEST(GenDCDataDecoder, AScanWaitsForTheMakersContainerRatherThanMakeAnotherBesideIt)
{
    const auto reserve = std::make_shared<ContainerReserve>(std::chrono::hours(1));
    const Bytes first = scanBytes(1), second = scanBytes(2);
    ASSERT_TRUE(reserve->Open());
    {
        auto left = std::make_unique<ContainerBytes>(); // the first scan's, so that it makes none
        left->reserve(first.size());
        reserve->Offer(std::move(left));
    }
    DecoderRig rig(1u << 20, GenDCDataDecoder::kReadyContainers, GenDCDataDecoder::kIdleAfter, reserve);
    rig.decoder.SetReturnWait(std::chrono::milliseconds(0)); // a container out is not waited for
    rig.decoder.SetLatestMakeTime(std::chrono::hours(1));
    const pid_t decoderThread = testwait::ThreadId(); // the rig decodes on this thread
    std::atomic<bool> feeding{false}, fed{false};
    rig.decoder.SetBufferSource([&](size_t size) {
        // The maker's container is ready only once the second scan waits for it (or has gone on
        // without it); one made on the decoder's path at once.
        if (testwait::ThreadId() != decoderThread) {
            EXPECT_WAIT_FOR(feeding.load() && (testwait::ThreadSleeps(decoderThread) || fed.load()),
                            "the second scan to wait for the maker's container");
        }
        auto vector = std::make_unique<ContainerBytes>();
        vector->reserve(size);
        return vector;
    });
    rig.Feed(first);
    const GenDCContainer held = rig.queue->Pop(0).container; // still out when the second scan begins
    ASSERT_TRUE(held);
    EXPECT_EQ(streamtest::bytesOf(*held), first);
    feeding = true;
    rig.Feed(second);
    fed = true;
    const GenDCContainer cut = rig.queue->Pop(0).container;
    ASSERT_TRUE(cut);
    EXPECT_EQ(streamtest::bytesOf(*cut), second);
    EXPECT_EQ(rig.decoder.ContainersMadeOnPath(), 0u) << "the second scan made its own";
}

// The containers a backlog needed are kept while the stream goes on, so the next backlog finds them
// instead of faulting in fresh memory on the scans' path; once no container has begun for the idle
// time, the spares beyond those a steady stream keeps are let go.
TEST(GenDCDataDecoder, ABacklogsContainersAreKeptUntilTheStreamIdles)
{
    constexpr uint64_t kBacklog = 10; // scans held at once, as by callers holding frames
    static_assert(kBacklog + GenDCDataDecoder::kReadyContainers <= GenDCDataDecoder::kMostOut);
    DecoderRig rig(1u << 20, GenDCDataDecoder::kReadyContainers, std::chrono::hours(1));
    const auto backlog = [&rig](uint64_t first) {
        std::vector<GenDCContainer> held;
        for (uint64_t id = first; id < first + kBacklog; ++id) {
            rig.Feed(scanBytes(id));
            held.push_back(rig.queue->Pop(0).container);
            EXPECT_TRUE(held.back()) << "scan " << id;
        }
        return held;
    };
    backlog(1); // held, then all let go at once
    EXPECT_GE(rig.decoder.SpareContainers(), kBacklog);
    const uint64_t madeOnPath = rig.decoder.ContainersMadeOnPath();
    std::vector<GenDCContainer> second = backlog(1 + kBacklog);
    EXPECT_EQ(rig.decoder.ContainersMadeOnPath(), madeOnPath) << "the second backlog made fresh containers";

    // The stream idles while callers still hold the second backlog's frames: the spares go once the
    // frames are given back.
    rig.decoder.SetIdleAfter(1ms);
    second.clear();
    // None out: as many spares as a steady stream has containers.
    const size_t kept = GenDCDataDecoder::SteadyContainers(GenDCDataDecoder::kReadyContainers);
    ASSERT_WAIT_FOR(rig.decoder.SpareContainers() == kept, "the spares beyond "
                                                               << kept << " to go once the stream idles; "
                                                               << rig.decoder.SpareContainers() << " kept");
}

// A stream that follows an ended one begins with the containers it left (those spare, the one cut off
// by the stop and the one given back after the end), and makes none of its own.
TEST(GenDCDataDecoder, ANewStreamBeginsWithTheContainersTheEndedOneLeft)
{
    const auto reserve = std::make_shared<ContainerReserve>(std::chrono::hours(1));
    const size_t steady = GenDCDataDecoder::SteadyContainers(GenDCDataDecoder::kReadyContainers);
    std::mutex mutex;
    std::set<const uint8_t*> firstMemory; // every container the first stream made
    GenDCContainer last;
    {
        DecoderRig first(1u << 20, GenDCDataDecoder::kReadyContainers, GenDCDataDecoder::kIdleAfter, reserve);
        first.decoder.SetReturnWait(std::chrono::hours(1)); // however slowly the maker runs here
        first.decoder.SetBufferSource([&](size_t size) {
            auto vector = std::make_unique<ContainerBytes>();
            vector->reserve(size);
            std::lock_guard<std::mutex> lock(mutex);
            firstMemory.insert(vector->data());
            return vector;
        });
        for (uint64_t id = 1; id <= 6; ++id) {
            first.Feed(scanBytes(id));
            last = first.queue->Pop(0).container;
            ASSERT_TRUE(last) << "scan " << id;
            if (id == 1) {
                ASSERT_WAIT_FOR(first.decoder.ContainersMade() == steady,
                                "the containers of a steady stream; " << first.decoder.ContainersMade());
            }
        }
        const Bytes cutOff = scanBytes(7);
        first.Feed(Bytes(cutOff.begin(), cutOff.begin() + static_cast<std::ptrdiff_t>(cutOff.size() / 2)));
    } // the stream ends with scan 7 half cut and scan 6 still held
    last.reset();
    EXPECT_EQ(reserve->Kept(), steady);

    DecoderRig second(1u << 20, GenDCDataDecoder::kReadyContainers, GenDCDataDecoder::kIdleAfter, reserve);
    second.decoder.SetReturnWait(std::chrono::hours(1));
    for (uint64_t id = 1; id <= 6; ++id) {
        const Bytes scan = scanBytes(id);
        second.Feed(scan);
        GenDCContainer cut = second.queue->Pop(0).container;
        ASSERT_TRUE(cut) << "scan " << id;
        EXPECT_EQ(streamtest::bytesOf(*cut), scan) << "scan " << id;
        EXPECT_EQ(firstMemory.count(cut->data()), 1u)
            << "scan " << id << " is not in the first stream's memory";
        last = std::move(cut);
        if (id == 1) {
            ASSERT_WAIT_FOR(reserve->Taken() == steady, "the stream to take the reserve's containers");
        }
    }
    EXPECT_EQ(second.decoder.ContainersMade(), 0u) << "the new stream made containers of its own";
    EXPECT_EQ(reserve->Kept(), 0u);
    last.reset();
}

// Each container goes to every listener in list order, with where it began in the stream and the
// checksum the decoder computed on the way; a listener that reads only bytes gets them through OnData.
TEST(GendcDataConsumer, EveryListenerGetsTheContainerWithWhatTheDecoderLearnt)
{
    struct Delivery {
        uint32_t id;
        GenDCContainer container;
        StreamPosition position;
        ContainerChecksum checksum;
    };
    struct OriginListener : DataListener {
        explicit OriginListener(std::vector<std::string>& calls) : order(calls) { AddId(0x43444E47); }
        void OnContainer(uint32_t id, std::shared_ptr<ContainerBytes> container, StreamPosition position = {},
                         ContainerChecksum checksum = {}) override
        {
            order.push_back("origin");
            deliveries.push_back({id, std::move(container), position, checksum});
        }
        void OnData(const uint8_t*, uint32_t) override { ADD_FAILURE() << "the container went to OnData"; }
        std::vector<std::string>& order;
        std::vector<Delivery> deliveries;
    };
    struct BytesListener : DataListener {
        BytesListener(std::vector<std::string>& calls, uint32_t id) : order(calls) { AddId(id); }
        void OnData(const uint8_t* container, uint32_t length) override
        {
            order.push_back("bytes");
            seen.emplace_back(container, container + length);
        }
        std::vector<std::string>& order;
        std::vector<Bytes> seen;
    };

    DecoderRig rig;
    std::vector<std::string> order;
    auto origin = std::make_shared<OriginListener>(order);
    auto bytes = std::make_shared<BytesListener>(order, 0x43444E47);
    auto other = std::make_shared<BytesListener>(order, 0x12345678); // accepts another id only
    GendcDataConsumer consumer;
    consumer.SetFrameQueue(rig.queue);
    consumer.SetListener(origin);
    consumer.AddListener(bytes);
    consumer.AddListener(other);
    const Bytes first = scanBytes(41);
    const Bytes second = scanBytes(42);
    rig.Feed(first);
    rig.Feed(second);
    while (consumer.ConsumeStep()) {
    }

    EXPECT_EQ(order, (std::vector<std::string>{"origin", "bytes", "origin", "bytes"}));
    EXPECT_EQ(bytes->seen, (std::vector<Bytes>{first, second}));
    EXPECT_TRUE(other->seen.empty()) << "a listener got a container of an id it does not accept";
    ASSERT_EQ(origin->deliveries.size(), 2u);
    uint64_t begins = 0;
    for (const Delivery& d : origin->deliveries) {
        SCOPED_TRACE("container at " + std::to_string(begins));
        EXPECT_EQ(d.id, 0x43444E47u);
        ASSERT_TRUE(d.container);
        EXPECT_TRUE(d.position.IsKnown());
        EXPECT_EQ(d.position.ring, rig.ring.GetSerial());
        EXPECT_EQ(d.position.offset, begins);
        ASSERT_TRUE(d.checksum.known);
        ASSERT_LE(d.checksum.bytes, d.container->size());
        EXPECT_EQ(d.checksum.crc, crc32c(d.container->data(), static_cast<uint32_t>(d.checksum.bytes)));
        begins += d.container->size();
    }
    EXPECT_EQ(streamtest::bytesOf(*origin->deliveries[1].container), second);
}

// A stage of the pipeline that fails (no memory for its work) costs the scan it was given; the consumer
// thread goes on with the next container.
TEST(GendcDataConsumer, AFailingStageCostsOneScanNotTheThread)
{
    struct FailingOnce : RecordingReceiver {
        std::atomic<int> calls{0};
        bool Receive(std::shared_ptr<GenDCScan> scan) override
        {
            if (++calls == 1)
                throw std::bad_alloc();
            return RecordingReceiver::Receive(std::move(scan));
        }
    };
    LogCapture log;
    auto queue = std::make_shared<GenDCFrameQueue>(10);
    auto receiver = std::make_shared<FailingOnce>();
    auto listener = std::make_shared<GenDCScanDecoderListener>();
    listener->SetNextReceiver(receiver);
    GendcDataConsumer consumer;
    consumer.SetFrameQueue(queue);
    consumer.SetListener(listener);
    consumer.Start();
    for (uint64_t id = 1; id <= 3; ++id)
        queue->PushContainer(streamtest::containerOf(scanBytes(id)));
    EXPECT_TRUE(waitUntil([&] { return receiver->Ids().size() == 2; }, 10000ms)) << log.Text();
    EXPECT_TRUE(consumer.IsThreadActive());
    consumer.Stop();
    EXPECT_EQ(receiver->Ids(), (std::vector<uint64_t>{2, 3}));
    EXPECT_EQ(log.Count("[ERROR]: GenDC container not delivered: std::bad_alloc"), 1u) << log.Text();
}

class ListenerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(work.Path().empty());
        resetCorruptedDumpCount();
        listener->SetNextReceiver(receiver);
    }
    TempWorkDir work;
    LogCapture log;
    std::shared_ptr<GenDCScanDecoderListener> listener = std::make_shared<GenDCScanDecoderListener>();
    std::shared_ptr<RecordingReceiver> receiver = std::make_shared<RecordingReceiver>();
};

TEST_F(ListenerTest, ValidScanIsStampedAndPassedOnWithoutCopy)
{
    auto epoch = std::make_shared<AcquisitionEpoch>();
    listener->SetEpoch(epoch);
    auto container = streamtest::containerOf(scanBytes(5));
    listener->OnContainer(0x43444E47, container);
    epoch->Advance();
    listener->OnContainer(0x43444E47, streamtest::containerOf(scanBytes(6)));
    listener->OnContainer(0x12345678, streamtest::containerOf(scanBytes(7))); // not its id
    EXPECT_EQ(receiver->Ids(), (std::vector<uint64_t>{5, 6}));
    const auto scan = receiver->Last();
    EXPECT_EQ(scan->epoch, 2u);
    EXPECT_EQ(scan->components.size(), 4u);
    EXPECT_TRUE(log.Contains("[INFO]: Frame[5] - pushed to pipeline (4 components)\r\n")) << log.Text();
    EXPECT_TRUE(work.Files().empty());

    // The first scan kept the very container it was given, with epoch 1.
    listener->SetNextReceiver(nullptr);
    auto direct = std::make_shared<RecordingReceiver>();
    GenDCScanDecoderListener other;
    other.SetNextReceiver(direct);
    other.ProcessContainer(container);
    EXPECT_EQ(direct->Last()->rawContainer, container);
    EXPECT_EQ(direct->Last()->data, container->data());
    EXPECT_EQ(direct->Last()->epoch, 0u); // no epoch set
}

TEST_F(ListenerTest, RejectedContainersAreDroppedLoggedAndDumped)
{
    struct Case {
        const char* name;
        std::function<Bytes()> make;
        const char* line;
    };
    const Case cases[] = {
        {"wrong_crc", [] { return scanBytes(11, emu::CrcMode::Wrong); },
         "Frame[11] - dropped - CRC check failed"},
        {"missing_crc_chunk", [] { return scanBytes(12, emu::CrcMode::Missing); },
         "Frame[12] - dropped - CRC check failed"},
        {"crc_high_byte_set",
         [] {
             Bytes b = scanBytes(13);
             static const emu::ScanTemplate t(64, 64);
             b[t.layout().crcValueOffset + 7] = 1; // right low 4 bytes, non-zero high byte
             return b;
         },
         "Frame[13] - dropped - CRC check failed"},
        {"crc_chunk_not_8_bytes",
         [] {
             using namespace gendctest;
             return build({{0x8001, 0x01080116, {chunkPart(chunkRegion({{0x43523332, Bytes(4, 0)}}))}}}, 14)
                 .bytes;
         },
         "Frame[14] - dropped - CRC check failed"},
        {"no_metadata_component",
         [] {
             using namespace gendctest;
             return build({{1, 0x01100005, {imagePart(2, 2)}}}, 15).bytes;
         },
         "Frame[15] - dropped - CRC check failed"},
        {"header_parse_failure",
         [] {
             Bytes b = scanBytes(16);
             b[9] = 0x20; // container header type 0x2000
             return b;
         },
         "Frame[0] - dropped - decoding error"},
        {"part_parse_failure",
         [] {
             Bytes b = scanBytes(17);
             static const emu::ScanTemplate t(64, 64);
             b[t.layout().partOffset[1]] = 0x77; // unknown part type
             return b;
         },
         "Frame[17] - dropped - decoding error"},
    };
    for (const auto& c : cases) {
        resetCorruptedDumpCount();
        const Bytes bytes = c.make();
        testing::internal::CaptureStderr();
        listener->OnContainer(0x43444E47, streamtest::containerOf(bytes));
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(log.Contains(std::string("[ERROR]: ") + c.line + "\r\n")) << c.name << "\n" << log.Text();
        const auto files = work.Files();
        ASSERT_EQ(files.size(), 1u) << c.name;
        EXPECT_EQ(files[0].rfind("corruptedData_", 0), 0u);
        EXPECT_EQ(files[0].substr(files[0].size() - 6), ".gendc");
        std::ifstream in(work.Path() + "/" + files[0], std::ios::binary);
        const Bytes dumped((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(dumped, bytes) << c.name;
        std::remove((work.Path() + "/" + files[0]).c_str());
    }
    EXPECT_EQ(receiver->Count(), 0u);
}

// The decoder copies a container out of the ring as its bytes arrive and runs the same bytes through
// the CRC-32C in that pass; the listener takes the verdict from there.  Pieces of every small size, and
// a container that runs across the ring's end, arrive intact with the checksum of all but the CRC
// chunk's value and tag, its last 16 bytes.
TEST(FusedCopyAndCrc, ScansInSmallPiecesAndAcrossTheWrapCarryTheirChecksum)
{
    struct Case {
        const char* name;
        uint32_t capacity;
        size_t fillBefore; // garbage fed first, placing the scan
        size_t maxPiece;
    };
    const Bytes probe = scanBytes(1);
    const Case cases[] = {
        {"one_to_97_byte_pieces", 1u << 20, 0, 97},
        {"across_the_wrap", 1u << 17, (1u << 17) - probe.size() / 2, 4096},
        {"across_the_wrap_in_tiny_pieces", 1u << 17, (1u << 17) - 100, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_LT(probe.size(), c.capacity);
        DecoderRig rig(c.capacity);
        if (c.fillBefore > 0)
            rig.Feed(Bytes(c.fillBefore, 0x55)); // no signature: the decoder reads past it
        for (const emu::CrcMode mode : {emu::CrcMode::Correct, emu::CrcMode::Wrong}) {
            const Bytes scan = scanBytes(mode == emu::CrcMode::Correct ? 21 : 22, mode);
            size_t piece = 1;
            for (size_t at = 0; at < scan.size(); at += piece, piece = piece % c.maxPiece + 1) {
                EXPECT_EQ(rig.queue->GetCount(), 0u) << "pushed before its last byte";
                rig.Feed(Bytes(scan.begin() + at, scan.begin() + std::min(scan.size(), at + piece)));
            }
            ASSERT_EQ(rig.queue->GetCount(), 1u);
            const QueuedContainer queued = rig.queue->Pop(0);
            ASSERT_TRUE(queued);
            EXPECT_EQ(streamtest::bytesOf(*queued.container), scan);
            ASSERT_TRUE(queued.checksum.known);
            ASSERT_EQ(queued.checksum.bytes, scan.size() - 16);
            EXPECT_EQ(queued.checksum.crc, crc32c(scan.data(), static_cast<uint32_t>(scan.size() - 16)));
            uint64_t carried;
            std::memcpy(&carried, scan.data() + scan.size() - 16, 8);
            EXPECT_EQ(carried == queued.checksum.crc, mode == emu::CrcMode::Correct);
        }
    }
}

TEST_F(ListenerTest, TheVerdictOfTheFusedPassDecidesAndAFaultIsLoggedAndDumped)
{
    // Through the engine's own consumer: the decoder's checksum reaches the listener with the container.
    DecoderRig rig;
    GendcDataConsumer consumer;
    consumer.SetFrameQueue(rig.queue);
    consumer.SetListener(listener);
    const Bytes good = scanBytes(31);
    const Bytes bad = scanBytes(32, emu::CrcMode::Wrong);
    rig.Feed(good);
    rig.Feed(bad);
    testing::internal::CaptureStderr();
    while (consumer.ConsumeStep()) {
    }
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(receiver->Ids(), (std::vector<uint64_t>{31}));
    EXPECT_TRUE(log.Contains("[ERROR]: Frame[32] - dropped - CRC check failed\r\n")) << log.Text();
    auto files = work.Files();
    ASSERT_EQ(files.size(), 1u);
    {
        std::ifstream in(work.Path() + "/" + files[0], std::ios::binary);
        const Bytes dumped((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(dumped, bad);
        std::remove((work.Path() + "/" + files[0]).c_str());
    }

    // The listener takes the checksum it is given and does not compute its own: a sound container
    // with a checksum that does not match is rejected, a broken one with a matching checksum passes.
    const uint64_t checked = bad.size() - 16;
    uint64_t carried;
    std::memcpy(&carried, bad.data() + checked, 8);
    listener->OnContainer(GenDCScanDecoderListener::kSignature, streamtest::containerOf(bad), {},
                          ContainerChecksum{true, checked, static_cast<uint32_t>(carried)});
    EXPECT_EQ(receiver->Ids(), (std::vector<uint64_t>{31, 32}));
    testing::internal::CaptureStderr();
    listener->OnContainer(GenDCScanDecoderListener::kSignature, streamtest::containerOf(scanBytes(33)), {},
                          ContainerChecksum{true, checked, 0x1234u});
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(log.Contains("[ERROR]: Frame[33] - dropped - CRC check failed\r\n")) << log.Text();
    EXPECT_EQ(work.Files().size(), 1u);
}

// An acquisition start marks where the stream stands; a container that began before the mark belongs
// to the acquisition before, however late it is cut, queued or parsed.  Ring sizes that wrap while
// scans pass and ones that do not.
TEST(AcquisitionMark, ContainersAreStampedByWhereTheyBeganNotWhenTheyAreReached)
{
    for (const uint32_t capacity : {1u << 22, 1u << 18}) {
        SCOPED_TRACE("ring of " + std::to_string(capacity) + " bytes");
        LogCapture log;
        DecoderRig rig(capacity);
        auto epoch = std::make_shared<AcquisitionEpoch>();
        auto gate = std::make_shared<EpochGatedScanDataDispatcher>();
        auto receiver = std::make_shared<RecordingReceiver>();
        gate->SetEpoch(epoch);
        gate->SetReceiver(receiver);
        auto listener = std::make_shared<GenDCScanDecoderListener>();
        listener->SetEpoch(epoch);
        listener->SetNextReceiver(gate);
        std::vector<QueuedContainer> held; // cut before the start, parsed after it
        auto deliverQueued = [&] {
            for (QueuedContainer& q : held)
                listener->OnContainer(GenDCScanDecoderListener::kSignature, q.container, q.position);
            held.clear();
        };

        // Scans 1 to 11 of the old acquisition, each cut and queued; the last ones wait in the queue.
        for (uint64_t id = 1; id <= 11; ++id) {
            rig.Feed(scanBytes(id));
            while (auto q = rig.queue->Pop(0))
                held.push_back(std::move(q));
        }
        // Half of scan 12 has arrived when the start is sent.
        const Bytes twelve = scanBytes(12);
        rig.Feed(Bytes(twelve.begin(), twelve.begin() + static_cast<std::ptrdiff_t>(twelve.size() / 2)));
        const StreamPosition mark{rig.ring.GetSerial(), rig.ring.GetCommittedTotal()};
        gate->AdvanceEpoch({}, mark);

        rig.Feed(Bytes(twelve.begin() + static_cast<std::ptrdiff_t>(twelve.size() / 2), twelve.end()));
        while (auto q = rig.queue->Pop(0))
            held.push_back(std::move(q));
        deliverQueued();
        for (uint64_t id = 13; id <= 20; ++id) {
            rig.Feed(scanBytes(id));
            while (auto q = rig.queue->Pop(0))
                held.push_back(std::move(q));
            deliverQueued();
        }
        std::vector<uint64_t> expected;
        for (uint64_t id = 13; id <= 20; ++id)
            expected.push_back(id);
        EXPECT_EQ(receiver->Ids(), expected);
        EXPECT_EQ(log.Count("discarded - received before AcquisitionStart"), 12u);
    }
}

TEST_F(ListenerTest, DumpsAreCappedAndNeverOverwriteEachOther)
{
    // Twelve rejects in quick succession: many share a millisecond, none replaces another.
    for (uint64_t id = 1; id <= 12; ++id)
        listener->OnContainer(0x43444E47, streamtest::containerOf(scanBytes(id, emu::CrcMode::Wrong)));
    EXPECT_EQ(work.Files().size(), kMaxCorruptedDumps);
    EXPECT_EQ(log.Count("further dumps are skipped"), 1u) << log.Text();
    EXPECT_EQ(log.Count("CRC check failed"), 12u);
}

// ---- the engine against the emulated sensor

// 250 scans of 1280 x 1024 (5 GB) in the normal build, fewer and smaller under sanitizers;
// ORT_GENDC_TEST_SCANS=1000 runs the full count.
uint64_t scanCount()
{
    if (const char* e = std::getenv("ORT_GENDC_TEST_SCANS"))
        return std::strtoull(e, nullptr, 10);
    return sanitized() ? 60 : 250;
}

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override { resetCorruptedDumpCount(); }
    void Start(Sensor& sensor, uint64_t scans)
    {
        listener->SetNextReceiver(receiver);
        listener->SetEpoch(epoch);
        if (!engine.GetFrameQueue())
            engine.Init();
        engine.SetListener(listener);
        engine.Connect(sensor.config.address, sensor.config.streamPort);
        ASSERT_TRUE(waitUntil([&] { return engine.IsConnected(); }, 5000ms));
        ASSERT_TRUE(sensor.StartAcquisition(scans));
    }
    void TearDown() override { engine.Disconnect(); }
    uint64_t Lost()
    {
        StreamStatistics s;
        engine.GetStatistics(s);
        return s.lostFramesSDK + s.lostFramesDevice;
    }

    TempWorkDir work;
    LogCapture log;
    std::shared_ptr<AcquisitionEpoch> epoch = std::make_shared<AcquisitionEpoch>();
    std::shared_ptr<GenDCScanDecoderListener> listener = std::make_shared<GenDCScanDecoderListener>();
    std::shared_ptr<RecordingReceiver> receiver = std::make_shared<RecordingReceiver>();
    GenDCNetworkEngine engine;
};

TEST_F(EngineTest, LargeScansArriveCompleteWithConsecutiveIds)
{
    // The full run in the normal build; the same behaviour with fewer, smaller scans under sanitizers.
    const uint64_t count = scanCount();
    Sensor sensor(sanitized() ? 640 : 1280, sanitized() ? 512 : 1024, 100, 500);
    // A loaded machine (parallel tests, two cores) may stall the consumer for a moment; a deep queue
    // rides that out, so any loss here is a fault of the path, not of the machine.
    engine.Init();
    engine.SetInputQueueSize(20);
    Start(sensor, count);
    ASSERT_TRUE(waitUntil([&] { return receiver->Count() >= count; }, 120000ms))
        << receiver->Count() << " of " << count << "\n"
        << log.Text().substr(0, 4000);
    const auto ids = receiver->Ids();
    ASSERT_EQ(ids.size(), count);
    for (uint64_t i = 0; i < count; ++i)
        ASSERT_EQ(ids[i], 500 + i);
    EXPECT_EQ(Lost(), 0u);
    EXPECT_EQ(receiver->Last()->epoch, 1u);
    EXPECT_EQ(receiver->Last()->rawContainer->size(), sensor.emulator->scanTemplate().layout().containerSize);
    EXPECT_TRUE(work.Files().empty());
}

TEST_F(EngineTest, ScansComeStraightIntoTheirBuffersAndCountInTheStreamPosition)
{
    // Paced scans: between them the receiver waits for bytes, so each header is found before the rest
    // of its scan arrives, and the rest is received straight into the scan's buffer.  The SDK's threads
    // then copy only the few bytes each scan had in the ring when its header was found; every byte
    // still counts in the stream position, which marks where an acquisition starts.  One scan with a
    // wrong CRC shows the checksum still covers the bytes received straight.
    // Scans much larger than the socket's receive buffer (4 MiB), which bounds what the ring can have
    // received of a scan by the time its header is found.  The sensor pauses halfway through the first
    // scan until the decoder has offered the scan's buffer, so that at least its second half comes
    // straight however long a loaded machine keeps the decoder from running.
    const uint64_t count = 8;
    Sensor sensor(1280, 1024, 25, 1);
    const uint64_t size = sensor.emulator->scanTemplate().layout().containerSize;
    const uint64_t copiedBefore = sdkCopiedBytes();
    const uint64_t wrong = sensor.emulator->injectWrongCrc(1);
    EXPECT_EQ(sensor.emulator->injectHeldStall(), wrong);
    engine.Init();
    engine.SetInputQueueSize(20); // a loaded machine may stall the consumer for a moment
    Start(sensor, count);
    StraightReceive& straight = engine.GetReceiver()->GetRing()->GetHeader()->straight;
    const auto offered = [&] {
        uint64_t skipped = 0, received = 0;
        return straight.Progress(skipped, received) != StraightReceive::State::Idle;
    };
    EXPECT_WAIT_FOR(offered(), "the decoder to offer the buffer of the paused scan " << wrong);
    sensor.emulator->releaseStall();
    ASSERT_WAIT_FOR(receiver->Count() + log.Count("CRC check failed") + Lost() >= count,
                    "every scan delivered, rejected or lost: " + std::to_string(receiver->Count()) +
                        " delivered, " + std::to_string(Lost()) + " lost");
    EXPECT_EQ(Lost(), 0u);
    EXPECT_EQ(receiver->Count(), count - 1);
    EXPECT_EQ(log.Count("CRC check failed"), 1u) << log.Text();
    for (const uint64_t id : receiver->Ids())
        EXPECT_NE(id, wrong);
    EXPECT_EQ(receiver->Last()->rawContainer->size(), size);
    // Typically a fifth of each scan goes through the ring; a loaded machine may delay the decoder until a
    // scan is in the ring whole, so only the second half of the paused scan is required to come straight.
    EXPECT_LE(sdkCopiedBytes() - copiedBefore, count * size - (size - size / 2))
        << "the scans went through the ring";
    EXPECT_EQ(engine.MarkPosition().offset, count * size) << "a byte missing from the stream position";
}

TEST_F(EngineTest, EachFaultGivesItsLineOrCountAndTheStreamGoesOn)
{
    Sensor sensor(64, 64, 400, 1);
    const uint64_t wrongCrc = sensor.emulator->injectWrongCrc(1);
    // A late sensor catches up in bursts; a deep queue takes them, so any loss below is a fault.
    engine.Init();
    engine.SetInputQueueSize(2000);
    Start(sensor, 0);
    auto seen = [&](uint64_t n) { return testwait::WaitFor([&] { return receiver->Count() >= n; }); };
    ASSERT_TRUE(seen(3));
    EXPECT_TRUE(log.Contains("[ERROR]: Frame[" + std::to_string(wrongCrc) + "] - dropped - CRC check failed"))
        << log.Text();
    EXPECT_EQ(receiver->Ids().front(), wrongCrc + 1);
    EXPECT_WAIT_FOR(work.Files().size() == 1, "the dump of the rejected scan");

    // Scans sent before a fault may still be in the pipeline: each check waits for the scan it hit.
    const uint64_t missingCrc = sensor.emulator->injectMissingCrcChunk(1);
    ASSERT_WAIT_FOR(log.Contains("Frame[" + std::to_string(missingCrc) + "] - dropped - CRC check failed"),
                    "scan " << missingCrc << " without a CRC chunk to be rejected");
    EXPECT_EQ(log.Count("CRC check failed"), 2u);

    const uint64_t afterGap = sensor.emulator->injectIdGap(5);
    ASSERT_WAIT_FOR(
        log.Contains("Frame[" + std::to_string(afterGap) + "] - device/network loss - 5 frame(s) missing"),
        "the gap before scan " << afterGap);
    StreamStatistics s;
    engine.GetStatistics(s);
    EXPECT_EQ(s.lostFramesDevice, 5u);
    EXPECT_EQ(log.Count("device/network loss - 5 frame(s) missing"), 1u);

    ASSERT_WAIT_FOR(receiver->Count() > 0 && receiver->Ids().back() >= afterGap, "scan " << afterGap);
    const size_t before = receiver->Count();
    sensor.emulator->injectGarbage(emu::SensorEmulator::garbageBytes(5000));
    const uint64_t byteWise = sensor.emulator->injectByteWiseSend(1);
    ASSERT_WAIT_FOR(receiver->Count() > 0 && receiver->Ids().back() >= byteWise + 2,
                    "two scans after the byte-wise scan " << byteWise);
    const auto ids = receiver->Ids();
    for (size_t i = before; i < ids.size(); ++i)
        EXPECT_EQ(ids[i], ids[i - 1] + 1) << "garbage or byte-wise sends lost a scan";

    // Apart from the two rejected scans and the gap, nothing was lost.
    engine.GetStatistics(s);
    EXPECT_EQ(s.lostFramesSDK, 0u);

    sensor.emulator->dropStreamConnection(true);
    EXPECT_TRUE(waitUntil([&] { return !engine.IsConnected(); }, 5000ms));
}

TEST_F(EngineTest, StalledListenerDropsOldestWhileTheRingKeepsDraining)
{
    Sensor sensor(64, 64, 0, 1);
    receiver->delay = 20ms;
    const uint64_t count = 200;
    Start(sensor, count);
    ASSERT_TRUE(sensor.emulator->waitForScansSent(count, testwait::Scaled(20000ms)));
    // The decoder took every container out of the ring while the listener lagged far behind.
    auto queue = engine.GetFrameQueue();
    ASSERT_TRUE(waitUntil([&] { return queue->GetReceivedCount() == count; }, 10000ms))
        << queue->GetReceivedCount();
    EXPECT_LT(receiver->Count(), count / 2);
    ASSERT_TRUE(waitUntil([&] { return queue->GetCount() == 0; }, 5000ms));
    StreamStatistics s;
    engine.GetStatistics(s);
    EXPECT_GT(s.lostFramesSDK, count / 2);
    EXPECT_EQ(s.lostFramesDevice, 0u);
    EXPECT_TRUE(waitUntil([&] { return receiver->Count() + s.lostFramesSDK == count; }, 2000ms))
        << receiver->Count() << " + " << s.lostFramesSDK;
    EXPECT_TRUE(log.Contains("- dropped - GenDC frame queue full (2)"));
    const auto ids = receiver->Ids();
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    EXPECT_EQ(ids.back(), count); // the newest scan always gets through
}

} // namespace
