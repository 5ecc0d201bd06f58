// ctest-labels: tsan
// The sensor interface's queue of frame handles, fed by the SDK's frame callback from an emulated sensor:
// overflow gives the oldest frame back and counts it, PopFrame waits only while the acquisition is
// started, queued frames go back oldest first (past one the SDK no longer knows), and nothing stays
// held once the interface is gone, nor registered, even when it was told to close first.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "tests/producer/ProducerFixture.h"
#include "tests/support/LogCapture.h"

namespace {

using namespace std::chrono_literals;
using namespace GenTLCore::Quorvel;
using producer_test::ProducerFixture;

constexpr auto kDeliveryDeadline = 10s;

class FrameQueue : public ProducerFixture {
protected:
    bool WaitDelivered(size_t count)
    {
        return sdktest::eventually([&] { return seam.DeliveredCount() >= count; }, kDeliveryDeadline);
    }
    // Starts the emulator's acquisition behind the interface's back, so that its own flag stays as it is.
    void StartSensor() { ASSERT_EQ(RealSdkFunctions().WriteData(handle, "SetAcquisitionStart"), 0); }
};

TEST_F(FrameQueue, SixFramesWithoutPopsKeepTheLastFiveAndGiveTheFirstBack)
{
    // One scan at a time, each let through once the one before has reached the interface: the SDK's own
    // queues, which drop their oldest frame when a loaded machine falls behind, never hold two.
    emulator->setScanLimit(1);
    SensorInterface& s = Open();
    ASSERT_TRUE(s.SetAcquisitionStart().Succeeded());
    EXPECT_TRUE(s.AcquisitionStarted());
    for (uint64_t n = 1; n <= 6; ++n) {
        emulator->setScanLimit(n);
        ASSERT_TRUE(WaitDelivered(n)) << seam.DeliveredCount() << " frames delivered";
    }
    const std::vector<uint64_t> ids = seam.Delivered();
    ASSERT_EQ(ids.size(), 6u);

    // The sixth callback may still be on its way out of the interface when its delivery is counted.
    EXPECT_TRUE(sdktest::eventually(
        [&] {
            return s.ProducerDroppedFrames() == 1 && seam.Released().size() == 1 &&
                   FrameRegistry::Instance().Count() == heldBefore + 5;
        },
        kDeliveryDeadline));
    EXPECT_EQ(s.ProducerDroppedFrames(), 1);
    EXPECT_EQ(seam.Released(), std::vector<uint64_t>{ids[0]});
    EXPECT_EQ(FrameRegistry::Instance().Count(), heldBefore + 5);
    for (size_t i = 1; i < 6; ++i) {
        FrameHandle_t* frame = nullptr;
        ASSERT_TRUE(s.PopFrame(frame));
        EXPECT_EQ(seam.IdOf(frame), ids[i]);
        EXPECT_EQ(Sdk().ReleaseFrame(frame), 0);
    }
    EXPECT_EQ(s.QueuedFrameCount(), 0u);
    EXPECT_EQ(FrameRegistry::Instance().Count(), heldBefore);
}

TEST_F(FrameQueue, PopFrameReturnsAtOnceWhileTheAcquisitionIsNotStarted)
{
    SensorInterface& s = Open();
    FrameHandle_t* frame = nullptr;
    auto pop = std::async(std::launch::async, [&] { return s.PopFrame(frame); });
    ASSERT_EQ(pop.wait_for(kDeliveryDeadline), std::future_status::ready) << "PopFrame waited";
    EXPECT_FALSE(pop.get());
    EXPECT_EQ(frame, nullptr);
}

TEST_F(FrameQueue, PopFrameWaitsForAFrameWhileTheAcquisitionIsStarted)
{
    emulator->setFrameRate(100);
    emulator->setScanLimit(1);
    SensorInterface& s = Open();
    // The start fails on its way, so nothing streams yet, but the interface now waits for frames.
    seam.Fail("WriteData SetAcquisitionStart", -3);
    EXPECT_EQ(s.SetAcquisitionStart().code, -3);
    EXPECT_TRUE(s.AcquisitionStarted());

    FrameHandle_t* frame = nullptr;
    auto pop = std::async(std::launch::async, [&] { return s.PopFrame(frame); });
    // The frame the popper gets arrives only after it was started, so it must have waited for it.
    StartSensor();
    ASSERT_EQ(pop.wait_for(kDeliveryDeadline), std::future_status::ready)
        << "the frame did not wake PopFrame";
    ASSERT_TRUE(pop.get());
    ASSERT_EQ(seam.Delivered().size(), 1u);
    EXPECT_EQ(seam.IdOf(frame), seam.Delivered()[0]);
    EXPECT_EQ(Sdk().ReleaseFrame(frame), 0);
}

TEST_F(FrameQueue, StopWaitingAndAcquisitionStopEndAWaitingPop)
{
    SensorInterface& s = Open();
    seam.Fail("WriteData SetAcquisitionStart", -3);
    struct Case {
        const char* name;
        std::function<void()> stop;
    };
    const Case cases[] = {
        {"StopWaiting", [&] { s.StopWaiting(); }},
        {"SetAcquisitionStop", [&] { EXPECT_EQ(s.SetAcquisitionStop().command, "SetAcquisitionStop"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        s.SetAcquisitionStart();
        ASSERT_TRUE(s.AcquisitionStarted());
        FrameHandle_t* frame = nullptr;
        auto pop = std::async(std::launch::async, [&] { return s.PopFrame(frame); });
        c.stop();
        ASSERT_EQ(pop.wait_for(kDeliveryDeadline), std::future_status::ready) << "PopFrame was not woken";
        EXPECT_FALSE(pop.get());
        EXPECT_FALSE(s.AcquisitionStarted());
    }
}

TEST_F(FrameQueue, ReleaseQueuedFramesGivesBackOldestFirstAndGoesOnPastAnUnknownHandle)
{
    LogCapture log("producer_release");
    emulator->setScanLimit(1);
    SensorInterface& s = Open();

    // An empty queue: no SDK call.
    seam.ClearCalls();
    s.ReleaseQueuedFrames();
    EXPECT_TRUE(seam.Calls().empty());

    // One scan at a time, as above: the SDK's drop-oldest queues never hold two, so all three arrive.
    StartSensor();
    for (uint64_t n = 1; n <= 3; ++n) {
        emulator->setScanLimit(n);
        ASSERT_TRUE(WaitDelivered(n)) << seam.DeliveredCount() << " frames delivered";
    }
    // The third callback may still be on its way into the queue when its delivery is counted.
    ASSERT_TRUE(sdktest::eventually([&] { return s.QueuedFrameCount() == 3; }, kDeliveryDeadline))
        << s.QueuedFrameCount() << " frames queued";
    const std::vector<uint64_t> ids = seam.Delivered();
    const std::vector<FrameHandle_t*> handles = seam.DeliveredHandles();
    // The middle frame goes back behind the queue's back.
    ASSERT_EQ(RealSdkFunctions().ReleaseFrame(handles[1]), 0);
    seam.ClearCalls();
    s.ReleaseQueuedFrames();
    EXPECT_EQ(seam.Calls(), (std::vector<std::string>{"ReleaseFrame " + std::to_string(ids[0]),
                                                      "ReleaseFrame " + std::to_string(ids[1]),
                                                      "ReleaseFrame " + std::to_string(ids[2])}));
    EXPECT_EQ(log.Count("Could not release Frame. Invalid Frame Handle."), 1u);
    EXPECT_EQ(s.QueuedFrameCount(), 0u);
    EXPECT_EQ(FrameRegistry::Instance().Count(), heldBefore);
}

TEST_F(FrameQueue, DestructionGivesBackEveryQueuedFrame)
{
    emulator->setFrameRate(200);
    ASSERT_NE(Connect(), nullptr);
    StartSensor();
    // More cycles than the SDK has places for held frames: one frame kept behind would use them up.  Each
    // interface goes while frames keep coming.
    for (int cycle = 0; cycle < 50; ++cycle) {
        SCOPED_TRACE(cycle);
        {
            SensorInterface s(handle);
            ASSERT_TRUE(sdktest::eventually(
                [&] { return s.QueuedFrameCount() == SensorInterface::kFrameQueueCapacity; },
                kDeliveryDeadline))
                << "frames stopped coming";
            EXPECT_GE(FrameRegistry::Instance().Count(), heldBefore + SensorInterface::kFrameQueueCapacity);
        }
        EXPECT_EQ(FrameRegistry::Instance().Count(), heldBefore);
    }
    EXPECT_EQ(seam.Count("RegisterFrameCallback"), 50u);
    EXPECT_EQ(seam.Count("UnregisterFrameCallback"), 50u);
}

// An interface told to close refuses its commands from then on, but its destruction still takes the frame
// callback back: the SDK never calls a freed interface.
TEST_F(FrameQueue, AnInterfaceToldToCloseStillUnregistersItsCallbackWhenDestroyed)
{
    Open();
    ASSERT_EQ(seam.Count("RegisterFrameCallback"), 1u);
    sensor->FailPendingCommands();
    sensor.reset();
    EXPECT_EQ(seam.Count("UnregisterFrameCallback"), 1u);
}

// The callback on the SDK's stream thread against a popper, a thread giving queued frames back and a
// thread that stops and restarts the waiting, all on one interface.
TEST_F(FrameQueue, CallbackPopStopAndReleaseRunSideBySide)
{
    emulator->setFrameRate(0);
    SensorInterface& s = Open();
    ASSERT_TRUE(s.SetAcquisitionStart().Succeeded());

    std::atomic<bool> done{false};
    std::atomic<int> popped{0};
    std::thread popper([&] {
        while (!done) {
            FrameHandle_t* frame = nullptr;
            if (s.PopFrame(frame)) {
                EXPECT_EQ(Sdk().ReleaseFrame(frame), 0);
                popped.fetch_add(1);
            }
        }
    });
    std::thread releaser([&] {
        while (!done)
            s.ReleaseQueuedFrames();
    });
    std::thread stopper([&] {
        while (!done) {
            s.StopWaiting();
            s.CountProducerDroppedFrame();
        }
    });
    const bool enough =
        WaitDelivered(300) && sdktest::eventually([&] { return popped > 0; }, kDeliveryDeadline);
    done = true;
    s.StopWaiting();
    popper.join();
    releaser.join();
    stopper.join();
    EXPECT_TRUE(enough) << seam.DeliveredCount() << " frames delivered, " << popped << " popped";
    EXPECT_EQ(s.SetAcquisitionStop().code, 0);
    sensor.reset();
    EXPECT_EQ(FrameRegistry::Instance().Count(), heldBefore);
}

} // namespace
