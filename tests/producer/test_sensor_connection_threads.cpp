// ctest-labels: tsan
// Holders of one sensor connection on many threads at once: copies and connects that come and go never
// disconnect a sensor another holder still uses, a connect never receives a handle that is about to be
// disconnected, and the last holder disconnects exactly once.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "gentl_producers/GenTessarune/SensorConnection.h"
#include "tests/producer/ProducerFixture.h"

namespace {

using GenTLCore::Quorvel::SensorConnection;
using producer_test::kConnectTimeoutMs;
using producer_test::ProducerFixture;
using producer_test::RealSdkFunctions;

bool Connected(SensorHandle_t* h)
{
    uint32_t status = 0;
    return RealSdkFunctions().GetSensorStatus(h, &status) == 0 && status == 1;
}

using SensorConnectionThreads = ProducerFixture;

TEST_F(SensorConnectionThreads, HoldersComingAndGoingLeaveTheSensorConnected)
{
    const SensorConnection device = SensorConnection::Connect(address, kConnectTimeoutMs);
    ASSERT_TRUE(device);
    SensorHandle_t* const h = device.Get();

    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    std::atomic<int> wrong_handle{0}, cut{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                // Every fourth round a connect of its own, as a probe by IP of the open sensor does.
                SensorConnection mine = (i % 4 == t % 4)
                                            ? SensorConnection::Connect(address, kConnectTimeoutMs)
                                            : SensorConnection(device);
                wrong_handle += mine.Get() != h;
                SensorConnection again = mine;
                mine.Reset();
                cut += !Connected(again.Get());
            }
        });
    }
    for (auto& thread : threads)
        thread.join();

    EXPECT_EQ(wrong_handle.load(), 0);
    EXPECT_EQ(cut.load(), 0);
    EXPECT_EQ(seam.Count("Disconnect"), 0u);
    EXPECT_EQ(SensorConnection::Holders(h), 1u);
    EXPECT_TRUE(Connected(h));
}

TEST_F(SensorConnectionThreads, ConnectNeverGetsAHandleBeingDisconnected)
{
    // Nobody keeps the sensor: each thread's holder may be the last, so connects and disconnects of the
    // same address meet all the time.
    constexpr int kThreads = 4;
    constexpr int kRounds = 6;
    std::atomic<int> failed{0}, cut{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                SensorConnection mine = SensorConnection::Connect(address, kConnectTimeoutMs);
                if (!mine) {
                    ++failed;
                    continue;
                }
                cut += !Connected(mine.Get());
            }
        });
    }
    for (auto& thread : threads)
        thread.join();

    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(cut.load(), 0) << "a holder found its sensor disconnected";
    // The last holder of each connection disconnected it: none is left behind.
    const size_t disconnects = seam.Count("Disconnect");
    EXPECT_GE(disconnects, 1u);
    EXPECT_LE(disconnects, static_cast<size_t>(kThreads * kRounds));
    EXPECT_TRUE(
        sdktest::eventually([&] { return !emulator->controlClientConnected(); }, std::chrono::seconds(10)))
        << "the sensor is still connected after every holder let go";
}

} // namespace
