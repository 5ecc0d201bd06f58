// ctest-labels: tsan
// The library object and its handle pool: initialisation and close with the product's hooks and the named
// lock, the system it creates, registration (parents, refused opens, double registration), look-ups by
// kind, parents, closing a tree of handles children first in handle order, and a look-up that races the
// close of its handle.

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/gentl/GenTLTestSupport.h"
#include "tests/gentl_product/TestLibrary.h"
#include "vezer_izov/modules/GenTLLibrary.h"
#include "vezer_izov/runtime/ErrorHandling.h"
#include "vezer_izov/runtime/SyncObjects.h"

namespace {

using namespace GenTLCore;
using gentl_test::TestInterfaceTag;
using gentl_test::TestLibrary;
using gentl_test::TestSystem;

// Calls the library as a GenTL client would and judges it by return codes, last-error texts, the
// log of product hooks and the number of pooled handles. Where handles are needed the path is
// InitLib, SysOpen, then Register, whose result becomes the parent of later registrations. The
// fixture puts a branding in place before it builds the library, and the tests steer the product's
// hooks through switches set before the call they affect. Small logging nodes make close order and
// destruction visible, and the racing test orders its two threads with one-shot signals.
constexpr auto kLimit = std::chrono::seconds(30);

using gentl_test::LastError;

// A plain pooled object (a port or stream stand-in) that logs its close and its destruction.
class Node : public GenTLHandle {
public:
    // Both pointers are borrowed and optional. The node writes through them when it closes and
    // when it is destroyed, so the vector and the flag must outlive the last reference to the
    // node, which may be the one the pool holds.
    Node(std::string name, std::vector<std::string>* closes = nullptr, std::atomic<bool>* destroyed = nullptr)
        : name_(std::move(name)), closes_(closes), destroyed_(destroyed)
    {
    }
    ~Node() override
    {
        // Destruction marks the loss of the last reference and is reported apart from the close,
        // so a test can tell a closed node that somebody still holds from one that is gone. The
        // flag is atomic because another thread may read it meanwhile.
        if (destroyed_ != nullptr)
            destroyed_->store(true);
    }
    std::string GetID() const override { return name_; }

protected:
    GC_ERROR OnClose() override
    {
        // The order of the names in the vector is the order in which the pool closes nodes. The
        // vector has no lock of its own, so the threaded tests pass null here and watch the
        // destruction flag alone.
        if (closes_ != nullptr)
            closes_->push_back(name_);
        return GC_ERR_SUCCESS;
    }

private:
    std::string name_;
    std::vector<std::string>* closes_;
    std::atomic<bool>* destroyed_;
};

SmartPointer<Node> MakeNode(const std::string& name, std::vector<std::string>* closes = nullptr,
                            std::atomic<bool>* destroyed = nullptr)
{
    // The node is owned by a SmartPointer before FinishConstruction runs on it. A caller that
    // passes the returned temporary straight to Register keeps no reference, which leaves the pool
    // as the owner.
    SmartPointer<Node> node(new Node(name, closes, destroyed));
    node->FinishConstruction();
    return node;
}

std::string UniqueLockName(const char* what)
{
    // A named lock is visible to other processes, so the process id keeps parallel runs of this
    // program apart, and the word keeps the tests of one run apart. Process 4321 with "held" gives
    // gentl_test_library_held_4321.
    return std::string("gentl_test_library_") + what + "_" + std::to_string(::getpid());
}

class Library : public testing::Test {
protected:
    Library() : branding_(new gentl_test::TestBranding()) {}

    // Initialises and opens the system in the pool, as GCInitLib and TLOpen do.
    void* InitAndOpenSystem()
    {
        // The checks in this helper are EXPECT rather than ASSERT because a fatal GoogleTest
        // assertion returns without a value, which does not compile in a function that returns a
        // pointer.
        EXPECT_EQ(library_.InitLib(), GC_ERR_SUCCESS);
        SmartPointer<GenTLSystem> system;
        EXPECT_EQ(library_.SysOpen(system), GC_ERR_SUCCESS);
        void* handle = nullptr;
        EXPECT_EQ(library_.Register(system, GENTL_INVALID_HANDLE, &handle), GC_ERR_SUCCESS);
        // A handle is the address of the object's GenTLHandle part. The cast before the comparison
        // matters because a base class need not start at the same address as the whole object.
        EXPECT_EQ(handle, static_cast<GenTLHandle*>(system.Get()));
        return handle;
    }

    // Declared before the library so that it is constructed first and destroyed last; the library
    // has its branding for its whole life.
    gentl_test::ScopedBranding branding_;
    TestLibrary library_;
};

TEST_F(Library, InitialisesOnceAndClosesOnce)
{
    // This refused close must not reach a product hook either: the exact call list compared after
    // InitLib below would show the extra entry.
    EXPECT_EQ(library_.CloseLib(), GC_ERR_NOT_INITIALIZED);
    EXPECT_EQ(LastError().text, "CloseLib: attempt to close library, that is not initialized.");

    gentl_test::ScopedLogLevel level(kLogLevelInfo);
    gentl_test::CapturedOutput out;
    ASSERT_EQ(library_.InitLib(), GC_ERR_SUCCESS);
    EXPECT_TRUE(library_.IsInitialized());
    EXPECT_EQ(library_.calls, std::vector<std::string>(
                                  {"UsesGlobalLock", "OnInitialized", "InitTLSpecific", "CreateSystem"}));
    bool logged = false;
    for (const std::string& line : out.Lines()) {
        // The flag takes the result of the second search instead of plain true, so a line with the
        // right message that lacks the word Library does not count.
        if (line.find(
                "Initializing the GenTL Producer: TestVendor TestModel 1.2.3 (GenTL Core version 3.2)") !=
            std::string::npos)
            logged = line.find("Library") != std::string::npos;
    }
    EXPECT_TRUE(logged);
    ASSERT_NE(library_.System(), nullptr);
    // InstanceCount follows the systems alive at the moment. Over this test it reads 1 after the
    // first InitLib, still 1 after the refused one, 0 after the close and 1 again after the new
    // start.
    EXPECT_EQ(TestSystem::InstanceCount(), 1);

    EXPECT_EQ(library_.InitLib(), GC_ERR_RESOURCE_IN_USE);
    EXPECT_EQ(LastError().text, "InitLib: attempt to initialize library, that is already initialized.");
    EXPECT_TRUE(library_.IsInitialized());
    EXPECT_EQ(TestSystem::InstanceCount(), 1) << "no second system";

    library_.calls.clear();
    ASSERT_EQ(library_.CloseLib(), GC_ERR_SUCCESS);
    EXPECT_FALSE(library_.IsInitialized());
    // The lock question is asked afresh at close, and after the tear-down hook has run.
    EXPECT_EQ(library_.calls, std::vector<std::string>({"CloseTLSpecific", "UsesGlobalLock"}));
    EXPECT_EQ(TestSystem::InstanceCount(), 0) << "the system goes with the close";

    // A new initialisation makes a new system.
    ASSERT_EQ(library_.InitLib(), GC_ERR_SUCCESS);
    EXPECT_EQ(TestSystem::InstanceCount(), 1);
}

TEST_F(Library, InitResetsEveryLastErrorAndCloseReportsAFailedTearDown)
{
    // Leaves something for the reset to wipe. Without this earlier error the success code read
    // after InitLib would prove nothing.
    ReportError(GC_ERR_IO, "an earlier failure");
    ASSERT_EQ(library_.InitLib(), GC_ERR_SUCCESS);
    EXPECT_EQ(LastError().code, GC_ERR_SUCCESS);
    // Makes the tear-down hook report a failure. The close passes that on as an error but still
    // ends uninitialised, so a caller must not repeat it: a second CloseLib would be refused with
    // GC_ERR_NOT_INITIALIZED.
    library_.close_ok = false;
    EXPECT_EQ(library_.CloseLib(), GC_ERR_ERROR);
    EXPECT_EQ(LastError().text, "CloseLib: Uninitialization of TL-specific library infrastructure failed.");
    EXPECT_FALSE(library_.IsInitialized()) << "closed all the same";
}

TEST_F(Library, HoldsTheNamedLockWhileInitialised)
{
    // The name and the hook's answer both have to be set before InitLib, because the lock is taken
    // during initialisation, ahead of the other hooks.
    branding_.Get().global_lock_name = UniqueLockName("held");
    library_.uses_global_lock = true;
    ASSERT_EQ(library_.InitLib(), GC_ERR_SUCCESS);
    // A second lock object in the same process is enough for this check, since the lock refuses a
    // second holder of the name even within one process.
    GlobalLock other(branding_.Get().global_lock_name);
    EXPECT_FALSE(other.Apply()) << "another user of the name is refused while the library is initialised";
    ASSERT_EQ(library_.CloseLib(), GC_ERR_SUCCESS);
    // Besides showing the release, this call leaves the lock with the other object, and that is
    // what makes the InitLib below fail.
    EXPECT_TRUE(other.Apply()) << "released at close";

    // Held by somebody else: refused before anything runs.
    library_.calls.clear();
    EXPECT_EQ(library_.InitLib(), GC_ERR_RESOURCE_IN_USE);
    EXPECT_EQ(LastError().text, "InitLib: the library is already in use in another process.");
    // The question about the lock is the sole hook call here. The refusal comes before
    // OnInitialized, so there is no product set-up to take back.
    EXPECT_EQ(library_.calls, std::vector<std::string>({"UsesGlobalLock"}));
    EXPECT_FALSE(library_.IsInitialized());
    other.Release();
}

TEST_F(Library, FailedSetUpReleasesTheNamedLock)
{
    branding_.Get().global_lock_name = UniqueLockName("setup");
    library_.uses_global_lock = true;
    library_.init_ok = false;
    EXPECT_EQ(library_.InitLib(), GC_ERR_ERROR);
    EXPECT_EQ(LastError().text, "InitLib: Initialization of TL-specific library infrastructure failed.");
    EXPECT_FALSE(library_.IsInitialized());
    EXPECT_EQ(library_.calls, std::vector<std::string>({"UsesGlobalLock", "OnInitialized", "InitTLSpecific"}))
        << "no tear-down after a failed set-up";
    GlobalLock other(branding_.Get().global_lock_name);
    EXPECT_TRUE(other.Apply());
    // The retry below needs the same name; if the lock were still held here, InitLib would answer
    // GC_ERR_RESOURCE_IN_USE. The retry also shows that a failed initialisation leaves the library
    // object usable.
    other.Release();

    library_.init_ok = true;
    EXPECT_EQ(library_.InitLib(), GC_ERR_SUCCESS);
}

TEST_F(Library, NoSystemFailsWithOutOfMemoryAndRecordsNothing)
{
    branding_.Get().global_lock_name = UniqueLockName("nosystem");
    library_.uses_global_lock = true;
    for (const bool throws : {false, true}) {
        SCOPED_TRACE(throws ? "CreateSystem throws" : "CreateSystem gives null");
        // One switch is on per round: the first makes CreateSystem return null, the second makes
        // it throw. Both must look the same to the caller, so an exception may not leave InitLib.
        library_.create_null = !throws;
        library_.create_throws = throws;
        library_.calls.clear();
        gentl_test::ScopedLogLevel level(kLogLevelTrace);
        gentl_test::CapturedOutput out;
        EXPECT_EQ(library_.InitLib(), GC_ERR_OUT_OF_MEMORY);
        EXPECT_FALSE(library_.IsInitialized());
        // Here InitTLSpecific had already succeeded, so its counterpart has to run. That differs
        // from a failure of InitTLSpecific itself, after which no tear-down hook is called.
        EXPECT_EQ(library_.calls.back(), "CloseTLSpecific");
        EXPECT_EQ(LastError().code, GC_ERR_SUCCESS) << "nothing recorded after the reset";
        // The trace level lets error lines through, so finding no TLErr means that none was
        // written and not that the filter dropped it.
        for (const std::string& line : out.Lines())
            EXPECT_EQ(line.find("TLErr"), std::string::npos) << line;
        GlobalLock other(branding_.Get().global_lock_name);
        EXPECT_TRUE(other.Apply()) << "lock released";
        // The next round initialises under the same lock name, so the test must give it back
        // first.
        other.Release();
        EXPECT_EQ(TestSystem::InstanceCount(), 0);
    }
}

TEST_F(Library, UninitialisedLibraryRefusesEveryPoolOperation)
{
    gentl_test::ScopedAssertionHandler handler(gentl_test::CountingHandler);
    void* out = nullptr;
    SmartPointer<GenTLSystem> system;
    SmartPointer<GenTLHandle> any;
    // Never registered. Its address is a plausible handle, so the refusals below come from the
    // state of the library and not from a bad pointer.
    const SmartPointer<Node> node = MakeNode("n");
    // Pairs each operation with the full text it must record; the comparison is exact, spelling
    // included. The lambdas capture by reference and share the output variables, so the checks
    // after the loop see a change made by any of the calls.
    const struct {
        const char* text;
        std::function<GC_ERROR()> call;
    } cases[] = {
        {"GetLibInfo: the library is not initialized.",
         [&] { return library_.GetLibInfo(TL_INFO_ID, nullptr, nullptr, nullptr); }},
        {"SysOpen: attempt to open a system handle with uninitialized library.",
         [&] { return library_.SysOpen(system); }},
        {"Open/Register: attempt to use an open handle operation with uninitialized library.",
         [&] { return library_.Register(node, nullptr, &out); }},
        {"Close/Unregister: attempt to use a close handle operation with uninitialized library.",
         [&] { return library_.Unregister<GenTLHandle>(node.Get()); }},
        {"Attempt to perform operations on an uninitialized library.",
         [&] { return library_.Lookup(node.Get(), any); }},
        {"GetParent: attempt to use a get-parent opreration with uninitialized library.",
         [&] { return library_.GetParent(node.Get(), &out); }},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.call(), GC_ERR_NOT_INITIALIZED) << c.text;
        EXPECT_EQ(LastError().text, c.text);
    }
    EXPECT_FALSE(node->IsOpen());
    EXPECT_FALSE(system);
}

TEST_F(Library, RegistersLooksUpAndAnswersParents)
{
    void* const hsys = InitAndOpenSystem();
    SmartPointer<GenTLSystem> system;
    // SysOpen gives out the system even when it is open already. It is Register that turns a
    // second open down, with GC_ERR_RESOURCE_IN_USE.
    ASSERT_EQ(library_.SysOpen(system), GC_ERR_SUCCESS);
    EXPECT_TRUE(system->IsOpen());
    void* out = nullptr;
    EXPECT_EQ(library_.Register(system, GENTL_INVALID_HANDLE, &out), GC_ERR_RESOURCE_IN_USE);
    EXPECT_EQ(LastError().text, "Open/Register: requested object is already in use");
    // The system is still in use at this point, yet the answer is GC_ERR_INVALID_PARAMETER: the
    // output pointer is checked before the state of the object.
    EXPECT_EQ(library_.Register(system, GENTL_INVALID_HANDLE, nullptr), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(LastError().text, "Open/Register: invalid output handle pointer.");

    // An interface opened as TLOpenInterface does: found by the system, registered under it.
    library_.System()->SetSteady({SmartPointer<InterfaceTag>(new TestInterfaceTag("eth0"))});
    SmartPointer<GenTLInterface> itf;
    ASSERT_EQ(system->ItfOpen("TST_ITF_eth0", itf), GC_ERR_SUCCESS);
    void* hitf = nullptr;
    // ItfOpen finds and hands out the interface object, and the open itself takes place in
    // Register. A caller that stopped after ItfOpen would hold an object without a handle.
    ASSERT_EQ(library_.Register(itf, hsys, &hitf), GC_ERR_SUCCESS);
    EXPECT_EQ(hitf, static_cast<GenTLHandle*>(itf.Get()));
    EXPECT_TRUE(itf->IsOpen());
    EXPECT_EQ(library_.PoolSize(), 2u);

    // Look-ups by kind.
    SmartPointer<GenTLInterface> as_itf;
    EXPECT_EQ(library_.Lookup(hitf, as_itf), GC_ERR_SUCCESS);
    EXPECT_EQ(as_itf.Get(), itf.Get());
    SmartPointer<GenTLPort> as_port;
    EXPECT_EQ(library_.Lookup(hsys, as_port), GC_ERR_SUCCESS) << "every module is a port";
    SmartPointer<GenTLSystem> as_system;
    // A pooled handle of another kind and an unknown handle share one code, GC_ERR_INVALID_HANDLE,
    // and the last-error text alone tells them apart.
    EXPECT_EQ(library_.Lookup(hitf, as_system), GC_ERR_INVALID_HANDLE);
    EXPECT_EQ(LastError().text, "Requested handle is of unexpected type");
    EXPECT_FALSE(as_system);
    // The address of a local variable is a valid pointer that cannot belong to a pooled object.
    int not_pooled = 0;
    EXPECT_EQ(library_.Lookup(&not_pooled, as_system), GC_ERR_INVALID_HANDLE);
    EXPECT_EQ(LastError().text, "Requested handle not found in the pool");

    // Every kind an interface is, and some it is not, asked twice in turn: more kinds than the pool keeps
    // answers for, so earlier answers give way and are found again.
    auto kind_of = [&](auto kind) {
        // The argument serves for its type alone, which decides the kind asked for. A yes needs
        // both the success code and a filled pointer, so a success with an empty result counts as
        // a no.
        decltype(kind) found;
        return library_.Lookup(hitf, found) == GC_ERR_SUCCESS && static_cast<bool>(found);
    };
    // Seven kinds are asked per round. The expected answers run yes, no, yes, yes, no, yes, yes,
    // so an answer remembered for one kind and given for another shows up.
    for (int round = 0; round < 2; ++round) {
        EXPECT_TRUE(kind_of(SmartPointer<GenTLHandle>()));
        EXPECT_FALSE(kind_of(SmartPointer<GenTLSystem>()));
        EXPECT_TRUE(kind_of(SmartPointer<GenTLPort>()));
        EXPECT_TRUE(kind_of(SmartPointer<GenTLEventSrc>()));
        EXPECT_FALSE(kind_of(SmartPointer<Node>()));
        EXPECT_TRUE(kind_of(SmartPointer<GenTLModule>()));
        EXPECT_TRUE(kind_of(SmartPointer<GenTLInterface>()));
    }

    // Parents.
    void* parent = nullptr;
    ASSERT_EQ(library_.GetParent(hitf, &parent), GC_ERR_SUCCESS);
    EXPECT_EQ(parent, hsys);
    parent = &not_pooled;
    // The system was registered with GENTL_INVALID_HANDLE as its parent, which makes it a root: it
    // is in the pool but has no parent to report.
    EXPECT_EQ(library_.GetParent(hsys, &parent), GC_ERR_INVALID_HANDLE);
    EXPECT_EQ(LastError().text, "GetParent: requested handle has no parent");
    EXPECT_EQ(parent, &not_pooled) << "output untouched";
    EXPECT_EQ(library_.GetParent(&not_pooled, &parent), GC_ERR_INVALID_HANDLE);
    EXPECT_EQ(LastError().text, "GetParent: requested handle not found in the pool");
    EXPECT_EQ(library_.GetParent(hitf, nullptr), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(LastError().text, "GetParent: invalid parent handle pointer");
    EXPECT_EQ(library_.PoolSize(), 2u);

    // GCGetInfo answers through the system.
    char id[64] = {};
    size_t size = sizeof id;
    INFO_DATATYPE type;
    ASSERT_EQ(library_.GetLibInfo(TL_INFO_ID, &type, id, &size), GC_ERR_SUCCESS);
    EXPECT_STREQ(id, "Ortivane_GenTL_1_6");
}

TEST_F(Library, RefusedRegistrationsAddNothing)
{
    void* const hsys = InitAndOpenSystem();
    void* out = nullptr;

    // The open hook refuses: its code, the object closed and not pooled.
    library_.System()->SetSteady({SmartPointer<InterfaceTag>(new TestInterfaceTag("eth0"))});
    // Runs when the system makes the interface during ItfOpen, so the refusal is already in place
    // when Register opens the object.
    library_.System()->on_create = [](gentl_test::TestInterface& itf) {
        itf.open_result = GC_ERR_ACCESS_DENIED;
    };
    SmartPointer<GenTLInterface> itf;
    ASSERT_EQ(library_.System()->ItfOpen("TST_ITF_eth0", itf), GC_ERR_SUCCESS);
    EXPECT_EQ(library_.Register(itf, hsys, &out), GC_ERR_ACCESS_DENIED);
    EXPECT_FALSE(itf->IsOpen());
    EXPECT_EQ(library_.PoolSize(), 1u);

    // A parent that is not, or no longer, pooled.
    const SmartPointer<Node> parent = MakeNode("parent");
    void* hparent = nullptr;
    ASSERT_EQ(library_.Register(parent, hsys, &hparent), GC_ERR_SUCCESS);
    // The local reference keeps the closed node alive, so its address cannot pass to the new
    // orphan node. What follows tests a missing pool entry and not a reused address.
    ASSERT_EQ(library_.Unregister<GenTLHandle>(hparent), GC_ERR_SUCCESS);
    const SmartPointer<Node> orphan = MakeNode("orphan");
    EXPECT_EQ(library_.Register(orphan, hparent, &out), GC_ERR_INVALID_HANDLE);
    EXPECT_EQ(LastError().text, "Open/Register: parent handle not found in the pool");
    EXPECT_FALSE(orphan->IsOpen());
    EXPECT_EQ(library_.PoolSize(), 1u);
}

TEST_F(Library, UnregisterClosesATreeChildrenFirstInHandleOrder)
{
    void* const hsys = InitAndOpenSystem();
    std::vector<std::string> closes;
    // Shape: system -> a, b; a -> c, d; c -> e; b -> f.
    const std::vector<std::pair<std::string, std::string>> shape = {{"a", ""},  {"b", ""},  {"c", "a"},
                                                                    {"d", "a"}, {"e", "c"}, {"f", "b"}};
    // Parents stand before their children in the shape, so a parent's handle is known by the time
    // a child is registered. An empty parent name means the system.
    std::map<std::string, void*> handles;
    std::map<std::string, SmartPointer<Node>> nodes;
    for (const auto& [name, parent] : shape) {
        // The map holds a reference to each node, so the nodes can still be asked whether they are
        // open after the pool has dropped them.
        nodes[name] = MakeNode(name, &closes);
        void* h = nullptr;
        ASSERT_EQ(library_.Register(nodes[name], parent.empty() ? hsys : handles[parent], &h),
                  GC_ERR_SUCCESS);
        handles[name] = h;
    }
    // The expected order: depth first, each node after its descendants, siblings by ascending handle value.
    std::function<void(const std::string&, std::vector<std::string>&)> expect =
        [&](const std::string& at, std::vector<std::string>& order) {
            std::vector<std::string> children;
            for (const auto& [name, parent] : shape)
                if (parent == at)
                    children.push_back(name);
            // Handle values are addresses and can differ from run to run, so the expected order is
            // worked out from the real handles. Closing a gives e, c, d, a when c lies below d,
            // and d, e, c, a when it lies above.
            std::sort(children.begin(), children.end(),
                      [&](const std::string& x, const std::string& y) { return handles[x] < handles[y]; });
            for (const std::string& child : children)
                expect(child, order);
            if (!at.empty())
                order.push_back(at);
        };

    // The wrong kind closes nothing.
    EXPECT_EQ(library_.Unregister<GenTLInterface>(handles["a"]), GC_ERR_INVALID_HANDLE);
    EXPECT_EQ(LastError().text, "Close/Unregister: requested handle is of unexpected type");
    EXPECT_EQ(library_.Unregister<GenTLSystem>(handles["a"]), GC_ERR_INVALID_HANDLE);
    EXPECT_TRUE(closes.empty());
    int not_pooled = 0;
    EXPECT_EQ(library_.Unregister<GenTLHandle>(&not_pooled), GC_ERR_INVALID_HANDLE);
    EXPECT_EQ(LastError().text, "Close/Unregister: requested handle not found in the pool");

    // Closing a subtree.
    std::vector<std::string> expected;
    expect("a", expected);
    ASSERT_EQ(expected.back(), "a");
    ASSERT_EQ(library_.Unregister<GenTLHandle>(handles["a"]), GC_ERR_SUCCESS);
    EXPECT_EQ(closes, expected);
    // Seven handles were pooled, the system included. Closing a took a, c, d and e with it, which
    // leaves three.
    EXPECT_EQ(library_.PoolSize(), 3u) << "system, b, f";
    SmartPointer<GenTLHandle> gone;
    EXPECT_EQ(library_.Lookup(handles["e"], gone), GC_ERR_INVALID_HANDLE);

    // Closing the system (TLClose) closes the rest; the system itself last.
    closes.clear();
    ASSERT_EQ(library_.Unregister<GenTLSystem>(hsys), GC_ERR_SUCCESS);
    // A fixed list is enough here because b has a single child. The system is not a logging node
    // and leaves no name in the list.
    EXPECT_EQ(closes, std::vector<std::string>({"f", "b"}));
    EXPECT_EQ(library_.PoolSize(), 0u);
    EXPECT_FALSE(library_.System()->IsOpen());
    for (const auto& [name, node] : nodes)
        EXPECT_FALSE(node->IsOpen()) << name;
}

TEST_F(Library, CloseLibClosesEveryOpenHandle)
{
    void* const hsys = InitAndOpenSystem();
    std::vector<std::string> closes;
    std::atomic<bool> destroyed{false};
    {
        // The inner scope ends the test's own reference right after the registration, so the
        // destruction seen later can come from nothing but the pool's release.
        SmartPointer<Node> node = MakeNode("port", &closes, &destroyed);
        void* h = nullptr;
        ASSERT_EQ(library_.Register(node, hsys, &h), GC_ERR_SUCCESS);
    }
    ASSERT_EQ(library_.CloseLib(), GC_ERR_SUCCESS);
    EXPECT_EQ(closes, std::vector<std::string>({"port"}));
    EXPECT_TRUE(destroyed) << "the pool held the last reference";
    EXPECT_EQ(library_.PoolSize(), 0u);
    SmartPointer<GenTLSystem> old;
    EXPECT_EQ(library_.Lookup(hsys, old), GC_ERR_NOT_INITIALIZED);
    ASSERT_EQ(library_.InitLib(), GC_ERR_SUCCESS);
    // A new system exists by now but has not been registered, so the old value is unknown to the
    // pool even if the new object were placed at the same address.
    EXPECT_EQ(library_.Lookup(hsys, old), GC_ERR_INVALID_HANDLE)
        << "handles of an earlier initialisation are gone";
}

// A one-shot signal between two threads.
class Latch {
public:
    void Set()
    {
        // The flag changes under the mutex, so a waiter that has just found it unset cannot miss
        // the notification before it goes to sleep.
        std::lock_guard<std::mutex> guard(mutex_);
        set_ = true;
        cv_.notify_all();
    }
    bool WaitFor(std::chrono::seconds limit)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate covers a Set that came before the wait as well as spurious wake-ups. False
        // comes back when the limit passes with the flag still unset.
        return cv_.wait_for(lock, limit, [&] { return set_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool set_ = false;
};

TEST_F(Library, LookUpRacingUnregisterKeepsItsObjectAlive)
{
    void* const hsys = InitAndOpenSystem();

    // Ordered: the looker holds its reference across the whole close.
    {
        std::atomic<bool> destroyed{false};
        void* h = nullptr;
        ASSERT_EQ(library_.Register(MakeNode("held", nullptr, &destroyed), hsys, &h), GC_ERR_SUCCESS);
        Latch holding;
        Latch unregistered;
        bool alive_while_held = false;
        std::string id_while_held;
        GC_ERROR after = GC_ERR_SUCCESS;
        std::thread looker([&] {
            SmartPointer<GenTLHandle> ref;
            if (library_.Lookup(h, ref) != GC_ERR_SUCCESS) {
                // Signals on failure too, so the main thread does not sit out the full limit. The
                // result variables keep their first values and the checks after the join report
                // the failure.
                holding.Set();
                return;
            }
            holding.Set();
            unregistered.WaitFor(kLimit);
            alive_while_held = !destroyed.load();
            id_while_held = ref->GetID();
            // With this reference gone nobody holds the node any more. The second look-up must
            // therefore be refused on the handle value alone, with no object behind it.
            ref = SmartPointer<GenTLHandle>();
            SmartPointer<GenTLHandle> again;
            after = library_.Lookup(h, again);
        });
        ASSERT_TRUE(holding.WaitFor(kLimit));
        EXPECT_EQ(library_.Unregister<GenTLHandle>(h), GC_ERR_SUCCESS);
        unregistered.Set();
        // The join orders the looker's writes before the reads below, which is why the plain bool,
        // string and code need no lock.
        looker.join();
        EXPECT_TRUE(alive_while_held);
        EXPECT_EQ(id_while_held, "held");
        EXPECT_TRUE(destroyed) << "freed with the last reference";
        EXPECT_EQ(after, GC_ERR_INVALID_HANDLE);
    }

    // Free-running: look-ups in a loop while the handle is closed; a bounded number of rounds.
    for (int round = 0; round < 40; ++round) {
        std::atomic<bool> destroyed{false};
        void* h = nullptr;
        ASSERT_EQ(library_.Register(MakeNode("racer", nullptr, &destroyed), hsys, &h), GC_ERR_SUCCESS);
        std::atomic<int> found{0};
        std::atomic<bool> used_after_free{false};
        Latch first;
        std::thread looker([&] {
            for (;;) {
                SmartPointer<GenTLHandle> ref;
                if (library_.Lookup(h, ref) != GC_ERR_SUCCESS)
                    break;
                if (found.fetch_add(1) == 0)
                    first.Set();
                // While the looker holds a reference, neither the flag nor the name may change. If
                // they did, the pool would have handed out an object that was being freed.
                if (destroyed.load() || ref->GetID() != "racer")
                    used_after_free = true;
            }
            // Covers a looker whose first look-up already fails. The main thread then goes on at
            // once and the check for at least one hit reports the problem.
            first.Set();
        });
        // The close starts after one successful look-up, so the loop is known to be running when
        // Unregister competes with it.
        ASSERT_TRUE(first.WaitFor(kLimit));
        EXPECT_EQ(library_.Unregister<GenTLHandle>(h), GC_ERR_SUCCESS);
        looker.join();
        EXPECT_GE(found.load(), 1);
        EXPECT_FALSE(used_after_free);
        EXPECT_TRUE(destroyed);
    }
}

} // namespace
