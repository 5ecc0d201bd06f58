// ctest-labels: tsan
// The queued event: pushes with and without modification types, delivery through a timed wait ended by
// items, time-outs, kills and closes, flushing, the counters, the event information and the life cycle
// of registration.

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/gentl/GenTLTestSupport.h"
#include "tests/support/WaitFor.h"
#include "vezer_izov/runtime/ErrorHandling.h"
#include "vezer_izov/runtime/GenTLEvent.h"
#include "vezer_izov/runtime/MiscUtils.h"

namespace {

using namespace GenTLCore;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// A kind whose items are byte strings copied out whole, that records what it discards and overwrites.
class TestEvent : public GenTLEventImpl<Bytes> {
public:
    // With accept set, items can be pushed while the event is not registered; by default such
    // pushes are refused.
    explicit TestEvent(bool accept = false) : GenTLEventImpl<Bytes>(accept) {}
    EVENT_TYPE GetEventType() const override { return EVENT_MODULE; }
    // Matches the 16-byte buffer in Take, so items in these tests must not be longer. It differs
    // from the 12 below so that the information test can tell the two limits apart.
    size_t GetEventSizeMax() const override { return 16; }
    size_t GetDataSizeMax() const override { return 12; }
    GC_ERROR GetEventDataInfo(const void*, size_t, EVENT_DATA_INFO_CMD, INFO_DATATYPE*, void*,
                              size_t*) override
    {
        return GC_ERR_NOT_IMPLEMENTED;
    }

    std::vector<Bytes> discarded; // touched under the event's lock only, read after the threads ended
    int overwrites = 0;

protected:
    // On entry *size is the room in the buffer, on success the length of the item. A refusal must
    // leave *size alone, and the base class then keeps the item queued.
    GC_ERROR CopyItem(const Bytes& item, void* buffer, size_t* size) override
    {
        if (*size < item.size())
            return ReportError(GC_ERR_BUFFER_TOO_SMALL,
                               "EventGetData: the buffer is too small to hold the data.");
        std::memcpy(buffer, item.data(), item.size());
        *size = item.size();
        return GC_ERR_SUCCESS;
    }
    // Reached for items dropped through a null buffer, a flush or a close. Items handed back to
    // the caller of PushItem do not pass through here.
    void OnItemDiscarded(Bytes& item) override { discarded.push_back(item); }
    // Called when a push reuses the oldest item's storage for the new one. Counting the calls lets
    // the tests tell reuse from removing and appending.
    void OverwriteItem(Bytes& dst, const Bytes& src) override
    {
        ++overwrites;
        dst = src;
    }
};

// A finished and (optionally) registered event, closed again before it goes.
struct EventFixture {
    // Pass open as false to test an event before its registration; construction is finished in
    // either case.
    explicit EventFixture(bool open = true, bool accept_unregistered = false) : evt(accept_unregistered)
    {
        evt.FinishConstruction();
        if (open) {
            EXPECT_EQ(evt.Open(), GC_ERR_SUCCESS);
        }
    }
    // Runs for events that were never opened or are closed already as well, so a test may close
    // its event itself.
    ~EventFixture() { evt.Close(); }
    TestEvent evt;
};

using gentl_test::ExpectLastError;

// Takes one item with a 16-byte buffer; the item's bytes or the failure code as text.
struct Taken {
    GC_ERROR code;
    Bytes item;
};
// The default time-out of 0 answers at once. On success size holds the item's length, which cuts
// the unused rest of the buffer off.
Taken Take(GenTLEvent& evt, uint64_t timeout = 0)
{
    uint8_t buffer[16] = {};
    size_t size = sizeof buffer;
    const GC_ERROR code = evt.GetEventData(buffer, &size, timeout);
    if (code != GC_ERR_SUCCESS)
        return {code, {}};
    return {code, Bytes(buffer, buffer + size)};
}

// V has to be exactly as wide as the command's answer: a smaller one is refused by the event, and
// a larger one fails the size check.
template <class V> V Info(GenTLEvent& evt, EVENT_INFO_CMD cmd, INFO_DATATYPE expected_type)
{
    V value{};
    size_t size = sizeof value;
    INFO_DATATYPE type = -1;
    EXPECT_EQ(evt.GetEventInfo(cmd, &type, &value, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(type, expected_type);
    EXPECT_EQ(size, sizeof value);
    return value;
}
size_t InQueue(GenTLEvent& evt)
{
    return Info<size_t>(evt, EVENT_NUM_IN_QUEUE, INFO_DATATYPE_SIZET);
}
uint64_t Fired(GenTLEvent& evt)
{
    return Info<uint64_t>(evt, EVENT_NUM_FIRED, INFO_DATATYPE_UINT64);
}

// Runs GetEventData on a thread of its own and lets the test wait until that thread is blocked in the
// kernel (the wait), read from the thread's scheduler state.
class Consumer {
public:
    // The thread uses both this object and evt by reference. The event must therefore outlive the
    // consumer, which the tests get by declaring the fixture first.
    Consumer(GenTLEvent& evt, uint64_t timeout)
    {
        // Started in the constructor body, when all members are initialised. As an initialiser of
        // thread_, the first member, the thread could write tid_ or result_ before those were set
        // up themselves.
        thread_ = std::thread([this, &evt, timeout] {
            // The kernel's thread id, needed to look up the scheduler state; std::thread::id does
            // not offer it portably.
            tid_ = static_cast<pid_t>(syscall(SYS_gettid));
            const Clock::time_point start = Clock::now();
            result_ = Take(evt, timeout);
            LastErrorInfo info;
            // The error record belongs to the thread that failed, so the text has to be fetched
            // here and not by the test's thread.
            if (GetLastErrorInfo(info))
                text_ = info.text;
            elapsed_ms_ = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
            // Set last, so that once Done() is true the result, the text and the elapsed time are
            // complete.
            done_ = true;
        });
    }
    ~Consumer()
    {
        // Joining lasts until GetEventData returns. A consumer waiting without limit must be
        // released by an item, a kill or a close before it goes out of scope.
        if (thread_.joinable())
            thread_.join();
    }
    // True once the thread sleeps (state S) while it has not returned.
    bool AwaitBlocked()
    {
        // Seen asleep on several looks in a row, so that a passing sleep on the way in hardly counts.
        int asleep = 0;
        return testwait::WaitFor([&] {
            // One look that finds the thread awake or finished sets the count back to 0, so five
            // sleeping looks must follow each other without a break.
            asleep = !done_ && testwait::ThreadSleeps(tid_.load()) ? asleep + 1 : 0;
            return asleep >= 5;
        });
    }
    // May be called once, since joining a thread twice throws. Text() and ElapsedMs() are plain
    // members written by the thread, so read them after this call.
    Taken Join()
    {
        thread_.join();
        return result_;
    }
    bool Done() const { return done_; }
    const std::string& Text() const { return text_; }
    int64_t ElapsedMs() const { return elapsed_ms_; }

private:
    std::thread thread_;
    std::atomic<pid_t> tid_{0};
    std::atomic<bool> done_{false};
    // Starts as a failure code, so a result that was never written cannot pass for a delivery.
    Taken result_{GC_ERR_ERROR, {}};
    std::string text_;
    int64_t elapsed_ms_ = 0;
};

class EventQueue : public ::testing::Test {
protected:
    void SetUp() override { ResetAllLastErrors(); }
    // Turns a failed internal assertion into an AssertionFailure exception, which the tests can
    // expect with EXPECT_THROW.
    gentl_test::ScopedAssertionHandler handler_{&gentl_test::ThrowingHandler};
};

TEST_F(EventQueue, DeliversOldestFirstAndCounts)
{
    EventFixture f;
    EXPECT_EQ(f.evt.GetID(), MakeEventID(EVENT_MODULE));
    EXPECT_TRUE(f.evt.PushItem(Bytes{1}));
    EXPECT_TRUE(f.evt.PushItem(Bytes{2, 2}));
    const Bytes third{3, 3, 3};
    EXPECT_TRUE(f.evt.PushItem(third));
    EXPECT_EQ(InQueue(f.evt), 3u);
    EXPECT_EQ(Fired(f.evt), 3u);
    EXPECT_EQ(f.evt.GetNumInQueue(), 3u);

    EXPECT_EQ(Take(f.evt).item, Bytes{1});
    // A null buffer drops the oldest item without touching the size or the delivered count.
    size_t size = 77;
    EXPECT_EQ(f.evt.GetEventData(nullptr, &size, 0), GC_ERR_SUCCESS);
    EXPECT_EQ(size, 77u);
    EXPECT_EQ(f.evt.discarded, std::vector<Bytes>{Bytes({2, 2})});
    EXPECT_EQ(Take(f.evt).item, third);
    // Three items were fired and one was dropped through the null buffer, so two count as
    // delivered. The fired count does not go down when items leave.
    EXPECT_EQ(f.evt.GetNumDelivered(), 2u);
    EXPECT_EQ(InQueue(f.evt), 0u);
    EXPECT_EQ(Fired(f.evt), 3u);
    f.evt.ResetNumDelivered();
    EXPECT_EQ(f.evt.GetNumDelivered(), 0u);
}

TEST_F(EventQueue, BufferTooSmallKeepsTheItem)
{
    EventFixture f;
    ASSERT_TRUE(f.evt.PushItem(Bytes{9, 8, 7, 6}));
    uint8_t buffer[4] = {0, 0, 0, 0};
    // The storage really has 4 bytes; only the stated size is one short of the item, so the
    // refusal rests on the size alone.
    size_t size = 3;
    EXPECT_EQ(f.evt.GetEventData(buffer, &size, 0), GC_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(f.evt.GetNumDelivered(), 0u);
    size = 4;
    EXPECT_EQ(f.evt.GetEventData(buffer, &size, 0), GC_ERR_SUCCESS);
    EXPECT_EQ(Bytes(buffer, buffer + 4), (Bytes{9, 8, 7, 6}));
    EXPECT_EQ(f.evt.GetNumDelivered(), 1u);
}

TEST_F(EventQueue, BufferWithoutSizePointerIsRefusedAfterAPendingKill)
{
    EventFixture f;
    uint8_t buffer[4];
    // Refused even though the queue is empty: the missing size pointer is noticed before the queue
    // is looked at, otherwise this would be a time-out.
    EXPECT_EQ(f.evt.GetEventData(buffer, nullptr, 0), GC_ERR_INVALID_PARAMETER);
    ExpectLastError(GC_ERR_INVALID_PARAMETER, "GetEventData: invalid buffer size pointer.");
    ASSERT_TRUE(f.evt.PushItem(Bytes{1}));
    EXPECT_EQ(f.evt.GetEventData(buffer, nullptr, 0), GC_ERR_INVALID_PARAMETER);
    // The token goes first, then the check; the item stays.
    EXPECT_EQ(f.evt.Kill(), GC_ERR_SUCCESS);
    EXPECT_EQ(f.evt.GetEventData(buffer, nullptr, 0), GC_ERR_ABORT);
    EXPECT_EQ(f.evt.GetEventData(buffer, nullptr, 0), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(InQueue(f.evt), 1u);
}

TEST_F(EventQueue, PushesAreRefusedWhileNotRegisteredUnlessTheKindAcceptsThem)
{
    EventFixture closed(false);
    EXPECT_FALSE(closed.evt.PushItem(Bytes{1}));
    std::vector<Bytes> returned;
    // The push with a modification type obeys the same rule, even for a plain append.
    EXPECT_FALSE(closed.evt.PushItem(Bytes{1}, EventQueueModification::Append, returned));
    EXPECT_EQ(closed.evt.GetNumInQueue(), 0u);
    EXPECT_EQ(Fired(closed.evt), 0u);

    EventFixture accepting(false, true);
    EXPECT_TRUE(accepting.evt.PushItem(Bytes{1}));
    EXPECT_EQ(accepting.evt.GetNumInQueue(), 1u);
    // Registration keeps what is queued, and restarts the fired count.
    ASSERT_EQ(accepting.evt.Open(), GC_ERR_SUCCESS);
    EXPECT_EQ(accepting.evt.GetNumInQueue(), 1u);
    EXPECT_EQ(Fired(accepting.evt), 0u);
}

TEST_F(EventQueue, ModificationTypes)
{
    // queued is pushed first, then the single item n with the given type. queue_after lists what
    // is left, oldest first, and returned what the push hands back to its caller.
    struct Case {
        const char* name;
        std::vector<Bytes> queued;
        int32_t type;
        bool accepted;
        std::vector<Bytes> queue_after;
        std::vector<Bytes> returned;
        int overwrites;
    };
    const Bytes n{0xEE};
    // With 1, 2, 3 queued, overwriting the oldest reuses the storage of 1 and moves it to the end:
    // 2, 3, n. Keeping one does the same but hands 2 and 3 back, leaving n. Replacing all hands
    // back 1, 2 and 3 and overwrites nothing. Both overwriting types need an item to reuse and
    // refuse an empty queue; the other two accept it.
    const std::vector<Case> cases = {
        {"append", {{1}, {2}}, EventQueueModification::Append, true, {{1}, {2}, n}, {}, 0},
        {"append to empty", {}, EventQueueModification::Append, true, {n}, {}, 0},
        {"overwrite oldest",
         {{1}, {2}, {3}},
         EventQueueModification::OverwriteOldest,
         true,
         {{2}, {3}, n},
         {},
         1},
        {"overwrite oldest, empty", {}, EventQueueModification::OverwriteOldest, false, {}, {}, 0},
        {"keep one",
         {{1}, {2}, {3}},
         EventQueueModification::OverwriteOldestKeepOne,
         true,
         {n},
         {{2}, {3}},
         1},
        {"keep one of one", {{1}}, EventQueueModification::OverwriteOldestKeepOne, true, {n}, {}, 1},
        {"keep one, empty", {}, EventQueueModification::OverwriteOldestKeepOne, false, {}, {}, 0},
        {"replace all", {{1}, {2}, {3}}, EventQueueModification::ReplaceAll, true, {n}, {{1}, {2}, {3}}, 0},
        {"replace all, empty", {}, EventQueueModification::ReplaceAll, true, {n}, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EventFixture f;
        for (const Bytes& b : c.queued)
            ASSERT_TRUE(f.evt.PushItem(b));
        // Set after the first pushes, so the captured output starts with the push under test.
        gentl_test::ScopedLogLevel level(kLogLevelDebug);
        gentl_test::CapturedOutput out;
        std::vector<Bytes> returned;
        EXPECT_EQ(f.evt.PushItem(n, c.type, returned), c.accepted);
        EXPECT_EQ(returned, c.returned);
        EXPECT_EQ(f.evt.overwrites, c.overwrites);
        // A refused push does not count as fired: overwriting the oldest of an empty queue leaves
        // 0.
        EXPECT_EQ(Fired(f.evt), c.queued.size() + (c.accepted ? 1 : 0));
        // The message appears when something is handed back, with the number in it, and stays away
        // otherwise.
        const bool logged =
            !out.Lines().empty() && out.Lines()[0].find("Returning " + std::to_string(c.returned.size()) +
                                                        " events") != std::string::npos;
        EXPECT_EQ(logged, !c.returned.empty());
        std::vector<Bytes> left;
        // Empties the queue oldest first and stops at the first failure, which is the time-out of
        // an empty queue.
        for (Taken t = Take(f.evt); t.code == GC_ERR_SUCCESS; t = Take(f.evt))
            left.push_back(t.item);
        EXPECT_EQ(left, c.queue_after);
        // Handed back, not discarded: the caller owns them now.
        EXPECT_TRUE(f.evt.discarded.empty());
    }
}

TEST_F(EventQueue, UnknownModificationTypeIsAnInternalError)
{
    gentl_test::ExpectAssertion("false && \"Unknown queue modification type requested\"", "PushItem");
    gentl_test::ExpectAssertion("returned_events.empty ()", "PushItem");
    EventFixture f;
    std::vector<Bytes> returned;
    // 4 matches none of the four types.
    EXPECT_THROW(f.evt.PushItem(Bytes{1}, 4, returned), gentl_test::AssertionFailure);
    // The output vector must come in empty. Items already in it could not be told from the ones
    // the push hands back.
    std::vector<Bytes> not_empty{{5}};
    EXPECT_THROW(f.evt.PushItem(Bytes{1}, EventQueueModification::Append, not_empty),
                 gentl_test::AssertionFailure);
}

TEST_F(EventQueue, TimeOutZeroAnswersAtOnce)
{
    EventFixture f;
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(Take(f.evt, 0).code, GC_ERR_TIMEOUT);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(100));
    ExpectLastError(GC_ERR_TIMEOUT, "GetEventData: wait operation timed out");
    ASSERT_TRUE(f.evt.PushItem(Bytes{4}));
    EXPECT_EQ(Take(f.evt, 0).item, Bytes{4});
}

TEST_F(EventQueue, FiniteTimeOutElapsesOrDeliversWhatArrives)
{
    EventFixture f;
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(Take(f.evt, 60).code, GC_ERR_TIMEOUT);
    // A steady clock is used, so a change of the system time cannot disturb this lower bound.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(60));

    // The time-out of 20 seconds is twice the limit checked below, so finishing within 10 seconds
    // shows that the item ended the wait.
    Consumer c(f.evt, 20000);
    ASSERT_TRUE(c.AwaitBlocked());
    ASSERT_TRUE(f.evt.PushItem(Bytes{5, 5}));
    const Taken t = c.Join();
    EXPECT_EQ(t.code, GC_ERR_SUCCESS);
    EXPECT_EQ(t.item, (Bytes{5, 5}));
    EXPECT_LT(c.ElapsedMs(), 10000);
}

TEST_F(EventQueue, KillEndsAnInfiniteWaitPromptly)
{
    EventFixture f;
    Consumer c(f.evt, GENTL_INFINITE);
    // The kill must meet a thread that is already waiting. An earlier kill would be found pending
    // on entry and would give a different error text.
    ASSERT_TRUE(c.AwaitBlocked());
    const Clock::time_point kill_time = Clock::now();
    EXPECT_EQ(f.evt.Kill(), GC_ERR_SUCCESS);
    EXPECT_EQ(c.Join().code, GC_ERR_ABORT);
    EXPECT_LT(Clock::now() - kill_time, std::chrono::seconds(2));
    EXPECT_EQ(c.Text(), "GetEventData: wait operation aborted");
    // The token was used up by the wait.
    EXPECT_EQ(Take(f.evt, 0).code, GC_ERR_TIMEOUT);
}

TEST_F(EventQueue, KillsAddUpAndKeepQueuedItems)
{
    EventFixture f;
    ASSERT_TRUE(f.evt.PushItem(Bytes{6}));
    // Kills are counted, not merged: two of them abort the next two calls, and the queued item is
    // delivered by the third. These calls find the kill on entry and report an aborted state,
    // where a call woken from its wait reports an aborted wait.
    EXPECT_EQ(f.evt.Kill(), GC_ERR_SUCCESS);
    EXPECT_EQ(f.evt.Kill(), GC_ERR_SUCCESS);
    EXPECT_EQ(Take(f.evt).code, GC_ERR_ABORT);
    ExpectLastError(GC_ERR_ABORT, "GetEventData: event was in aborted state");
    EXPECT_EQ(Take(f.evt).code, GC_ERR_ABORT);
    EXPECT_EQ(InQueue(f.evt), 1u);
    EXPECT_EQ(Take(f.evt).item, Bytes{6});
    EXPECT_EQ(Take(f.evt).code, GC_ERR_TIMEOUT);
}

TEST_F(EventQueue, FlushDiscardsItemsButNotCountersOrWaiters)
{
    EventFixture f;
    for (uint8_t i = 1; i <= 3; ++i)
        ASSERT_TRUE(f.evt.PushItem(Bytes{i}));
    {
        gentl_test::ScopedLogLevel level(kLogLevelDebug);
        gentl_test::CapturedOutput out;
        EXPECT_EQ(f.evt.Flush(), GC_ERR_SUCCESS);
        ASSERT_EQ(out.Lines().size(), 1u);
        EXPECT_NE(out.Lines()[0].find("Flushing 3 events"), std::string::npos);
        // An empty queue flushes silently.
        EXPECT_EQ(f.evt.Flush(), GC_ERR_SUCCESS);
        EXPECT_EQ(out.Lines().size(), 1u);
    }
    // The discard hook sees the items in queue order.
    EXPECT_EQ(f.evt.discarded, (std::vector<Bytes>{{1}, {2}, {3}}));
    EXPECT_EQ(InQueue(f.evt), 0u);
    EXPECT_EQ(Fired(f.evt), 3u);

    Consumer c(f.evt, GENTL_INFINITE);
    ASSERT_TRUE(c.AwaitBlocked());
    EXPECT_EQ(f.evt.Flush(), GC_ERR_SUCCESS);
    // Still asleep after the flush: an empty flush wakes nobody.
    ASSERT_TRUE(c.AwaitBlocked());
    EXPECT_FALSE(c.Done());
    ASSERT_TRUE(f.evt.PushItem(Bytes{7}));
    EXPECT_EQ(c.Join().item, Bytes{7});
}

TEST_F(EventQueue, EventInformation)
{
    EventFixture f;
    ASSERT_TRUE(f.evt.PushItem(Bytes{1}));
    ASSERT_TRUE(f.evt.PushItem(Bytes{2}));
    // A null buffer asks for no data, so the size pointer may be null too. This leaves one item
    // queued while two remain counted as fired.
    ASSERT_TRUE(f.evt.GetEventData(nullptr, nullptr, 0) == GC_ERR_SUCCESS);
    EXPECT_EQ(Info<int32_t>(f.evt, EVENT_EVENT_TYPE, INFO_DATATYPE_INT32), EVENT_MODULE);
    EXPECT_EQ(InQueue(f.evt), 1u);
    EXPECT_EQ(Fired(f.evt), 2u);
    EXPECT_EQ(Info<size_t>(f.evt, EVENT_SIZE_MAX, INFO_DATATYPE_SIZET), 16u);
    EXPECT_EQ(Info<size_t>(f.evt, EVENT_INFO_DATA_SIZE_MAX, INFO_DATATYPE_SIZET), 12u);

    // A null buffer asks for the size; a small one is refused by the writer.
    INFO_DATATYPE type = -1;
    size_t size = 0;
    EXPECT_EQ(f.evt.GetEventInfo(EVENT_NUM_FIRED, &type, nullptr, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(size, 8u);
    // Four bytes of room for an answer that needs eight.
    uint32_t small = 0;
    size = sizeof small;
    EXPECT_EQ(f.evt.GetEventInfo(EVENT_NUM_FIRED, &type, &small, &size), GC_ERR_BUFFER_TOO_SMALL);

    // Values between and beyond the supported commands, including a negative one; the buffer is
    // large enough, so the command is what gets refused.
    for (EVENT_INFO_CMD cmd : {5, 999, 1000, -1}) {
        size = 8;
        uint64_t value = 0;
        EXPECT_EQ(f.evt.GetEventInfo(cmd, &type, &value, &size), GC_ERR_NOT_IMPLEMENTED) << cmd;
        ExpectLastError(GC_ERR_NOT_IMPLEMENTED, "GetEventInfo: unknown event info command requested");
    }
}

TEST_F(EventQueue, CloseAbortsWaitersDiscardsItemsAndReopenStartsAfresh)
{
    EventFixture f;
    Consumer c(f.evt, GENTL_INFINITE);
    ASSERT_TRUE(c.AwaitBlocked());
    // For a waiting thread a close looks like a kill: the same code and the same text.
    EXPECT_EQ(f.evt.Close(), GC_ERR_SUCCESS);
    EXPECT_EQ(c.Join().code, GC_ERR_ABORT);
    EXPECT_EQ(c.Text(), "GetEventData: wait operation aborted");

    // Items queued at the close are discarded; the delivered count survives.
    ASSERT_EQ(f.evt.Open(), GC_ERR_SUCCESS);
    ASSERT_TRUE(f.evt.PushItem(Bytes{1}));
    ASSERT_EQ(Take(f.evt).code, GC_ERR_SUCCESS);
    ASSERT_TRUE(f.evt.PushItem(Bytes{2}));
    ASSERT_TRUE(f.evt.PushItem(Bytes{3}));
    // Leaves a kill pending at the close, to show further down that it does not abort the first
    // call after reopening.
    EXPECT_EQ(f.evt.Kill(), GC_ERR_SUCCESS);
    EXPECT_EQ(f.evt.Close(), GC_ERR_SUCCESS);
    EXPECT_EQ(f.evt.discarded, (std::vector<Bytes>{{2}, {3}}));
    EXPECT_FALSE(f.evt.PushItem(Bytes{4}));

    ASSERT_EQ(f.evt.Open(), GC_ERR_SUCCESS);
    EXPECT_EQ(Fired(f.evt), 0u);
    EXPECT_EQ(InQueue(f.evt), 0u);
    // One item was taken before the close. Opening restarts the fired count but not this one.
    EXPECT_EQ(f.evt.GetNumDelivered(), 1u);
    // Neither the sticky abort of the close nor the earlier kill is left.
    EXPECT_EQ(Take(f.evt).code, GC_ERR_TIMEOUT);
}

TEST_F(EventQueue, DestroyingAnOpenEventIsAnInternalError)
{
    gentl_test::ExpectAssertion("!IsOpen()", "~GenTLEvent");
    // Replaces the throwing handler for this test. The assertion fails inside a destructor, and an
    // exception leaving a destructor would normally end the program.
    gentl_test::ScopedAssertionHandler counting(&gentl_test::CountingHandler);
    {
        // A bare TestEvent, because EventFixture would close the event before its destruction.
        TestEvent evt;
        evt.FinishConstruction();
        ASSERT_EQ(evt.Open(), GC_ERR_SUCCESS);
    }
    EXPECT_EQ(gentl_test::g_assertions_seen.load(), 1);
    EXPECT_EQ(gentl_test::g_last_assertion, "!IsOpen()");
}

TEST_F(EventQueue, ProducerAndConsumersOnTwoThreads)
{
    EventFixture f;
    // More than 255 items, so that the number has to be split over two bytes: 300 is sent as 44
    // and 1 and comes back as 44 + 256.
    constexpr int kItems = 2000;
    std::vector<int> received;
    std::thread consumer([&] {
        while (static_cast<int>(received.size()) < kItems) {
            const Taken t = Take(f.evt, GENTL_INFINITE);
            // A failed ASSERT_EQ leaves just this lambda; the test goes on to the joins and fails
            // on the number received.
            ASSERT_EQ(t.code, GC_ERR_SUCCESS);
            received.push_back(t.item[0] | (t.item[1] << 8));
        }
    });
    std::thread producer([&] {
        for (int i = 0; i < kItems; ++i) {
            EXPECT_TRUE(f.evt.PushItem(Bytes{static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)}));
            // Queries from a third party never block on a waiting consumer.
            if (i % 100 == 0)
                (void)f.evt.GetNumInQueue();
        }
    });
    producer.join();
    consumer.join();
    // Read after the join, since received has no lock and belongs to the consumer thread until
    // then.
    ASSERT_EQ(received.size(), static_cast<size_t>(kItems));
    for (int i = 0; i < kItems; ++i)
        ASSERT_EQ(received[i], i);
    EXPECT_EQ(Fired(f.evt), static_cast<uint64_t>(kItems));
    EXPECT_EQ(f.evt.GetNumDelivered(), static_cast<uint64_t>(kItems));
}

TEST_F(EventQueue, SeveralConsumersShareTheItems)
{
    EventFixture f;
    constexpr int kConsumers = 4;
    constexpr int kItems = 400;
    std::atomic<int> taken{0};
    std::vector<std::thread> consumers;
    for (int c = 0; c < kConsumers; ++c) {
        consumers.emplace_back([&] {
            for (;;) {
                const Taken t = Take(f.evt, GENTL_INFINITE);
                // The abort is the signal to stop, which lets the consumers wait without a
                // time-out and without knowing how many items the others took.
                if (t.code == GC_ERR_ABORT)
                    return;
                EXPECT_EQ(t.code, GC_ERR_SUCCESS);
                taken.fetch_add(1);
            }
        });
    }
    for (int i = 0; i < kItems; ++i)
        ASSERT_TRUE(f.evt.PushItem(Bytes{1}));
    // The kills must come after the last item is taken. A pending kill goes before queued items,
    // so sent too early it could end the consumers with items still in the queue.
    ASSERT_WAIT_FOR(taken.load() >= kItems, "every item to be taken");
    // One kill per consumer ends each of them exactly once.
    for (int c = 0; c < kConsumers; ++c)
        f.evt.Kill();
    for (std::thread& t : consumers)
        t.join();
    // Checked again after the joins: a larger number would mean that one item was delivered twice.
    EXPECT_EQ(taken.load(), kItems);
    EXPECT_EQ(f.evt.GetNumInQueue(), 0u);
}

} // namespace
