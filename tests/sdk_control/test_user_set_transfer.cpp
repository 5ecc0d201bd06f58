// ctest-labels: tsan
// User-set transfer with the sensor: the upload container and command, downloads whose file comes before
// the reply, after it, late or never, downloads that wait together, and the whole round trip with the
// sensor emulator (which checks container and CRC on its own side) through the user-set settings.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "sdk/control/DeviceDescriptorParser.h"
#include "sdk/control/KvorCommandHandler.h"
#include "sdk/control/KvorDeviceDescriptor.h"
#include "sdk/control/KvorUserSetTransferHandler.h"
#include "sdk/control/UserSetHandler.h"
#include "sdk/stream/Crc32c.h"
#include "sdk/stream/DataListenerQelt_G4.h"
#include "sdk/stream/OruDataConsumer.h"
#include "sdk/stream/OruDataDecoder.h"
#include "sdk/stream/OruEthProtoDevice.h"
#include "sdk/stream/RingBuffer.h"
#include "sdk/stream/SettingsInterface.h"
#include "tests/support/WaitFor.h"
#include "tools/emulator/LoopbackAddress.h"
#include "tools/emulator/SensorEmulator.h"

using namespace std::chrono_literals;

namespace {

// Reads four bytes as a little-endian number, so the result depends neither on the host's byte
// order nor on the alignment of the offset: FF FF 10 04 gives 0x0410FFFF. The index is not
// checked, so offset + 3 must lie inside the vector.
uint32_t u32At(const std::vector<uint8_t>& bytes, size_t offset)
{
    return uint32_t(bytes[offset]) | uint32_t(bytes[offset + 1]) << 8 | uint32_t(bytes[offset + 2]) << 16 |
           uint32_t(bytes[offset + 3]) << 24;
}

TEST(UserSetContainer, LayoutLengthsAndCrcFollowTheSensorFormat)
{
    // The container is the payload plus 20 bytes: 16 in front of it and the four-byte CRC behind
    // it. 65535 is the largest payload accepted here and 0 the smallest, which still yields a
    // complete container.
    struct Case {
        size_t payload;
        size_t container;
    };
    for (const Case& c : {Case{0, 20}, Case{3, 23}, Case{100, 120}, Case{65535, 65555}}) {
        std::string payload(c.payload, '\0');
        // A running alphabet rather than one repeated letter, so that a payload copied to a
        // shifted position fails the comparison below.
        for (size_t i = 0; i < payload.size(); ++i)
            payload[i] = static_cast<char>('a' + i % 26);
        const auto container = KvorUserSetTransferHandler::WrapUserSetPayload(payload);
        ASSERT_TRUE(container) << c.payload;
        // This has to be a fatal check: the reads below index up to c.payload + 19 without a
        // bounds test.
        ASSERT_EQ(container->size(), c.container);
        EXPECT_EQ(u32At(*container, 0), 0x0410FFFFu);
        // The two length fields count differently. This one covers the whole container, the one at
        // offset 12 just the payload plus 8, so 100 payload bytes give 120 here and 108 there.
        EXPECT_EQ(u32At(*container, 4), c.payload + 20);
        EXPECT_EQ(u32At(*container, 8), 0x043A1101u);
        EXPECT_EQ(u32At(*container, 12), c.payload + 8);
        EXPECT_EQ(std::memcmp(container->data() + 16, payload.data(), c.payload), 0);
        // The CRC-32C register from all ones, not inverted, over every byte before the field.
        const uint32_t crc = crc32cTableUpdate(0xFFFFFFFFu, container->data(), c.payload + 16);
        // The field moves with the payload and need not be aligned: for 100 bytes the CRC covers
        // bytes 0 to 115 and stands at 116 to 119, for 3 bytes it starts at offset 19.
        EXPECT_EQ(u32At(*container, c.payload + 16), crc);
        EXPECT_EQ(crc, containerCrc32c(container->data()));
    }
    // One byte past the largest payload gives an empty result, not a shortened container.
    EXPECT_FALSE(KvorUserSetTransferHandler::WrapUserSetPayload(std::string(65536, 'x')));
}

// A command channel stand-in that records what is sent and answers from the test.
class TransferUnit : public testing::Test {
protected:
    void SetUp() override
    {
        transfer.SetCommandCallback(
            [this](const std::string& text, const std::string& key, uint32_t timeoutMs) {
                {
                    // Two downloads may send from different threads, so the list needs the lock.
                    // The inner scope releases it before beforeReply runs, so the hook, which
                    // calls back into the transfer, never runs with it held.
                    std::lock_guard<std::mutex> lock(mutex);
                    sent.push_back({text, key, timeoutMs});
                }
                // Most tests set no hook, and calling an empty std::function would throw.
                if (beforeReply)
                    beforeReply();
                return SDKError(commandResult);
            });
    }

    struct Sent {
        std::string text, key;
        uint32_t timeoutMs;
    };
    KvorUserSetTransferHandler transfer;
    std::mutex mutex;
    std::vector<Sent> sent;
    std::function<void()> beforeReply;
    // Returned for each command until a test changes it, so one test can go through failing and
    // succeeding commands in turn.
    int32_t commandResult = SUCCESS;
};

TEST_F(TransferUnit, UploadSendsTheCommandLineAndTheContainerAsOneCommand)
{
    // The second upload takes the edge values: a negative user set number, which goes into the
    // command line as it is, and an empty payload.
    ASSERT_EQ(transfer.WriteUserSetFile(1, std::string(100, 'p'), 10000).code, SUCCESS);
    ASSERT_EQ(transfer.WriteUserSetFile(-2, "", 77).code, SUCCESS);
    ASSERT_EQ(sent.size(), 2u);
    // The number after the equals sign is the size of the container, not of the payload: 100 + 20
    // = 120. The container follows directly after the line break.
    const std::string line = "UserSetFileSave_1=120\r\n";
    EXPECT_EQ(sent[0].text.substr(0, line.size()), line);
    const auto container = KvorUserSetTransferHandler::WrapUserSetPayload(std::string(100, 'p'));
    EXPECT_EQ(sent[0].text.substr(line.size()), std::string(container->begin(), container->end()));
    EXPECT_EQ(sent[0].key, "UserSetFileSave");
    EXPECT_EQ(sent[0].timeoutMs, 10000u);
    // The command line has 23 characters, so the 24th is already the first container byte: 0xFF,
    // the low byte of 0x0410FFFF. The rest of the container adds 20 bytes although the payload is
    // empty.
    EXPECT_EQ(sent[1].text.substr(0, 24), "UserSetFileSave_-2=20\r\n\xFF");
    EXPECT_EQ(sent[1].text.size(), 23u + 20u);

    // An error from the command function must reach the caller with its code unchanged.
    commandResult = FEATURE_NOT_AVAILABLE;
    EXPECT_EQ(transfer.WriteUserSetFile(1, "{}", 10).code, FEATURE_NOT_AVAILABLE);
    // Emptied so that the last check proves an oversized payload fails before a command is sent.
    sent.clear();
    const SDKError tooLong = transfer.WriteUserSetFile(1, std::string(65536, 'x'), 10);
    EXPECT_EQ(tooLong.code, FILE_FORMAT_INVALID);
    EXPECT_EQ(tooLong.message, "Failed to wrap user set payload into container.");
    EXPECT_TRUE(sent.empty());
}

TEST_F(TransferUnit, WithoutACommandFunctionNothingIsSent)
{
    // A handler of its own, because the one in the fixture already has its command function from
    // SetUp.
    KvorUserSetTransferHandler bare;
    std::string payload;
    const SDKError up = bare.WriteUserSetFile(1, "{}", 10);
    EXPECT_EQ(up.code, UNHANDLED);
    EXPECT_EQ(up.message, "User set write command callback is not registered.");
    const SDKError down = bare.ReadUserSetFile(1, payload, 10);
    EXPECT_EQ(down.code, UNHANDLED);
    EXPECT_EQ(down.message, "User set read command callback is not registered.");
    // The refused read must not leave an entry behind, or it would swallow the next file that
    // arrives.
    EXPECT_EQ(bare.PendingCount(), 0u);
}

TEST_F(TransferUnit, AFileThatArrivesBeforeTheReplyIsKept)
{
    // The length is given because the constructor would otherwise stop at the zero byte: 7
    // characters of JSON, the zero and 4 of tail make 12.
    const std::string file("{\"a\":1}\0tail", 12); // a zero byte does not cut the payload
    // The file is accepted here only if the download was listed before its command went out.
    // Listing it after the reply would make this call return false and lose the file.
    beforeReply = [&] {
        EXPECT_TRUE(transfer.HandleUserSetResponse(reinterpret_cast<const uint8_t*>(file.data()), 12));
    };
    std::string payload;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(transfer.ReadUserSetFile(3, payload, 5000).code, SUCCESS);
    // With the file already there, the read must return at once and not sleep through its 5000 ms.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(payload, file);
    ASSERT_EQ(sent.size(), 1u);
    // The download command ends in a carriage return alone, while the upload line ends in carriage
    // return and line feed.
    EXPECT_EQ(sent[0].text, "UserSetFileLoad=3\r");
    EXPECT_EQ(sent[0].key, "UserSetFileLoad");
    EXPECT_EQ(transfer.PendingCount(), 0u);
}

TEST_F(TransferUnit, FailedCommandsAndMissingFilesLeaveNoDownloadWaiting)
{
    // A value that is not empty shows whether a failed read leaves the caller's string untouched
    // or clears it.
    std::string payload = "before";
    // Here the command itself fails, so the read ends with that code and withdraws its entry
    // instead of waiting for a file.
    commandResult = TIMEOUT;
    EXPECT_EQ(transfer.ReadUserSetFile(1, payload, 20).code, TIMEOUT);
    EXPECT_EQ(transfer.PendingCount(), 0u);

    commandResult = SUCCESS;
    // Now the command succeeds but no file follows. The code is the same TIMEOUT as above; the
    // message shows that it was the wait for the file that ran out.
    const SDKError late = transfer.ReadUserSetFile(1, payload, 30);
    EXPECT_EQ(late.code, TIMEOUT);
    EXPECT_EQ(late.message, "Read user set file timed out.");
    EXPECT_EQ(payload, "before");
    EXPECT_EQ(transfer.PendingCount(), 0u);
    const uint8_t byte = '{';
    EXPECT_FALSE(transfer.HandleUserSetResponse(&byte, 1)); // nobody waits any more

    // A file without bytes is taken by the oldest download, which then gives up.
    beforeReply = [&] { EXPECT_FALSE(transfer.HandleUserSetResponse(nullptr, 4)); };
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(transfer.ReadUserSetFile(1, payload, 5000).code, TIMEOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s); // no need to sleep out the time-out
    EXPECT_EQ(transfer.PendingCount(), 0u);
}

TEST_F(TransferUnit, DownloadsThatWaitTogetherAreServedOldestFirst)
{
    std::string first, second;
    // The read blocks, so it needs a thread of its own. The futures are declared after the strings
    // and are thus destroyed first; a future from std::async waits for its thread, so the strings
    // outlive both reads even if an assertion ends the test early.
    std::future<SDKError> one =
        std::async(std::launch::async, [&] { return transfer.ReadUserSetFile(5, first, 5000); });
    // The second read must not start until the first is listed, otherwise either thread could
    // become the oldest.
    ASSERT_WAIT_FOR(!(transfer.PendingCount() < 1), "the download to be listed");
    std::future<SDKError> two =
        std::async(std::launch::async, [&] { return transfer.ReadUserSetFile(1, second, 5000); });
    ASSERT_WAIT_FOR(!(transfer.PendingCount() < 2), "the download to be listed");
    const std::string a = "file A", b = "file B";
    // The first file goes to the read for user set 5 and the second to the one for user set 1.
    // Matching by number or serving the newest first would swap the two strings.
    EXPECT_TRUE(transfer.HandleUserSetResponse(reinterpret_cast<const uint8_t*>(a.data()), 6));
    EXPECT_TRUE(transfer.HandleUserSetResponse(reinterpret_cast<const uint8_t*>(b.data()), 6));
    // get() waits for the thread to finish, so the strings may be read afterwards without a lock.
    EXPECT_EQ(one.get().code, SUCCESS);
    EXPECT_EQ(two.get().code, SUCCESS);
    EXPECT_EQ(first, a); // whichever user set each asked for
    EXPECT_EQ(second, b);
}

// The control connection wired as the control module wires it, with user sets and their transfer.
class UserSetsWithSensor : public testing::Test {
protected:
    // Sets everything up in dependency order: emulator, callbacks, rings, threads, connection and
    // at last the descriptor, which can be fetched only over the running connection. A failed
    // assertion here skips the test body, but TearDown still runs.
    void SetUp() override
    {
        emu::EmulatorConfig config;
        config.address = emu::uniqueLoopbackAddress();
        emulator = std::make_unique<emu::SensorEmulator>(config);
        emulator->start();

        // The raw pointer does not keep the device alive. The fixture owns the device, so the
        // callback must not be used after the fixture is gone.
        auto sendBytes = [device = device.get()](const uint8_t* data, uint32_t length) -> int32_t {
            if (!device->IsConnected())
                return NOT_CONNECTED;
            // A short send counts as a failure too, because the sensor would be left with an
            // incomplete command.
            return device->Send(data, static_cast<int32_t>(length)) == static_cast<int32_t>(length)
                       ? SUCCESS
                       : SOCKET_COMMUNICATION;
        };
        descriptor->SetSendCallback(sendBytes);
        commands->SetSendCallback(sendBytes);
        // The copied shared_ptr keeps the command handler alive for as long as the transfer may
        // call it. User sets reach the sensor through the transfer, and the transfer through the
        // command handler.
        transfer->SetCommandCallback(
            [commands = commands](const std::string& text, const std::string& key, uint32_t timeoutMs) {
                return commands->WriteCommand(text, key, timeoutMs);
            });
        userSets->SetFileReadCallback(
            [transfer = transfer](int32_t n, std::string& payload, uint32_t timeoutMs) {
                return transfer->ReadUserSetFile(n, payload, timeoutMs);
            });
        userSets->SetFileWriteCallback(
            [transfer = transfer](int32_t n, const std::string& payload, uint32_t timeoutMs) {
                return transfer->WriteUserSetFile(n, payload, timeoutMs);
            });
        decoder->AddMarker(DataListenerQelt_G4::kWrapperId, 4);
        consumer->AddWrapperId(DataListenerQelt_G4::kWrapperId);
        // Command replies, the descriptor and user-set files all come in through this one
        // listener, which hands each kind to its own handler.
        listener->SetCommandReplyHandler([commands = commands](const uint8_t* data, uint32_t length) {
            commands->HandleCommandResponse(data, length);
        });
        listener->SetDescriptorHandler([descriptor = descriptor](const uint8_t* data, uint32_t length) {
            descriptor->OnDescriptorReceived(data, length);
        });
        // A file that no waiting download takes is counted, so that tests can tell a late file
        // from one that never came.
        listener->SetIdHandler(DataListenerQelt_G4::kUserSetFileId,
                               [this](const uint8_t* data, uint32_t length) {
                                   if (!transfer->HandleUserSetResponse(data, length))
                                       ++unhandledFiles;
                               });
        consumer->AddListener(listener);
        // The stages find each other by ring name: the device fills the ring the decoder reads,
        // and the decoder fills the one the consumer reads.
        decoder->SetInputRing(device->GetRing()->GetName());
        consumer->SetInputRing(decoder->GetOutputRing()->GetName());

        device->SetIp(config.address);
        device->SetPort(32000);
        // Started from the end of the chain backwards, so that each reader runs before its source
        // can deliver.
        consumer->Start();
        decoder->Start();
        ASSERT_TRUE(device->Start());
        testwait::WaitFor([&] { return !(!device->IsConnected()); });
        ASSERT_TRUE(device->IsConnected());
        // The device seeing a connection does not yet mean that the emulator has accepted its
        // client, so both ends are awaited.
        ASSERT_TRUE(emulator->waitForControlClient(testwait::kDeadline));

        std::string text;
        ASSERT_EQ(descriptor->FetchXmlDescriptor(5000, text).code, SUCCESS);
        // The parser puts the sensor's features into the shared settings with accessors that go
        // through the command handler. That is why setting ExposureTime in a test changes the
        // emulator.
        DeviceDescriptorParser parser(
            settings,
            [c = commands](const std::string& name, SettingValue& value, ValueType which) {
                return c->GetCommand(name, value, which);
            },
            [c = commands](const std::string& name, const SettingValue& value) {
                return c->SetCommand(name, value);
            });
        ASSERT_TRUE(parser.ParseDescriptor(text));
    }
    // Stops the source first and then follows the data downstream; the emulator goes last, after
    // its client has left.
    void TearDown() override
    {
        device->Stop();
        decoder->Stop();
        consumer->Stop();
        emulator->stop();
    }

    // Asks the emulator, not the settings, so a test sees what really arrived at the sensor. An
    // unknown feature gives "?", which fails a comparison instead of throwing.
    std::string SensorValue(const std::string& name) { return emulator->featureValue(name).value_or("?"); }

    std::unique_ptr<emu::SensorEmulator> emulator;
    // Members are initialized in the order of declaration, so the settings and the registry must
    // stay above the objects that take them in their initializers.
    std::shared_ptr<SettingsInterface> settings = std::make_shared<SettingsInterface>();
    std::shared_ptr<RingBufferRegistry> registry = std::make_shared<RingBufferRegistry>();
    std::unique_ptr<OruEthProtoDevice> device =
        std::make_unique<OruEthProtoDevice>("Qelt", registry, 0x100000);
    std::unique_ptr<OruDataDecoder> decoder =
        std::make_unique<OruDataDecoder>("DECD_Qelt", registry, 16, 0x8000, false);
    std::unique_ptr<OruDataConsumer> consumer = std::make_unique<OruDataConsumer>(registry);
    std::shared_ptr<DataListenerQelt_G4> listener = std::make_shared<DataListenerQelt_G4>();
    std::shared_ptr<KvorDeviceDescriptor> descriptor = std::make_shared<KvorDeviceDescriptor>(settings);
    std::shared_ptr<KvorCommandHandler> commands = std::make_shared<KvorCommandHandler>();
    std::shared_ptr<KvorUserSetTransferHandler> transfer = std::make_shared<KvorUserSetTransferHandler>();
    std::shared_ptr<UserSetHandler> userSets = std::make_shared<UserSetHandler>(settings);
    // Atomic because the listener's handler raises it while the test thread polls it.
    std::atomic<int> unhandledFiles{0};
};

TEST_F(UserSetsWithSensor, TheDefaultUserSetLoadsAtConnectAndSetsTheCurrentUserSet)
{
    // The sensor's own default set (every read-write setting it has) applies completely.
    ASSERT_EQ(userSets->LoadDefaultUserSet().code, SUCCESS);
    // Two keys replace the sensor's own set, so the values checked below can come only from this
    // payload. Payload keys are lower case, while the emulator is asked by the feature's own
    // spelling.
    emulator->setUserSetPayload(0, R"({"exposuretime":4321,"gain":3})");
    ASSERT_EQ(userSets->LoadDefaultUserSet().code, SUCCESS);
    EXPECT_EQ(SensorValue("ExposureTime"), "4321");
    EXPECT_EQ(SensorValue("Gain"), "3");
    SettingValue current;
    ASSERT_EQ(settings->GetValue("UserSetCurrent", current).code, SUCCESS);
    EXPECT_EQ(current, SettingValue(0));
    EXPECT_EQ(emulator->commands().front().substr(0, 16), "GetXmlDescriptor");
    EXPECT_TRUE(emulator->waitForCommand("UserSetFileLoad", testwait::kDeadline));
}

TEST_F(UserSetsWithSensor, SavingAndLoadingThroughTheSensorSlots)
{
    ASSERT_EQ(settings->SetValue("ExposureTime", 777).code, SUCCESS);
    ASSERT_EQ(settings->SetValue("UserSetSave", 2).code, SUCCESS);
    // The sensor accepted container and CRC and stored exactly our payload.
    std::string mine;
    // Nothing has changed since the save, so building the payload again must give the very text
    // the sensor stored.
    ASSERT_EQ(userSets->SaveToString(mine).code, SUCCESS);
    EXPECT_EQ(emulator->userSetPayload(2).value_or(""), mine);
    EXPECT_EQ(nlohmann::json::parse(mine).at("exposuretime"), 777);

    // Moves the value away from the saved one; without this the load could do nothing and still
    // pass.
    ASSERT_EQ(settings->SetValue("ExposureTime", 999).code, SUCCESS);
    ASSERT_EQ(settings->SetValue("UserSetLoad", 2).code, SUCCESS);
    EXPECT_EQ(SensorValue("ExposureTime"), "777");
    EXPECT_EQ(userSets->CurrentUserSet(), 2);

    // A slot the sensor does not have: its refusal comes back unchanged.
    EXPECT_EQ(settings->SetValue("UserSetSave", 9).code, ARGUMENT_OUT_OF_RANGE);
    EXPECT_EQ(settings->SetValue("UserSetLoad", 9).code, ARGUMENT_OUT_OF_RANGE);
    EXPECT_EQ(userSets->CurrentUserSet(), 2);
    EXPECT_EQ(transfer->PendingCount(), 0u);
}

TEST_F(UserSetsWithSensor, TheFileMayComeBeforeOrAfterTheReplyOrLate)
{
    emulator->setUserSetPayload(1, R"({"gain":5})");
    std::string payload;
    emulator->setUserSetDelivery(emu::UserSetDelivery::BeforeReply);
    ASSERT_EQ(transfer->ReadUserSetFile(1, payload, 5000).code, SUCCESS);
    EXPECT_EQ(payload, R"({"gain":5})");
    emulator->setUserSetDelivery(emu::UserSetDelivery::AfterReply);
    // Cleared before each further read, so that the text of the previous one cannot pass for a new
    // file.
    payload.clear();
    ASSERT_EQ(transfer->ReadUserSetFile(1, payload, 5000).code, SUCCESS);
    EXPECT_EQ(payload, R"({"gain":5})");
    // The reply comes first and the file 150 ms behind it, well within the 5000 ms the read may
    // wait.
    emulator->setUserSetDelivery(emu::UserSetDelivery::Late, 150ms);
    payload.clear();
    ASSERT_EQ(transfer->ReadUserSetFile(1, payload, 5000).code, SUCCESS);
    EXPECT_EQ(payload, R"({"gain":5})");
    // Three files were sent and each found its download; one that was listed too late would have
    // been counted here.
    EXPECT_EQ(unhandledFiles, 0);
}

TEST_F(UserSetsWithSensor, AFileThatNeverComesTimesOutAndOneTooLateIsNotHandled)
{
    emulator->setUserSetPayload(1, R"({"gain":5})");
    std::string payload;
    emulator->setUserSetDelivery(emu::UserSetDelivery::Never);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(transfer->ReadUserSetFile(1, payload, 200).code, TIMEOUT);
    // Without a file the read must use up its whole time-out; the clock started before the command
    // was sent.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    EXPECT_EQ(transfer->PendingCount(), 0u);

    emulator->setUserSetDelivery(emu::UserSetDelivery::Late, 400ms);
    EXPECT_EQ(settings->SetValue("UserSetLoad", 1).code, SUCCESS); // late, but within its time-out
    EXPECT_EQ(userSets->CurrentUserSet(), 1);
    start = std::chrono::steady_clock::now();
    // The read gives up after 100 ms and the file arrives at about 400 ms, when no download is
    // listed. The load above took its own file, so the count ends at exactly 1.
    EXPECT_EQ(transfer->ReadUserSetFile(1, payload, 100).code, TIMEOUT);
    testwait::WaitFor([&] { return !(unhandledFiles == 0); });
    EXPECT_EQ(unhandledFiles, 1);
}

} // namespace
