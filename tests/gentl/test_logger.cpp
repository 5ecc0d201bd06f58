// Log lines: header layout, level names, filtering by the log level, and reading the level from the
// environment variable the branding names.

#include <gtest/gtest.h>

#include <cstdlib>
#include <iomanip>
#include <string>

#include "platform/SystemInfo.h"
#include "tests/gentl/GenTLTestSupport.h"
#include "vezer_izov/runtime/Logger.h"

namespace {

using namespace GenTLCore;

// The levels run past both ends of the named range 1 to 6. Zero, 7 and the largest 32-bit value
// must each give "?" and so must not be used as an index unchecked.
TEST(Logger, LevelNames)
{
    const std::pair<uint32_t, const char*> cases[] = {{0, "?"},       {1, "*"},    {2, "Error"},
                                                      {3, "Warning"}, {4, "Info"}, {5, "Debug"},
                                                      {6, "Trace"},   {7, "?"},    {0xFFFFFFFFu, "?"}};
    for (const auto& [level, name] : cases)
        EXPECT_STREQ(LogLevelName(level), name) << level;
}

TEST(Logger, HeaderColumnsAreFixed)
{
    gentl_test::CapturedOutput out;
    const uint32_t tick_before = platform::TickCount32();
    {
        TLLogMessage("HPool", kLogLevelInfo) << "Handle added" << std::endl;
    }
    const uint32_t tick_after = platform::TickCount32();
    const auto lines = out.Lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string& line = lines[0];
    // The header takes 48 characters: tag 12, level 8, thread id 8, tick count 16 and 4 spaces.
    // "Handle added" brings 12 more and the newline 1, so the line has 61.
    ASSERT_EQ(line.size(), 48u + 12u + 1u) << line;
    EXPECT_EQ(line.substr(0, 12), "HPool       ");
    EXPECT_EQ(line.substr(12, 8), "Info    ");
    const std::string tid = std::to_string(platform::CurrentThreadId());
    // Stops the test before the next line, where 8 - tid.size() is unsigned and would wrap to a
    // huge padding length for a longer id.
    ASSERT_LE(tid.size(), 8u);
    EXPECT_EQ(line.substr(20, 8), std::string(8 - tid.size(), ' ') + tid);
    const std::string tick_field = line.substr(28, 16);
    const size_t digits_at = tick_field.find_first_not_of(' ');
    ASSERT_NE(digits_at, std::string::npos);
    // No space after the first digit means the number runs to the end of its 16 columns.
    EXPECT_EQ(tick_field.find(' ', digits_at), std::string::npos) << "right-aligned";
    const unsigned long tick = std::stoul(tick_field.substr(digits_at));
    // The 32-bit tick count can wrap between the two samples. The logged value is then not
    // bracketed by them, so the range is checked only when they are in order.
    if (tick_before <= tick_after) { // no wrap in between
        EXPECT_GE(tick, tick_before);
        EXPECT_LE(tick, tick_after);
    }
    EXPECT_EQ(line.substr(44, 4), "    ");
    EXPECT_EQ(line.substr(48), "Handle added\n");
}

TEST(Logger, LongTagIsNotCutAndShiftsTheRest)
{
    gentl_test::CapturedOutput out;
    {
        TLLogMessage("AVeryLongTagName", 42) << "x" << std::endl;
    }
    const auto lines = out.Lines();
    ASSERT_EQ(lines.size(), 1u);
    // The tag has 16 characters in a column of 12. It is written whole and the level follows at
    // once, here "?" padded to 8 because 42 has no name. The later columns move right by 4.
    EXPECT_EQ(lines[0].substr(0, 24), "AVeryLongTagName?       ");
    EXPECT_EQ(lines[0].size(), 48u + 4u + 2u);
}

TEST(Logger, CallerInsertionsAreNotAffectedByTheHeaderAlignment)
{
    gentl_test::CapturedOutput out;
    {
        // The header pads its text columns on the right. If that alignment leaked into the
        // caller's stream, setw(4) would give "7   |" instead of "   7|".
        TLLogMessage("T", kLogLevelError) << std::setw(4) << 7 << "|" << std::endl;
    }
    ASSERT_EQ(out.Lines().size(), 1u);
    EXPECT_EQ(out.Lines()[0].substr(48), "   7|\n");
}

TEST(Logger, LineIsWrittenWhenTheLevelIsAtLeastItsOwn)
{
    gentl_test::CapturedOutput out;
    int formatted = 0;
    // Counts its own calls, which shows whether GENTL_LOG evaluates the message expression of a
    // suppressed line.
    auto text = [&formatted] {
        ++formatted;
        return "t";
    };
    for (uint32_t level = 0; level <= 7; ++level) {
        gentl_test::ScopedLogLevel scoped(level);
        out.Clear();
        formatted = 0;
        for (uint32_t line_level = kLogLevelAlways; line_level <= kLogLevelTrace; ++line_level)
            GENTL_LOG("Tag", line_level, text());
        // Line levels 1 to 6 are tried against each threshold. Threshold 0 passes none, 3 passes
        // levels 1, 2 and 3, and 7 passes no more than the six that exist.
        const size_t expected = level >= 6 ? 6u : level;
        EXPECT_EQ(out.Lines().size(), expected) << "level " << level;
        EXPECT_EQ(formatted, static_cast<int>(expected)) << "disabled lines are not formatted";
    }
}

TEST(Logger, LevelTextIsReadAsA32BitUnsignedNumber)
{
    // The prefix picks the base, so "010" is octal 8 and "08" stops at the 8 and gives 0. A minus
    // sign wraps modulo 2^32, making "-2" 0xFFFFFFFE, while a magnitude beyond 32 bits saturates
    // to 0xFFFFFFFF whatever its sign.
    const std::pair<const char*, uint32_t> cases[] = {
        {"4", 4},
        {"0x10", 16},
        {"0X1f", 31},
        {"010", 8},
        {"020", 16},
        {"0", 0},
        {"", 0},
        {"abc", 0},
        {"  +5", 5},
        {"\t6junk", 6},
        {"08", 0},
        {"0x", 0},
        {"0xg", 0},
        {"-1", 0xFFFFFFFFu},
        {"-2", 0xFFFFFFFEu},
        {"4294967295", 0xFFFFFFFFu},
        {"4294967296", 0xFFFFFFFFu},
        {"99999999999999999999999", 0xFFFFFFFFu},
        {"0x100000000", 0xFFFFFFFFu},
        {"-4294967296", 0xFFFFFFFFu},
        {"\xC3\xA9", 0},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(ParseLogLevelText(text), expected) << '"' << text << '"';
    EXPECT_EQ(ParseLogLevelText(nullptr), 0u);
}

class LoggerInitTest : public ::testing::Test {
protected:
    static constexpr const char* kVar = "GENTL_RUNTIME_TEST_LOG_LEVEL";
    void SetUp() override
    {
        branding_ = new gentl_test::TestBranding();
        branding_->log_level_env_var = kVar;
        // The holder takes over the object, so TearDown has no delete. The raw pointer remains
        // only to reach the test class's own fields.
        holder_ = SmartPointer<GenTLBranding>(branding_);
        ::unsetenv(kVar);
    }
    // The environment variable and the log level belong to the process, so both are reset to keep
    // later tests from inheriting them.
    void TearDown() override
    {
        ::unsetenv(kVar);
        SetLogLevel(0);
    }
    // The level after configuring with the variable set to value (nullptr: absent), starting from 3.
    uint32_t LevelAfter(const char* value)
    {
        if (value != nullptr)
            ::setenv(kVar, value, 1);
        else
            ::unsetenv(kVar);
        // No test in this fixture expects 3 as a parsed value, so a result of 3 means that
        // Configure left the level alone.
        SetLogLevel(3);
        GetLoggerInit()->Configure(holder_);
        return GetLogLevel();
    }
    gentl_test::TestBranding* branding_ = nullptr;
    SmartPointer<GenTLBranding> holder_;
};

TEST_F(LoggerInitTest, ReadsTheVariableTheBrandingNames)
{
    EXPECT_EQ(LevelAfter(nullptr), 3u) << "absent: unchanged";
    EXPECT_EQ(LevelAfter("4"), 4u);
    EXPECT_EQ(LevelAfter("0x10"), 16u);
    EXPECT_EQ(LevelAfter("010"), 8u);
    // This text and the overflowing one below both parse to 0xFFFFFFFF, which leaves the level as
    // it was. Unreadable or empty text counts as 0 instead and does change it.
    EXPECT_EQ(LevelAfter("-1"), 3u) << "all ones: unchanged";
    EXPECT_EQ(LevelAfter("4294967296"), 3u) << "overflow: unchanged";
    EXPECT_EQ(LevelAfter("abc"), 0u);
    EXPECT_EQ(LevelAfter(""), 0u);
}

TEST_F(LoggerInitTest, ShutdownSilencesEveryLine)
{
    // Raised to 6 first, so that the drop to 0 can only come from Shutdown. At 0 even a
    // kLogLevelAlways line is held back.
    EXPECT_EQ(LevelAfter("6"), 6u);
    GetLoggerInit()->Shutdown();
    EXPECT_EQ(GetLogLevel(), 0u);
    gentl_test::CapturedOutput out;
    GENTL_LOG("Tag", kLogLevelAlways, "x");
    EXPECT_TRUE(out.Lines().empty());
}

TEST_F(LoggerInitTest, EmptyBrandingIsAnInternalError)
{
    gentl_test::ExpectAssertion("brand", "Configure");
    // The throwing handler turns the failed assertion into an exception, which ends Configure
    // before it goes on with the empty pointer.
    gentl_test::ScopedAssertionHandler handler(&gentl_test::ThrowingHandler);
    EXPECT_THROW(GetLoggerInit()->Configure(SmartPointer<GenTLBranding>()), gentl_test::AssertionFailure);
}

TEST(Logger, AssertionsAreLoggedAtAnyLevel)
{
    // "TestBody" is the method that gtest generates around a test's code, hence the function name
    // expected for an assertion raised right here.
    gentl_test::ExpectAssertion("arithmetic", "TestBody");
    gentl_test::ScopedLogLevel silent(0);
    gentl_test::CapturedOutput out;
    // This handler lets execution continue after the failed assertion, so the counter and the
    // captured line can be checked below.
    gentl_test::ScopedAssertionHandler handler(&gentl_test::CountingHandler);
    GENTL_ASSERT_TEXT(1 + 1 == 3, "arithmetic");
    EXPECT_EQ(gentl_test::g_assertions_seen.load(), 1);
    EXPECT_EQ(gentl_test::g_last_assertion, "arithmetic");
    const auto lines = out.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(0, 12), "Assert      ");
    EXPECT_NE(lines[0].find("Assertion failed: arithmetic"), std::string::npos) << lines[0];
}

TEST(Logger, TextHelpersReadBytesAsUnsigned)
{
    // Only ASCII letters are lowered. The two bytes C3 89 are one UTF-8 letter and must come
    // through untouched, or the text would be corrupted.
    EXPECT_EQ(ToLower("AbC-\xC3\x89-Z"), "abc-\xC3\x89-z");
    // Where char is signed, bytes from 0x80 up are negative, and passing them unconverted to the C
    // character functions is undefined. Some single-byte locales would also class 0xA0 as a space.
    EXPECT_FALSE(IsSpaceChar('\xA0'));
    EXPECT_FALSE(IsDigitChar('\xB2'));
    EXPECT_TRUE(IsHexDigitChar('F'));
    EXPECT_FALSE(IsHexDigitChar('\xFF'));
}

} // namespace
