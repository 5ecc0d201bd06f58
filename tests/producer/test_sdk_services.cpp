// ctest-labels: tsan
// What the producer relies on of the SDK, through the producer's own function table: one handle per
// address text, no frame callback once its removal returned, frames given back from inside the callback,
// -104 with an emptied answer area, and the limits of a feature read as "Get<word>Min" / "Get<word>Max";
// and a fault caught inside the SDK counted and logged as the GenTL side's own.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>

#include "sdk/stream/WorkerThread.h"
#include "tests/gentl/FailingAllocation.h"
#include "tests/gentl/GenTLTestSupport.h"
#include "tests/producer/ProducerFixture.h"
#include "tests/support/WaitFor.h"
#include "vezer_izov/runtime/ErrorHandling.h"

namespace {

using namespace std::chrono_literals;
using namespace GenTLCore::Quorvel;
using producer_test::ProducerFixture;

class SdkServices : public ProducerFixture {
protected:
    std::string ReadText(const char* name, int32_t& code, int32_t length = 256)
    {
        std::vector<char> area(static_cast<size_t>(length), 'x');
        code = Sdk().ReadData(handle, name, area.data(), length);
        return std::string(area.data(), strnlen(area.data(), area.size()));
    }
};

TEST_F(SdkServices, OneHandlePerAddressText)
{
    ASSERT_NE(Connect(), nullptr);
    SensorHandle_t* again = Sdk().Connect(address.c_str(), producer_test::kConnectTimeoutMs);
    EXPECT_EQ(again, handle);
    uint32_t status = 0;
    ASSERT_EQ(Sdk().GetSensorStatus(handle, &status), 0);
    EXPECT_EQ(status, 1u);
    // A disconnect through either holder ends it for both; a second one is refused but harmless.
    EXPECT_EQ(Sdk().Disconnect(again), 0);
    EXPECT_EQ(Sdk().Disconnect(handle), -1);
    status = 7;
    EXPECT_EQ(Sdk().GetSensorStatus(handle, &status), -1);
    EXPECT_EQ(status, 7u);
    handle = nullptr;
}

struct CallbackProbe {
    std::atomic<bool> removed{false};
    std::atomic<int> calls{0};
    std::atomic<int> callsAfterRemoval{0};
    std::atomic<int> releaseFailures{0};

    static void OnFrame(FrameHandle_t* frame, void* user)
    {
        auto* self = static_cast<CallbackProbe*>(user);
        if (self->removed)
            self->callsAfterRemoval.fetch_add(1);
        // Giving the frame back from inside the callback.
        if (Sdk().ReleaseFrame(frame) != 0)
            self->releaseFailures.fetch_add(1);
        self->calls.fetch_add(1);
    }
};

TEST_F(SdkServices, NoCallbackOnceItsRemovalReturnedAndFramesGoBackFromInside)
{
    emulator->setFrameRate(0);
    ASSERT_NE(Connect(), nullptr);
    CallbackProbe probe;
    ASSERT_EQ(Sdk().RegisterFrameCallback(handle, &CallbackProbe::OnFrame, &probe), 0);
    ASSERT_EQ(Sdk().WriteData(handle, "SetAcquisitionStart"), 0);
    ASSERT_TRUE(sdktest::eventually([&] { return probe.calls >= 30; }, 10s));

    ASSERT_EQ(Sdk().UnregisterFrameCallback(handle), 0);
    // Looked at once no callback runs any more: one still running would hold its frame for a moment.
    EXPECT_EQ(FrameRegistry::Instance().Count(), heldBefore) << "every frame went back inside the callback";
    probe.removed = true;
    const int calls = probe.calls;
    // Scans keep coming; none may reach the removed callback.
    ASSERT_TRUE(emulator->waitForScansSent(emulator->scansSent() + 30, testwait::kDeadline));
    EXPECT_EQ(probe.callsAfterRemoval, 0);
    EXPECT_EQ(probe.calls, calls);
    EXPECT_EQ(probe.releaseFailures, 0);
    EXPECT_EQ(Sdk().WriteData(handle, "SetAcquisitionStop"), 0);
}

TEST_F(SdkServices, AnAnswerThatDoesNotFitEmptiesTheArea)
{
    ASSERT_NE(Connect(), nullptr);
    emulator->setFeature({"SecretText", emu::FeatureType::Text, emu::Access::ReadOnly,
                          emu::FeatureGroup::Hidden, "hidden answer", 0.0, 64.0});
    struct Case {
        const char* name;
        const char* kind;
    };
    const Case cases[] = {
        {"GetDeviceModelName", "factory value"},
        {"GetWidth", "sensor setting"},
        {"GetOutputQueueSize", "SDK setting"},
        {"GetSecretText", "sensor command outside the descriptor"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        int32_t code = 0;
        const std::string whole = ReadText(c.name, code);
        ASSERT_EQ(code, 0);
        ASSERT_FALSE(whole.empty());
        // One byte short of the text and its zero.
        const std::string cut = ReadText(c.name, code, static_cast<int32_t>(whole.size()));
        EXPECT_EQ(code, -104);
        EXPECT_EQ(cut, "");
    }
}

TEST_F(SdkServices, LimitsAreReadWithMinAndMaxAppended)
{
    ASSERT_NE(Connect(), nullptr);
    struct Case {
        const char* name;
        double value;
    };
    const Case cases[] = {
        {"GetExposureTimeMin", 10},          {"GetExposureTimeMax", 100000},
        {"GetAcquisitionFrameRateMin", 0.1}, {"GetAcquisitionFrameRateMax", 10000},
        {"GetOutlierFilterSigmaMin", -1},    {"GetOutlierFilterSigmaMax", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int32_t code = -1;
        const std::string text = ReadText(c.name, code);
        ASSERT_EQ(code, 0);
        ASSERT_FALSE(text.empty());
        if (c.value >= 0) {
            EXPECT_DOUBLE_EQ(std::stod(text), c.value);
        }
    }
    // The SDK's own limits of a setting it keeps agree with a write beyond them.
    int32_t code = 0;
    const double max = std::stod(ReadText("GetOutlierFilterSigmaMax", code));
    EXPECT_NE(Sdk().WriteData(handle, ("SetOutlierFilterSigma=" + std::to_string(max * 2)).c_str()), 0);
}

// A fault caught inside the SDK, at its exception barrier or by a stream thread's last guard, is counted
// with those of the GenTL side (what the test producer shows the programs that hunt for faults) and told
// in the GenTL log at level Error, in the words the stress program looks for in the shipped producer's.
TEST(SdkFaults, AFaultCaughtInsideTheSdkIsCountedAndLoggedAsTheGenTLSidesAre)
{
    using GenTLCore::GuardedFault;
    using GenTLCore::GuardedFaultCount;
    gentl_test::ScopedLogLevel level(GenTLCore::kLogLevelError);
    gentl_test::CapturedOutput out;
    const auto logged = [&](const std::string& text) {
        for (const std::string& line : out.Lines())
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    };
    const uint64_t escaped = GuardedFaultCount(GuardedFault::kEscapedCall);
    const uint64_t ended = GuardedFaultCount(GuardedFault::kEndedThread);

    // An SDK call whose first allocation fails: only the SDK's barrier answers it.
    char answer[256];
    gentl_test::FailAllocationAfter(0);
    const int32_t code = RealSdkFunctions().ReadData(nullptr, "GetCameraSerialList", answer, sizeof answer);
    gentl_test::t_fail_countdown = 0;
    EXPECT_EQ(code, ORTIVANE_INSUFFICIENT_MEMORY);
    EXPECT_EQ(GuardedFaultCount(GuardedFault::kEscapedCall), escaped + 1);
    EXPECT_TRUE(logged("Internal error: unexpected exception while serving an SDK call: Ortivane_ReadData: "
                       "out of memory"));

    // A stream thread whose body lets an exception out.
    WorkerThread thread;
    ASSERT_TRUE(thread.Start([] { throw std::runtime_error("a step nobody guarded"); }));
    ASSERT_WAIT_FOR(!thread.IsActive(), "the thread to end");
    EXPECT_EQ(GuardedFaultCount(GuardedFault::kEndedThread), ended + 1);
    EXPECT_TRUE(logged("Thread ended at a fault: an SDK stream thread: a step nobody guarded"));
}

} // namespace
