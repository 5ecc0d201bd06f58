// ctest-labels: tsan
// The control connection as a plain client sees it: commands in, reply wrappers out, and each reply
// fault producing exactly its bytes.

#include <gtest/gtest.h>

#include "sdk/stream/Crc32c.h"
#include "tests/emulator/PlainClient.h"
#include "tests/support/WaitFor.h"
#include "tools/emulator/ByteOrder.h"
#include "tools/emulator/LoopbackAddress.h"
#include "tools/emulator/SensorContainer.h"
#include "tools/emulator/SensorEmulator.h"

#include <atomic>
#include <mutex>

using namespace emu;
using namespace emutest;

namespace {

// Runs a real emulator and a plain TCP client against each other, so that each test compares reply
// text or raw bytes with what came over the socket. The fixture gives each test its own emulator
// on its own loopback address and opens one control connection to it. A test sends commands ended
// by a carriage return, reads wrapper containers back and takes the reply XML out of them. Faults,
// pacing and features are set straight on the emulator object, and its state is read there too, to
// tell whether a command was carried out apart from what was answered.
class ControlTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The port stays at the configuration's default, so the address alone keeps emulators that
        // run at the same time apart.
        config.address = uniqueLoopbackAddress();
        // The address and this callback must be in the configuration before the emulator is built
        // from it. The callback can run while a test body is busy, hence the lock around the
        // shared list.
        config.onCommand = [this](const std::string& line) {
            std::lock_guard lk(seenMutex);
            seen.push_back(line);
        };
        sensor = std::make_unique<SensorEmulator>(config);
        sensor->start();
        client.connect(config.address, config.controlPort);
        // A TCP connect can succeed as soon as the kernel has completed the handshake, before the
        // emulator has accepted the connection. Waiting for its side keeps a test from acting on a
        // control client that the emulator does not know yet.
        ASSERT_TRUE(sensor->waitForControlClient(testwait::kDeadline));
    }

    // The XML of one command reply, checked for its wrapper, nesting and trailer on the way.
    std::string readReply(std::chrono::milliseconds timeout = testwait::kDeadline)
    {
        // Empty on a timeout, on an early close and for a length field below 8. The marker strings
        // returned here and below then show up in the caller's comparison instead of a crash.
        auto c = client.readSensorContainer(timeout);
        if (!c)
            return "<nothing>";
        const auto parsed = parseWrapper(*c);
        // ASSERT macros need a function that returns void, so this records the failure and the
        // check below leaves by hand.
        EXPECT_TRUE(parsed && parsed->crcOk);
        if (!parsed || parsed->nested.size() != 1 || parsed->nested[0].id != kCommandReplyId)
            return "<not a reply>";
        return std::string(parsed->nested[0].payload.begin(), parsed->nested[0].payload.end());
    }

    // Takes the next reply on the connection, whichever command it belongs to. Call it only when
    // no earlier reply is outstanding, or the answers shift by one.
    std::string roundTrip(const std::string& command)
    {
        client.send(command + "\r");
        return readReply();
    }

    EmulatorConfig config;
    std::unique_ptr<SensorEmulator> sensor;
    PlainClient client;
    std::mutex seenMutex;
    std::vector<std::string> seen;
};

} // namespace

TEST_F(ControlTest, CommandsAnswerFromTheFeatureTable)
{
    struct Case {
        const char* command;
        const char* reply;
    };
    // The order matters, because all cases run against one emulator: the second sets 500, the
    // third reads it back, and the refused values 100001 (above the maximum) and "fast" (no
    // number) must leave it alone. The payload size is that of a 64 x 64 scan: 544 + 16 * 4096 +
    // 56 = 66136.
    const Case cases[] = {
        {"GetExposureTime", "<return>0</return><command>GetExposureTime</command><current>2000</"
                            "current><min>10</min><max>100000</max>"},
        {"SetExposureTime=500", "<return>0</return><command>SetExposureTime</command>"},
        {"GetExposureTime", "<return>0</return><command>GetExposureTime</command><current>500</"
                            "current><min>10</min><max>100000</max>"},
        {"SetExposureTime=100001", "<return>-34</return><command>SetExposureTime</command>"},
        {"SetExposureTime=fast", "<return>-22</return><command>SetExposureTime</command>"},
        {"GetExposureTimeMax",
         "<return>0</return><command>GetExposureTimeMax</command><current>100000</current>"},
        {"SetWidth=128", "<return>-1</return><command>SetWidth</command>"},
        {"GetDeviceModelName",
         "<return>0</return><command>GetDeviceModelName</command><current>Quorvel 3D 1200</current>"},
        {"GetPayloadSize", "<return>0</return><command>GetPayloadSize</command><current>66136</"
                           "current><min>66136</min><max>66136</max>"},
        {"SetAcquisitionFrameRate=10.000000", "<return>0</return><command>SetAcquisitionFrameRate</command>"},
        {"Frobnicate", "<return>-2</return><command>Frobnicate</command>"},
        {"GetFrob<&>", "<return>-2</return><command>GetFrob&lt;&amp;&gt;</command>"},
        {"", "<return>-2</return><command></command>"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(roundTrip(c.command), c.reply) << c.command;
    EXPECT_EQ(sensor->featureValue("ExposureTime"), "500");
    // Refused, unknown and even empty commands are recorded as well, so the count equals the
    // number of cases.
    EXPECT_EQ(sensor->commands().size(), std::size(cases));
    std::lock_guard lk(seenMutex);
    EXPECT_EQ(seen.front(), "GetExposureTime");
    EXPECT_EQ(seen[1], "SetExposureTime=500");
}

// A drifting reading answers its value, then moves by its step; past its maximum it starts again at its
// minimum, and a step of 0 holds it still.
TEST_F(ControlTest, ADriftingReadingMovesAfterEachRead)
{
    // Cuts out the text between the tags; 9 is the length of "<current>". It is meant for replies
    // that carry a current value.
    const auto current = [&](const char* command) {
        const std::string reply = roundTrip(command);
        const size_t begin = reply.find("<current>") + 9;
        return reply.substr(begin, reply.find("</current>") - begin);
    };
    sensor->setFeature(
        {"Warmth", FeatureType::Float, Access::ReadOnly, FeatureGroup::Hidden, "124.5", -40.0, 125.0});
    // Traced from 124.5: the reads answer 124.5, 124.75 and 125.0. The next step would give
    // 125.25, above the maximum, so the value restarts at -40.0. Quarters are exact in binary, so
    // the texts can be compared literally.
    sensor->setReadDrift("Warmth", 0.25);
    EXPECT_EQ(current("GetWarmth"), "124.5");
    EXPECT_EQ(current("GetWarmth"), "124.75");
    EXPECT_EQ(current("GetWarmth"), "125.0");
    EXPECT_EQ(current("GetWarmth"), "-40.0");
    // A limit query is no reading of the value.
    EXPECT_EQ(current("GetWarmthMax"), "125.0");
    sensor->setReadDrift("Warmth", 0.0);
    // The read that answered -40.0 had already moved the value on by 0.25 while the old step was
    // in force. Setting the step to 0 keeps that result and only stops further moves.
    EXPECT_EQ(current("GetWarmth"), "-39.75");
    EXPECT_EQ(current("GetWarmth"), "-39.75");
}

TEST_F(ControlTest, CommandsSplitAcrossSendsAndSeveralInOneSendAreAllAnswered)
{
    // A sensor that takes a few bytes per read sees every command in pieces; one send carries several.
    sensor->setControlReadPace(3, 0ms);
    client.close();
    client.connect(config.address, config.controlPort);
    ASSERT_WAIT_FOR(sensor->controlClientConnected(), "the new control connection");
    // The first command is cut in the middle of its name and has no terminator yet, so it must be
    // kept until the rest arrives.
    client.send("GetGa");
    client.send("in\rSetGain=3\r\nGetGain\r"); // a stray LF after a CR is tolerated
    EXPECT_EQ(readReply(),
              "<return>0</return><command>GetGain</command><current>0</current><min>0</min><max>24</max>");
    EXPECT_EQ(readReply(), "<return>0</return><command>SetGain</command>");
    // The value 3 shows that the commands of one send are carried out in their order.
    EXPECT_EQ(readReply(),
              "<return>0</return><command>GetGain</command><current>3</current><min>0</min><max>24</max>");
}

TEST_F(ControlTest, DescriptorRequestIsAnsweredWithTheDescriptorContainerOnly)
{
    client.send("GetXmlDescriptor\r");
    // Read as a raw container, because readReply() accepts nothing but a command reply id.
    auto c = client.readSensorContainer();
    ASSERT_TRUE(c);
    const auto parsed = parseWrapper(*c);
    ASSERT_TRUE(parsed && parsed->crcOk);
    ASSERT_EQ(parsed->nested.size(), 1u);
    EXPECT_EQ(parsed->nested[0].id, kDescriptorId);
    EXPECT_EQ(std::string(parsed->nested[0].payload.begin(), parsed->nested[0].payload.end()),
              sensor->descriptorText());
    // drain() returns after 100 ms without a byte, so an additional reply within that time would
    // make this fail.
    EXPECT_TRUE(client.drain(100ms).empty()); // no command reply besides

    // A test may replace the table's features and the whole text.
    sensor->setFeature({"Focus", FeatureType::Integer, Access::ReadWrite, FeatureGroup::Setting, "5", 0, 10});
    EXPECT_NE(sensor->descriptorText().find("<Focus><accessmode>RW</accessmode>"), std::string::npos);
    EXPECT_EQ(roundTrip("SetFocus=11"), "<return>-34</return><command>SetFocus</command>");
    // This text is not well-formed XML on purpose: the override has to go out as it is.
    sensor->setDescriptorOverride("<broken");
    client.send("GetXmlDescriptor\r");
    c = client.readSensorContainer();
    ASSERT_TRUE(c);
    // Skips the 8-byte wrapper header and the 8-byte nested header in front, and the 4-byte CRC
    // behind.
    EXPECT_EQ(std::string(c->begin() + 16, c->end() - 4), "<broken");
}

TEST_F(ControlTest, LinearisationTableComesInAWrapperWhoseFirstNestedIsTheTable)
{
    client.send("SdbDownload\r");
    const auto c = client.readSensorContainer();
    ASSERT_TRUE(c);
    EXPECT_EQ(*c, sensor->linearisationContainer());
    // More than 16 means that there is something beyond the two 8-byte headers.
    EXPECT_GT(getLe32(c->data() + 4), 16u);
    EXPECT_EQ(getLe32(c->data() + 8), kLinearisationTableId);
    // A nested length counts its own 8-byte header, so it is the table size plus 8.
    EXPECT_EQ(getLe32(c->data() + 12), 8u + config.linearisationTableSize);
    EXPECT_EQ(getLe32(c->data() + c->size() - 4), crc32c(c->data(), static_cast<uint32_t>(c->size() - 4)));
}

TEST_F(ControlTest, UserSetUploadAndDownloadRoundTrip)
{
    // The zero byte inside the text shows that the payload is handled by its length and not as a C
    // string.
    const std::string payload = std::string("{\"exposuretime\":750,\"x\":\"a") + '\0' + "b\"}";
    const auto container = buildWrapper(kUserSetFileId, payload);
    // The line announces how many raw bytes follow. Here the payload has 30 bytes, so the
    // container has 8 + 8 + 30 + 4 = 50 and the line reads "UserSetFileSave_2=50". The receiver
    // has to count these bytes rather than look for a line end, since binary data may contain one.
    std::string upload = "UserSetFileSave_2=" + std::to_string(container.size()) + "\r\n";
    upload.append(container.begin(), container.end());
    upload += "GetGain\r"; // the next command right behind the container
    client.send(upload);
    // The reply names the command without its slot suffix.
    EXPECT_EQ(readReply(), "<return>0</return><command>UserSetFileSave</command>");
    EXPECT_EQ(readReply(),
              "<return>0</return><command>GetGain</command><current>0</current><min>0</min><max>24</max>");
    EXPECT_EQ(sensor->userSetPayload(2), payload);

    client.send("UserSetFileLoad=2\r");
    // The reply comes first and the file follows as a container of its own, so the two must be
    // read in this order.
    EXPECT_EQ(readReply(), "<return>0</return><command>UserSetFileLoad</command>");
    const auto file = client.readSensorContainer();
    ASSERT_TRUE(file);
    EXPECT_EQ(*file, buildWrapper(kUserSetFileId, payload));

    // The slots a sensor starts with hold its settings; the default slot is the one "GetUserSetDefault"
    // names.
    EXPECT_EQ(
        roundTrip("GetUserSetDefault"),
        "<return>0</return><command>GetUserSetDefault</command><current>0</current><min>0</min><max>3</max>");
    const auto initial = sensor->userSetPayload(0);
    ASSERT_TRUE(initial);
    // The upload with 750 went to slot 2, so slot 0 still has the initial 2000.
    EXPECT_NE(initial->find("\"exposuretime\":2000"), std::string::npos);
    EXPECT_EQ(initial->find("gendcdatastream"), std::string::npos);
}

TEST_F(ControlTest, BadUserSetTransfersAreRefused)
{
    auto corrupt = buildWrapper(kUserSetFileId, std::string_view("{}"));
    // Damages only the CRC trailer. The size and both length fields stay right, so the checksum is
    // the sole reason for the refusal.
    corrupt.back() ^= 0xFF;
    std::string upload = "UserSetFileSave_1=" + std::to_string(corrupt.size()) + "\r\n";
    upload.append(corrupt.begin(), corrupt.end());
    client.send(upload);
    EXPECT_EQ(readReply(), "<return>-22</return><command>UserSetFileSave</command>");

    const auto good = buildWrapper(kUserSetFileId, std::string_view("{}"));
    // The container is valid here and the slot number is not. Its bytes must still be consumed, or
    // they would run into the next command.
    upload = "UserSetFileSave_9=" + std::to_string(good.size()) + "\r\n";
    upload.append(good.begin(), good.end());
    client.send(upload);
    EXPECT_EQ(readReply(), "<return>-34</return><command>UserSetFileSave</command>");
    EXPECT_EQ(roundTrip("UserSetFileSave_1=abc"), "<return>-22</return><command>UserSetFileSave</command>");
    EXPECT_EQ(roundTrip("UserSetFileLoad=7"), "<return>-34</return><command>UserSetFileLoad</command>");
    EXPECT_TRUE(client.drain(100ms).empty()); // no file follows a refusal
    // Slot 1 was the target of the corrupt upload; "{}" here would mean that it had been stored.
    EXPECT_NE(sensor->userSetPayload(1), "{}");
}

TEST_F(ControlTest, ReplyOverridesProduceExactlyTheirBytes)
{
    ReplyOverride code;
    code.returnCode = -16;
    code.times = 1;
    sensor->setReplyOverride("SetGain", code);
    EXPECT_EQ(roundTrip("SetGain=5"), "<return>-16</return><command>SetGain</command>");
    EXPECT_EQ(sensor->featureValue("Gain"), "0"); // refused: not carried out
    EXPECT_EQ(roundTrip("SetGain=5"), "<return>0</return><command>SetGain</command>"); // used up

    ReplyOverride renamed;
    renamed.commandName = "SetSomethingElse";
    sensor->setReplyOverride("GetGain", renamed);
    // The current value is 5 because the second SetGain above was carried out once the override
    // was used up.
    EXPECT_EQ(
        roundTrip("GetGain"),
        "<return>0</return><command>SetSomethingElse</command><current>5</current><min>0</min><max>24</max>");

    ReplyOverride malformed;
    malformed.malformedXml = true;
    sensor->setReplyOverride("GetHeight", malformed);
    EXPECT_EQ(roundTrip("GetHeight"), "<return>0</return><command>GetHeight</comand>");

    ReplyOverride silent;
    silent.noReply = true;
    sensor->setReplyOverride("SetLightBrightness", silent);
    client.send("SetLightBrightness=50\r");
    // The quiet period also gives the emulator time to carry out the command, as no reply will
    // signal that it is done.
    EXPECT_TRUE(client.drain(150ms).empty());
    EXPECT_EQ(sensor->featureValue("LightBrightness"), "50"); // carried out all the same

    ReplyOverride late;
    late.delay = 300ms;
    // Replaces the renaming override on the same word, so the late reply carries its proper name
    // again. The malformed override on GetHeight is still in force, which is why its reply below
    // has the broken tag.
    sensor->setReplyOverride("GetGain", late);
    const auto sent = Clock::now();
    client.send("GetGain\rGetHeight\r");
    // The late reply does not hold up the next command.
    EXPECT_EQ(readReply(), "<return>0</return><command>GetHeight</comand>");
    EXPECT_EQ(readReply(),
              "<return>0</return><command>GetGain</command><current>5</current><min>0</min><max>24</max>");
    // Timed from before the send; the 10 ms below the configured delay are slack for timer
    // differences.
    EXPECT_GE(Clock::now() - sent, 290ms);

    sensor->clearReplyOverrides();
    EXPECT_EQ(
        roundTrip("GetHeight"),
        "<return>0</return><command>GetHeight</command><current>64</current><min>64</min><max>64</max>");
}

TEST_F(ControlTest, SensorThatStopsAnsweringAnswersOnlyWordsWithOverridesOfTheirOwn)
{
    ReplyOverride silent;
    silent.noReply = true;
    sensor->setReplyOverrideForEveryWord(silent);
    ReplyOverride code;
    code.returnCode = -16;
    // An override for a single word takes precedence over the one for every word.
    sensor->setReplyOverride("SetGain", code);
    // Replies leave in the order of the commands: the first reply read is the refusal, so the command
    // before it went unanswered, though carried out.
    client.send("SetLightBrightness=40\rGetHeight\rSetGain=5\r");
    EXPECT_EQ(readReply(), "<return>-16</return><command>SetGain</command>");
    EXPECT_EQ(sensor->featureValue("LightBrightness"), "40");

    // Answering again: the next reply is the next command's, nothing of the silent spell comes late.
    sensor->setReplyOverrideForEveryWord(std::nullopt);
    EXPECT_EQ(
        roundTrip("GetHeight"),
        "<return>0</return><command>GetHeight</command><current>64</current><min>64</min><max>64</max>");

    // Freezing part-way: the next command is still answered, the one after it is not.
    sensor->setReplyOverrideForEveryWord(silent, 1);
    client.send("GetHeight\rSetLightBrightness=50\rSetGain=6\r");
    EXPECT_EQ(
        readReply(),
        "<return>0</return><command>GetHeight</command><current>64</current><min>64</min><max>64</max>");
    EXPECT_EQ(readReply(), "<return>-16</return><command>SetGain</command>");
    EXPECT_EQ(sensor->featureValue("LightBrightness"), "50");
}

TEST_F(ControlTest, HeldLateReplyKeepsEveryLaterReplyBehindIt)
{
    // As a sensor that answers one command at a time: the later commands are carried out as they come,
    // their answers leave after the late one, in order.
    ReplyOverride held;
    held.delay = 300ms;
    held.holdLaterReplies = true;
    // Limited to one use, so that the second GetGain in the same send is not delayed as well.
    held.times = 1;
    sensor->setReplyOverride("GetGain", held);
    const auto sent = Clock::now();
    client.send("GetGain\rSetGain=7\rGetGain\r");
    // Still 0, although SetGain=7 need not wait for this reply to leave: the answer holds the
    // value from when its command was handled.
    EXPECT_EQ(readReply(),
              "<return>0</return><command>GetGain</command><current>0</current><min>0</min><max>24</max>");
    EXPECT_GE(Clock::now() - sent, 290ms);
    EXPECT_EQ(readReply(), "<return>0</return><command>SetGain</command>");
    EXPECT_EQ(readReply(),
              "<return>0</return><command>GetGain</command><current>7</current><min>0</min><max>24</max>");

    // Once it has left, nothing is held.
    EXPECT_EQ(
        roundTrip("GetHeight"),
        "<return>0</return><command>GetHeight</command><current>64</current><min>64</min><max>64</max>");
}

TEST_F(ControlTest, ControlConnectionDropsMidReplyOrIdle)
{
    ReplyOverride cut;
    cut.dropConnectionMidReply = true;
    sensor->setReplyOverride("GetGain", cut);
    client.send("GetGain\r");
    ASSERT_TRUE(client.waitClosed());
    // The complete reply has 89 bytes of XML and 20 of framing, 109 in all, so integer division
    // leaves the first 54 bytes as what must have arrived.
    const auto full = buildWrapper(
        kCommandReplyId,
        std::string_view(
            "<return>0</return><command>GetGain</command><current>0</current><min>0</min><max>24</max>"));
    EXPECT_EQ(client.partial(), std::vector<uint8_t>(full.begin(), full.begin() + full.size() / 2));

    sensor->clearReplyOverrides();
    // A new client is needed, because connect() on the old one would keep its closed flag and the
    // half reply in its buffer.
    PlainClient second(config.address, config.controlPort);
    ASSERT_TRUE(sensor->waitForControlClient(testwait::kDeadline));
    second.send("GetGain\r");
    EXPECT_TRUE(second.readSensorContainer().has_value());
    sensor->dropControlConnection();
    EXPECT_TRUE(second.waitClosed());
    // The only reply was taken out above, so an empty buffer means that the idle drop sent nothing
    // before closing.
    EXPECT_TRUE(second.partial().empty());
}

TEST_F(ControlTest, EndlessLineClosesTheConnection)
{
    // 71680 bytes without a carriage return never form a command, so the sensor ends the
    // connection instead of answering.
    client.send(std::string(70 * 1024, 'A'));
    EXPECT_TRUE(client.waitClosed());
    EXPECT_TRUE(client.partial().empty());
}

TEST(EmulatorLifecycle, TwoSensorsSideBySideAndAddressInUseIsReported)
{
    // Both keep the default port; the different addresses are what lets them listen side by side.
    EmulatorConfig a, b;
    a.address = uniqueLoopbackAddress();
    b.address = uniqueLoopbackAddress();
    b.serialNumber = "99";
    SensorEmulator first(a), second(b);
    first.start();
    second.start();
    PlainClient ca(a.address, a.controlPort), cb(b.address, b.controlPort);
    ca.send("GetDeviceSerialNumber\r");
    cb.send("GetDeviceSerialNumber\r");
    const auto ra = ca.readSensorContainer(), rb = cb.readSensorContainer();
    ASSERT_TRUE(ra && rb);
    EXPECT_NE(std::string(ra->begin(), ra->end()).find("<current>22110042</current>"), std::string::npos);
    EXPECT_NE(std::string(rb->begin(), rb->end()).find("<current>99</current>"), std::string::npos);

    // Constructing a second emulator for an occupied address is fine. The conflict appears in
    // start(), while the first one is still listening.
    SensorEmulator clash(a);
    EXPECT_THROW(clash.start(), std::system_error);
    first.stop();
    EXPECT_TRUE(ca.waitClosed());
    EmulatorConfig bad;
    // The address has to be numeric, and a host name is already refused by the constructor.
    bad.address = "localhost";
    EXPECT_THROW(SensorEmulator{bad}, std::invalid_argument);
}
