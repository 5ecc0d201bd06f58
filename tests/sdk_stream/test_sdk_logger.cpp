// ctest-labels: tsan
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/AppDataFolder.h"
#include "platform/LocalTime.h"
#include "sdk/stream/SDKLogger.h"
#include "tests/support/ScratchFolder.h"
#include "tests/support/WaitFor.h"

namespace fs = std::filesystem;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

// The time the logger sees in most of these tests. A test assigns to it between log calls to move
// the clock. There is no lock around it, so it must not be changed while another thread is
// logging.
platform::LocalTime g_fixedTime;
platform::LocalTime fixedTime()
{
    return g_fixedTime;
}

// Reads in binary so that the carriage returns of the log lines can be compared. A file that is
// missing or cannot be opened gives an empty string, just as an empty file does.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// Replaces the whole content. The parent folder must exist already, and a failed write is not
// reported.
void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Keeps an environment variable as it was before the test.
class SavedEnv {
public:
    // Keeps the pointer and not a copy of the name, so the name must outlive the object; the tests
    // pass string literals. The value is copied, because a later setenv() may invalidate what
    // getenv() returned.
    explicit SavedEnv(const char* name) : name_(name)
    {
        const char* value = std::getenv(name);
        // Tells a variable that was not set from one that was set to an empty string, so that each
        // is restored as it was.
        had_ = value != nullptr;
        if (had_)
            value_ = value;
    }
    ~SavedEnv()
    {
        if (had_)
            setenv(name_, value_.c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char* name_;
    bool had_ = false;
    std::string value_;
};

// Every test runs under a fresh temporary APPDATA with a logger as before any connect, and (unless
// it switches back to the system clock) a fixed local time of 2024-05-03 09:05:03.007.
class LoggerTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Stops before root_ is used. With an empty path the log folder would become
        // /zentrov/ortivanesdk, outside the scratch folder.
        ASSERT_FALSE(scratch_.Path().empty());
        root_ = scratch_.Path();
        setenv("APPDATA", root_.c_str(), 1);
        folder_ = root_ + "/zentrov/ortivanesdk";
        // The tests share one logger, so switches and an open file from the test before would
        // otherwise carry over into this one.
        getLogger().ResetForTests();
        g_fixedTime = {2024, 5, 3, 9, 5, 3, 7};
        platform::setLocalTimeSourceForTests(&fixedTime);
    }

    void TearDown() override
    {
        // The logger is reset before its folder is deleted, so that it does not go on with a log
        // file in a folder that no longer exists.
        getLogger().ResetForTests();
        // A null source brings the system clock back for whatever runs next in this process.
        platform::setLocalTimeSourceForTests(nullptr);
        fs::remove_all(root_);
    }

    // Runs the set-up and returns what it printed on standard error; the host program's standard
    // output, which may carry its data, must stay untouched whatever the set-up meets.
    std::string ConfigureLogging(const char* address = "192.168.100.1")
    {
        CaptureStdout();
        CaptureStderr();
        getLogger().SetupLogging(address);
        const std::string printed = GetCapturedStderr();
        EXPECT_EQ(GetCapturedStdout(), "") << "the logging set-up wrote to standard output";
        return printed;
    }

    // Writes the configuration after a first set-up made the folders.
    void Configure(const std::string& text)
    {
        ConfigureLogging();
        // The new text has no effect yet, since the set-up above read the default configuration. A
        // test has to call ConfigureLogging() once more to apply it.
        writeFile(ConfigPath(), text);
    }

    std::string ConfigPath() const { return folder_ + "/OrtivaneDebug.txt"; }
    // The name carries the time of the set-up down to the minute, here always the fixed 09:05. A
    // test that moves the clock before a set-up has to spell out its own path.
    std::string DefaultLog(const std::string& address = "192.168.100.1") const
    {
        return folder_ + "/2024-05-03_09-05_Ortivane_" + address + ".log";
    }

    // Searches the whole scratch root and not only the log folder, so a log file created in the
    // wrong place is found too. The order of the names is not defined, which matters as soon as
    // there is more than one.
    std::vector<std::string> LogFiles() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(root_))
            if (entry.path().extension() == ".log")
                names.push_back(entry.path().string());
        return names;
    }

    // Built with the fixture, before SetUp() changes APPDATA, and destroyed after TearDown(), so
    // it brings back the value from before the test.
    SavedEnv savedAppData_{"APPDATA"};
    testtmp::ScratchFolder scratch_{"ort_logger_"};
    std::string root_;
    std::string folder_;
};

TEST_F(LoggerTest, NothingIsWrittenBeforeSetup)
{
    CaptureStdout();
    getLogger().LogError("before any connect");
    getLogger().LogMessage(INFO, "%d", 5);
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_TRUE(LogFiles().empty());
}

TEST_F(LoggerTest, FirstSetupCreatesFoldersAndDefaultConfiguration)
{
    EXPECT_EQ(ConfigureLogging(), "Read path for logging: " + root_ +
                                      "\nPath for logging successfully created:\n" + folder_ + "\n");
    // The configuration written by the first set-up has both switches off, which is why the error
    // logged next appears nowhere.
    EXPECT_EQ(readFile(ConfigPath()), "activatedebugfile=0\nactivatedebugterminal=0\nfilename=\n");
    CaptureStdout();
    getLogger().LogError("not shown");
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_TRUE(LogFiles().empty());

    // The next set-up finds everything in place and still switches nothing on.
    EXPECT_EQ(ConfigureLogging(),
              "Read path for logging: " + root_ + "\nPath for logging already exists:\n" + folder_ + "\n");
    CaptureStdout();
    getLogger().LogError("still not shown");
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_TRUE(LogFiles().empty());
}

TEST_F(LoggerTest, ConfigurationRules)
{
    // The rows fix these rules: a switch is on when its value begins with 1 directly after the
    // equals sign, so 10 counts but a space before the 1 or the word true does not. Keys must
    // match in case and without spaces. A later 0 does not undo a 1. The last file name that is
    // not empty wins, split off at the first equals sign only, and a carriage return at the line
    // end is dropped.
    struct Case {
        const char* config;
        bool file;
        bool console;
        const char* fileName; // inside the log folder; nullptr: the default name
    } cases[] = {
        {"activatedebugfile=1\n", true, false, nullptr},
        {"activatedebugfile=10\n", true, false, nullptr},
        {"activatedebugfile= 1\n", false, false, nullptr},
        {"activatedebugfile=true\n", false, false, nullptr},
        {"activatedebugfile=\n", false, false, nullptr},
        {"ActivateDebugFile=1\n", false, false, nullptr},
        {"activatedebugfile =1\n", false, false, nullptr},
        {"activatedebugterminal\nactivatedebugfile\n", false, false, nullptr},
        {"activatedebugterminal=1\n", false, true, nullptr},
        {"activatedebugterminal=1\nactivatedebugterminal=0\n", false, true, nullptr},
        {"activatedebugfile=1\r\nactivatedebugterminal=0\r\nfilename=sdk.log\r\n", true, false, "sdk.log"},
        {"filename=a=b.log\nactivatedebugfile=1", true, false, "a=b.log"},
        {"activatedebugfile=1\nfilename=\n", true, false, nullptr},
        {"filename=first.log\nfilename=second.log\nactivatedebugfile=1\n", true, false, "second.log"},
        {"filename=x.log\nfilename=\nactivatedebugfile=1\n", true, false, "x.log"},
        {"filename=sub/abs.log\nactivatedebugfile=1\n", true, false, "sub/abs.log"},
        {"filename=/sub/abs.log\nactivatedebugfile=1\n", true, false, "/sub/abs.log"},
        {"filename=quiet.log\n", false, false, nullptr},
        {"", false, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        // Switches survive a new set-up, so without this reset a row that turns something on would
        // spoil the rows after it.
        getLogger().ResetForTests();
        // Removes the previous row's files as well, so that the count of log files below belongs
        // to this row alone.
        fs::remove_all(root_ + "/zentrov");
        Configure(c.config);
        // Opening a log file does not create missing folders, so the rows that name sub need it in
        // place before the second set-up.
        fs::create_directories(folder_ + "/sub");

        const std::string expectedPath = c.fileName ? folder_ + "/" + c.fileName : DefaultLog();
        const std::string printed = ConfigureLogging();
        const std::string announce = "Logging filename " + expectedPath + "\n";
        EXPECT_EQ(printed.find(announce) != std::string::npos, c.file) << printed;

        CaptureStdout();
        getLogger().LogInfo("probe");
        const std::string console = GetCapturedStdout();
        EXPECT_EQ(console, c.console ? "09:05:03.007 [INFO]: probe\r\n" : "");

        const std::vector<std::string> logs = LogFiles();
        if (c.file) {
            ASSERT_EQ(logs.size(), 1u);
            // A configured name with a leading slash gives a path with two slashes in a row.
            // Normalising folds them, since the path is compared with one found by walking the
            // folder.
            EXPECT_EQ(fs::path(logs[0]), fs::path(expectedPath).lexically_normal());
            // Opening the file writes the version line, which ends in a bare newline, whereas log
            // lines end in carriage return and newline.
            EXPECT_EQ(readFile(expectedPath), "DLL VERSION: 1.0.0\n09:05:03.007 [INFO]: probe\r\n");
        } else {
            EXPECT_TRUE(logs.empty());
        }
    }
    EXPECT_FALSE(fs::exists("/sub/abs.log")); // a full path stays inside the log folder
}

TEST_F(LoggerTest, ExactLineFormatOnFileAndConsole)
{
    Configure("activatedebugfile=1\nactivatedebugterminal=1\n");
    ConfigureLogging();
    CaptureStdout();
    getLogger().LogWarn("text");
    // The stamp is taken anew for each line, so moving the clock between calls shows up in the
    // output. Short fields are padded with zeros: 9 seconds become 09 and 7 milliseconds 007.
    g_fixedTime = {2024, 5, 3, 23, 59, 9, 120};
    getLogger().LogMessage(ERROR, "%s=%d %.2f", "n", -5, 0.5);
    g_fixedTime = {2024, 5, 3, 0, 0, 0, 0};
    getLogger().LogInfo("a %s b %n"); // a ready text is never a format
    getLogger().LogDebug("d");
    const std::string lines = "09:05:03.007 [WARN]: text\r\n"
                              "23:59:09.120 [ERROR]: n=-5 0.50\r\n"
                              "00:00:00.000 [INFO]: a %s b %n\r\n"
                              "00:00:00.000 [DEBUG]: d\r\n";
    // The console and the file must carry the same bytes; the file only has the version line in
    // front.
    EXPECT_EQ(GetCapturedStdout(), lines);
    EXPECT_EQ(readFile(DefaultLog()), "DLL VERSION: 1.0.0\n" + lines);
}

TEST_F(LoggerTest, RealClockStampHasTheSameForm)
{
    platform::setLocalTimeSourceForTests(nullptr);
    const std::string log = root_ + "/real.log";
    // Opens a file directly, without the folders or the configuration, so nothing but the stamp
    // depends on the set-up.
    ASSERT_TRUE(getLogger().OpenLogFile(log));
    getLogger().LogInfo("now");
    const std::string text = readFile(log);
    // The real time is unknown, so only its form is checked. The seconds may begin with 6, which
    // leaves room for a leap second.
    EXPECT_TRUE(std::regex_match(
        text, std::regex("DLL VERSION: 1\\.0\\.0\n"
                         "([01][0-9]|2[0-3]):[0-5][0-9]:[0-6][0-9]\\.[0-9]{3} \\[INFO\\]: now\r\n")))
        << text;
}

TEST_F(LoggerTest, EmptyTextWritesNoLine)
{
    Configure("activatedebugfile=1\nactivatedebugterminal=1\n");
    ConfigureLogging();
    CaptureStdout();
    getLogger().LogInfo("");
    getLogger().LogMessage(ERROR, "%s", "");
    // A precision of zero prints none of the argument, so the text becomes empty only through
    // formatting. The check for empty text must therefore look at the finished line and not at the
    // format.
    getLogger().LogMessage(WARN, "%.0s", "cut away");
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(readFile(DefaultLog()), "DLL VERSION: 1.0.0\n");
}

TEST_F(LoggerTest, AddressIsMadeSafeForTheFileName)
{
    // Slash, backslash, space, colon and newline each turn into one underscore, while letters,
    // digits, dots, hyphens and underscores stay. Without its slashes, the second address is a
    // single file name inside the log folder. An empty address leaves its place in the name empty,
    // and a null one becomes the word none.
    struct Case {
        const char* address;
        const char* nameAddress;
    } cases[] = {
        {"192.168.100.1", "192.168.100.1"},
        {"../../../etc/passwd", ".._.._.._etc_passwd"},
        {"a b\\c:d\n", "a_b_c_d_"},
        {"sensor-1_A", "sensor-1_A"},
        {"", ""},
        {nullptr, "none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address ? c.address : "(null)");
        getLogger().ResetForTests();
        fs::remove_all(root_ + "/zentrov");
        Configure("activatedebugfile=1\n");
        const std::string printed = ConfigureLogging(c.address);
        const std::string expected = DefaultLog(c.nameAddress);
        EXPECT_NE(printed.find("Logging filename " + expected + "\n"), std::string::npos) << printed;
        getLogger().LogInfo("x");
        // Comparing the whole list also proves that no second log file was created elsewhere under
        // the root.
        EXPECT_EQ(LogFiles(), std::vector<std::string>{expected});
    }
}

TEST_F(LoggerTest, EachSetupOpensItsOwnFile)
{
    Configure("activatedebugfile=1\n");
    ConfigureLogging();
    getLogger().LogInfo("first");
    ConfigureLogging(); // same address, same minute: the same file, appended to
    getLogger().LogInfo("second");
    // The repeated version line marks the second opening; the first line is still there because
    // the file is appended to, not cut.
    EXPECT_EQ(readFile(DefaultLog()), "DLL VERSION: 1.0.0\n09:05:03.007 [INFO]: first\r\n"
                                      "DLL VERSION: 1.0.0\n09:05:03.007 [INFO]: second\r\n");

    // The new minute changes both the file name, from 09-05 to 09-06, and the stamp of the line.
    g_fixedTime.minute = 6;
    ConfigureLogging("10.0.0.2");
    getLogger().LogInfo("third");
    const std::string other = folder_ + "/2024-05-03_09-06_Ortivane_10.0.0.2.log";
    EXPECT_EQ(readFile(other), "DLL VERSION: 1.0.0\n09:06:03.007 [INFO]: third\r\n");
    EXPECT_EQ(readFile(DefaultLog()).find("third"), std::string::npos); // the first file was closed
}

TEST_F(LoggerTest, SwitchesStayOnAcrossSetups)
{
    Configure("activatedebugterminal=1\nactivatedebugfile=1\n");
    ConfigureLogging();
    // The configuration now says off for both, yet a set-up only ever adds to what is on. It is
    // the fixture's reset that clears the switches between tests.
    writeFile(ConfigPath(), "activatedebugfile=0\nactivatedebugterminal=0\nfilename=\n");
    EXPECT_EQ(ConfigureLogging().find("Logging filename"), std::string::npos);
    CaptureStdout();
    getLogger().LogInfo("still on");
    EXPECT_EQ(GetCapturedStdout(), "09:05:03.007 [INFO]: still on\r\n");
    // No new file was opened, and the old one was not closed.
    EXPECT_NE(readFile(DefaultLog()).find("still on"), std::string::npos);
}

TEST_F(LoggerTest, OpenLogFileFailureLeavesNoFile)
{
    ASSERT_TRUE(getLogger().OpenLogFile(root_ + "/one.log"));
    // The folder named missing does not exist, so the open fails. By then the logger has already
    // let go of one.log, and the next line is written nowhere instead of to the old file.
    EXPECT_FALSE(getLogger().OpenLogFile(root_ + "/missing/two.log"));
    getLogger().LogInfo("lost");
    EXPECT_EQ(readFile(root_ + "/one.log"), "DLL VERSION: 1.0.0\n");
}

TEST_F(LoggerTest, UnusableApplicationDataFolder)
{
    const std::string missing = root_ + "/absent";
    setenv("APPDATA", missing.c_str(), 1);
    EXPECT_EQ(ConfigureLogging(),
              "Read path for logging: " + missing + "\nCould not read path for logging: " + missing + "\n");
    // The set-up creates its own folders below the application data folder, but not that folder
    // itself.
    EXPECT_FALSE(fs::exists(missing));

    // A file where the company folder should be.
    setenv("APPDATA", root_.c_str(), 1);
    writeFile(root_ + "/zentrov", "");
    EXPECT_EQ(ConfigureLogging(), "Read path for logging: " + root_ +
                                      "\nCould not create path for logging: " + root_ + "/zentrov\n");
    // The file has to go before a folder of the same name can be made for the next case.
    fs::remove(root_ + "/zentrov");

    // A file where the SDK folder should be.
    fs::create_directory(root_ + "/zentrov");
    writeFile(folder_, "");
    EXPECT_EQ(ConfigureLogging(),
              "Read path for logging: " + root_ + "\nCould not create path for logging: " + folder_ + "\n");
}

TEST_F(LoggerTest, ConfigurationThatCannotBeOpened)
{
    // A dangling link: the file is "missing", cannot be created through a missing folder, and then
    // cannot be opened either.
    ConfigureLogging();
    // The regular file is removed first, because a link cannot be created where a file already
    // exists.
    fs::remove(ConfigPath());
    fs::create_symlink(root_ + "/nowhere/OrtivaneDebug.txt", ConfigPath());
    EXPECT_EQ(ConfigureLogging(), "Read path for logging: " + root_ + "\nPath for logging already exists:\n" +
                                      folder_ + "\nCould not open file " + folder_ + "/\n");
}

TEST(AppDataFolder, EnvironmentOrder)
{
    SavedEnv appData("APPDATA");
    SavedEnv xdg("XDG_DATA_HOME");
    SavedEnv home("HOME");
    // The order is APPDATA, then XDG_DATA_HOME, then .local/share below HOME, and an empty string
    // if none is set. An APPDATA or XDG_DATA_HOME that is set but empty is passed over as if it
    // were not set.
    struct Case {
        const char* appData;
        const char* xdg;
        const char* home;
        const char* expected;
    } cases[] = {
        {"/a", "/x", "/h", "/a"},
        {nullptr, "/x", "/h", "/x"},
        {"", "/x", "/h", "/x"},
        {nullptr, nullptr, "/h", "/h/.local/share"},
        {nullptr, "", "/h", "/h/.local/share"},
        {nullptr, nullptr, nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        // A null pointer removes the variable, while an empty string sets it to empty; the cases
        // need both.
        auto set = [](const char* name, const char* value) {
            if (value)
                setenv(name, value, 1);
            else
                unsetenv(name);
        };
        set("APPDATA", c.appData);
        set("XDG_DATA_HOME", c.xdg);
        set("HOME", c.home);
        EXPECT_EQ(platform::appDataFolder(), c.expected);
    }
}

TEST_F(LoggerTest, NoApplicationDataFolderAtAll)
{
    // Only these two are saved here, since the fixture already looks after APPDATA.
    SavedEnv xdg("XDG_DATA_HOME");
    SavedEnv home("HOME");
    unsetenv("APPDATA");
    unsetenv("XDG_DATA_HOME");
    unsetenv("HOME");
    // With no path found, the set-up stops at this one message and does not print the line that
    // normally names the path it read.
    EXPECT_EQ(ConfigureLogging(), "Could not read path for logging: \n");
}

TEST_F(LoggerTest, LinesOfManyThreadsNeverInterleave)
{
    const std::string log = root_ + "/threads.log";
    ASSERT_TRUE(getLogger().OpenLogFile(log));
    constexpr int kThreads = 4;
    constexpr int kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value, because the loop changes it while the thread
        // runs. It also picks the filler letter: threads 0 to 3 write x, y, z and x, so a line
        // mixed from two different letters is easy to tell.
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i)
                getLogger().LogMessage(DEBUG, "thread %d line %d %s", t, i,
                                       std::string(100, 'x' + t % 3).c_str());
        });
    }
    // The file may be replaced while others write: no line may land half in each.
    for (int i = 0; i < 5; ++i)
        getLogger().OpenLogFile(log);
    for (std::thread& thread : threads)
        thread.join();

    std::istringstream text(readFile(log));
    std::string line;
    int lines = 0;
    // Demands exactly 100 equal letters, so a cut or mixed line does not match. The carriage
    // return is part of the pattern because getline() removes only the newline.
    const std::regex form("09:05:03\\.007 \\[DEBUG\\]: thread [0-3] line [0-9]+ (x{100}|y{100}|z{100})\r");
    while (std::getline(text, line)) {
        // Each opening of the file adds a version line, so these appear between the log lines and
        // are not counted.
        if (line == "DLL VERSION: 1.0.0")
            continue;
        EXPECT_TRUE(std::regex_match(line, form)) << line;
        ++lines;
    }
    // All 4 times 200 = 800 lines must be there: reopening the file appends to it, so neither an
    // exchange nor a race may lose one.
    EXPECT_EQ(lines, kThreads * kLines);
}

TEST(SteadyClock, MonotonicMilliseconds)
{
    const int64_t start = steadyClockMs();
    int64_t previous = start;
    for (int i = 0; i < 100000; ++i) {
        const int64_t now = steadyClockMs();
        // A fatal check, so the loop ends at the first step backwards instead of reporting up to
        // 100000 failures.
        ASSERT_GE(now, previous);
        previous = now;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const int64_t elapsed = steadyClockMs() - start;
    // sleep_for() waits at least the time asked for. Cutting both readings to whole milliseconds
    // does not shorten the difference below 30: 10.9 and 40.9 become 10 and 40.
    EXPECT_GE(elapsed, 30);
    EXPECT_LT(std::chrono::milliseconds(elapsed), testwait::TimeBound(std::chrono::milliseconds(500)));
}

} // namespace
