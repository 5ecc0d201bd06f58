// ctest-labels: tsan
// The direct service over the test product: buffers among a stream's announced buffers, announcement
// rollback, revocation, event registration, last errors, and the calls that race a close on another
// thread.  The stream and the device are put into the pool under the system's handle by the fixture, as
// their parents' opens would.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/gentl/GenTLTestSupport.h"
#include "tests/gentl_product/TestDataStream.h"
#include "tests/gentl_product/TestLibrary.h"
#include "tests/gentl_product/TestLocalDevice.h"
#include "tests/gentl_product/TestTags.h"
#include "tests/support/CallThread.h"
#include "vezer_izov/api/GenTLSrvDirect.h"

using namespace GenTLCore;
using namespace gentl_test;

namespace {

class DirectService : public testing::Test {
protected:
    DirectService() : assertions_(ThrowingHandler), branding_(new TestBranding)
    {
        library_ = SmartPointer<TestLibrary>(new TestLibrary());
        srv_ = new GenTLSrvDirect(library_, true);
        EXPECT_EQ(srv_->GCInitLib(), GC_ERR_SUCCESS);
        EXPECT_EQ(srv_->TLOpen(&tl_), GC_ERR_SUCCESS);
        SmartPointer<TestDataStream> stream(
            new TestDataStream(SmartPointer<StreamTag>(new TestStreamTag("DEV1", "0"))));
        stream->FinishConstruction();
        stream_ = stream.Get();
        EXPECT_EQ(library_->Register(stream, tl_, &ds_), GC_ERR_SUCCESS);
    }
    ~DirectService() override
    {
        delete srv_; // closes the library and every handle
    }

    DEV_HANDLE OpenDevice()
    {
        SmartPointer<TestLocalDevice> device(
            new TestLocalDevice(SmartPointer<DeviceTag>(new TestDeviceTag("D1"))));
        device->FinishConstruction();
        device->SetRequestedAccess(DEVICE_ACCESS_CONTROL);
        void* handle = nullptr;
        EXPECT_EQ(library_->Register(device, tl_, &handle), GC_ERR_SUCCESS);
        return handle;
    }

    static std::string LastErrorText()
    {
        LastErrorInfo info;
        GetLastErrorInfo(info);
        return info.text;
    }

    ScopedAssertionHandler assertions_;
    ScopedBranding branding_;
    SmartPointer<TestLibrary> library_;
    GenTLSrvDirect* srv_ = nullptr;
    TL_HANDLE tl_ = nullptr;
    void* ds_ = nullptr;
    TestDataStream* stream_ = nullptr;
};

TEST_F(DirectService, BuffersAreFoundOnlyAmongTheStreamsAnnouncedBuffers)
{
    uint32_t count = 0;
    struct Case {
        const char* text;
        GC_ERROR (*call)(GenTLSrv&, void*, void*);
    };
    const Case cases[] = {
        {"GetNumBufferSegments: the required buffer was not announced in the data stream.",
         [](GenTLSrv& s, void* ds, void* b) {
             uint32_t n;
             return s.DSGetNumBufferSegments(ds, b, &n);
         }},
        {"GetNumBufferParts: the required buffer was not announced in the data stream.",
         [](GenTLSrv& s, void* ds, void* b) {
             uint32_t n;
             return s.DSGetNumBufferParts(ds, b, &n);
         }},
        {"GetBufferSegmentInfo: the required buffer was not announced in the data stream.",
         [](GenTLSrv& s, void* ds, void* b) {
             size_t size = 8;
             uint64_t v;
             INFO_DATATYPE t;
             return s.DSGetBufferSegmentInfo(ds, b, 0, SEGMENT_INFO_SIZE, &t, &v, &size);
         }},
        {"GetBufferChunkData: the required buffer was not announced in the data stream.",
         [](GenTLSrv& s, void* ds, void* b) {
             size_t n = 0;
             return s.DSGetBufferChunkData(ds, b, nullptr, &n);
         }},
        {"GetBufferInfoStacked: the required buffer was not announced in the data stream.",
         [](GenTLSrv& s, void* ds, void* b) {
             DS_BUFFER_INFO_STACKED info{};
             return s.DSGetBufferInfoStacked(ds, b, &info, 1);
         }},
        {"GetBufferPartInfoStacked: the required buffer was not announced in the data stream.",
         [](GenTLSrv& s, void* ds, void* b) {
             DS_BUFFER_PART_INFO_STACKED info{};
             return s.DSGetBufferPartInfoStacked(ds, b, &info, 1);
         }},
    };
    BUFFER_HANDLE buffer = nullptr;
    ASSERT_EQ(srv_->DSAllocAndAnnounceBuffer(ds_, 64, nullptr, &buffer), GC_ERR_SUCCESS);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The system's handle is pooled but no buffer of this stream.
        EXPECT_EQ(c.call(*srv_, ds_, tl_), GC_ERR_INVALID_HANDLE);
        EXPECT_EQ(LastErrorText(), c.text);
        // A bad stream handle comes first.
        EXPECT_EQ(c.call(*srv_, &count, buffer), GC_ERR_INVALID_HANDLE);
        EXPECT_EQ(LastErrorText(), "Requested handle not found in the pool");
    }
    EXPECT_EQ(srv_->DSGetNumBufferSegments(ds_, buffer, &count), GC_ERR_SUCCESS);
    EXPECT_EQ(count, 1u);

    // Revocation: a handle of another kind, then the buffer, then the buffer again.
    EXPECT_EQ(srv_->DSRevokeBuffer(ds_, tl_, nullptr, nullptr), GC_ERR_INVALID_HANDLE);
    EXPECT_EQ(LastErrorText(), "Requested handle is of unexpected type");
    EXPECT_EQ(srv_->DSRevokeBuffer(ds_, buffer, nullptr, nullptr), GC_ERR_SUCCESS);
    EXPECT_EQ(srv_->DSRevokeBuffer(ds_, buffer, nullptr, nullptr), GC_ERR_INVALID_HANDLE);
    EXPECT_EQ(LastErrorText(), "Requested handle not found in the pool");
    EXPECT_EQ(srv_->DSGetNumBufferParts(ds_, buffer, &count), GC_ERR_INVALID_HANDLE);
    EXPECT_EQ(LastErrorText(), cases[1].text);
}

TEST_F(DirectService, AnnouncementWhoseRegistrationFailsIsUndone)
{
    std::vector<uint8_t> memory(256);
    const size_t pool_before = library_->PoolSize();
    EXPECT_EQ(srv_->DSAnnounceBuffer(ds_, memory.data(), memory.size(), nullptr, nullptr),
              GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(stream_->NumAnnounced(), 0u);
    EXPECT_EQ(library_->PoolSize(), pool_before);
    // The memory is free to announce again.
    BUFFER_HANDLE buffer = nullptr;
    EXPECT_EQ(srv_->DSAnnounceBuffer(ds_, memory.data(), memory.size(), nullptr, &buffer), GC_ERR_SUCCESS);
    EXPECT_EQ(srv_->DSAnnounceBuffer(ds_, nullptr, 8, nullptr, &buffer), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(LastErrorText(), "AnnounceBuffer: invalid buffer pointer");
    EXPECT_EQ(stream_->NumAnnounced(), 1u);
}

TEST_F(DirectService, StackedBufferInfoAnswersEachCommand)
{
    BUFFER_HANDLE buffer = nullptr;
    ASSERT_EQ(srv_->DSAllocAndAnnounceBuffer(ds_, 128, nullptr, &buffer), GC_ERR_SUCCESS);
    uint64_t size_value = 0;
    uint8_t queued = 1;
    DS_BUFFER_INFO_STACKED infos[2] = {};
    infos[0].iInfoCmd = BUFFER_INFO_SIZE;
    infos[0].pBuffer = &size_value;
    infos[0].iSize = sizeof size_value;
    infos[1].iInfoCmd = BUFFER_INFO_IS_QUEUED;
    infos[1].pBuffer = &queued;
    infos[1].iSize = sizeof queued;
    EXPECT_EQ(srv_->DSGetBufferInfoStacked(ds_, buffer, infos, 2), GC_ERR_SUCCESS);
    EXPECT_EQ(infos[0].iResult, GC_ERR_SUCCESS);
    EXPECT_EQ(size_value, 128u);
    EXPECT_EQ(queued, 0);
}

TEST_F(DirectService, EventRegistrationAndUnregistration)
{
    EVENT_HANDLE event = nullptr;
    // A null out pointer: refused by the pool and the start undone, so a later registration works.
    EXPECT_EQ(srv_->GCRegisterEvent(tl_, EVENT_ERROR, nullptr), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(srv_->GCRegisterEvent(tl_, EVENT_NEW_BUFFER, &event), GC_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(LastErrorText(), "RegisterEvent: requested event type not implemented for given module.");
    EXPECT_EQ(event, nullptr);
    ASSERT_EQ(srv_->GCRegisterEvent(tl_, EVENT_ERROR, &event), GC_ERR_SUCCESS);
    EVENT_HANDLE second = nullptr;
    EXPECT_EQ(srv_->GCRegisterEvent(tl_, EVENT_ERROR, &second), GC_ERR_RESOURCE_IN_USE);
    EXPECT_EQ(LastErrorText(), "Open/Register: requested object is already in use");
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(srv_->GCUnregisterEvent(tl_, EVENT_ERROR), GC_ERR_SUCCESS);
    size_t size = 0;
    EXPECT_EQ(srv_->EventGetData(event, nullptr, &size, 0), GC_ERR_INVALID_HANDLE);
    EXPECT_EQ(LastErrorText(), "Requested handle not found in the pool");
    EXPECT_EQ(srv_->GCUnregisterEvent(tl_, EVENT_ERROR), GC_ERR_INVALID_HANDLE);
    EXPECT_EQ(LastErrorText(), "Close/Unregister: requested handle not found in the pool");
}

TEST_F(DirectService, LastErrorQueries)
{
    std::thread fresh([&] {
        GC_ERROR code = -1;
        char text[32];
        size_t size = sizeof text;
        EXPECT_EQ(srv_->GCGetLastError(&code, text, &size), GC_ERR_SUCCESS);
        EXPECT_EQ(code, GC_ERR_SUCCESS);
        EXPECT_STREQ(text, "No Error");
        EXPECT_EQ(size, 9u);
    });
    fresh.join();
    uint32_t n;
    EXPECT_EQ(srv_->TLGetNumInterfaces(tl_, nullptr), GC_ERR_INVALID_PARAMETER);
    GC_ERROR code = 0;
    size_t size = 0;
    EXPECT_EQ(srv_->GCGetLastError(&code, nullptr, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(code, GC_ERR_INVALID_PARAMETER);
    const size_t required = std::strlen("GetNumInterfaces: invalid num_interfaces pointer") + 1;
    EXPECT_EQ(size, required);
    char text[128];
    size = required - 1;
    EXPECT_EQ(srv_->GCGetLastError(&code, text, &size), GC_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, required - 1);
    EXPECT_EQ(srv_->GCGetLastError(nullptr, text, &size), GC_ERR_INVALID_PARAMETER);
    size = sizeof text;
    EXPECT_EQ(srv_->GCGetLastError(&code, text, &size), GC_ERR_SUCCESS);
    EXPECT_STREQ(text, "GetNumInterfaces: invalid num_interfaces pointer");
    (void)n;
}

// Two threads register and unregister one event type: each registration either wins or is refused as in
// use, each unregistration either cleans up or finds nothing registered, and the counts match.
TEST_F(DirectService, OneEventTypeFromTwoThreads)
{
    constexpr int kRounds = 300;
    std::atomic<int> registered{0}, unregistered{0}, unexpected{0};
    auto body = [&] {
        for (int i = 0; i < kRounds; ++i) {
            EVENT_HANDLE event = nullptr;
            const GC_ERROR reg = srv_->GCRegisterEvent(tl_, EVENT_ERROR, &event);
            if (reg == GC_ERR_SUCCESS)
                registered.fetch_add(1);
            else if (reg != GC_ERR_RESOURCE_IN_USE)
                unexpected.fetch_add(1);
            const GC_ERROR unreg = srv_->GCUnregisterEvent(tl_, EVENT_ERROR);
            if (unreg == GC_ERR_SUCCESS)
                unregistered.fetch_add(1);
            else if (unreg != GC_ERR_INVALID_HANDLE)
                unexpected.fetch_add(1);
        }
    };
    std::thread a(body), b(body);
    a.join();
    b.join();
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_EQ(registered.load(), unregistered.load());
    EVENT_HANDLE event = nullptr;
    EXPECT_EQ(srv_->GCRegisterEvent(tl_, EVENT_ERROR, &event), GC_ERR_SUCCESS);
    EXPECT_EQ(srv_->GCUnregisterEvent(tl_, EVENT_ERROR), GC_ERR_SUCCESS);
}

TEST_F(DirectService, DevCloseRacingDevGetPort)
{
    DEV_HANDLE device = OpenDevice();
    PORT_HANDLE first = nullptr;
    ASSERT_EQ(srv_->DevGetPort(device, &first), GC_ERR_SUCCESS);
    PORT_HANDLE again = nullptr;
    EXPECT_EQ(srv_->DevGetPort(device, &again), GC_ERR_SUCCESS);
    EXPECT_EQ(again, first);
    // Parent queries answer the recorded parent whatever the handle's kind.
    void* parent = nullptr;
    EXPECT_EQ(srv_->DevGetParentIF(device, &parent), GC_ERR_SUCCESS);
    EXPECT_EQ(parent, tl_);
    EXPECT_EQ(srv_->IFGetParentTL(first, &parent), GC_ERR_SUCCESS);
    EXPECT_EQ(parent, device);
    std::atomic<int> unexpected{0};
    std::atomic<bool> closed{false};
    std::thread getter([&] {
        for (;;) {
            PORT_HANDLE port = nullptr;
            const GC_ERROR err = srv_->DevGetPort(device, &port);
            if (err == GC_ERR_SUCCESS && port != first)
                unexpected.fetch_add(1);
            if (err != GC_ERR_SUCCESS) {
                if (err != GC_ERR_INVALID_HANDLE && err != GC_ERR_RESOURCE_IN_USE)
                    unexpected.fetch_add(1);
                if (closed.load())
                    return;
            }
        }
    });
    EXPECT_EQ(srv_->DevClose(device), GC_ERR_SUCCESS);
    closed.store(true);
    getter.join();
    EXPECT_EQ(unexpected.load(), 0);
    PORT_HANDLE port = nullptr;
    EXPECT_EQ(srv_->DevGetPort(device, &port), GC_ERR_INVALID_HANDLE);
}

// A port request that must wait for the device's lock (held here by the test, as a register access of the
// device holds it while it waits for a sensor) leaves the library lock free meanwhile: another thread's
// call that needs only the library runs, and so does the device's close, up to the device's own lock.
// Once the lock is let go, the request answers that the device was closed, and no port of it is left.
TEST_F(DirectService, APortRequestWaitingForTheDevicesLockHoldsUpNoOtherCall)
{
    const DEV_HANDLE device = OpenDevice();
    PORT_HANDLE port = nullptr;
    ASSERT_EQ(srv_->DevGetPort(device, &port), GC_ERR_SUCCESS);
    GenTLHandle& object = *static_cast<GenTLHandle*>(device);
    // Nothing below leaves the test before the lock is let go: the threads could not end otherwise.
    object.Lock();
    GC_ERROR got = GC_ERR_ERROR;
    std::string got_text;
    PORT_HANDLE got_port = nullptr;
    testwait::CallThread getter([&] {
        got = srv_->DevGetPort(device, &got_port);
        got_text = LastErrorText();
    });
    EXPECT_WAIT_FOR(getter.DoneOrWaiting(), "the port request to wait for the device's lock");
    EXPECT_FALSE(getter.Done());

    GC_ERROR other = GC_ERR_ERROR;
    uint32_t interfaces = 99;
    testwait::CallThread other_call([&] { other = srv_->TLGetNumInterfaces(tl_, &interfaces); });
    EXPECT_WAIT_FOR(other_call.Done(), "another thread's call to return while the port request waits");

    GC_ERROR closed = GC_ERR_ERROR;
    testwait::CallThread closer([&] { closed = srv_->DevClose(device); });
    // The close takes the library lock and then waits for the device's lock.
    EXPECT_WAIT_FOR(closer.DoneOrWaiting(), "the close to reach the device's lock");
    object.Unlock();
    getter.Join();
    closer.Join();
    other_call.Join();
    EXPECT_EQ(other, GC_ERR_SUCCESS);
    EXPECT_EQ(closed, GC_ERR_SUCCESS);
    // Whichever of the two took the device's lock first, the device was closed before the port could be
    // registered for it.
    EXPECT_EQ(got, GC_ERR_INVALID_HANDLE);
    EXPECT_EQ(got_text, "DevGetPort: the device was closed");
    for (PORT_HANDLE handed : {port, got_port}) {
        if (handed == nullptr)
            continue;
        INFO_DATATYPE type;
        char module[64];
        size_t size = sizeof module;
        EXPECT_EQ(srv_->GCGetPortInfo(handed, PORT_INFO_MODULE, &type, module, &size), GC_ERR_INVALID_HANDLE);
    }
}

TEST_F(DirectService, DSCloseRemovesTheStreamsBuffersFromThePool)
{
    const size_t before = library_->PoolSize();
    BUFFER_HANDLE buffers[2] = {};
    ASSERT_EQ(srv_->DSAllocAndAnnounceBuffer(ds_, 64, nullptr, &buffers[0]), GC_ERR_SUCCESS);
    ASSERT_EQ(srv_->DSAllocAndAnnounceBuffer(ds_, 64, nullptr, &buffers[1]), GC_ERR_SUCCESS);
    EXPECT_EQ(library_->PoolSize(), before + 2);
    void* parent = nullptr;
    EXPECT_EQ(srv_->DSGetParentDev(buffers[0], &parent), GC_ERR_SUCCESS);
    EXPECT_EQ(parent, ds_);
    EXPECT_EQ(srv_->DSClose(ds_), GC_ERR_SUCCESS);
    EXPECT_EQ(library_->PoolSize(), before - 1);
    EXPECT_EQ(srv_->DSGetParentDev(buffers[1], &parent), GC_ERR_INVALID_HANDLE);
}

// A call that found its module just before another thread closed it: the module is closed but still in
// the pool, the moment between the close and the removal that such a call sees.  The port's information
// and URL queries answer -1006 as the port reads do, and a stream open on the closed device -1006 too
// (not the -1003 of a device without streams).
TEST_F(DirectService, PortQueriesAndStreamOpenOnAModuleClosedMeanwhileAnswerInvalidHandle)
{
    struct Query {
        const char* closed_text;
        GC_ERROR (*call)(GenTLSrv&, void*);
    };
    const Query queries[] = {
        {"GetPortInfo: the module was closed",
         [](GenTLSrv& s, void* port) {
             char text[128];
             size_t size = sizeof text;
             INFO_DATATYPE type;
             return s.GCGetPortInfo(port, PORT_INFO_MODULE, &type, text, &size);
         }},
        {"GetPortURL: the module was closed",
         [](GenTLSrv& s, void* port) {
             char text[1024];
             size_t size = sizeof text;
             return s.GCGetPortURL(port, text, &size);
         }},
        {"GetNumPortURLs: the module was closed",
         [](GenTLSrv& s, void* port) {
             uint32_t count = 0;
             return s.GCGetNumPortURLs(port, &count);
         }},
        {"GetPortURLInfo: the module was closed",
         [](GenTLSrv& s, void* port) {
             char text[1024];
             size_t size = sizeof text;
             INFO_DATATYPE type;
             return s.GCGetPortURLInfo(port, 0, URL_INFO_URL, &type, text, &size);
         }},
    };
    // Closes the module as a racing close would, runs `check`, and opens it again for the fixture's end.
    const auto while_closed = [](void* handle, const std::function<void()>& check) {
        GenTLHandle& module = *static_cast<GenTLHandle*>(handle);
        module.Close();
        check();
        ASSERT_EQ(module.Open(), GC_ERR_SUCCESS);
    };
    const DEV_HANDLE device = OpenDevice();
    DS_HANDLE stream = nullptr;
    EXPECT_EQ(srv_->DevOpenDataStream(device, "any", &stream), GC_ERR_NOT_IMPLEMENTED) << "open, no streams";
    while_closed(device, [&] {
        EXPECT_EQ(srv_->DevOpenDataStream(device, "any", &stream), GC_ERR_INVALID_HANDLE);
        EXPECT_EQ(LastErrorText(), "DevOpenDataStream: the device was closed");
        EXPECT_EQ(stream, nullptr);
    });
    struct Module {
        const char* name;
        std::function<void*()> handle;
    };
    const Module modules[] = {
        {"system", [&] { return tl_; }},
        {"data stream", [&] { return ds_; }},
        {"local device", [&] { return device; }},
        {"remote device",
         [&] {
             PORT_HANDLE port = nullptr;
             EXPECT_EQ(srv_->DevGetPort(device, &port), GC_ERR_SUCCESS);
             return port;
         }},
    };
    for (const Module& m : modules) {
        void* const port = m.handle();
        for (const Query& q : queries) {
            SCOPED_TRACE(testing::Message() << m.name << ": " << q.closed_text);
            EXPECT_EQ(q.call(*srv_, port), GC_ERR_SUCCESS) << "open";
            while_closed(port, [&] {
                EXPECT_EQ(q.call(*srv_, port), GC_ERR_INVALID_HANDLE);
                EXPECT_EQ(LastErrorText(), q.closed_text);
            });
        }
    }
}

// With a lenient branding the last error is readable before GCInitLib, and all three pointers may be null.
TEST(DirectServiceLenient, LastErrorBeforeInitialisation)
{
    ScopedAssertionHandler assertions(ThrowingHandler);
    auto* lenient = new TestBranding;
    lenient->lenient = true;
    ScopedBranding branding(lenient);
    SmartPointer<TestLibrary> library(new TestLibrary());
    GenTLSrvDirect srv(library, false);
    // On a thread of its own, which has never failed.
    std::thread reader([&] {
        EXPECT_EQ(srv.GCGetLastError(nullptr, nullptr, nullptr), GC_ERR_SUCCESS);
        GC_ERROR code = -1;
        size_t size = 0;
        EXPECT_EQ(srv.GCGetLastError(&code, nullptr, &size), GC_ERR_SUCCESS);
        EXPECT_EQ(size, 9u);
        char text[16];
        // A text buffer without its size is refused even so.
        EXPECT_EQ(srv.GCGetLastError(&code, text, nullptr), GC_ERR_INVALID_PARAMETER);
    });
    reader.join();
}

TEST_F(DirectService, DSCloseWithAWaiterOnItsNewBufferEvent)
{
    EVENT_HANDLE event = nullptr;
    ASSERT_EQ(srv_->GCRegisterEvent(ds_, EVENT_NEW_BUFFER, &event), GC_ERR_SUCCESS);
    std::atomic<GC_ERROR> waited{GC_ERR_SUCCESS};
    std::thread waiter([&] {
        EVENT_NEW_BUFFER_DATA data;
        size_t size = sizeof data;
        // Long enough never to run out; the close ends the wait (or the look-up finds the handle gone).
        waited.store(srv_->EventGetData(event, &data, &size, 60000));
    });
    EXPECT_EQ(srv_->DSClose(ds_), GC_ERR_SUCCESS);
    waiter.join();
    EXPECT_NE(waited.load(), GC_ERR_SUCCESS);
    size_t size = 0;
    EXPECT_EQ(srv_->EventGetData(event, nullptr, &size, 0), GC_ERR_INVALID_HANDLE);
}

} // namespace
