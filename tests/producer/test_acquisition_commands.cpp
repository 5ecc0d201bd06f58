// ctest-labels: tsan
// Acquisition start and stop of the sensor interface against an emulated sensor: the start gives the
// queued frames back before its command and marks the acquisition started even when the command fails;
// the stop reaches the SDK while another command holds the interface's command lock, and wakes a
// waiting PopFrame.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "tests/producer/ProducerFixture.h"
#include "tests/support/LogCapture.h"

namespace {

using namespace std::chrono_literals;
using namespace GenTLCore::Quorvel;
using producer_test::ProducerFixture;

constexpr auto kDeadline = 10s;

class AcquisitionCommands : public ProducerFixture {};

TEST_F(AcquisitionCommands, StartGivesQueuedFramesBackBeforeItSendsAndStartsEvenWhenItFails)
{
    emulator->setScanLimit(1);
    SensorInterface& s = Open();
    // The sensor streams behind the interface's back, so three frames wait in its queue.  One scan at a
    // time, each let through once the one before is queued: the SDK's own queues, which drop their oldest
    // frame when a loaded machine falls behind, never hold two.
    ASSERT_EQ(RealSdkFunctions().WriteData(handle, "SetAcquisitionStart"), 0);
    for (uint64_t n = 1; n <= 3; ++n) {
        emulator->setScanLimit(n);
        ASSERT_TRUE(sdktest::eventually([&] { return s.QueuedFrameCount() >= n; }, kDeadline))
            << s.QueuedFrameCount() << " frames queued";
    }
    ASSERT_EQ(seam.DeliveredCount(), 3u);
    const std::vector<uint64_t> ids = seam.Delivered();

    seam.ClearCalls();
    seam.Fail("WriteData SetAcquisitionStart", -3);
    const CommandResult result = s.SetAcquisitionStart();
    EXPECT_EQ(result.command, "SetAcquisitionStart");
    EXPECT_EQ(result.code, -3);
    EXPECT_TRUE(s.AcquisitionStarted());
    EXPECT_EQ(s.QueuedFrameCount(), 0u);
    EXPECT_EQ(seam.Calls(), (std::vector<std::string>{"ReleaseFrame " + std::to_string(ids[0]),
                                                      "ReleaseFrame " + std::to_string(ids[1]),
                                                      "ReleaseFrame " + std::to_string(ids[2]),
                                                      "WriteData SetAcquisitionStart"}));
    EXPECT_EQ(FrameRegistry::Instance().Count(), heldBefore);

    // A failed stop still marks the acquisition stopped.
    seam.Fail("WriteData SetAcquisitionStop", -201);
    EXPECT_EQ(s.SetAcquisitionStop().code, -201);
    EXPECT_FALSE(s.AcquisitionStarted());
}

TEST_F(AcquisitionCommands, StopRunsWhileAnotherCommandHoldsTheLockAndWakesAWaitingPop)
{
    SensorInterface& s = Open();
    seam.Fail("WriteData SetAcquisitionStart", -3);
    s.SetAcquisitionStart();
    ASSERT_TRUE(s.AcquisitionStarted());
    FrameHandle_t* frame = nullptr;
    auto pop = std::async(std::launch::async, [&] { return s.PopFrame(frame); });

    // A read that stops inside its SDK call, holding the command lock all the while.
    seam.Hold("ReadData GetGain");
    auto held = std::async(std::launch::async, [&] { return s.GetGain(); });
    struct Unholder {
        producer_test::SdkSeam& seam;
        ~Unholder() { seam.Unhold(); }
    } unholder{seam};
    ASSERT_TRUE(seam.WaitForCall("ReadData GetGain", kDeadline));

    auto stop = std::async(std::launch::async, [&] { return s.SetAcquisitionStop(); });
    EXPECT_TRUE(seam.WaitForCall("WriteData SetAcquisitionStop", kDeadline))
        << "the stop waited for the command lock";
    ASSERT_EQ(pop.wait_for(kDeadline), std::future_status::ready) << "PopFrame was not woken";
    EXPECT_FALSE(pop.get());
    EXPECT_FALSE(s.AcquisitionStarted());
    // The held read has not come out of the SDK yet.
    EXPECT_EQ(held.wait_for(0s), std::future_status::timeout);

    seam.Unhold();
    ASSERT_EQ(stop.wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(stop.get().code, 0);
    ASSERT_EQ(held.wait_for(kDeadline), std::future_status::ready);
    EXPECT_TRUE(held.get().Succeeded());
}

} // namespace
