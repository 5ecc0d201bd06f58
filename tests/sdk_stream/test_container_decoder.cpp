// ctest-labels: tsan
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/TcpSocket.h"
#include "sdk/stream/Crc32c.h"
#include "sdk/stream/DataListenerQelt_G4.h"
#include "sdk/stream/OruDataConsumer.h"
#include "sdk/stream/OruDataDecoder.h"
#include "sdk/stream/OruEthProtoDevice.h"
#include "sdk/stream/SDKLogger.h"
#include "tests/support/LogCapture.h"
#include "tests/support/WaitFor.h"

namespace {
using Bytes = std::vector<uint8_t>;
// Stored low byte first, this goes on the wire as FF FF 10 04. The garbage used in these tests
// contains no 0xFF, so it can never look like the start of this marker.
constexpr uint32_t kWrapper = 0x0410FFFF;
constexpr uint32_t kReply = 0x042A1001;
constexpr uint32_t kDescriptor = 0x042A0201;

// Appends the low byte first whatever the host's byte order. Code below that patches lengths and
// trailers with memcpy matches this only on a little-endian host.
void putU32(Bytes& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Id, length, payload, with no trailer and no padding. The length counts its own 8-byte header, so
// the payload "abc" gives 11.
Bytes nested(uint32_t id, const std::string& payload)
{
    Bytes b;
    putU32(b, id);
    putU32(b, static_cast<uint32_t>(8 + payload.size()));
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// A top-level container: header, the given content, CRC trailer.
Bytes wrapper(const std::vector<Bytes>& parts, uint32_t id = kWrapper)
{
    Bytes b;
    putU32(b, id);
    // Placeholder for the length, which is known only once the parts are in; it is patched at
    // offset 4 below.
    putU32(b, 0);
    for (const auto& p : parts)
        b.insert(b.end(), p.begin(), p.end());
    // The 4 added here are the trailer, not yet appended. One nested container with payload "R"
    // gives 8 + 9 + 4 = 21.
    const auto length = static_cast<uint32_t>(b.size() + 4);
    std::memcpy(b.data() + 4, &length, 4);
    putU32(b, 0);
    // The checksum function reads the length from the header to learn how far to go, so the length
    // must already be patched in. The zero trailer just appended is outside its range.
    const uint32_t crc = containerCrc32c(b.data());
    std::memcpy(b.data() + length - 4, &crc, 4);
    return b;
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Records every container a consumer dispatches, whatever its id.
class RecordingListener : public DataListener {
public:
    // Registers each id with the base class; a container whose id is not in this list is not
    // recorded.
    explicit RecordingListener(std::vector<uint32_t> ids)
    {
        for (uint32_t id : ids)
            AddId(id);
    }
    void OnData(const uint8_t* c, uint32_t length) override
    {
        uint32_t id;
        std::memcpy(&id, c, 4);
        std::lock_guard<std::mutex> lock(mutex);
        // Keeps a copy of the whole container, header included, so later comparisons do not depend
        // on the caller's buffer.
        seen.emplace_back(id, Bytes(c, c + length));
    }
    std::mutex mutex;
    std::vector<std::pair<uint32_t, Bytes>> seen;
};

// Collects what the handlers are given. The lock matters in the threaded tests, where handlers run
// on the consumer's thread while the test polls Size().
struct Received {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> items; // (handler, payload)
    void Add(const char* who, const uint8_t* d, uint32_t n)
    {
        std::lock_guard<std::mutex> lock(mutex);
        items.emplace_back(who, std::string(reinterpret_cast<const char*>(d), n));
    }
    size_t Size()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return items.size();
    }
};

// The handlers hold a reference to r, so r must outlive every delivery. Ids other than those of
// these three handlers produce no item unless a test installs a handler of its own.
std::shared_ptr<DataListenerQelt_G4> makeListener(Received& r)
{
    auto l = std::make_shared<DataListenerQelt_G4>();
    l->SetCommandReplyHandler([&r](const uint8_t* d, uint32_t n) { r.Add("reply", d, n); });
    l->SetDescriptorHandler([&r](const uint8_t* d, uint32_t n) { r.Add("descriptor", d, n); });
    l->SetDatabaseHandler([&r](const uint8_t* d, uint32_t n) { r.Add("database", d, n); });
    return l;
}

// The three stages of a control connection, driven step by step on the test's thread.
struct Pipeline {
    // Members are built in declaration order: the registry comes first because the ring, decoder
    // and consumer are all constructed with it, and received comes before the listener that refers
    // to it.
    std::shared_ptr<RingBufferRegistry> registry = std::make_shared<RingBufferRegistry>();
    RingBufferRAW ring{"Qelt_pipe", registry};
    OruDataDecoder decoder;
    OruDataConsumer consumer{registry};
    Received received;
    std::shared_ptr<DataListenerQelt_G4> listener = makeListener(received);
    std::shared_ptr<RecordingListener> recorder;
    uint8_t* wpos = nullptr;
    uint32_t wcount = 0;

    explicit Pipeline(bool crcCheck, uint32_t capacity = 64 * 1024,
                      std::vector<uint32_t> recordIds = {kWrapper, kReply, kDescriptor, 0x11, 0x22, 0x33})
        : decoder("DECD_Qelt", registry, 16, 0x8000, crcCheck),
          recorder(std::make_shared<RecordingListener>(std::move(recordIds)))
    {
        EXPECT_EQ(ring.Create(capacity, 1), 0);
        decoder.AddMarker(kWrapper, 4);
        decoder.SetInputRing(ring.GetName());
        // Chains the stages: bytes go into ring, the decoder announces containers on its output
        // ring, and the consumer reads that one.
        consumer.SetInputRing(decoder.GetOutputRing()->GetName());
        consumer.AddWrapperId(kWrapper);
        consumer.AddWrapperId(0x032A01FF);
        // Both listeners are served from the same stream: the recorder shows which containers were
        // dispatched and in what order, the other one what reached the handlers.
        consumer.SetListener(recorder);
        consumer.AddListener(listener);
        // Readers attach from the downstream end, and before the first write, because a reader
        // that attaches late treats bytes already in its ring as old and skips them.
        EXPECT_TRUE(consumer.BeginConsuming());
        EXPECT_TRUE(decoder.BeginDecoding());
        ring.BeginWrite(wpos, wcount);
    }
    ~Pipeline()
    {
        decoder.EndDecoding();
        consumer.EndConsuming();
    }
    // Runs decoder and consumer until neither can go on; returns the number of steps taken.
    int Pump()
    {
        int steps = 0;
        // The outer loop is needed because each stage can unblock the other: what the consumer
        // finishes may let the decoder release ring space. It ends after a round in which neither
        // took a step.
        for (bool more = true; more;) {
            more = false;
            while (decoder.DecodeStep()) {
                more = true;
                // Gives up on a decoder that keeps reporting progress, so that the call returns
                // instead of spinning here.
                if (++steps > 1000000)
                    return steps;
            }
            while (consumer.ConsumeStep()) {
                more = true;
                ++steps;
            }
        }
        return steps;
    }
    // Writes bytes as one receive would (split only where the ring's free space forces it).
    void Feed(const Bytes& bytes)
    {
        size_t at = 0;
        while (at < bytes.size()) {
            uint32_t room = 0;
            // Refreshes both the write position and the contiguous room on every pass, so a wrap
            // at the ring's end just shortens one piece.
            ring.GetWritable(wpos, room);
            if (room == 0) {
                // A full ring can be drained only by running the later stages on this same thread.
                // If they take no step, waiting would never end, so the feed fails here.
                ASSERT_GT(Pump(), 0) << "ring full and nothing drains it";
                continue;
            }
            uint32_t n = static_cast<uint32_t>(std::min<size_t>(room, bytes.size() - at));
            std::memcpy(wpos, bytes.data() + at, n);
            ring.CommitWrite(wpos, n);
            at += n;
        }
        // Draining before returning makes each call act as a separate receive: the decoder has
        // done all it can with these bytes before the next ones arrive.
        Pump();
    }
    std::vector<std::pair<std::string, std::string>> Items()
    {
        std::lock_guard<std::mutex> lock(received.mutex);
        return received.items;
    }
    // Takes no lock because in a Pipeline the consumer's steps, and so the recorder's calls, run
    // on the calling thread.
    std::vector<uint32_t> RecordedIds()
    {
        std::vector<uint32_t> ids;
        for (auto& [id, bytes] : recorder->seen)
            ids.push_back(id);
        return ids;
    }
};

using Items = std::vector<std::pair<std::string, std::string>>;

} // namespace

TEST(ContainerDecoder, FindsContainersAmidGarbageAndSplitReceives)
{
    const Bytes one = wrapper({nested(kReply, "<reply>1</reply>")});
    const Bytes two = wrapper({nested(kReply, "<reply>2</reply>")});
    Bytes garbage(100);
    std::mt19937 rng(5);
    for (auto& b : garbage)
        b = static_cast<uint8_t>(rng() % 200); // never 0xFF, so no marker hides in it

    struct Case {
        const char* name;
        // Each entry is fed separately, so the decoder runs between them and must carry a partial
        // marker or header over to the next.
        std::vector<Bytes> receives;
    };
    // The split at 3 leaves FF FF 10 in one receive and 04 in the next. The "byte by byte" entry
    // has no receives because the loop below recognises it by name and builds them itself, garbage
    // included.
    const Case cases[] = {
        {"garbage before a marker", {concat({garbage, one})}},
        {"marker split 3 + rest", {Bytes(one.begin(), one.begin() + 3), Bytes(one.begin() + 3, one.end())}},
        {"marker split 1 + 3 + rest",
         {Bytes(one.begin(), one.begin() + 1), Bytes(one.begin() + 1, one.begin() + 4),
          Bytes(one.begin() + 4, one.end())}},
        {"header in, content later",
         {Bytes(one.begin(), one.begin() + 8), Bytes(one.begin() + 8, one.end())}},
        {"byte by byte", {}},
        {"two containers in one receive", {concat({one, two})}},
    };
    for (const auto& c : cases) {
        // A fresh pipeline for each case, so no partial state leaks from one split into the next.
        Pipeline p(false);
        if (std::string(c.name) == "byte by byte") {
            for (uint8_t b : concat({garbage, one}))
                p.Feed(Bytes{b});
        } else {
            for (const auto& r : c.receives)
                p.Feed(r);
        }
        Items expected{{"reply", "<reply>1</reply>"}};
        if (std::string(c.name) == "two containers in one receive")
            expected.emplace_back("reply", "<reply>2</reply>");
        EXPECT_EQ(p.Items(), expected) << c.name;
    }
}

TEST(ContainerDecoder, RoutesNestedContainersByIdWithoutTheirHeaders)
{
    Pipeline p(false);
    p.Feed(wrapper({nested(kReply, "R"), nested(0x11, "eleven"), nested(kDescriptor, "<descriptor/>")}));
    // 0x11 is absent here because no handler is installed for it, yet the recorder below does see
    // it. Handlers get the payload alone, without the 8-byte header.
    EXPECT_EQ(p.Items(), (Items{{"reply", "R"}, {"descriptor", "<descriptor/>"}}));
    // The wrapper reaches a listener first, whole, then each nested container in order.
    EXPECT_EQ(p.RecordedIds(), (std::vector<uint32_t>{kWrapper, kReply, 0x11, kDescriptor}));
    // Index 2 follows the wrapper and the reply. Unlike a handler, a listener is given the nested
    // container with its header.
    EXPECT_EQ(p.recorder->seen[2].second, nested(0x11, "eleven"));
}

TEST(ContainerDecoder, BrokenNestedLengthsEndTheWalk)
{
    // Overwrites only the length field; the bytes present stay those of a well-formed container,
    // so the length is the single thing wrong.
    auto withLength = [](uint32_t id, uint32_t length, const std::string& payload) {
        Bytes b = nested(id, payload);
        std::memcpy(b.data() + 4, &length, 4);
        return b;
    };
    struct Case {
        const char* name;
        Bytes bad;
    };
    // Lengths 0 and 7 cannot cover the 8-byte header, and a step of 0 would never advance. The
    // wrapper built below is 8 + 14 + 16 + 13 + 4 = 55 bytes, so 1000 runs far past its end.
    const Case cases[] = {
        {"nested length 0", withLength(0x22, 0, "xxxxxxxx")},
        {"nested length 7", withLength(0x22, 7, "xxxxxxxx")},
        {"nested container overruns the wrapper", withLength(0x22, 1000, "xxxxxxxx")},
    };
    for (const auto& c : cases) {
        Pipeline p(false);
        p.Feed(wrapper({nested(0x11, "before"), c.bad, nested(kReply, "after")}));
        // What came before the broken container stays delivered; the reply after it is lost, since
        // its position can no longer be known.
        EXPECT_EQ(p.RecordedIds(), (std::vector<uint32_t>{kWrapper, 0x11})) << c.name;
        EXPECT_TRUE(p.Items().empty()) << c.name;
        // The stream goes on: the next container is decoded normally.
        p.Feed(wrapper({nested(kReply, "next")}));
        EXPECT_EQ(p.Items(), (Items{{"reply", "next"}})) << c.name;
    }
}

TEST(ContainerDecoder, ImpossibleLengthsAreFalseMarkers)
{
    const uint32_t capacity = 64 * 1024;
    // The smallest container is 12 bytes, header plus trailer, so 11 is one too few. A ring of
    // this capacity holds at most capacity - 1 unread bytes, so capacity is one too many.
    // Believing such a length would mean waiting for bytes that can never all be present.
    for (uint32_t length : {0u, 4u, 8u, 11u, capacity, capacity + 1, 0xFFFFFFFFu}) {
        Pipeline p(false, capacity);
        Bytes fake;
        putU32(fake, kWrapper);
        putU32(fake, length);
        // Blanks hold no marker byte, so the decoder has to search past them to reach the real
        // container.
        Bytes pad(16, 0x20);
        p.Feed(concat({fake, pad}));
        p.Feed(wrapper({nested(kReply, "real")}));
        EXPECT_EQ(p.Items(), (Items{{"reply", "real"}})) << "length " << length;
        // Nothing is left pending: a step right away has nothing to do.
        EXPECT_FALSE(p.decoder.DecodeStep()) << "length " << length;
    }
}

TEST(ContainerDecoder, LongestContainerTheRingCanHoldIsDecoded)
{
    const uint32_t capacity = 64 * 1024;
    Pipeline p(false, capacity);
    // At most capacity - 1 unread bytes fit.
    std::string payload(capacity - 1 - 8 - 8 - 4, 'p');
    Bytes big = wrapper({nested(kReply, payload)});
    ASSERT_EQ(big.size(), capacity - 1);
    p.Feed(big);
    ASSERT_EQ(p.Items().size(), 1u);
    EXPECT_EQ(p.Items()[0].second.size(), payload.size());
}

TEST(ContainerDecoder, CrcCheckDropsWrongTrailersWithAnErrorLine)
{
    LogCapture log("transport");
    Pipeline p(true);
    Bytes bad = wrapper({nested(kReply, "bad")});
    uint32_t good;
    std::memcpy(&good, bad.data() + bad.size() - 4, 4);
    // Flips one bit of the stored trailer, leaving the content intact, so the checksum computed on
    // receipt is still the old value.
    const uint32_t wrong = good ^ 0x00010000u;
    std::memcpy(bad.data() + bad.size() - 4, &wrong, 4);
    p.Feed(bad);
    p.Feed(wrapper({nested(kReply, "good")}));
    EXPECT_EQ(p.Items(), (Items{{"reply", "good"}}));
    char line[80];
    // The received value comes first and the computed one second, each as eight uppercase hex
    // digits.
    std::snprintf(line, sizeof line, "Wrong CRC32 received 0x%.8X expected 0x%.8X", wrong, good);
    EXPECT_NE(log.Text().find(line), std::string::npos) << log.Text();
}

TEST(ContainerDecoder, DatabaseWrapperNeedsMoreThan16Bytes)
{
    Pipeline p(false);
    // 8 + 4 + 4 bytes: the id sits where a nested container would start, but its length field
    // would already be the trailer. The zero trailer is no obstacle because this pipeline does not
    // check CRCs.
    Bytes tiny; // length 16: header, the table's id, trailer
    putU32(tiny, kWrapper);
    putU32(tiny, 16);
    putU32(tiny, 0x04FA0101);
    putU32(tiny, 0);
    p.Feed(tiny);
    EXPECT_TRUE(p.Items().empty());
    Bytes table = wrapper({nested(0x04FA0101, "TABLE-DATA")});
    p.Feed(table);
    ASSERT_EQ(p.Items().size(), 1u);
    EXPECT_EQ(p.Items()[0].first, "database");
    // The database handler gets the entire wrapper, header and trailer included (8 + 18 + 4 = 30
    // bytes), whereas the reply handler gets a bare payload.
    EXPECT_EQ(p.Items()[0].second, std::string(table.begin(), table.end()));
}

TEST(ContainerDecoder, UserSetFileIsDroppedUntilItsHandlerIsInstalled)
{
    Pipeline p(false);
    p.Feed(wrapper({nested(0x043A1101, "first")}));
    EXPECT_TRUE(p.Items().empty());
    // Installing a handler does not replay anything: "first" is gone, and only "second" appears
    // below. The call falls between two feeds, when no consumer step is running.
    p.listener->SetIdHandler(0x043A1101,
                             [&](const uint8_t* d, uint32_t n) { p.received.Add("userset", d, n); });
    p.Feed(wrapper({nested(0x043A1101, "second")}));
    EXPECT_EQ(p.Items(), (Items{{"userset", "second"}}));
}

TEST(ContainerDecoder, ListenerTrustsNoLengthBeyondItsBytes)
{
    Received r;
    auto l = makeListener(r);
    // 11 bytes in all. OnData is called directly here, so the listener's own length checks are
    // tested without the decoder or consumer in front of it.
    Bytes reply = nested(kReply, "abc");
    l->OnData(reply.data(), static_cast<uint32_t>(reply.size() - 1)); // header claims more than is there
    // 7 bytes are less than a header, so even the length field is incomplete.
    l->OnData(reply.data(), 7);
    Bytes shortHeader = nested(kReply, "abc");
    const uint32_t four = 4;
    // A claimed length of 4 is smaller than the header itself; subtracting 8 from it unsigned
    // would give a huge payload size.
    std::memcpy(shortHeader.data() + 4, &four, 4);
    l->OnData(shortHeader.data(), static_cast<uint32_t>(shortHeader.size()));
    EXPECT_EQ(r.Size(), 0u);
    // The same container with its true size is delivered, so the refusals above were due to the
    // lengths alone.
    l->OnData(reply.data(), static_cast<uint32_t>(reply.size()));
    EXPECT_EQ(r.Size(), 1u);
}

TEST(ContainerDecoder, BytesInUseByTheConsumerStayProtected)
{
    Pipeline p(false, 64 * 1024);
    const Bytes c = wrapper({nested(kReply, std::string(1000, 'q'))});
    // Write the container and let only the decoder run: it has consumed the bytes, the consumer not yet.
    uint32_t n = static_cast<uint32_t>(c.size());
    // Written by hand because Feed would also run the consumer. The container is 8 + 8 + 1000 + 4
    // = 1020 bytes.
    std::memcpy(p.wpos, c.data(), n);
    p.ring.CommitWrite(p.wpos, n);
    while (p.decoder.DecodeStep()) {
    }
    // One extra step after the decoder went idle gives it another chance to release, which it must
    // not take while the consumer has not finished.
    p.decoder.DecodeStep();
    uint8_t* w;
    uint32_t room;
    p.ring.GetWritable(w, room);
    // Writable room is contiguous, so it is bounded by the distance to the ring's end as well as
    // by the free total, which is one slot less because a ring never fills completely.
    const uint32_t toEnd = p.ring.GetSlotCount() - static_cast<uint32_t>(c.size());
    EXPECT_EQ(p.ring.GetHeader()->releaseIndex.load(), 0u) << "the container's first byte is still held";
    const uint32_t freeTotal = p.ring.GetSlotCount() - 1 - static_cast<uint32_t>(c.size());
    EXPECT_EQ(room, std::min(freeTotal, toEnd));
    // Once the consumer has delivered it, the decoder releases the container.
    p.Pump();
    // Lets the decoder notice that the consumer is done. Release then catches up with the write
    // index, as nothing follows the container.
    p.decoder.DecodeStep();
    uint32_t wi = p.ring.GetHeader()->writeIndex.load();
    EXPECT_EQ(p.ring.GetHeader()->releaseIndex.load(), wi);
    EXPECT_EQ(p.Items().size(), 1u);
}

TEST(ContainerDecoder, BytesWrittenRightAfterStartAreDecoded)
{
    // Start returns only once the threads have attached their rings: a container written at once
    // (as a fast sensor's first reply would be) is never skipped as "already there".
    for (int round = 0; round < 20; ++round) {
        auto registry = std::make_shared<RingBufferRegistry>();
        RingBufferRAW ring("Qelt_start", registry);
        ASSERT_EQ(ring.Create(64 * 1024, 1), 0);
        OruDataDecoder decoder("DECD_Qelt", registry, 16, 0x8000, false);
        OruDataConsumer consumer(registry);
        Received received;
        decoder.AddMarker(kWrapper, 4);
        decoder.SetInputRing(ring.GetName());
        consumer.SetInputRing(decoder.GetOutputRing()->GetName());
        consumer.AddWrapperId(kWrapper);
        consumer.SetListener(makeListener(received));
        // The consumer starts first so that it is attached before the decoder can announce
        // anything.
        consumer.Start();
        decoder.Start();
        uint8_t* wpos = nullptr;
        uint32_t wcount = 0;
        ring.BeginWrite(wpos, wcount);
        const Bytes c = wrapper({nested(kReply, "first " + std::to_string(round))});
        // The copy below is a single memcpy, so the whole container must fit the first writable
        // stretch.
        ASSERT_GE(wcount, c.size());
        std::memcpy(wpos, c.data(), c.size());
        uint32_t n = static_cast<uint32_t>(c.size());
        ring.CommitWrite(wpos, n);
        // The result is not checked here; a timeout shows up as a wrong count after the stop,
        // which would also expose a duplicate.
        testwait::WaitFor([&] { return received.Size() >= 1; });
        decoder.Stop();
        // With both threads stopped, the items can be read without the lock.
        consumer.Stop();
        ASSERT_EQ(received.Size(), 1u) << "round " << round;
        EXPECT_EQ(received.items[0].second, "first " + std::to_string(round));
    }
}

TEST(ContainerDecoder, ThreadsDecodeAStreamFromALoopbackPeer)
{
    TcpListener server;
    // Port 0 lets the system choose a free port, which the device is then given through
    // server.Port().
    ASSERT_EQ(server.Listen("127.0.0.1", 0), 0);
    auto registry = std::make_shared<RingBufferRegistry>();
    OruEthProtoDevice device("Qelt", registry, 1u << 20);
    OruDataDecoder decoder("DECD_Qelt", registry, 16, 0x8000, true);
    OruDataConsumer consumer(registry);
    Received received;
    auto listener = makeListener(received);
    decoder.AddMarker(kWrapper, 4);
    consumer.AddWrapperId(kWrapper);
    consumer.SetListener(listener);
    decoder.SetInputRing(device.GetRing()->GetName());
    consumer.SetInputRing(decoder.GetOutputRing()->GetName());
    consumer.Start();
    decoder.Start();
    device.SetIp("127.0.0.1");
    device.SetPort(server.Port());
    ASSERT_TRUE(device.Start());
    TcpSocket peer = server.Accept(5000);
    ASSERT_TRUE(peer.IsOpen());
    // The decoder attached to the ring when its Start returned: it sees everything from the connect on.
    ASSERT_WAIT_FOR(device.IsConnected(), "the receiver's connection");

    const int kCount = 2000;
    Bytes stream;
    std::mt19937 rng(77);
    for (int i = 0; i < kCount; ++i) {
        // 5 to 44 bytes of 0x55 before every seventh container, which the decoder must skip
        // without losing the marker that follows.
        if (i % 7 == 0)
            stream.insert(stream.end(), 5 + rng() % 40, 0x55); // garbage between containers
        // The number at the front identifies the container, and up to 2999 'x' vary its size. The
        // stream comes to about 3 MB, well over the ring's requested 1 MiB, so the ring wraps
        // while all stages run.
        const Bytes c = wrapper({nested(kReply, "r" + std::to_string(i) + std::string(rng() % 3000, 'x'))});
        stream.insert(stream.end(), c.begin(), c.end());
    }
    for (size_t at = 0; at < stream.size();) {
        // Sends of 1 to 5000 bytes ignore container boundaries, so headers, payloads and trailers
        // get cut anywhere.
        size_t n = std::min<size_t>(1 + rng() % 5000, stream.size() - at);
        ASSERT_EQ(peer.SendAll(stream.data() + at, n, 5000), static_cast<ssize_t>(n));
        at += n;
    }
    testwait::WaitFor([&] { return received.Size() >= static_cast<size_t>(kCount); });
    // Stops from the source downwards, so no stage is still being fed by one that runs.
    device.Stop();
    decoder.Stop();
    consumer.Stop();
    ASSERT_EQ(received.Size(), static_cast<size_t>(kCount));
    for (int i = 0; i < kCount; ++i) {
        const std::string& payload = received.items[i].second;
        // Checks order as well as content. With no 'x' in the payload, find returns npos and
        // substr yields the whole string.
        ASSERT_EQ(payload.substr(0, payload.find('x')), "r" + std::to_string(i));
    }
}
