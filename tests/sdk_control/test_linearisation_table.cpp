// ctest-labels: tsan
// The linearisation-table download: the table over a send function of the test's own (the request
// bytes, the wait, the setting), and through the real control module against the sensor emulator,
// whose wrapper container the saved file must equal byte for byte.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sdk/control/KvorControlModule.h"
#include "sdk/control/LinearisationTable.h"
#include "sdk/stream/SettingsInterface.h"
#include "tests/sdk_control/SensorControlFixture.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ScratchFolder.h"
#include "tests/support/WaitFor.h"
#include "tools/emulator/LoopbackAddress.h"
#include "tools/emulator/SensorEmulator.h"

using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<uint8_t>;

std::string tempPath(const std::string& name)
{
    return testtmp::ProcessFile("lin_" + name);
}

Bytes readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool fileExists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

uint32_t lengthField(const Bytes& container)
{
    uint32_t v = 0;
    std::memcpy(&v, container.data() + 4, 4);
    return v;
}

// ---- the table alone

TEST(LinearisationTableAlone, SendsTheRequestAndTakesTheTableThatAnswersIt)
{
    auto settings = std::make_shared<SettingsInterface>();
    LinearisationTable table(settings, 2000);
    const Bytes answer = {0xFF, 0xFF, 0x10, 0x04, 24, 0, 0, 0, 0x01, 0x01, 0xFA, 0x04,
                          12,   0,    0,    0,    1,  2, 3, 4, 9,    9,    9,    9};
    std::string sent;
    std::thread sensor;
    table.SetSendCallback([&](const uint8_t* bytes, uint32_t length) {
        sent.assign(reinterpret_cast<const char*>(bytes), length);
        // The table arrives on another thread, as it does from the control connection.
        sensor =
            std::thread([&] { table.OnDatabaseData(answer.data(), static_cast<uint32_t>(answer.size())); });
        return 0;
    });
    const std::string path = tempPath("alone.bin");
    SDKError result = settings->SetValue("SdbDownload", SettingValue{path});
    sensor.join();
    ASSERT_EQ(result.code, SUCCESS) << result.message;
    EXPECT_EQ(sent, std::string("SdbDownload\r"));
    EXPECT_EQ(readFile(path), answer);
    ASSERT_NE(table.GetDatabase(), nullptr);
    EXPECT_EQ(table.GetDatabase()->Size(), answer.size());
    std::remove(path.c_str());
}

// A table is placed by where it began on the control connection: one that began before the request
// left is the late answer of an earlier one and never ends this wait, however late it is handled.
TEST(LinearisationTableAlone, ATableThatBeganBeforeTheRequestIsNoAnswer)
{
    struct Case {
        const char* name;
        StreamPosition tablePosition;
        int32_t expected;
    };
    const StreamPosition mark{7, 5000};
    const Case cases[] = {
        {"began_before_the_mark", {7, 4999}, TIMEOUT},
        {"older_connection", {6, 90000}, TIMEOUT},
        {"at_the_mark", {7, 5000}, SUCCESS},
        {"newer_connection", {8, 0}, SUCCESS},
        {"position_unknown", {}, SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto settings = std::make_shared<SettingsInterface>();
        LinearisationTable table(settings, 300);
        const Bytes answer = {0xFF, 0xFF, 0x10, 0x04, 16, 0, 0, 0, 0x01, 0x01, 0xFA, 0x04, 8, 0, 0, 0};
        table.SetMarkCallback([&] { return mark; });
        table.SetSendCallback([&](const uint8_t*, uint32_t) {
            // Handled while the download waits, as a late table from the connection would be.
            table.OnDatabaseData(answer.data(), static_cast<uint32_t>(answer.size()), c.tablePosition);
            return 0;
        });
        EXPECT_EQ(table.Download("").code, c.expected);
    }
}

TEST(LinearisationTableAlone, SettingIsWriteOnlyAndFailsCleanlyOnceTheTableIsGone)
{
    auto settings = std::make_shared<SettingsInterface>();
    auto table = std::make_unique<LinearisationTable>(settings);
    SettingValue value;
    SDKError read = settings->GetValue("sdbdownload", value);
    EXPECT_EQ(read.code, FEATURE_NOT_READABLE);
    EXPECT_EQ(read.message, "Feature not readable.");

    // Without a send function the request cannot leave: -201 at once, no wait.
    const auto start = std::chrono::steady_clock::now();
    SDKError unsent = table->Download("");
    EXPECT_EQ(unsent.code, SOCKET_COMMUNICATION);
    EXPECT_EQ(unsent.message, " Socket Error on sending SdbDownload");
    table->SetSendCallback([](const uint8_t*, uint32_t) { return static_cast<int32_t>(NOT_CONNECTED); });
    EXPECT_EQ(table->Download("").code, SOCKET_COMMUNICATION);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

    table.reset();
    EXPECT_NE(settings->SetValue("sdbdownload", SettingValue{std::string("x")}).code, SUCCESS);
}

TEST(LinearisationTableAlone, ReleasedTableLogsClearing)
{
    LogCapture log("lin_clearing");
    auto table = std::make_unique<LinearisationTable>(std::make_shared<SettingsInterface>());
    const uint8_t bytes[20] = {0xFF, 0xFF, 0x10, 0x04, 20};
    table->OnDatabaseData(bytes, sizeof bytes);
    EXPECT_TRUE(log.Contains("[INFO]: Creating buffer for database"));
    EXPECT_FALSE(log.Contains("Clearing buffer of database"));
    table->OnDatabaseData(bytes, sizeof bytes); // the first table is let go
    EXPECT_TRUE(log.Contains("[INFO]: Clearing buffer of database"));
}

// ---- through the control module against the emulator

class LinearisationOnSensor : public sdktest::SensorControlFixture {
protected:
    // The wait of a test that needs the time-out itself: short, so the test does not idle for long.
    static constexpr uint32_t kWaitMs = 400;
    // The wait of a test that needs the table: as generous as any other wait of the tests.  A table of
    // a few hundred kilobytes crosses loopback in milliseconds, but under the sanitizers, with every
    // core busy, it has taken longer than the short wait.
    static constexpr uint32_t kAnswerWaitMs = static_cast<uint32_t>(testwait::kDeadline.count());

    void Begin(uint32_t tableSize, uint32_t waitMs = kAnswerWaitMs)
    {
        emu::EmulatorConfig config;
        config.linearisationTableSize = tableSize;
        StartSensor(config);
        settings_ = std::make_shared<SettingsInterface>();
        MakeModule(KvorControlModule::Timeouts{5000, waitMs});
        ConnectModule();
    }
    void TearDown() override
    {
        SensorControlFixture::TearDown();
        for (const auto& p : paths_)
            std::remove(p.c_str());
    }
    std::string Path(const std::string& name)
    {
        paths_.push_back(tempPath(name));
        std::remove(paths_.back().c_str());
        return paths_.back();
    }
    SDKError Download(const std::string& path)
    {
        return settings_->SetValue("sdbdownload", SettingValue{path});
    }

    std::vector<std::string> paths_;
};

TEST_F(LinearisationOnSensor, FileEqualsTheSensorsWrapperForEachTableSize)
{
    for (uint32_t size : {0u, 1u, 4096u, 300000u}) {
        SCOPED_TRACE("table of " + std::to_string(size) + " bytes");
        if (module_)
            module_->Stop();
        module_.reset();
        if (emulator_)
            emulator_->stop();
        Begin(size);
        const std::string path = Path("table_" + std::to_string(size) + ".bin");
        SDKError result = Download(path);
        ASSERT_EQ(result.code, SUCCESS) << result.message;
        const Bytes expected = emulator_->linearisationContainer();
        const Bytes file = readFile(path);
        EXPECT_EQ(file, expected);
        EXPECT_EQ(file.size(), lengthField(expected));
        EXPECT_EQ(emulator_->commands(), std::vector<std::string>{"SdbDownload"});
    }
}

TEST_F(LinearisationOnSensor, LogsEachStepAndReplacesAnExistingFile)
{
    Begin(64);
    LogCapture log("lin_steps");
    const std::string path = Path("replaced.bin");
    {
        std::ofstream old(path, std::ios::binary);
        old << std::string(100000, 'x');
    }
    ASSERT_EQ(Download(path).code, SUCCESS);
    EXPECT_EQ(readFile(path), emulator_->linearisationContainer());

    // The downloading thread's lines in order; the table's arrival (on the connection's thread) may
    // come any time after the request, but before the wait ends.
    const std::string text = log.Text();
    const std::string steps[] = {
        "[INFO]: WRITING COMMAND TO SECOND PORT SOCKET",
        "[INFO]: Writing to socket SdbDownload\r, result = 12",
        "[INFO]: WRITING COMMAND COMPLETED, WAITING FOR EVENT for " + std::to_string(kAnswerWaitMs) + " msec",
        "[INFO]: EVENT HAS BEEN CAPTURED",
    };
    size_t at = 0;
    for (const std::string& step : steps) {
        const size_t found = text.find(step, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << step;
        at = found;
    }
    const size_t arrived = text.find("[INFO]: Creating buffer for database");
    ASSERT_NE(arrived, std::string::npos);
    EXPECT_LT(arrived, text.find("[INFO]: EVENT HAS BEEN CAPTURED"));
}

TEST_F(LinearisationOnSensor, EmptyPathKeepsTheTableInMemoryOnly)
{
    Begin(128);
    ASSERT_EQ(Download("").code, SUCCESS);
    const auto database = module_->GetLinearisationTable()->GetDatabase();
    ASSERT_NE(database, nullptr);
    EXPECT_EQ(Bytes(database->Data(), database->Data() + database->Size()),
              emulator_->linearisationContainer());
    // A later download with a path asks the sensor again.
    const std::string path = Path("later.bin");
    ASSERT_EQ(Download(path).code, SUCCESS);
    EXPECT_TRUE(emulator_->waitForCommand("SdbDownload", testwait::kDeadline, 2));
    EXPECT_EQ(readFile(path), emulator_->linearisationContainer());
}

TEST_F(LinearisationOnSensor, NoAnswerTimesOutWithoutFileAndAnEarlierTableDoesNotEndTheWait)
{
    Begin(256, kWaitMs);
    LogCapture log("lin_timeout");
    emu::ReplyOverride late;
    late.delay = std::chrono::milliseconds(kWaitMs + 300);
    late.times = 1;
    emulator_->setReplyOverride("SdbDownload", late);
    const std::string path = Path("never.bin");
    const auto start = std::chrono::steady_clock::now();
    SDKError result = Download(path);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result.code, TIMEOUT);
    EXPECT_TRUE(result.message.empty());
    EXPECT_GE(elapsed, std::chrono::milliseconds(kWaitMs));
    EXPECT_LT(elapsed, 5s); // the wait given, not the default ten seconds
    EXPECT_FALSE(fileExists(path));
    EXPECT_TRUE(log.Contains("[INFO]: NO EVENTS RECEIVED WITHIN 10 SECONDS ZQ_ERR_TIMEOUT"));

    // The late table arrives while nobody waits; the next download must not take it for its answer.
    ASSERT_WAIT_FOR(log.Contains("Creating buffer for database"), "the late table");
    emu::ReplyOverride silent;
    silent.noReply = true;
    emulator_->setReplyOverride("SdbDownload", silent);
    EXPECT_EQ(Download(path).code, TIMEOUT);
    EXPECT_FALSE(fileExists(path));
}

TEST_F(LinearisationOnSensor, UnwritablePathsGiveFileWriteError)
{
    Begin(4096);
    LogCapture log("lin_unwritable");
    const std::string missingDir = testtmp::ProcessFile("lin_no_such_dir/table.bin");
    SDKError result = Download(missingDir);
    EXPECT_EQ(result.code, FILE_WRITE_ERROR);
    EXPECT_EQ(result.message, "Couldn't create file " + missingDir);
    EXPECT_TRUE(log.Contains("[INFO]: ERROR_SAVING_DATABASE_TO_DISK"));

    // A file that opens but cannot take the bytes: the download fails instead of reporting a
    // truncated table as saved.
    if (fileExists("/dev/full")) {
        result = Download("/dev/full");
        EXPECT_EQ(result.code, FILE_WRITE_ERROR);
    }
}

TEST_F(LinearisationOnSensor, DownloadWhileDisconnectedFailsAtOnce)
{
    Begin(16);
    module_->Stop();
    const auto start = std::chrono::steady_clock::now();
    SDKError result = Download(Path("down.bin"));
    EXPECT_EQ(result.code, SOCKET_COMMUNICATION);
    EXPECT_EQ(result.message, " Socket Error on sending SdbDownload");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kWaitMs));
}

} // namespace
