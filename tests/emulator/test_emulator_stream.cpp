// ctest-labels: tsan
// The stream connection as a plain client sees it: GenDC scans after "SetGenDCDataStream=1" and
// "SetAcquisitionStart", at a rate or as fast as the socket takes them, and each stream fault producing
// exactly its bytes.

#include <gtest/gtest.h>

#include "sdk/stream/Crc32c.h"
#include "tests/emulator/PlainClient.h"
#include "tests/support/WaitFor.h"
#include "tools/emulator/ByteOrder.h"
#include "tools/emulator/LoopbackAddress.h"
#include "tools/emulator/SensorContainer.h"
#include "tools/emulator/SensorEmulator.h"

using namespace emu;
using namespace emutest;

namespace {

uint64_t idOf(const std::vector<uint8_t>& c)
{
    return getLe64(c.data() + 16);
}

bool crcValid(const std::vector<uint8_t>& c)
{
    const size_t at = c.size() - 16;
    return getLe32(c.data() + at + 8) == 0x43523332u && getLe32(c.data() + at + 12) == 8u &&
           getLe64(c.data() + at) == crc32c(c.data(), static_cast<uint32_t>(at));
}

class StreamTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        config.address = uniqueLoopbackAddress();
        config.frameRate = 0; // each test sets its own pace
        config.firstContainerId = 1000;
        sensor = std::make_unique<SensorEmulator>(config);
        sensor->start();
        control.connect(config.address, config.controlPort);
        stream.connect(config.address, config.streamPort, streamReceiveBuffer);
        ASSERT_TRUE(sensor->waitForStreamClient(testwait::kDeadline));
    }

    void command(const std::string& text, const char* expectCode = "0")
    {
        control.send(text + "\r");
        const auto reply = control.readSensorContainer();
        ASSERT_TRUE(reply) << text;
        const std::string xml(reply->begin() + 16, reply->end() - 4);
        EXPECT_NE(xml.find(std::string("<return>") + expectCode + "</return>"), std::string::npos)
            << text << ": " << xml;
    }

    void startStreaming(uint64_t limit = 0)
    {
        sensor->setScanLimit(limit);
        command("SetGenDCDataStream=1");
        command("SetAcquisitionStart");
    }

    // The scan as the emulator would build it, for byte-exact comparisons of faulty scans.
    std::vector<uint8_t> expected(const std::vector<uint8_t>& received, CrcMode mode = CrcMode::Correct)
    {
        const uint64_t ts = getLe64(received.data() + 88 + 24);
        return sensor->scanTemplate().buildContainer(idOf(received), ts, mode);
    }

    EmulatorConfig config;
    int streamReceiveBuffer = 0;
    std::unique_ptr<SensorEmulator> sensor;
    PlainClient control, stream;
};

uint64_t overtriggersOf(const std::vector<uint8_t>& c)
{
    const size_t at = c.size() - 48;
    EXPECT_EQ(getLe32(c.data() + at + 8), 0x4F565452u);
    return getLe64(c.data() + at);
}

// Scans far larger than what the sockets hold and a stream reader with a small receive buffer: while
// the test does not read, the emulator stays in the middle of sending a scan.
class OvertriggerTest : public StreamTest {
protected:
    void SetUp() override
    {
        config.width = 1024;
        config.height = 768;
        streamReceiveBuffer = 64 * 1024;
        StreamTest::SetUp();
    }
};

// Scans that leave on the steady clock's grid of a 200 ms period, its phase chosen so that the grid's
// instants fall half a period away from the moment the fixture is set up: an acquisition started at once
// is half a period off the grid.
class PhasedStreamTest : public StreamTest {
protected:
    static constexpr std::chrono::milliseconds kPeriod{200};
    void SetUp() override
    {
        const auto now =
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch());
        phase = (now + kPeriod / 2) % kPeriod;
        config.phaseMs = std::chrono::duration<double, std::milli>(phase).count();
        StreamTest::SetUp();
    }
    // Where `ns` of the steady clock lies after the grid's last instant.
    std::chrono::nanoseconds pastGrid(uint64_t ns) const
    {
        const auto at = std::chrono::nanoseconds(ns) - phase;
        return (at % kPeriod + kPeriod) % kPeriod;
    }
    std::chrono::nanoseconds phase{};
};

} // namespace

TEST_F(StreamTest, HundredScansAtASetRateArriveWithConsecutiveIds)
{
    sensor->setFrameRate(1000);
    const auto start = Clock::now();
    startStreaming(100);
    for (uint64_t i = 0; i < 100; ++i) {
        const auto scan = stream.readGenDC();
        ASSERT_TRUE(scan) << i;
        EXPECT_EQ(idOf(*scan), 1000 + i);
        EXPECT_TRUE(crcValid(*scan)) << i;
        EXPECT_EQ(*scan, expected(*scan));
    }
    // 100 scans at 1000 per second take at least 99 periods.
    EXPECT_GE(Clock::now() - start, 90ms);
    EXPECT_TRUE(stream.drain(100ms).empty()); // the limit holds
    EXPECT_EQ(sensor->scansSent(), 100u);
    EXPECT_EQ(sensor->nextContainerId(), 1100u);
}

TEST_F(StreamTest, NothingIsSentWithoutGenDCOrAfterStop)
{
    command("SetAcquisitionStart");
    EXPECT_TRUE(stream.drain(150ms).empty());
    command("SetGenDCDataStream=1"); // switching it on while acquiring starts the scans
    ASSERT_TRUE(stream.readGenDC());
    command("SetAcquisitionStop");
    stream.drain(100ms); // what was already under way
    EXPECT_TRUE(stream.drain(150ms).empty());
    EXPECT_FALSE(sensor->acquiring());

    // A new acquisition goes on with the next id.
    const uint64_t next = sensor->nextContainerId();
    command("SetAcquisitionStart");
    const auto scan = stream.readGenDC();
    ASSERT_TRUE(scan);
    EXPECT_EQ(idOf(*scan), next);
    // Leaving the control connection ends the acquisition.
    control.close();
    EXPECT_WAIT_FOR(!sensor->acquiring(), "the acquisition to end with the control connection");
}

// A bench that reads the stream with a client of its own starts and stops the scans with calls, with
// no control connection and the stream switched off until then.
TEST_F(StreamTest, AcquisitionStartedAndStoppedByCallsNeedsNoControlConnection)
{
    control.close();
    ASSERT_WAIT_FOR(!sensor->controlClientConnected(), "the control connection to close");
    sensor->setFrameRate(200);
    for (int acquisition = 0; acquisition < 2; ++acquisition) {
        const uint64_t next = sensor->nextContainerId();
        sensor->startAcquisition();
        for (uint64_t i = 0; i < 3; ++i) {
            const auto scan = stream.readGenDC();
            ASSERT_TRUE(scan) << acquisition << " " << i;
            EXPECT_EQ(idOf(*scan), next + i);
            EXPECT_TRUE(crcValid(*scan));
        }
        sensor->stopAcquisition();
        EXPECT_FALSE(sensor->acquiring());
        // A scan under way at the stop may not fit in the sockets: the client takes what comes (and
        // drops it) until the emulator has sent its last byte and the host has it all.
        ASSERT_WAIT_FOR((stream.drain(1ms), sensor->waitForStreamIdle(0ms)), "the stream idle");
        const uint64_t sent = sensor->scansSent();
        stream.drain(50ms); // what was already under way
        EXPECT_TRUE(stream.drain(100ms).empty()) << acquisition;
        EXPECT_EQ(sensor->scansSent(), sent) << acquisition;
    }
}

// The test above keeps a sender going with drain(1ms): a reader that drains for less than its
// clock's tick still takes the bytes already there, else the sender stays held back for ever.
TEST_F(StreamTest, ADrainOfAMillisecondTakesWhatHasCome)
{
    sensor->setScanLimit(1);
    sensor->startAcquisition();
    ASSERT_TRUE(sensor->waitForScansSent(1, testwait::kDeadline));
    sensor->stopAcquisition();
    ASSERT_TRUE(sensor->waitForStreamIdle(testwait::kDeadline)); // the host has every byte
    EXPECT_EQ(stream.drain(1ms).size(), sensor->scanTemplate().layout().containerSize);
}

TEST_F(StreamTest, FrameRateFollowsTheFeature)
{
    sensor->setFrameRate(10);
    command("SetAcquisitionFrameRate=2000.0");
    EXPECT_EQ(sensor->featureValue("AcquisitionFrameRate"), "2000.0");
    const auto start = Clock::now();
    startStreaming(20);
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(stream.readGenDC());
    EXPECT_LT(Clock::now() - start, 1500ms); // at 10 per second this would take two seconds
}

// An acquisition started half a period off the grid waits for the grid's next instant, and its scans
// stay on it.
TEST_F(PhasedStreamTest, ScansLeaveOnTheGridWheneverTheAcquisitionStarts)
{
    sensor->setFrameRate(1000.0 / static_cast<double>(kPeriod.count()));
    startStreaming(3);
    for (int i = 0; i < 3; ++i) {
        const auto scan = stream.readGenDC();
        ASSERT_TRUE(scan) << i;
        const auto past = pastGrid(getLe64(scan->data() + 88 + 24));
        // Sent at most a third of a period after its instant (however late this machine wakes the
        // emulator): one sent at the start would be half a period off.
        EXPECT_LT(past, kPeriod / 3) << "scan " << i << " left "
                                     << std::chrono::duration<double, std::milli>(past).count()
                                     << " ms after the grid's instant";
    }
}

TEST_F(StreamTest, CrcFaultsChangeOnlyTheCrcChunk)
{
    sensor->injectWrongCrc();
    sensor->injectMissingCrcChunk();
    startStreaming(3);
    const auto missing = stream.readGenDC(), wrong = stream.readGenDC(), good = stream.readGenDC();
    ASSERT_TRUE(missing && wrong && good);
    EXPECT_EQ(*missing, expected(*missing, CrcMode::Missing));
    EXPECT_EQ(*wrong, expected(*wrong, CrcMode::Wrong));
    EXPECT_FALSE(crcValid(*wrong));
    EXPECT_TRUE(crcValid(*good));
    EXPECT_EQ(idOf(*wrong), idOf(*missing) + 1);
    EXPECT_EQ(idOf(*good), idOf(*wrong) + 1);
}

TEST_F(StreamTest, IdGapAndRepeatedId)
{
    startStreaming(1);
    ASSERT_TRUE(stream.readGenDC());
    sensor->injectIdGap(5);
    sensor->setScanLimit(2);
    const auto a = stream.readGenDC();
    ASSERT_TRUE(a);
    EXPECT_EQ(idOf(*a), 1006u);
    sensor->injectRepeatedId();
    sensor->setScanLimit(4);
    const auto b = stream.readGenDC(), c = stream.readGenDC();
    ASSERT_TRUE(b && c);
    EXPECT_EQ(idOf(*b), 1006u);
    EXPECT_EQ(idOf(*c), 1007u);
    EXPECT_TRUE(crcValid(*b) && crcValid(*c));
}

TEST_F(StreamTest, GarbageBetweenContainers)
{
    const auto garbage = SensorEmulator::garbageBytes(100);
    for (uint8_t g : garbage)
        ASSERT_GE(g, 0x80);
    startStreaming(1);
    ASSERT_TRUE(stream.readGenDC());
    sensor->injectGarbage(garbage);
    sensor->setScanLimit(2);
    const auto junk = stream.read(100);
    ASSERT_TRUE(junk);
    EXPECT_EQ(*junk, garbage);
    const auto scan = stream.readGenDC();
    ASSERT_TRUE(scan);
    EXPECT_EQ(idOf(*scan), 1001u);
    EXPECT_TRUE(crcValid(*scan));
}

TEST_F(StreamTest, ByteWiseSendAndStallDeliverTheSameBytes)
{
    sensor->injectByteWiseSend();
    startStreaming(1);
    const auto split = stream.readGenDC();
    ASSERT_TRUE(split);
    EXPECT_EQ(*split, expected(*split));

    sensor->injectStall(300ms);
    const auto begun = Clock::now();
    sensor->setScanLimit(2);
    // Half of the scan arrives, then nothing for the stall, then the rest.  How soon the first half
    // comes is the machine's affair; that nothing follows it until the stall ends is shown without a
    // clock by the held stall below.
    const size_t size = sensor->scanTemplate().layout().containerSize;
    ASSERT_TRUE(stream.read(size / 2));
    const auto rest = stream.read(size - size / 2);
    ASSERT_TRUE(rest);
    EXPECT_GE(Clock::now() - begun, 280ms);
}

TEST_F(StreamTest, HeldStallKeepsTheRestOfTheScanUntilReleased)
{
    const uint64_t held = sensor->injectHeldStall();
    startStreaming(2);
    const size_t size = sensor->scanTemplate().layout().containerSize;
    auto scan = stream.read(size / 2);
    ASSERT_TRUE(scan);
    // Once the emulator holds and every byte it sent has arrived, the host has exactly the first half.
    ASSERT_TRUE(sensor->waitForStallHeld(testwait::kDeadline));
    EXPECT_EQ(stream.pending(), 0u) << "nothing after the first half while the stall holds";
    EXPECT_EQ(sensor->scansSent(), 0u) << "the scan is held halfway";
    sensor->releaseStall();
    const auto rest = stream.read(size - size / 2);
    ASSERT_TRUE(rest);
    scan->insert(scan->end(), rest->begin(), rest->end());
    EXPECT_EQ(idOf(*scan), held);
    EXPECT_EQ(*scan, expected(*scan));
    ASSERT_TRUE(sensor->waitForScansSent(1, testwait::kDeadline));
    const auto next = stream.readGenDC();
    ASSERT_TRUE(next) << "the scans after it go on";
    EXPECT_EQ(idOf(*next), held + 1);
}

// A scan whose last byte leaves after a stop and a new start belongs to the acquisition it began in: the
// new acquisition still sends its own scans.
TEST_F(StreamTest, AScanEndedAfterARestartCountsAgainstItsOwnAcquisition)
{
    sensor->injectHeldStall();
    startStreaming(1);
    ASSERT_TRUE(sensor->waitForStallHeld(testwait::kDeadline));
    command("SetAcquisitionStop");
    command("SetAcquisitionStart");
    sensor->releaseStall();
    ASSERT_TRUE(stream.readGenDC()) << "the held scan";
    ASSERT_TRUE(stream.readGenDC()) << "the one scan of the new acquisition";
    EXPECT_TRUE(sensor->waitForScansSent(2, testwait::kDeadline));
}

TEST_F(StreamTest, TruncatedScanThenDisconnectAndReconnect)
{
    sensor->injectTruncatedScan(1000);
    startStreaming(1);
    ASSERT_TRUE(stream.waitClosed());
    ASSERT_EQ(stream.partial().size(), 1000u);
    const auto full = sensor->scanTemplate().buildContainer(1000, getLe64(stream.partial().data() + 88 + 24));
    EXPECT_TRUE(std::equal(stream.partial().begin(), stream.partial().end(), full.begin()));
    EXPECT_EQ(sensor->scansSent(), 0u);

    // The acquisition goes on for the next stream client, with the next id.
    PlainClient again(config.address, config.streamPort);
    const auto scan = again.readGenDC();
    ASSERT_TRUE(scan);
    EXPECT_EQ(idOf(*scan), 1001u);
}

TEST_F(StreamTest, StreamDropsMidFrameOrIdle)
{
    sensor->dropStreamConnection(true);
    startStreaming(1);
    ASSERT_TRUE(stream.waitClosed());
    EXPECT_EQ(stream.partial().size(), sensor->scanTemplate().layout().containerSize / 2);

    PlainClient idle(config.address, config.streamPort);
    ASSERT_TRUE(idle.readGenDC()); // limit 1 reached: the line stays quiet
    ASSERT_TRUE(sensor->waitForStreamClient(testwait::kDeadline));
    sensor->dropStreamConnection();
    EXPECT_TRUE(idle.waitClosed());
    EXPECT_TRUE(idle.partial().empty());
    EXPECT_FALSE(sensor->streamClientConnected());
}

TEST(StreamThroughput, UnthrottledLargeScansKeepUpWithTheReader)
{
    EmulatorConfig config;
    config.address = uniqueLoopbackAddress();
    config.width = 1024;
    config.height = 768;
    config.frameRate = 0;
    SensorEmulator sensor(config);
    sensor.start();
    PlainClient control(config.address, config.controlPort), stream(config.address, config.streamPort);
    ASSERT_TRUE(sensor.waitForStreamClient(testwait::kDeadline));
    sensor.setScanLimit(10);
    control.send("SetGenDCDataStream=1\rSetAcquisitionStart\r");
    for (uint64_t i = 0; i < 10; ++i) {
        const auto scan = stream.readGenDC();
        ASSERT_TRUE(scan);
        EXPECT_EQ(scan->size(), 544u + 16u * 1024 * 768 + 56);
        EXPECT_EQ(idOf(*scan), 1 + i);
        if (i == 9) {
            EXPECT_TRUE(crcValid(*scan));
        }
    }
}

TEST_F(OvertriggerTest, TriggersWhileAScanIsSentAreCountedIntoTheNextScansChunk)
{
    // No scan is under way before the acquisition: nothing to count.
    command("SetTriggerSoftware");
    EXPECT_EQ(sensor->overtriggers(), 0u);

    startStreaming(2);
    ASSERT_TRUE(stream.peek(56, 10000ms)); // the first scan has begun and cannot end unread
    command("SetTriggerSoftware");
    command("SetTriggerSoftware");
    EXPECT_EQ(sensor->overtriggers(), 2u);

    const auto first = stream.readGenDC(testwait::Scaled(60000ms));
    ASSERT_TRUE(first);
    EXPECT_EQ(overtriggersOf(*first), 0u); // made before the triggers came
    EXPECT_TRUE(crcValid(*first));
    const auto second = stream.readGenDC(testwait::Scaled(60000ms));
    ASSERT_TRUE(second);
    EXPECT_EQ(overtriggersOf(*second), 2u);
    EXPECT_TRUE(crcValid(*second));
    EXPECT_EQ(*second, sensor->scanTemplate().buildContainer(idOf(*second), getLe64(second->data() + 88 + 24),
                                                             CrcMode::Correct, 2));

    // A new acquisition counts from 0 again.
    command("SetAcquisitionStop");
    command("SetAcquisitionStart");
    EXPECT_EQ(sensor->overtriggers(), 0u);
    const auto third = stream.readGenDC(testwait::Scaled(60000ms));
    ASSERT_TRUE(third);
    EXPECT_EQ(overtriggersOf(*third), 0u);
}
