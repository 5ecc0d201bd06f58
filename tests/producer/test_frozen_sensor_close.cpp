// ctest-labels: tsan
// A sensor that stops answering but keeps its connection open, closed by the consumer while a register
// read waits for it: the close and the consumer's other threads must not wait out the read's command
// time-out, and the read answers that the device was closed.  Driven through the direct service over
// the product's library, as the exported functions drive it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sdk/control/KvorControlModule.h"
#include "tests/producer/ProductDeviceFixture.h"
#include "tests/support/CallThread.h"
#include "tests/support/WaitFor.h"
#include "vezer_izov/api/GenTLSrvDirect.h"
#include "vezer_izov/modules/ThreadStepHook.h"

namespace {

using namespace std::chrono_literals;
using producer_test::LastError;
using producer_test::ProductDeviceFixture;

constexpr uint64_t kPayloadSize = 0x50000014;
constexpr uint64_t kExposureTime = 0x50000054; // read with "GetExposureTime"
constexpr uint64_t kGain = 0x5000008C;
// The local device's UpdateConnectionStatus: a write polls the sensor's connection.
constexpr uint64_t kStatusUpdateRegister = 0x50000004;

using Call = testwait::CallThread;
using GenTLCore::ThreadStep;

// Holds one SDK call of the sensor interface, on the thread that asks for it, between the interface's
// closing check and the SDK, until the test lets it go.
struct HeldSensorCall {
    static inline std::atomic<bool> held{false};
    static inline std::atomic<bool> released{false};
    static inline thread_local bool holdHere = false;

    static void Hook(ThreadStep step, bool before)
    {
        if (step != ThreadStep::SensorCall || !before || !holdHere)
            return;
        holdHere = false;
        held = true;
        testwait::WaitFor([] { return released.load(); });
    }
    HeldSensorCall()
    {
        held = false;
        released = false;
        GenTLCore::SetThreadStepHookForTests(&Hook);
    }
    ~HeldSensorCall()
    {
        released = true;
        GenTLCore::SetThreadStepHookForTests(nullptr);
    }
    HeldSensorCall(const HeldSensorCall&) = delete;
    HeldSensorCall& operator=(const HeldSensorCall&) = delete;
};

class FrozenSensorClose : public ProductDeviceFixture {
protected:
    void SetUp() override
    {
        // Far longer than any wait of the test, so only a close that ends the read is in time.
        KvorControlModule::Timeouts waits;
        waits.commandMs = static_cast<uint32_t>(4 * testwait::kDeadline.count());
        fixedWaits_ = KvorControlModule::SetSensorTimeouts(waits);
        ProductDeviceFixture::SetUp();
        srv_ = std::make_unique<GenTLCore::GenTLSrvDirect>(library, false);
    }
    void TearDown() override
    {
        // The library is closed first: a service over a library left open keeps it for good.
        ProductDeviceFixture::TearDown();
        srv_.reset();
        KvorControlModule::SetSensorTimeouts(fixedWaits_);
    }

    // Opens the data stream, reads the payload size as a consumer's GenApi engine does, announces and
    // queues two buffers and starts the acquisition.
    void StartAcquisition(void* hdev, PORT_HANDLE hport)
    {
        char id[256] = {};
        size_t size = sizeof id;
        ASSERT_EQ(srv_->DevGetDataStreamID(hdev, 0, id, &size), GC_ERR_SUCCESS);
        ASSERT_EQ(srv_->DevOpenDataStream(hdev, id, &hds_), GC_ERR_SUCCESS);
        uint32_t payload = 0;
        size = sizeof payload;
        ASSERT_EQ(srv_->GCReadPort(hport, kPayloadSize, &payload, &size), GC_ERR_SUCCESS);
        ASSERT_GT(payload, 0u);
        for (int i = 0; i < 2; ++i) {
            BUFFER_HANDLE buffer = nullptr;
            ASSERT_EQ(srv_->DSAllocAndAnnounceBuffer(hds_, payload, nullptr, &buffer), GC_ERR_SUCCESS);
            ASSERT_EQ(srv_->DSQueueBuffer(hds_, buffer), GC_ERR_SUCCESS);
        }
        ASSERT_EQ(srv_->DSStartAcquisition(hds_, ACQ_START_FLAGS_DEFAULT, GENTL_INFINITE), GC_ERR_SUCCESS);
    }

    // The sensor stops answering "GetExposureTime", and a thread reads the exposure time through `hport`,
    // its result into `result`.  The caller waits for the read's command to reach the sensor.
    Call StartFrozenRead(PORT_HANDLE hport, GC_ERROR& result)
    {
        emu::ReplyOverride frozen;
        frozen.noReply = true;
        emulator->setReplyOverride("GetExposureTime", frozen);
        emulator->clearCommands();
        return Call([this, hport, &result] {
            uint32_t value = 0;
            size_t size = sizeof value;
            result = srv_->GCReadPort(hport, kExposureTime, &value, &size);
        });
    }

    // Closes `hdev` on a thread of its own and, once the close runs, makes another thread's call that needs
    // only the library.  Both must return within generous deadlines, each far shorter than the command
    // time-out, and so must each of `started` (threads the test started before, waiting for the sensor or
    // the device); all are joined.
    void CloseWhileAnotherThreadCalls(void* hdev,
                                      std::initializer_list<std::pair<Call*, const char*>> started)
    {
        GC_ERROR closeResult = GC_ERR_ERROR;
        Call close([&] { closeResult = srv_->DevClose(hdev); });
        EXPECT_WAIT_FOR(close.DoneOrWaiting(), "the close to run");
        GC_ERROR otherResult = GC_ERR_ERROR;
        uint32_t interfaces = 99;
        Call other([&] { otherResult = srv_->TLGetNumInterfaces(hsys, &interfaces); });
        EXPECT_WAIT_FOR(other.Done(), "the other thread's call to return");
        EXPECT_WAIT_FOR(close.Done(), "the close to return");
        for (const auto& thread : started)
            EXPECT_WAIT_FOR(thread.first->Done(), thread.second);
        for (const auto& thread : started)
            thread.first->Join();
        close.Join();
        other.Join();
        EXPECT_EQ(closeResult, GC_ERR_SUCCESS);
        EXPECT_EQ(otherResult, GC_ERR_SUCCESS);
    }

    // Runs `call` on a thread of its own while a remote register read through `hport` waits for the frozen
    // sensor and the local device's connection-status update waits behind it, so that `call` finds the
    // device's lock taken; then closes the device.  Each thread is started once the one before it waits
    // where it should, so the order is the same in every run, and no expectation leaves early: the threads
    // end only once the close came.  The close and another thread's call that needs only the library must
    // not wait out the read's time-out.  Returns what `call` answered.
    GC_ERROR CallBehindAFrozenRead(void* hdev, PORT_HANDLE hport, std::function<GC_ERROR()> call)
    {
        GC_ERROR readResult = GC_ERR_SUCCESS;
        Call read = StartFrozenRead(hport, readResult);
        EXPECT_TRUE(emulator->waitForCommand("GetExposureTime", testwait::kDeadline));
        GC_ERROR statusResult = GC_ERR_ERROR;
        Call status([&] {
            const uint32_t any = 1;
            size_t size = sizeof any;
            statusResult = srv_->GCWritePort(hdev, kStatusUpdateRegister, &any, &size);
        });
        EXPECT_WAIT_FOR(status.DoneOrWaiting(), "the status write to run");
        GC_ERROR callResult = GC_ERR_SUCCESS;
        Call waiting([&] { callResult = call(); });
        EXPECT_WAIT_FOR(waiting.DoneOrWaiting(), "the call to run");
        CloseWhileAnotherThreadCalls(hdev, {{&read, "the read to return"},
                                            {&status, "the status write to return"},
                                            {&waiting, "the call to return"}});
        EXPECT_EQ(readResult, GC_ERR_INVALID_HANDLE);
        // The status write holds the device until it is done, so the close comes after it.
        EXPECT_EQ(statusResult, GC_ERR_SUCCESS);
        return callResult;
    }

    std::unique_ptr<GenTLCore::GenTLSrvDirect> srv_;
    DS_HANDLE hds_ = nullptr;
    KvorControlModule::Timeouts fixedWaits_;
};

TEST_F(FrozenSensorClose, CloseEndsAReadWaitingForTheSensorAndHoldsUpNoOtherThread)
{
    auto device = MakeDevice(SensorTag());
    void* hdev = nullptr;
    ASSERT_EQ(Open(device, hdev), GC_ERR_SUCCESS);
    PORT_HANDLE hport = nullptr;
    ASSERT_EQ(srv_->DevGetPort(hdev, &hport), GC_ERR_SUCCESS);
    StartAcquisition(hdev, hport);

    // The sensor goes on streaming and keeps its connection, but answers no command from now on.
    emu::ReplyOverride frozen;
    frozen.noReply = true;
    for (const char* word : {"GetExposureTime", "SetAcquisitionStop", "SetAcquisitionStart"})
        emulator->setReplyOverride(word, frozen);

    GC_ERROR readResult = GC_ERR_SUCCESS;
    GenTLCore::LastErrorInfo readError;
    size_t readSize = 4;
    Call read([&] {
        uint32_t value = 0;
        readResult = srv_->GCReadPort(hport, kExposureTime, &value, &readSize);
        readError = LastError();
    });
    EXPECT_TRUE(emulator->waitForCommand("GetExposureTime", testwait::kDeadline));
    EXPECT_FALSE(read.Done());

    CloseWhileAnotherThreadCalls(hdev, {{&read, "the read to return"}});
    EXPECT_EQ(readResult, GC_ERR_INVALID_HANDLE);
    EXPECT_EQ(readSize, 0u);
    EXPECT_EQ(readError.code, GC_ERR_INVALID_HANDLE);
    EXPECT_NE(readError.text.find("the device was closed"), std::string::npos) << readError.text;
    // The port went with the device.
    uint32_t value = 0;
    size_t size = sizeof value;
    EXPECT_EQ(srv_->GCReadPort(hport, kExposureTime, &value, &size), GC_ERR_INVALID_HANDLE);
}

// Four threads of a consumer: a remote register read waits for a sensor that stopped answering; the local
// device's connection-status update, which waits behind the read for the sensor, then a call that needs the
// device's lock, then the device's close, come meanwhile.  The call must not hold the library lock while
// it waits for the device: the close then ends the read, and neither the close nor another thread's call
// that needs only the library waits out the read's time-out.
TEST_F(FrozenSensorClose, APortRequestBehindAStatusWriteHoldsUpNeitherTheCloseNorOtherThreads)
{
    auto device = MakeDevice(SensorTag());
    void* hdev = nullptr;
    ASSERT_EQ(Open(device, hdev), GC_ERR_SUCCESS);
    PORT_HANDLE hport = nullptr;
    ASSERT_EQ(srv_->DevGetPort(hdev, &hport), GC_ERR_SUCCESS);
    PORT_HANDLE portAgain = nullptr;
    // The port request got the device only once the close had begun: no port of the closed open.
    EXPECT_EQ(CallBehindAFrozenRead(hdev, hport, [&] { return srv_->DevGetPort(hdev, &portAgain); }),
              GC_ERR_INVALID_HANDLE);
    for (PORT_HANDLE handed : {hport, portAgain}) {
        if (handed == nullptr)
            continue;
        uint32_t value = 0;
        size_t size = sizeof value;
        EXPECT_EQ(srv_->GCReadPort(handed, kExposureTime, &value, &size), GC_ERR_INVALID_HANDLE);
    }
}

// The other calls that need both the library's lock and the device's: each waits for the device alone,
// and answers that the device was closed once the close came first.
TEST_F(FrozenSensorClose, OtherCallsThatNeedTheDeviceHoldUpNeitherTheCloseNorOtherThreads)
{
    struct Case {
        const char* call;
        bool registeredBefore; // the device's error event is registered before the sensor freezes
    };
    for (const Case& c : {Case{"GCRegisterEvent", false}, Case{"GCUnregisterEvent", true},
                          Case{"DevOpenDataStream", false}}) {
        SCOPED_TRACE(c.call);
        auto device = MakeDevice(SensorTag());
        void* hdev = nullptr;
        ASSERT_EQ(Open(device, hdev), GC_ERR_SUCCESS);
        PORT_HANDLE hport = nullptr;
        ASSERT_EQ(srv_->DevGetPort(hdev, &hport), GC_ERR_SUCCESS);
        EVENT_HANDLE hevt = nullptr;
        if (c.registeredBefore) {
            ASSERT_EQ(srv_->GCRegisterEvent(hdev, EVENT_ERROR, &hevt), GC_ERR_SUCCESS);
        }
        char id[256] = {};
        size_t size = sizeof id;
        ASSERT_EQ(srv_->DevGetDataStreamID(hdev, 0, id, &size), GC_ERR_SUCCESS);
        const std::string call = c.call;
        EVENT_HANDLE registered = nullptr;
        DS_HANDLE hds = nullptr;
        EXPECT_EQ(CallBehindAFrozenRead(hdev, hport,
                                        [&] {
                                            if (call == "GCRegisterEvent")
                                                return srv_->GCRegisterEvent(hdev, EVENT_ERROR, &registered);
                                            if (call == "GCUnregisterEvent")
                                                return srv_->GCUnregisterEvent(hdev, EVENT_ERROR);
                                            return srv_->DevOpenDataStream(hdev, id, &hds);
                                        }),
                  GC_ERR_INVALID_HANDLE);
        EXPECT_EQ(registered, nullptr);
        EXPECT_EQ(hds, nullptr);
        // The sensor answers again; the device opens anew and its event and stream are to be had.
        emulator->clearReplyOverrides();
        ASSERT_EQ(Open(device, hdev), GC_ERR_SUCCESS);
        EXPECT_EQ(srv_->GCRegisterEvent(hdev, EVENT_ERROR, &registered), GC_ERR_SUCCESS) << LastError().text;
        EXPECT_EQ(srv_->DevOpenDataStream(hdev, id, &hds), GC_ERR_SUCCESS) << LastError().text;
        EXPECT_EQ(srv_->DevClose(hdev), GC_ERR_SUCCESS);
    }
}

// A command that passed the sensor interface's closing check, and has not reached the SDK's list of
// waiting commands when the close's cancel runs, must not slip past it: sent to a sensor that does not
// answer, it would wait out its time-out with the close waiting behind it.  The cancel holds in the SDK
// until the sensor's next connection, so the command fails at once and is never sent; and once the
// device is closed, an open over the same connection (another holder kept it up) runs commands again.
TEST_F(FrozenSensorClose, ACommandLetGoBeforeTheCancelFailsAtOnceAndTheNextOpenRunsCommands)
{
    auto device = MakeDevice(SensorTag());
    void* hdev = nullptr;
    ASSERT_EQ(Open(device, hdev), GC_ERR_SUCCESS);
    PORT_HANDLE hport = nullptr;
    ASSERT_EQ(srv_->DevGetPort(hdev, &hport), GC_ERR_SUCCESS);
    // Another holder of the sensor's connection, which keeps it up across the device's close.
    GenTLCore::Quorvel::SensorConnection kept = GenTLCore::Quorvel::SensorConnection::Connect(address, 5000);
    ASSERT_TRUE(kept);
    emu::ReplyOverride frozen;
    frozen.noReply = true;
    emulator->setReplyOverride("GetExposureTime", frozen);
    emulator->clearCommands();

    GC_ERROR readResult = GC_ERR_SUCCESS;
    GenTLCore::LastErrorInfo readError;
    {
        HeldSensorCall gate;
        Call read([&] {
            HeldSensorCall::holdHere = true;
            uint32_t value = 0;
            size_t size = sizeof value;
            readResult = srv_->GCReadPort(hport, kExposureTime, &value, &size);
            readError = LastError();
        });
        EXPECT_WAIT_FOR(HeldSensorCall::held.load(), "the read to pass the closing check");
        // The close's first step, while the read is between its check and the SDK.
        device->EndPendingWork();
        HeldSensorCall::released = true;
        EXPECT_WAIT_FOR(read.Done(), "the read to fail at once");
        if (!read.Done()) {
            EXPECT_EQ(srv_->DevClose(hdev), GC_ERR_SUCCESS); // ends the read, so the test ends
        }
    }
    EXPECT_EQ(readResult, GC_ERR_INVALID_HANDLE);
    EXPECT_NE(readError.text.find("the device was closed"), std::string::npos) << readError.text;
    for (const std::string& line : emulator->commands())
        EXPECT_NE(line.rfind("GetExposureTime", 0), 0u) << "sent after the cancel: " << line;
    srv_->DevClose(hdev);

    // The same connection, still held: the device's next open works as any open does.
    emulator->clearReplyOverrides();
    ASSERT_EQ(Open(device, hdev), GC_ERR_SUCCESS);
    EXPECT_EQ(device->GetSdkHandle(), kept.Get()) << "the open did not join the kept connection";
    ASSERT_EQ(srv_->DevGetPort(hdev, &hport), GC_ERR_SUCCESS);
    uint32_t value = 0;
    size_t size = sizeof value;
    EXPECT_EQ(srv_->GCReadPort(hport, kExposureTime, &value, &size), GC_ERR_SUCCESS) << LastError().text;
    Close(hdev);
}

// The same sensor opened as two devices (listed on two interfaces) shares one connection.  Closing one
// while its read waits for the frozen sensor ends that read, and the other device, which keeps the
// connection up, commands the sensor as before once it answers again.
TEST_F(FrozenSensorClose, ClosingOneOfTwoDevicesOverOneConnectionLeavesTheOtherCommanding)
{
    auto first = MakeDevice(SensorTag());
    auto second = MakeDevice(SensorTag());
    void* hfirst = nullptr;
    void* hsecond = nullptr;
    ASSERT_EQ(Open(first, hfirst), GC_ERR_SUCCESS);
    ASSERT_EQ(Open(second, hsecond), GC_ERR_SUCCESS);
    ASSERT_EQ(first->GetSdkHandle(), second->GetSdkHandle()) << "the devices do not share the connection";
    PORT_HANDLE hport = nullptr;
    ASSERT_EQ(srv_->DevGetPort(hfirst, &hport), GC_ERR_SUCCESS);
    GC_ERROR readResult = GC_ERR_SUCCESS;
    Call read = StartFrozenRead(hport, readResult);
    EXPECT_TRUE(emulator->waitForCommand("GetExposureTime", testwait::kDeadline));
    EXPECT_EQ(srv_->DevClose(hfirst), GC_ERR_SUCCESS);
    EXPECT_WAIT_FOR(read.Done(), "the read to return");
    read.Join();
    EXPECT_EQ(readResult, GC_ERR_INVALID_HANDLE);

    // The sensor answers again: the device still open writes and reads a register through its port (not
    // the exposure time, whose unanswered read still owes the sensor's late reply).
    emulator->clearReplyOverrides();
    PORT_HANDLE hother = nullptr;
    ASSERT_EQ(srv_->DevGetPort(hsecond, &hother), GC_ERR_SUCCESS);
    uint32_t gain = 7;
    size_t size = sizeof gain;
    EXPECT_EQ(srv_->GCWritePort(hother, kGain, &gain, &size), GC_ERR_SUCCESS) << LastError().text;
    gain = 0;
    size = sizeof gain;
    EXPECT_EQ(srv_->GCReadPort(hother, kGain, &gain, &size), GC_ERR_SUCCESS) << LastError().text;
    EXPECT_EQ(gain, 7u);
    EXPECT_EQ(srv_->DevClose(hsecond), GC_ERR_SUCCESS);
}

} // namespace
