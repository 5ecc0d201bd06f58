// ctest-labels: tsan
// The bounded queue (drop-oldest or reject-newest, take-oldest or take-newest, time-outs, OnDrop) and
// the GenDC frame queue's loss counting, capacity changes and statistics windows on an injected clock.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "sdk/stream/DataBuffer.h"
#include "sdk/stream/GenDCFrameQueue.h"
#include "tests/support/LogCapture.h"
#include "tests/support/WaitFor.h"

namespace {
using Clock = std::chrono::steady_clock;
using Element = std::shared_ptr<int>;

// Keeps the value of each element the queue hands to OnDrop, so a test can compare losses with an
// expected list. The vector has no lock of its own; the tests that read it do so on the thread
// that pushed.
class Recording : public DataBuffer<Element> {
public:
    using DataBuffer::DataBuffer;
    std::vector<int> dropped;

protected:
    void OnDrop(Element& e) override { dropped.push_back(*e); }
};

struct PolicyCase {
    bool rejectNewest, popNewest;
    std::vector<bool> pushResults; // pushing 1, 2, 3 into a queue of 2
    std::vector<int> dropped;
    std::vector<int> popOrder;
};

TEST(DataBuffer, FullQueuePoliciesAndPopOrder)
{
    // Pushing 3 into {1, 2} either evicts 1, and Push still returns true, or refuses 3 and returns
    // false; the refused element goes to OnDrop too. popNewest changes which end Pop takes from,
    // not which element is lost.
    const PolicyCase cases[] = {
        {false, false, {true, true, true}, {1}, {2, 3}},
        {false, true, {true, true, true}, {1}, {3, 2}},
        {true, false, {true, true, false}, {3}, {1, 2}},
        {true, true, {true, true, false}, {3}, {2, 1}},
    };
    for (const auto& c : cases) {
        Recording q(2, c.rejectNewest, c.popNewest);
        std::vector<bool> results;
        for (int i = 1; i <= 3; ++i)
            results.push_back(q.Push(std::make_shared<int>(i)));
        EXPECT_EQ(results, c.pushResults);
        EXPECT_EQ(q.dropped, c.dropped);
        EXPECT_EQ(q.GetCount(), 2u);
        std::vector<int> order;
        while (auto e = q.Pop(0))
            order.push_back(*e);
        EXPECT_EQ(order, c.popOrder) << c.rejectNewest << c.popNewest;
    }
}

TEST(DataBuffer, CapacityBelowOneBecomesOneAndLoweredCapacityDrainsByPushes)
{
    Recording zero(0);
    EXPECT_EQ(zero.GetCapacity(), 1);
    Recording q(5);
    for (int i = 1; i <= 5; ++i)
        q.Push(std::make_shared<int>(i));
    // Lowering the limit evicts nothing by itself. The next push drops 1 and adds 6, so the count
    // holds at 5 - 1 + 1 = 5 instead of falling to 2.
    q.SetCapacityKeepElements(2);
    EXPECT_EQ(q.GetCount(), 5u); // queued elements stay
    q.Push(std::make_shared<int>(6));
    EXPECT_EQ(q.GetCount(), 5u); // each push over capacity drops one oldest
    EXPECT_EQ(q.dropped, (std::vector<int>{1}));
    q.Clear();
    EXPECT_EQ(q.GetCount(), 0u);
    EXPECT_EQ(q.dropped.size(), 1u); // clearing is no drop
}

TEST(DataBuffer, PopTimesOutOrEndsEarlyOnPush)
{
    Recording q(2);
    auto t = Clock::now();
    EXPECT_EQ(q.Pop(0), nullptr);
    EXPECT_EQ(q.Pop(-5), nullptr);
    EXPECT_LT(Clock::now() - t, std::chrono::milliseconds(50));

    t = Clock::now();
    EXPECT_EQ(q.Pop(20), nullptr);
    EXPECT_GE(Clock::now() - t, std::chrono::milliseconds(20));

    // Filled with 99 first, so a TryPop that cleared or replaced it on time-out would show.
    Element out = std::make_shared<int>(99);
    EXPECT_FALSE(q.TryPop(out, 1));
    EXPECT_EQ(*out, 99); // unchanged on time-out

    // The push may come before or during the wait; either way the pop ends long before its time-out.
    std::thread pusher([&] { q.Push(std::make_shared<int>(7)); });
    t = Clock::now();
    EXPECT_TRUE(q.TryPop(out, static_cast<int32_t>(testwait::kDeadline.count())));
    EXPECT_LT(Clock::now() - t, testwait::kDeadline / 2);
    EXPECT_EQ(*out, 7);
    // Joined before q goes out of scope: the thread's lambda refers to q, and destroying a
    // joinable std::thread ends the process.
    pusher.join();
}

// Builds a zeroed buffer with the id at byte 16, where the queue reads it; no other header field
// is filled in. size must be at least 24 for the copy to fit, and it is what the bitrate is
// computed from.
GenDCContainer container(uint64_t id, size_t size = 64)
{
    auto c = std::make_shared<ContainerBytes>(size, 0);
    std::memcpy(c->data() + 16, &id, 8);
    return c;
}

// A time far past the real clock, so the ticks of PushContainer (real clock) never close a window.
uint64_t farFuture()
{
    return static_cast<uint64_t>(steadyClockMs()) + 1000000000ull;
}

TEST(GenDCFrameQueue, IdGapsCountLossesAndRestartsCountNothing)
{
    struct GapCase {
        std::vector<uint64_t> ids;
        uint64_t lost;
        const char* line;
    };
    // The loss is the new id minus the last one minus 1: 14 - 11 - 1 = 2. A repeated or smaller id
    // counts nothing but becomes the new reference, so after 10, 10, 9 the id 12 gives 12 - 9 - 1
    // = 2. Wrapping from UINT64_MAX to 0 is no loss either.
    const GapCase cases[] = {
        {{10, 11, 14}, 2, "Frame[14] - device/network loss - 2 frame(s) missing since id 11"},
        {{10, 10, 9, 12}, 2, "Frame[12] - device/network loss - 2 frame(s) missing since id 9"},
        {{5, 6, 7, 1, 2}, 0, nullptr},
        {{UINT64_MAX - 1, UINT64_MAX, 0}, 0, nullptr},
    };
    for (const auto& c : cases) {
        LogCapture log;
        // Capacity 100 keeps the queue from dropping, so s.lost can come from id gaps alone.
        GenDCFrameQueue q(100);
        for (uint64_t id : c.ids)
            q.PushContainer(container(id));
        StreamStatistics s;
        q.GetStatistics(s);
        EXPECT_EQ(s.lostFramesDevice, c.lost);
        EXPECT_EQ(s.lost, c.lost > 0);
        if (c.line) {
            EXPECT_EQ(log.Count("device/network loss"), 1u) << log.Text();
            EXPECT_TRUE(log.Contains(std::string("[WARN]: ") + c.line)) << log.Text();
        } else {
            EXPECT_FALSE(log.Contains("device/network loss")) << log.Text();
        }
    }
    EXPECT_FALSE(GenDCFrameQueue(2).PushContainer(nullptr));
}

TEST(GenDCFrameQueue, ResetForgetsTheLastIdAndMovesTheBaselines)
{
    GenDCFrameQueue q(2);
    q.PushContainer(container(1));
    q.PushContainer(container(5)); // 3 lost
    StreamStatistics s;
    q.GetStatistics(s);
    EXPECT_EQ(s.lostFramesDevice, 3u);
    q.ResetStatistics();
    q.GetStatistics(s);
    EXPECT_EQ(s.lostFramesDevice, 0u);
    EXPECT_FALSE(s.lost);
    q.LogQueueStatistics(farFuture()); // the tick takes the baselines
    // Had the id 5 been remembered, 100 would add 94 losses; the expected 1 comes from the step to
    // 102. Nothing is popped here, so these pushes also evict 1 and 5, which belongs to
    // lostFramesSDK and not to the count checked.
    q.PushContainer(container(100));   // no gap counted after a reset
    q.PushContainer(container(102));
    q.GetStatistics(s);
    EXPECT_EQ(s.lostFramesDevice, 1u);
    EXPECT_TRUE(s.lost);
}

TEST(GenDCFrameQueue, FullQueueDropsTheOldestWithItsId)
{
    LogCapture log;
    GenDCFrameQueue q(2);
    q.PushContainer(container(1207));
    q.PushContainer(container(1208));
    // The push succeeds although a frame is lost, and the logged id is that of the evicted
    // container, not of the arriving one.
    EXPECT_TRUE(q.PushContainer(container(1209)));
    EXPECT_TRUE(log.Contains("[WARN]: Frame[1207] - dropped - GenDC frame queue full (2)")) << log.Text();
    StreamStatistics s;
    q.GetStatistics(s);
    EXPECT_EQ(s.lostFramesSDK, 1u);
    EXPECT_TRUE(s.lost);
    EXPECT_EQ(GenDCFrameQueue::GetContainerId(q.Pop(0)), 1208u);
}

TEST(GenDCFrameQueue, CapacityChangesTrimWithoutCountingDrops)
{
    LogCapture log;
    GenDCFrameQueue q(2);
    q.SetCapacity(0);
    EXPECT_EQ(q.GetCapacity(), 1);
    q.SetCapacity(2);
    q.PushContainer(container(1));
    q.PushContainer(container(2));
    q.SetCapacity(1);
    EXPECT_EQ(q.GetCount(), 1u);
    EXPECT_EQ(GenDCFrameQueue::GetContainerId(q.Pop(0)), 2u); // the oldest was trimmed
    q.SetCapacity(5);
    const std::string text = log.Text();
    // The line end directly after the 1 tells this line from the one with the trimmed suffix. The
    // value logged is the clamped 1, not the 0 asked for.
    EXPECT_NE(text.find("[INFO]: GenDC frame queue capacity set to 1\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[INFO]: GenDC frame queue capacity set to 1 (trimmed 1 stale frames)\r\n"),
              std::string::npos);
    EXPECT_NE(text.find("[INFO]: GenDC frame queue capacity set to 5\r\n"), std::string::npos);
    EXPECT_EQ(text.find("dropped"), std::string::npos);
    StreamStatistics s;
    q.GetStatistics(s);
    EXPECT_EQ(s.lostFramesSDK, 0u);
}

TEST(GenDCFrameQueue, StatisticsLineOfAFullWindow)
{
    LogCapture log;
    GenDCFrameQueue q(2);
    const uint64_t t0 = farFuture();
    q.LogQueueStatistics(t0);
    // 155 containers of 5,000,000 bytes in 5 s: one dropped, ids 1 -> 4 lose two, one left queued.
    auto a = container(1, 5000000), b = container(4, 5000000);
    for (int i = 0; i < 3; ++i)
        q.PushContainer(a);
    while (q.Pop(0)) {
    }
    // Popping after each push keeps the queue from overflowing, so 3 + 151 + 1 = 155 are received
    // with a single drop. The first b gives 4 - 1 - 1 = 2 device losses.
    for (int i = 0; i < 151; ++i) {
        q.PushContainer(b);
        q.Pop(0);
    }
    q.PushContainer(b);
    for (int i = 0; i < 145; ++i)
        q.CountProcessed();
    q.LogQueueStatistics(t0 + 4999);
    EXPECT_FALSE(log.Contains("GenDC stats")); // the window is not complete
    StreamStatistics s;
    q.GetStatistics(s);
    EXPECT_EQ(s.receiveFrequency, 0.0f); // no window closed yet; losses are current
    EXPECT_EQ(s.lostFramesSDK, 1u);
    EXPECT_EQ(s.lostFramesDevice, 2u);
    // 155 / 5 s = 31 Hz, 31 * 5,000,000 * 8 = 1240 Mbit/s, and 145 / 5 s = 29 Hz. [FILLING] shows
    // with 31 Hz in against 29 Hz out and is absent from the idle window below.
    q.LogQueueStatistics(t0 + 5000);
    EXPECT_TRUE(
        log.Contains("[INFO]: GenDC stats - recv: 31.000000 Hz (1240.000000 Mbit/s) proc: 29.000000 Hz "
                     "queue: 1/2 drop total: 3 (sdk: 1 / dev: 2) [FILLING] [LOST]\r\n"))
        << log.Text();
    q.GetStatistics(s);
    EXPECT_FLOAT_EQ(s.receiveFrequency, 31.0f);
    EXPECT_FLOAT_EQ(s.processFrequency, 29.0f);
    EXPECT_FLOAT_EQ(s.receiveBitrate, 1240.0f);
    EXPECT_TRUE(s.filling);

    // The next window: nothing received, losses stay counted since the last reset.
    q.LogQueueStatistics(t0 + 10000);
    EXPECT_TRUE(log.Contains("recv: 0.000000 Hz (0.000000 Mbit/s) proc: 0.000000 Hz queue: 1/2 drop total: 3 "
                             "(sdk: 1 / dev: 2) [LOST]\r\n"))
        << log.Text();

    // A reset zeroes everything until the next tick takes new baselines.
    q.ResetStatistics();
    q.GetStatistics(s);
    EXPECT_EQ(s.lostFramesSDK + s.lostFramesDevice, 0u);
    // This tick comes 1 ms after the last window closed, yet it takes the baselines and starts a
    // window, which the tick 5000 ms later closes. The queued container survives the reset, hence
    // 1/2.
    q.LogQueueStatistics(t0 + 10001);
    q.LogQueueStatistics(t0 + 15001);
    EXPECT_TRUE(log.Contains("proc: 0.000000 Hz queue: 1/2 drop total: 0 (sdk: 0 / dev: 0)\r\n"))
        << log.Text();
}

TEST(GenDCFrameQueue, BalancedTrafficIsNotFillingAndIdleWindowsStillClose)
{
    LogCapture log;
    GenDCFrameQueue q(2);
    const uint64_t t0 = farFuture();
    q.LogQueueStatistics(t0);
    auto c = container(9, 5000000);
    for (int i = 0; i < 150; ++i) {
        q.PushContainer(c);
        q.Pop(0);
        q.CountProcessed();
    }
    q.LogQueueStatistics(t0 + 5000);
    EXPECT_TRUE(
        log.Contains("GenDC stats - recv: 30.000000 Hz (1200.000000 Mbit/s) proc: 30.000000 Hz queue: 0/2 "
                     "drop total: 0 (sdk: 0 / dev: 0)\r\n"))
        << log.Text();
    q.LogQueueStatistics(t0 + 10000);
    q.LogQueueStatistics(t0 + 15000);
    EXPECT_EQ(log.Count("GenDC stats - recv: 0.000000 Hz"), 2u);
}

TEST(GenDCFrameQueue, LossCountsBeyond32BitsStayExact)
{
    GenDCFrameQueue q(2);
    q.PushContainer(container(1));
    // 2^32 + 2 - 1 - 1 = 2^32, which would read as 0 if cut to 32 bits.
    q.PushContainer(container((1ull << 32) + 2));
    StreamStatistics s;
    q.GetStatistics(s);
    EXPECT_EQ(s.lostFramesDevice, 1ull << 32);
}

TEST(GenDCFrameQueue, PushAndPopOnTwoThreadsLoseNothingUncounted)
{
    GenDCFrameQueue q(2);
    constexpr uint64_t kCount = 20000;
    std::atomic<bool> done{false};
    uint64_t popped = 0;
    std::thread consumer([&] {
        // Runs on after done until the queue is empty. The pushes all come before done is set and
        // no other thread pops, so a count of 0 seen after done is final.
        while (!done.load() || q.GetCount() > 0) {
            q.LogQueueStatistics(static_cast<uint64_t>(steadyClockMs()));
            if (q.Pop(1)) {
                ++popped;
                q.CountProcessed();
            }
        }
    });
    // Checks nothing itself; it reads statistics and count while the other threads push and pop,
    // so that the thread sanitizer sees the overlap.
    std::thread reader([&] {
        StreamStatistics s;
        while (!done.load()) {
            q.GetStatistics(s);
            q.GetCount();
        }
    });
    for (uint64_t id = 1; id <= kCount; ++id)
        q.PushContainer(container(id));
    done.store(true);
    consumer.join();
    reader.join();
    StreamStatistics s;
    q.GetStatistics(s);
    EXPECT_EQ(s.lostFramesDevice, 0u);
    // popped is a plain integer, readable here because the consumer has been joined. Each pushed
    // frame was either popped or evicted by a push into the full queue.
    EXPECT_EQ(popped + s.lostFramesSDK, kCount);
}

} // namespace
