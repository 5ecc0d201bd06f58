// ctest-labels: tsan
// Event source: the event types each kind of module offers, registration and unregistration with their
// type-specific hooks under the module's lock, refusals of double registration and of unregistering an
// unregistered event, the standard events, the construction order, and firing from a worker thread
// while the consumer registers and unregisters.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/gentl/GenTLTestSupport.h"
#include "vezer_izov/runtime/ErrorHandling.h"
#include "vezer_izov/runtime/GenTLEvent.h"
#include "vezer_izov/runtime/GenTLEventSrc.h"
#include "vezer_izov/runtime/GenTLHandle.h"

namespace {

using namespace GenTLCore;

// Stand-in for the data stream's output queue: buffers queue whether or not the event is registered.
class OutputQueueEvent : public GenTLEventImpl<S_EVENT_NEW_BUFFER> {
public:
    OutputQueueEvent() : GenTLEventImpl<S_EVENT_NEW_BUFFER>(true) {}
    EVENT_TYPE GetEventType() const override { return EVENT_NEW_BUFFER; }
    size_t GetEventSizeMax() const override { return sizeof(S_EVENT_NEW_BUFFER); }
    size_t GetDataSizeMax() const override { return 8; }
    GC_ERROR GetEventDataInfo(const void*, size_t, EVENT_DATA_INFO_CMD, INFO_DATATYPE*, void*,
                              size_t*) override
    {
        return GC_ERR_NOT_IMPLEMENTED;
    }

protected:
    // On entry `*size` is the room in the caller's buffer, and on success it becomes the number of
    // bytes written. The refusal for a short buffer comes before the copy and leaves both the
    // buffer and `*size` untouched.
    GC_ERROR CopyItem(const S_EVENT_NEW_BUFFER& item, void* buffer, size_t* size) override
    {
        if (*size < sizeof item)
            return GC_ERR_BUFFER_TOO_SMALL;
        std::memcpy(buffer, &item, sizeof item);
        *size = sizeof item;
        return GC_ERR_SUCCESS;
    }
};

// What a module does at the end of its construction.
struct ModuleShape {
    // Appears in the trace of a failed expectation, so a failure in the matrix test shows which
    // shape it belongs to.
    const char* name;
    bool own_remote_device_event = false;
    bool own_new_buffer_event = false;
    bool force_module_event = false;           // the system, with a payload of 4
    // An empty optional makes the hook answer false with a size of 0. This is separate from
    // `force_module_event`: either of the two is enough for the module to offer a module event.
    std::optional<uint64_t> module_event_wish; // GetModuleEventDataSize answers true with this size
};

// A module as the framework builds one: a handle whose event-source part registers under its lock.
class SourceTestModule : public GenTLHandle, public GenTLEventSrc {
public:
    explicit SourceTestModule(ModuleShape shape) : shape_(shape) {}
    // Closes what a test left registered, such as the second registration in the matrix test. The
    // list is walked without `registered_mutex`, so no other thread may still be using the module
    // by now.
    ~SourceTestModule() override
    {
        // The handle pool closes a module's events before the module goes.
        for (SmartPointer<GenTLEvent>& e : registered)
            e->Close();
    }
    std::string GetID() const override { return "TEST_MODULE"; }

    GC_ERROR OnRegisterEvent(EVENT_TYPE type) override
    {
        // Counted before the refusal is considered, so a refused start counts as a hook call too.
        // Plain integers are enough because the tests register and unregister from the test thread
        // alone.
        ++register_hooks;
        lock_held_in_hook = HeldByThisThread();
        last_hook_type = type;
        if (register_refusal != GC_ERR_SUCCESS)
            return ReportError(register_refusal, "Module: start refused");
        return GC_ERR_SUCCESS;
    }
    bool OnUnregisterEvent(EVENT_TYPE type) override
    {
        ++unregister_hooks;
        lock_held_in_hook = HeldByThisThread();
        last_hook_type = type;
        return cleanup_succeeds;
    }
    CriticalSection* GetOwnerLock() override { return GetLock(); }
    bool GetModuleEventDataSize(uint64_t& size) override
    {
        // The size is written even when the answer is false, so the caller never reads an unset
        // value.
        size = shape_.module_event_wish.value_or(0);
        return shape_.module_event_wish.has_value();
    }
    bool PrepareStandardEvents() override
    {
        ++prepare_calls;
        return true;
    }

    // GCRegisterEvent: the source's part, then the pool's open, undone when the open fails.
    GC_ERROR Register(EVENT_TYPE type, SmartPointer<GenTLEvent>* out = nullptr)
    {
        // A fresh local pointer, because `RegisterEvent` asserts that the pointer it fills is
        // empty. It also means that `out` stays unchanged unless the whole registration succeeds.
        SmartPointer<GenTLEvent> evt;
        GC_ERROR r = RegisterEvent(type, evt);
        if (r != GC_ERR_SUCCESS) {
            EXPECT_FALSE(evt);
            return r;
        }
        EXPECT_TRUE(evt);
        r = evt->Open();
        if (r != GC_ERR_SUCCESS) {
            // By now the source's part, including the start hook, has succeeded, so a failed open
            // has to be balanced by the clean-up hook. The earlier return needs no rollback
            // because nothing was handed out there.
            RollbackRegistration(type);
            return r;
        }
        {
            std::lock_guard<std::mutex> g(registered_mutex);
            registered.push_back(evt);
        }
        if (out != nullptr)
            *out = evt;
        return GC_ERR_SUCCESS;
    }
    // GCUnregisterEvent: the source's part, then the pool's close of whatever was handed out.
    GC_ERROR Unregister(EVENT_TYPE type, bool* handed_out = nullptr)
    {
        SmartPointer<GenTLEvent> evt;
        const GC_ERROR r = UnregisterEvent(type, evt);
        if (handed_out != nullptr)
            *handed_out = static_cast<bool>(evt);
        // The test is on the pointer and not on `r`: when the clean-up hook fails, the source
        // returns an error and still hands out the event. Going by the error code would leave that
        // event open and in the list.
        if (evt) {
            evt->Close();
            std::lock_guard<std::mutex> g(registered_mutex);
            for (auto it = registered.begin(); it != registered.end(); ++it) {
                // Matches by object identity, since the list holds smart pointers to the same
                // event objects. The loop has to stop after the erase, which invalidates the
                // iterator.
                if (it->Get() == evt.Get()) {
                    registered.erase(it);
                    break;
                }
            }
        }
        return r;
    }

    int register_hooks = 0;
    int unregister_hooks = 0;
    int prepare_calls = 0;
    bool lock_held_in_hook = false;
    EVENT_TYPE last_hook_type = -1;
    GC_ERROR register_refusal = GC_ERR_SUCCESS;
    bool cleanup_succeeds = true;
    // Guards `registered` while `Register` appends to it and `Unregister` removes from it.
    std::mutex registered_mutex;
    std::vector<SmartPointer<GenTLEvent>> registered;

protected:
    // The set of events is built in a fixed order: the module's own events, then the standard
    // ones, then `Finalize`. After that last step `AddEvent` asserts, and before it
    // `RegisterEvent` does. Doing this outside the constructor lets the virtual hooks reach this
    // class's overrides.
    void OnFinishConstruction() override
    {
        if (shape_.own_remote_device_event) {
            SmartPointer<GenTLEvent> rd(new GenTLVirtualRemoteDeviceEvent(128));
            rd->FinishConstruction();
            AddEvent(rd);
        }
        if (shape_.own_new_buffer_event) {
            SmartPointer<GenTLEvent> nb(new OutputQueueEvent());
            nb->FinishConstruction();
            AddEvent(nb);
        }
        // A forced module event gets a payload of 4. Without force the size passed is 0, and a
        // module event then exists only if `GetModuleEventDataSize` answers true, as it does for
        // `kBuffer`.
        CreateStandardEvents(shape_.force_module_event, shape_.force_module_event ? 4 : 0);
        Finalize();
    }

private:
    // Asks about the same lock that `GetOwnerLock` gives to the event source, so the flag recorded
    // in the hooks tells whether the source held its owner's lock when it called them.
    bool HeldByThisThread() { return gentl_test::TakenElsewhereThan(*GetLock()); }
    ModuleShape shape_;
};

SmartPointer<SourceTestModule> MakeModule(const ModuleShape& shape)
{
    // Construction has two steps, and a module that skipped `FinishConstruction` would have no
    // finalized event set to register from.
    SmartPointer<SourceTestModule> m(new SourceTestModule(shape));
    m->FinishConstruction();
    return m;
}

using gentl_test::ExpectLastError;

// `size` goes in as the room available in `value`. The check is an EXPECT because the fatal ASSERT
// macros cannot be used in a function that returns a value; after a failed query the caller gets
// whatever `value` holds, which starts at 0.
size_t SizeInfoOf(GenTLEvent& evt, EVENT_INFO_CMD cmd)
{
    size_t value = 0;
    size_t size = sizeof value;
    INFO_DATATYPE type = -1;
    EXPECT_EQ(evt.GetEventInfo(cmd, &type, &value, &size), GC_ERR_SUCCESS);
    return value;
}

// The initializers are positional: name, own remote-device event, own new-buffer event, forced
// module event, wished payload size. Reordering the fields of `ModuleShape` would silently change
// these shapes, since the three flags have the same type.
const ModuleShape kSystem{"system", false, false, true, std::nullopt};
const ModuleShape kInterface{"interface", false, false, false, std::nullopt};
// Both forced and wishing. The matrix expects a data size of 20 for it, which is 16 + 4, so the
// wish takes precedence over the forced payload of 4.
const ModuleShape kSystemWithWish{"system wishing 16", false, false, true, 16};
const ModuleShape kLocalDevice{"local device", true, false, false, std::nullopt};
const ModuleShape kDataStream{"data stream", false, true, false, std::nullopt};
const ModuleShape kBuffer{"buffer wishing 32", false, false, false, 32};

class EventSource : public ::testing::Test {
protected:
    // Clears errors left by earlier tests, so that `ExpectLastError` cannot match a stale one.
    void SetUp() override { ResetAllLastErrors(); }
    // Turns a failed assertion into an `AssertionFailure` exception for the lifetime of the
    // fixture, which is what lets `EXPECT_THROW` observe it.
    gentl_test::ScopedAssertionHandler handler_{&gentl_test::ThrowingHandler};
};

TEST_F(EventSource, RegistrationMatrix)
{
    struct Case {
        ModuleShape shape;
        std::vector<EVENT_TYPE> offered;
        // The payload plus 4 bytes for the event id: 4 + 4 = 8 for the system, 16 + 4 = 20 with
        // the wish, 32 + 4 = 36 for the buffer. The zeros belong to shapes without a module event
        // and are not compared.
        size_t module_data_size_max; // EVENT_INFO_DATA_SIZE_MAX of the module event, when offered
    };
    const Case cases[] = {
        {kSystem, {EVENT_ERROR, EVENT_MODULE}, 8},
        {kSystemWithWish, {EVENT_ERROR, EVENT_MODULE}, 20},
        {kInterface, {EVENT_ERROR}, 0},
        {kLocalDevice, {EVENT_ERROR, EVENT_REMOTE_DEVICE}, 0},
        {kDataStream, {EVENT_ERROR, EVENT_NEW_BUFFER}, 0},
        {kBuffer, {EVENT_ERROR, EVENT_MODULE}, 36},
    };
    // Includes types that none of the shapes offers, among them the invalid -1, so the refusal
    // path is exercised for every shape.
    const EVENT_TYPE all[] = {
        EVENT_ERROR,         EVENT_NEW_BUFFER, EVENT_FEATURE_INVALIDATE, EVENT_FEATURE_CHANGE,
        EVENT_REMOTE_DEVICE, EVENT_MODULE,     EVENT_CUSTOM_ID,          -1};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shape.name);
        SmartPointer<SourceTestModule> m = MakeModule(c.shape);
        EXPECT_EQ(m->prepare_calls, 1);
        for (EVENT_TYPE type : all) {
            SCOPED_TRACE(type);
            const bool offered = std::find(c.offered.begin(), c.offered.end(), type) != c.offered.end();
            // Taken afresh for each type because one module serves the whole inner loop, and an
            // offered type adds two hook calls: the first registration and the repeat at the end.
            const int hooks_before = m->register_hooks;
            SmartPointer<GenTLEvent> evt;
            if (!offered) {
                EXPECT_EQ(m->Register(type), GC_ERR_NOT_IMPLEMENTED);
                ExpectLastError(GC_ERR_NOT_IMPLEMENTED,
                                "RegisterEvent: requested event type not implemented for given module.");
                EXPECT_EQ(m->register_hooks, hooks_before);
                // Starts at the opposite of the expected result, so the check fails if
                // `Unregister` never writes it. The other `handed_out` variables follow the same
                // pattern.
                bool handed_out = true;
                EXPECT_EQ(m->Unregister(type, &handed_out), GC_ERR_NOT_IMPLEMENTED);
                ExpectLastError(GC_ERR_NOT_IMPLEMENTED,
                                "UnregisterEvent: requested event type not implemented for given module.");
                EXPECT_FALSE(handed_out);
                continue;
            }
            ASSERT_EQ(m->Register(type, &evt), GC_ERR_SUCCESS);
            EXPECT_EQ(m->register_hooks, hooks_before + 1);
            EXPECT_EQ(m->last_hook_type, type);
            EXPECT_TRUE(m->lock_held_in_hook);
            EXPECT_EQ(evt->GetEventType(), type);
            EXPECT_TRUE(evt->IsOpen());
            if (type == EVENT_MODULE) {
                EXPECT_EQ(SizeInfoOf(*evt, EVENT_INFO_DATA_SIZE_MAX), c.module_data_size_max);
            }
            bool handed_out = false;
            EXPECT_EQ(m->Unregister(type, &handed_out), GC_ERR_SUCCESS);
            EXPECT_TRUE(handed_out);
            EXPECT_TRUE(m->lock_held_in_hook);
            // The local smart pointer keeps the event object alive, so its closed state can still
            // be read after the module has let go of it.
            EXPECT_FALSE(evt->IsOpen());
            // The same object again on the next registration.
            SmartPointer<GenTLEvent> again;
            ASSERT_EQ(m->Register(type, &again), GC_ERR_SUCCESS);
            EXPECT_EQ(again.Get(), evt.Get());
        }
    }
}

TEST_F(EventSource, SecondRegistrationIsRefusedBeforeTheHook)
{
    SmartPointer<SourceTestModule> m = MakeModule(kLocalDevice);
    SmartPointer<GenTLEvent> first;
    ASSERT_EQ(m->Register(EVENT_REMOTE_DEVICE, &first), GC_ERR_SUCCESS);
    EXPECT_EQ(m->register_hooks, 1);
    SmartPointer<GenTLEvent> second;
    // Goes to the source directly, so the refusal is seen to come from `RegisterEvent` itself and
    // not from the later open.
    EXPECT_EQ(m->RegisterEvent(EVENT_REMOTE_DEVICE, second), GC_ERR_RESOURCE_IN_USE);
    ExpectLastError(GC_ERR_RESOURCE_IN_USE, "Open/Register: requested object is already in use");
    EXPECT_FALSE(second);
    // Neither the start nor a clean-up ran for the second attempt; the first stays registered.
    EXPECT_EQ(m->register_hooks, 1);
    EXPECT_EQ(m->unregister_hooks, 0);
    EXPECT_TRUE(first->IsOpen());
}

TEST_F(EventSource, UnregisteringAnUnregisteredEventIsRefusedBeforeTheCleanUp)
{
    SmartPointer<SourceTestModule> m = MakeModule(kLocalDevice);
    bool handed_out = true;
    EXPECT_EQ(m->Unregister(EVENT_REMOTE_DEVICE, &handed_out), GC_ERR_INVALID_HANDLE);
    ExpectLastError(GC_ERR_INVALID_HANDLE, "Close/Unregister: requested handle not found in the pool");
    EXPECT_FALSE(handed_out);
    EXPECT_EQ(m->unregister_hooks, 0);

    ASSERT_EQ(m->Register(EVENT_REMOTE_DEVICE), GC_ERR_SUCCESS);
    EXPECT_EQ(m->Unregister(EVENT_REMOTE_DEVICE), GC_ERR_SUCCESS);
    // A finished register and unregister cycle puts the event back in the refused state. The hook
    // count of 1 comes from the successful call before this one.
    EXPECT_EQ(m->Unregister(EVENT_REMOTE_DEVICE), GC_ERR_INVALID_HANDLE);
    EXPECT_EQ(m->unregister_hooks, 1);
}

TEST_F(EventSource, HookRefusalsAndFailedCleanUps)
{
    SmartPointer<SourceTestModule> m = MakeModule(kLocalDevice);
    m->register_refusal = GC_ERR_IO;
    SmartPointer<GenTLEvent> evt;
    EXPECT_EQ(m->RegisterEvent(EVENT_REMOTE_DEVICE, evt), GC_ERR_IO);
    // The module's own message stands.
    ExpectLastError(GC_ERR_IO, "Module: start refused");
    EXPECT_FALSE(evt);

    m->register_refusal = GC_ERR_SUCCESS;
    SmartPointer<GenTLEvent> registered;
    // Succeeds for the same type whose start was just refused, which shows that a refused hook
    // does not leave the event marked as registered.
    ASSERT_EQ(m->Register(EVENT_REMOTE_DEVICE, &registered), GC_ERR_SUCCESS);
    m->cleanup_succeeds = false;
    bool handed_out = false;
    EXPECT_EQ(m->Unregister(EVENT_REMOTE_DEVICE, &handed_out), GC_ERR_ERROR);
    ExpectLastError(GC_ERR_ERROR, "UnregisterEvent: the event type specific cleanup failed.");
    // Handed out anyway, so the caller closed it.
    EXPECT_TRUE(handed_out);
    EXPECT_FALSE(registered->IsOpen());

    // A rollback runs the clean-up under the module's lock and ignores its answer.
    const int before = m->unregister_hooks;
    // The earlier hook calls left this flag true, so without the reset the check below would pass
    // even if the rollback did not hold the lock. `cleanup_succeeds` is still false here, so the
    // rollback meets a failing clean-up.
    m->lock_held_in_hook = false;
    m->RollbackRegistration(EVENT_ERROR);
    EXPECT_EQ(m->unregister_hooks, before + 1);
    EXPECT_EQ(m->last_hook_type, EVENT_ERROR);
    EXPECT_TRUE(m->lock_held_in_hook);
}

TEST_F(EventSource, StandardEventsAndFiring)
{
    SmartPointer<SourceTestModule> sys = MakeModule(kSystem);
    EXPECT_FALSE(sys->FireErrorEvent("not registered yet"));
    SmartPointer<GenTLEvent> err;
    SmartPointer<GenTLEvent> mod;
    ASSERT_EQ(sys->Register(EVENT_ERROR, &err), GC_ERR_SUCCESS);
    ASSERT_EQ(sys->Register(EVENT_MODULE, &mod), GC_ERR_SUCCESS);
    // 8 bytes ahead of the payload plus the 4 payload bytes. The data size of 8 in the matrix
    // covers the id and the payload, without the first 4 bytes.
    EXPECT_EQ(SizeInfoOf(*mod, EVENT_SIZE_MAX), 12u);

    EXPECT_TRUE(sys->FireErrorEvent("This is a test event"));
    char text[64] = {};
    size_t size = sizeof text;
    // A timeout of 0 is enough because the fire above has already queued the item on this same
    // thread.
    ASSERT_EQ(err->GetEventData(text, &size, 0), GC_ERR_SUCCESS);
    EXPECT_STREQ(text, "This is a test event");

    const uint8_t payload[4] = {1, 2, 3, 4};
    EXPECT_TRUE(sys->FireModuleEvent(0xCAFE, payload, 4));
    uint8_t packet[32];
    size = sizeof packet;
    ASSERT_EQ(mod->GetEventData(packet, &size, 0), GC_ERR_SUCCESS);
    EXPECT_EQ(size, 12u);
    // The id starts at offset 4 in little-endian order, so 0xCAFE puts its low byte 0xFE first.
    // The payload follows the 4-byte id at offset 8.
    EXPECT_EQ(packet[4], 0xFE);
    EXPECT_EQ(std::memcmp(packet + 8, payload, 4), 0);

    // A module without a module event refuses quietly.
    SmartPointer<SourceTestModule> itf = MakeModule(kInterface);
    // Lowered to trace so that the empty capture means nothing was logged, and not that a message
    // was filtered out by its level.
    gentl_test::ScopedLogLevel level(kLogLevelTrace);
    gentl_test::CapturedOutput out;
    EXPECT_FALSE(itf->FireModuleEvent(1, payload, 4));
    EXPECT_TRUE(out.Lines().empty());
}

// A source whose construction is driven step by step by the test.
class ManualSource : public GenTLEventSrc {
public:
    CriticalSection* GetOwnerLock() override { return &lock; }
    CriticalSection lock;
};

TEST_F(EventSource, ConstructionOrderIsEnforced)
{
    // The expected assertions are announced up front, one for each `EXPECT_THROW` below and in the
    // same order. A new misuse check in this test needs its own entry here.
    gentl_test::ExpectAssertion("finalized", "RegisterEvent");
    gentl_test::ExpectAssertion("event", "AddEvent");
    gentl_test::ExpectAssertion("inserted_element.second == true && \"Event type not unique\"", "AddEvent");
    gentl_test::ExpectAssertion("!err_evt && !mod_evt", "CreateStandardEvents");
    gentl_test::ExpectAssertion("!finalized", "Finalize");
    gentl_test::ExpectAssertion("!finalized", "AddEvent");
    gentl_test::ExpectAssertion("!evt_candidate", "RegisterEvent");
    ManualSource src;
    SmartPointer<GenTLEvent> evt;
    // Registration needs a finalized source.
    EXPECT_THROW(src.RegisterEvent(EVENT_ERROR, evt), gentl_test::AssertionFailure);
    EXPECT_THROW(src.AddEvent(SmartPointer<GenTLEvent>()), gentl_test::AssertionFailure);

    SmartPointer<GenTLEvent> rd(new GenTLVirtualRemoteDeviceEvent(16));
    rd->FinishConstruction();
    src.AddEvent(rd);
    SmartPointer<GenTLEvent> rd2(new GenTLVirtualRemoteDeviceEvent(16));
    rd2->FinishConstruction();
    EXPECT_THROW(src.AddEvent(rd2), gentl_test::AssertionFailure);

    src.CreateStandardEvents(false, 0);
    EXPECT_THROW(src.CreateStandardEvents(false, 0), gentl_test::AssertionFailure);
    src.Finalize();
    EXPECT_THROW(src.Finalize(), gentl_test::AssertionFailure);
    // Has the same type as an event already in the set, yet the expected assertion is
    // `!finalized`: the finalized check comes before the uniqueness check.
    SmartPointer<GenTLEvent> late(new GenTLVirtualRemoteDeviceEvent(16));
    late->FinishConstruction();
    EXPECT_THROW(src.AddEvent(late), gentl_test::AssertionFailure);

    // The set is what was built: the first remote-device event, the error event, no module event.
    ASSERT_EQ(src.RegisterEvent(EVENT_REMOTE_DEVICE, evt), GC_ERR_SUCCESS);
    EXPECT_EQ(evt.Get(), rd.Get());
    SmartPointer<GenTLEvent> err;
    EXPECT_EQ(src.RegisterEvent(EVENT_ERROR, err), GC_ERR_SUCCESS);
    SmartPointer<GenTLEvent> mod;
    EXPECT_EQ(src.RegisterEvent(EVENT_MODULE, mod), GC_ERR_NOT_IMPLEMENTED);
    // A handed-out pointer must be empty on entry.
    EXPECT_THROW(src.RegisterEvent(EVENT_ERROR, err), gentl_test::AssertionFailure);
}

TEST_F(EventSource, FiringFromAWorkerWhileTheConsumerRegistersAndUnregisters)
{
    SmartPointer<SourceTestModule> m = MakeModule(kSystem);
    std::atomic<bool> stop{false};
    std::atomic<int> accepted{0};
    // The worker uses the module through a reference to the test's smart pointer, so `m` must not
    // be reassigned or destroyed before the join. It fires without pause, including in the gaps
    // when neither event is registered, and counts just the fires that were accepted.
    std::thread worker([&] {
        const uint8_t payload[4] = {7, 7, 7, 7};
        while (!stop.load()) {
            if (m->FireErrorEvent("worker"))
                accepted.fetch_add(1);
            if (m->FireModuleEvent(0x77, payload, 4))
                accepted.fetch_add(1);
        }
    });
    int delivered = 0;
    for (int round = 0; round < 200; ++round) {
        SmartPointer<GenTLEvent> err;
        SmartPointer<GenTLEvent> mod;
        ASSERT_EQ(m->Register(EVENT_ERROR, &err), GC_ERR_SUCCESS);
        ASSERT_EQ(m->Register(EVENT_MODULE, &mod), GC_ERR_SUCCESS);
        char text[16];
        size_t size = sizeof text;
        // Waits for the worker to get a turn. A timeout is a legitimate outcome, because
        // scheduling may keep the worker from firing in this window.
        GC_ERROR r = err->GetEventData(text, &size, 50);
        if (r == GC_ERR_SUCCESS) {
            EXPECT_STREQ(text, "worker");
            ++delivered;
        } else {
            EXPECT_EQ(r, GC_ERR_TIMEOUT);
        }
        uint8_t packet[16];
        size = sizeof packet;
        r = mod->GetEventData(packet, &size, 50);
        if (r == GC_ERR_SUCCESS) {
            EXPECT_EQ(size, 12u);
            EXPECT_EQ(packet[4], 0x77);
            ++delivered;
        }
        ASSERT_EQ(m->Unregister(EVENT_ERROR), GC_ERR_SUCCESS);
        ASSERT_EQ(m->Unregister(EVENT_MODULE), GC_ERR_SUCCESS);
    }
    // The worker has to be stopped and joined before the totals are compared: it raises `accepted`
    // after a fire returns, so an item could be delivered before it is counted.
    stop = true;
    worker.join();
    // Neither total is exact, since both depend on scheduling. A delivered item must have been
    // accepted, while accepted items may be discarded at unregistration, hence the inequality.
    EXPECT_GT(delivered, 0);
    EXPECT_GE(accepted.load(), delivered);
    // 200 rounds with two event types each.
    EXPECT_EQ(m->register_hooks, 400);
    EXPECT_EQ(m->unregister_hooks, 400);
    // Unregistered: the worker's items were discarded and nothing more is accepted.
    EXPECT_FALSE(m->FireErrorEvent("late"));
}

} // namespace
