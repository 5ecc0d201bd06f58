// ctest-labels: tsan
// The end of the scan pipeline: the output queue and its settings, the epoch gate (also under a
// storm of acquisition starts), the callback receiver with the user-frame limit, and the exchange of
// the receiver while a callback runs.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "sdk/stream/EpochGatedScanDataDispatcher.h"
#include "sdk/stream/FrameRegistry.h"
#include "sdk/stream/GenDCScanBuffer.h"
#include "sdk/stream/ScanDataCallbackWrapper.h"
#include "tests/sdk_stream/StreamRig.h"
#include "tests/support/LogCapture.h"
#include "tests/support/WaitFor.h"

using namespace std::chrono_literals;
using streamtest::RecordingReceiver;

namespace {

// Builds the smallest scan these tests need: a zeroed 56-byte container with the id in bytes 16 to
// 23, which is where GetId() finds it again. The default epoch of 1 is the value a fresh
// AcquisitionEpoch starts from, so such a scan counts as current until the first AdvanceEpoch().
std::shared_ptr<GenDCScan> makeDispatchScan(uint64_t id, uint64_t epoch = 1)
{
    auto scan = std::make_shared<GenDCScan>();
    scan->rawContainer = std::make_shared<ContainerBytes>(56, 0);
    std::memcpy(scan->rawContainer->data() + 16, &id, 8);
    // Points into the container's own storage, so it is good only while rawContainer is held and
    // keeps its size.
    scan->data = scan->rawContainer->data();
    scan->epoch = epoch;
    return scan;
}

// Pops with a time-out of zero until the queue returns null, so the queue is empty afterwards. The
// ids come back oldest first, which lets a test see both what was dropped and the order of the
// rest.
std::vector<uint64_t> drain(GenDCScanBuffer& queue)
{
    std::vector<uint64_t> ids;
    while (auto scan = queue.Pop(0))
        ids.push_back(scan->GetId());
    return ids;
}

// ---------------------------------------------------------------------------------------------
// Output queue

TEST(GenDCScanBuffer, FullQueueDropsItsOldestSilently)
{
    LogCapture log;
    GenDCScanBuffer queue;
    // The queue holds two scans by default, so the third push evicts id 1 and leaves 2 and 3. That
    // push still returns true: the new scan was taken, an older one paid for it.
    for (uint64_t id = 1; id <= 3; ++id)
        EXPECT_TRUE(queue.Receive(makeDispatchScan(id)));
    EXPECT_EQ(drain(queue), (std::vector<uint64_t>{2, 3}));
    EXPECT_FALSE(log.Contains("[ERROR]") || log.Contains("[WARN]") || log.Contains("[INFO]"))
        << "a drop of the output queue writes no line";
}

TEST(GenDCScanBuffer, PushWakesAWaitingPoller)
{
    GenDCScanBuffer queue;
    // The push may come before or during the wait; either way the poller takes it at once, long
    // before its time-out.
    const auto timeout = testwait::kDeadline;
    std::thread late([&] { queue.Receive(makeDispatchScan(77)); });
    const auto start = std::chrono::steady_clock::now();
    auto scan = queue.Pop(static_cast<int32_t>(timeout.count()));
    // Joined before the ASSERT below, because a fatal failure returns from the test and destroying
    // a joinable std::thread ends the process.
    late.join();
    ASSERT_TRUE(scan);
    EXPECT_EQ(scan->GetId(), 77u);
    // Half the time-out is the dividing line: a poller that slept through the push and found the
    // scan only when its wait ran out would land beyond it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, timeout / 2) << "the push did not wake the poller";
}

// The queue registers its settings with the interface it is built from, and the tests then steer
// it by setting name. The interface is declared first because members are built in that order.
struct QueueSettingsTest : ::testing::Test {
    std::shared_ptr<SettingsInterface> settings = std::make_shared<SettingsInterface>();
    GenDCScanBuffer queue{settings};

    // Starts from -999, a value no test here expects, so a read that fails also fails the caller's
    // comparison. It uses EXPECT because gtest's ASSERT macros cannot be used in a function that
    // returns a value.
    int32_t ReadInt(const std::string& name)
    {
        int32_t value = -999;
        EXPECT_EQ(settings->GetTypedValue(name, value).code, SUCCESS) << name;
        return value;
    }
    // Both ends are included: Push(3, 7) sends five scans.
    void Push(uint64_t from, uint64_t to)
    {
        for (uint64_t id = from; id <= to; ++id)
            queue.Receive(makeDispatchScan(id));
    }
};

TEST_F(QueueSettingsTest, SizeGrowsAndShrinksAtTheNextPush)
{
    EXPECT_EQ(ReadInt("OutputQueueSize"), 2);
    Push(1, 2);
    EXPECT_EQ(settings->SetValue("OutputQueueSize", SettingValue(int32_t{5})).code, SUCCESS);
    // The lower-case name reaches the same setting, so setting names are looked up without regard
    // to case.
    EXPECT_EQ(ReadInt("outputqueuesize"), 5);
    // With 1 and 2 still queued and room for five, 3 to 5 fill the queue, then 6 evicts 1 and 7
    // evicts 2. What is left is 3 to 7.
    Push(3, 7);
    EXPECT_EQ(ReadInt("OutputQueueCounter"), 5)
        << "two kept plus five, one oldest dropped per push once full";

    EXPECT_EQ(settings->SetValue("OutputQueueSize", SettingValue(int32_t{2})).code, SUCCESS);
    EXPECT_EQ(ReadInt("OutputQueueCounter"), 5) << "a smaller capacity keeps what is queued";
    // A push evicts at most one scan, so the queue does not shrink to its new capacity here: 8
    // comes in, 3 goes out, and five remain although the capacity is 2.
    Push(8, 8);
    EXPECT_EQ(ReadInt("OutputQueueCounter"), 5) << "over capacity, each push drops one oldest";
    EXPECT_EQ(drain(queue), (std::vector<uint64_t>{4, 5, 6, 7, 8}));
    // The drain emptied the queue, so the capacity of 2 now applies in full: 9 and 10 fit, and 11
    // evicts 9.
    Push(9, 11);
    EXPECT_EQ(drain(queue), (std::vector<uint64_t>{10, 11}));
}

TEST_F(QueueSettingsTest, SizeRefusesWhatIsNotAPositiveInt)
{
    struct Case {
        SettingValue value;
        int32_t code;
        const char* message;
    };
    // There are two kinds of refusal. An int below 1 is out of range, while any of the other types
    // listed is invalid whatever it contains, so 2.0f fails although it is a whole number. A null
    // message means that the text is not compared.
    const Case cases[] = {
        {SettingValue(int32_t{0}), ARGUMENT_OUT_OF_RANGE, nullptr},
        {SettingValue(int32_t{-3}), ARGUMENT_OUT_OF_RANGE, nullptr},
        {SettingValue(2.0f), ARGUMENT_INVALID, "Wrong argument type. Int expected. "},
        {SettingValue(std::string("4")), ARGUMENT_INVALID, "Wrong argument type. Int expected. "},
        {SettingValue(), ARGUMENT_INVALID, "Wrong argument type. Int expected. "},
    };
    for (const auto& c : cases) {
        const SDKError result = settings->SetValue("OutputQueueSize", c.value);
        EXPECT_EQ(result.code, c.code) << "value index " << c.value.index();
        if (c.message) {
            EXPECT_EQ(result.message, c.message);
        }
        EXPECT_EQ(ReadInt("OutputQueueSize"), 2) << "a refused value changes nothing";
    }
}

TEST_F(QueueSettingsTest, ResetEmptiesAndCounterCounts)
{
    EXPECT_EQ(ReadInt("OutputQueueCounter"), 0);
    Push(1, 2);
    EXPECT_EQ(ReadInt("OutputQueueCounter"), 2);
    // Writing the setting acts as a command: the queued scans are gone by the time SetValue()
    // returns, which both the counter and the empty Pop() confirm.
    EXPECT_EQ(settings->SetValue("ResetOutputQueue", SettingValue(int32_t{1})).code, SUCCESS);
    EXPECT_EQ(ReadInt("OutputQueueCounter"), 0);
    EXPECT_FALSE(queue.Pop(0));

    SettingValue value;
    // The reset can only be written and the counter only be read; each refuses the other direction
    // with a code of its own.
    EXPECT_EQ(settings->GetValue("ResetOutputQueue", value).code, FEATURE_NOT_READABLE);
    EXPECT_EQ(settings->SetValue("OutputQueueCounter", SettingValue(int32_t{3})).code, FEATURE_NOT_WRITEABLE);
}

TEST(GenDCScanBuffer, WithoutSettingsInterfaceRegistersNothing)
{
    GenDCScanBuffer queue; // must not crash; nothing to register into
    // The default capacity belongs to the queue itself and does not depend on a settings
    // interface.
    EXPECT_EQ(queue.GetCapacity(), 2);
}

// ---------------------------------------------------------------------------------------------
// Epoch gate

struct GateTest : ::testing::Test {
    // The gate shares this epoch object, which stands at 1 when each test begins.
    std::shared_ptr<AcquisitionEpoch> epoch = std::make_shared<AcquisitionEpoch>();
    std::shared_ptr<RecordingReceiver> receiver = std::make_shared<RecordingReceiver>();
    EpochGatedScanDataDispatcher gate;
    GateTest()
    {
        gate.SetEpoch(epoch);
        gate.SetReceiver(receiver);
    }
};

TEST_F(GateTest, StaleScanIsTakenAndReleasedWithItsLine)
{
    LogCapture log;
    auto stale = makeDispatchScan(41, 1);
    // A weak pointer tells a scan that was released from one that was merely not delivered but is
    // still held somewhere.
    std::weak_ptr<GenDCScan> staleAlive = stale;
    // The epoch moves from 1 to 2, which turns the scan stamped 1 into a stale one before it
    // reaches the gate.
    EXPECT_EQ(gate.AdvanceEpoch(), 2u);
    // A stale scan counts as taken, hence true. The gate returns false when it gets a null scan or
    // has no receiver to pass one to.
    EXPECT_TRUE(gate.Receive(std::move(stale)));
    EXPECT_TRUE(staleAlive.expired());
    EXPECT_EQ(receiver->Count(), 0u);
    EXPECT_TRUE(log.Contains("[INFO]: Frame[41] - discarded - received before AcquisitionStart"));

    EXPECT_TRUE(gate.Receive(makeDispatchScan(42, 2)));
    EXPECT_EQ(receiver->Ids(), (std::vector<uint64_t>{42}));
    EXPECT_FALSE(log.Contains("Frame[42] - discarded"));
}

TEST_F(GateTest, NullScanNoReceiverAndNoEpoch)
{
    EXPECT_FALSE(gate.Receive(nullptr));
    gate.SetReceiver(nullptr);
    EXPECT_FALSE(gate.Receive(makeDispatchScan(1, 1))) << "no receiver: dropped";
    gate.SetReceiver(receiver);
    gate.SetEpoch(nullptr);
    // The stamp 77 matches no epoch used here; it passes because there is nothing to compare it
    // with.
    EXPECT_TRUE(gate.Receive(makeDispatchScan(2, 77))) << "without an epoch nothing is stale";
    EXPECT_EQ(receiver->Ids(), (std::vector<uint64_t>{2}));
    // With no epoch set there is nothing to advance, and the result is 0 rather than a valid
    // epoch, which starts at 1.
    EXPECT_EQ(gate.AdvanceEpoch(), 0u);
}

TEST_F(GateTest, AdvanceRunsItsWorkUnderTheMutexAfterADeliveryInProgress)
{
    // A receiver that holds the delivery (and with it the gate's mutex) until the start is under way.
    struct Holding : ScanDataReceiver<GenDCScan> {
        std::atomic<bool> entered{false};
        std::atomic<bool> release{false};
        std::atomic<bool> done{false};
        bool Receive(std::shared_ptr<GenDCScan>) override
        {
            entered = true;
            // The wait has a limit of its own, so a release that never comes makes the test fail
            // instead of hanging it.
            EXPECT_TRUE(testwait::WaitFor([&] { return release.load(); }));
            // Set as the last step of the delivery, so work that reads true here must have run
            // after the wait was over.
            done = true;
            return true;
        }
    };
    auto holding = std::make_shared<Holding>();
    gate.SetReceiver(holding);
    std::thread delivering([&] { gate.Receive(makeDispatchScan(1, 1)); });
    // The start may begin only when the delivery is inside the receiver. If AdvanceEpoch() took
    // the mutex first, the epoch would be 2, the scan stamped 1 would be stale, and the receiver
    // would not be called.
    ASSERT_WAIT_FOR(holding->entered.load(), "the delivery to begin");
    bool emptiedAfterDelivery = false;
    uint64_t now = 0;
    std::thread starting(
        [&] { now = gate.AdvanceEpoch([&] { emptiedAfterDelivery = holding->done.load(); }); });
    // It does not matter whether the starting thread has reached AdvanceEpoch() by now: the
    // delivery has held the mutex since it entered, so the work can run only after it. The plain
    // variables are read after both joins, which order the accesses.
    holding->release = true;
    delivering.join();
    starting.join();
    EXPECT_EQ(now, 2u);
    EXPECT_TRUE(emptiedAfterDelivery) << "the acquisition start must wait for the delivery in progress";
}

// Scans stamped with the epoch current when they were made flow while acquisition starts come in
// quick succession; no receiver may ever see a scan of an acquisition that is no longer current.
TEST(EpochGateStress, ThousandStartsNeverDeliverAStaleScan)
{
    auto epoch = std::make_shared<AcquisitionEpoch>();
    struct Checking : ScanDataReceiver<GenDCScan> {
        std::shared_ptr<AcquisitionEpoch> epoch;
        std::atomic<uint64_t> delivered{0};
        std::atomic<uint64_t> stale{0};
        bool Receive(std::shared_ptr<GenDCScan> scan) override
        {
            // This runs while the gate still holds its mutex. Starts go through the same mutex, so
            // the epoch cannot move between the gate's own comparison and this one, and any
            // difference means a stale scan got through.
            if (scan->epoch != epoch->Get())
                ++stale;
            ++delivered;
            return true;
        }
    };
    auto checking = std::make_shared<Checking>();
    checking->epoch = epoch;
    auto gate = std::make_shared<EpochGatedScanDataDispatcher>();
    gate->SetEpoch(epoch);
    gate->SetReceiver(checking);

    std::atomic<bool> done{false};
    std::atomic<uint64_t> sent{0};
    std::vector<std::thread> producers;
    for (int t = 0; t < 2; ++t) {
        producers.emplace_back([&, t] {
            // Gives each producer its own range of ids: the first counts up from 0, the second
            // from 4294967296.
            uint64_t id = static_cast<uint64_t>(t) << 32;
            while (!done.load()) {
                auto scan = makeDispatchScan(++id, epoch->Get());
                std::this_thread::yield(); // widen the window between stamp and dispatch
                gate->Receive(std::move(scan));
                // Counts each scan handed to the gate, stale ones included, so this number can be
                // higher than the number delivered.
                ++sent;
            }
        });
    }
    // Each start waits until a few more scans went through, so scans flow across every start.
    for (int i = 0; i < 1000; ++i) {
        gate->AdvanceEpoch();
        // Waiting on sent rather than on delivered means that dropped scans also count as
        // progress. The two-second deadline keeps one start from blocking the test if the
        // producers get no processor time.
        const uint64_t target = sent.load() + 3;
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        while (sent.load() < target && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
    }
    done = true;
    for (auto& p : producers)
        p.join();
    // The epoch began at 1 and was advanced 1000 times.
    EXPECT_EQ(epoch->Get(), 1001u);
    EXPECT_GT(sent.load(), 0u);
    EXPECT_GT(sent.load(), 3000u);
    // Without deliveries, a stale count of zero would prove nothing.
    EXPECT_GT(checking->delivered.load(), 0u);
    EXPECT_EQ(checking->stale.load(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Callback receiver

struct CallbackLog {
    std::vector<FrameHandle_t*> handles;
    std::vector<bool> registeredDuringCall;
    // Must be set before the first callback, which uses it without a null check.
    FrameRegistry* registry = nullptr;
    void* user = nullptr;
};

// Looks its own frame up in the registry during the call, because a check made after Receive()
// could not tell whether the frame was registered before the callback or after it.
void recordingCallback(FrameHandle_t* frame, void* user)
{
    auto* log = static_cast<CallbackLog*>(user);
    log->handles.push_back(frame);
    log->registeredDuringCall.push_back(log->registry->Get(frame).has_value());
    log->user = user;
}

TEST(ScanDataCallbackWrapper, RegistersTheFrameBeforeCallingBack)
{
    LogCapture logCapture;
    FrameRegistry registry;
    CallbackLog log;
    log.registry = &registry;
    ScanDataCallbackWrapper wrapper(&recordingCallback, &log, nullptr, registry);
    auto scan = makeDispatchScan(7);
    // Taken before the move, which leaves scan empty. The handle passed to the callback must be
    // this very address.
    GenDCScan* address = scan.get();
    EXPECT_TRUE(wrapper.Receive(std::move(scan)));
    ASSERT_EQ(log.handles.size(), 1u);
    EXPECT_EQ(static_cast<void*>(log.handles[0]), static_cast<void*>(address));
    EXPECT_TRUE(log.registeredDuringCall[0]);
    EXPECT_EQ(log.user, &log);
    EXPECT_EQ(registry.Count(), 1u) << "the frame stays held until the caller releases it";
    // The duration is whatever the callback took: a loaded machine under the sanitizers can take a
    // millisecond or more even for this one.
    const std::string text = logCapture.Text();
    const std::string line = "[DEBUG]: Frame [7] calback executed.Duration: ";
    const size_t at = text.find(line);
    ASSERT_NE(at, std::string::npos) << text;
    // The first character after the prefix that is not a digit must lie beyond the prefix, which
    // proves at least one digit, and must begin the unit.
    const size_t digits = text.find_first_not_of("0123456789", at + line.size());
    ASSERT_NE(digits, std::string::npos) << text.substr(at);
    EXPECT_GT(digits, at + line.size()) << "no duration in: " << text.substr(at);
    EXPECT_EQ(text.compare(digits, 4, "[ms]"), 0) << text.substr(at);
}

TEST(ScanDataCallbackWrapper, TenHeldFramesStopDeliveryUntilOneIsReleased)
{
    LogCapture logCapture;
    FrameRegistry registry;
    std::vector<std::shared_ptr<GenDCScan>> held;
    // Fills the registry directly with ten frames, ids 100 to 109, so the limit is reached without
    // a single callback.
    for (uint64_t id = 100; id < 110; ++id) {
        held.push_back(makeDispatchScan(id));
        registry.Set(FrameRegistry::HandleOf(held.back().get()), held.back());
    }
    CallbackLog log;
    log.registry = &registry;
    ScanDataCallbackWrapper wrapper(&recordingCallback, &log, nullptr, registry);
    auto dropped = makeDispatchScan(1);
    std::weak_ptr<GenDCScan> droppedAlive = dropped;
    EXPECT_FALSE(wrapper.Receive(std::move(dropped)));
    EXPECT_TRUE(log.handles.empty()) << "the callback must not be called at the limit";
    // The scan was moved in, so the test no longer holds it: expiry shows that a refused scan is
    // released at once and not kept for later.
    EXPECT_TRUE(droppedAlive.expired());
    EXPECT_EQ(registry.Count(), 10u);
    EXPECT_FALSE(logCapture.Contains("Frame [1]")) << "a drop at the limit writes no line";

    // Frees a place in the registry, not the scan, which held still owns. The next scan takes that
    // place, so the count is back at ten.
    EXPECT_TRUE(registry.Remove(FrameRegistry::HandleOf(held[3].get())));
    EXPECT_TRUE(wrapper.Receive(makeDispatchScan(2)));
    EXPECT_EQ(log.handles.size(), 1u);
    EXPECT_EQ(registry.Count(), 10u);
}

// The sensor's last delivered container is that of the last scan called back with, recorded once the
// callback has returned; a scan dropped at the limit leaves it as it was.
TEST(ScanDataCallbackWrapper, RecordsTheContainerOfTheLastScanCalledBack)
{
    using Container = std::shared_ptr<ContainerBytes>;
    FrameRegistry registry;
    auto delivered = std::make_shared<LastRawContainer>();
    struct Ctx {
        LastRawContainer* delivered;
        std::vector<Container> recordedDuringCall;
    } ctx{delivered.get(), {}};
    ScanDataCallbackWrapper wrapper(
        [](FrameHandle_t*, void* user) {
            auto* c = static_cast<Ctx*>(user);
            // Reads the record from inside the call, where it must still show the scan before this
            // one.
            c->recordedDuringCall.push_back(c->delivered->Get());
        },
        &ctx, delivered, registry);
    std::vector<std::shared_ptr<GenDCScan>> scans;
    // One scan more than the limit. No frame is given back in this test, so the last scan is the
    // one that gets refused.
    for (uint64_t id = 1; id <= FrameRegistry::kUserFrameLimit + 1; ++id)
        scans.push_back(makeDispatchScan(id));

    for (size_t i = 0; i < FrameRegistry::kUserFrameLimit; ++i) {
        EXPECT_TRUE(wrapper.Receive(scans[i]));
        EXPECT_EQ(delivered->Get(), scans[i]->rawContainer) << i;
    }
    ASSERT_EQ(ctx.recordedDuringCall.size(), FrameRegistry::kUserFrameLimit);
    // The first call finds no container recorded yet; the second finds that of the first scan, not
    // its own.
    EXPECT_EQ(ctx.recordedDuringCall[0], nullptr);
    EXPECT_EQ(ctx.recordedDuringCall[1], scans[0]->rawContainer) << "recorded before its callback returned";

    EXPECT_FALSE(wrapper.Receive(scans.back()));
    EXPECT_EQ(delivered->Get(), scans[FrameRegistry::kUserFrameLimit - 1]->rawContainer)
        << "a scan dropped at the limit was recorded";
}

// The callback may give its frame back from inside the call; the registry's mutex is not held then.
TEST(ScanDataCallbackWrapper, CallbackMayReleaseItsOwnFrame)
{
    FrameRegistry registry;
    struct Ctx {
        FrameRegistry* registry;
        bool released = false;
    } ctx{&registry};
    ScanDataCallbackWrapper wrapper(
        [](FrameHandle_t* frame, void* user) {
            auto* c = static_cast<Ctx*>(user);
            c->released = c->registry->Remove(frame);
        },
        &ctx, nullptr, registry);
    // Receive() still reports success although the frame has left the registry by the time the
    // callback returns, and the count of 0 shows that it is not put back.
    EXPECT_TRUE(wrapper.Receive(makeDispatchScan(3)));
    EXPECT_TRUE(ctx.released);
    EXPECT_EQ(registry.Count(), 0u);
}

TEST(ScanDataDispatcher, SetReceiverWaitsForARunningCallback)
{
    FrameRegistry registry;
    struct Gate {
        std::atomic<bool> entered{false};
        std::atomic<bool> release{false};
        std::atomic<int> calls{0};
    } blocker;
    auto wrapper = std::make_shared<ScanDataCallbackWrapper>(
        [](FrameHandle_t* frame, void* user) {
            auto* g = static_cast<Gate*>(user);
            ++g->calls;
            g->entered = true;
            EXPECT_TRUE(testwait::WaitFor([&] { return g->release.load(); }));
            (void)frame;
        },
        &blocker, nullptr, registry);
    // No epoch is set, so no scan is stale here and the test is about the exchange of receivers
    // alone.
    EpochGatedScanDataDispatcher dispatcher;
    dispatcher.SetReceiver(wrapper);

    std::thread consumer([&] { dispatcher.Receive(makeDispatchScan(1)); });
    // The exchange must start while the callback is running; before that, SetReceiver() would have
    // nothing to wait for.
    ASSERT_TRUE(streamtest::waitUntil([&] { return blocker.entered.load(); }, 5000ms));

    auto queue = std::make_shared<GenDCScanBuffer>();
    std::atomic<bool> replaced{false};
    std::thread caller([&] {
        dispatcher.SetReceiver(queue);
        replaced = true;
    });
    // The flag cannot turn true before release is set below, unless the callback's own wait has
    // run into its limit.
    EXPECT_FALSE(replaced.load()) << "SetReceiver returned while the callback was still running";
    blocker.release = true;
    consumer.join();
    caller.join();
    EXPECT_TRUE(replaced.load());

    // Sent after the exchange, so it must land in the queue, while the call count of the old
    // receiver stays at 1.
    EXPECT_TRUE(dispatcher.Receive(makeDispatchScan(2)));
    EXPECT_EQ(blocker.calls.load(), 1) << "the old receiver got a scan after it was replaced";
    EXPECT_EQ(queue->GetCount(), 1u);
}

} // namespace
