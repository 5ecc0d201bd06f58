// Mapping of SDK result codes to GenTL errors and failure texts, and the number texts of the sensor's
// commands: answers read by the standard conversion rules, values written the same under any locale.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "gentl_producers/GenTessarune/AnswerText.h"
#include "gentl_producers/GenTessarune/CommandResult.h"
#include "tests/gentl/GenTLTestSupport.h"
#include "vezer_izov/runtime/ErrorHandling.h"

namespace {

using namespace GenTLCore;
using namespace GenTLCore::Quorvel;

using gentl_test::LastError;

// Each row is checked twice over: by the returned error and by the code and text left in the last
// error, so the two cannot drift apart unnoticed.
TEST(CommandResultToError, EveryCodeOfTheTableAndTheUnknownOnes)
{
    struct Case {
        int32_t code;
        // The name expected in parentheses at the end of the failure text.
        const char* name;
        GC_ERROR error;
    };
    // Several codes share one GenTL error, so the name in the text is what still tells them apart:
    // -106, -107 and -203 all give GC_ERR_ACCESS_DENIED. The last rows cover a gap between named
    // codes (-404), a positive code (7), the first code past -4 and the lowest int32_t; each must
    // still count as a failure.
    const Case cases[] = {
        {-1, "INVALID_HANDLE", GC_ERR_INVALID_HANDLE},
        {-2, "NOT_CONNECTED", GC_ERR_NOT_AVAILABLE},
        {-3, "TIMEOUT", GC_ERR_TIMEOUT},
        {-4, "UNHANDLED", GC_ERR_ABORT},
        {-101, "ARGUMENT_NULLPTR", GC_ERR_INVALID_PARAMETER},
        {-102, "ARGUMENT_OUT_OF_RANGE", GC_ERR_INVALID_PARAMETER},
        {-103, "ARGUMENT_INVALID", GC_ERR_INVALID_PARAMETER},
        {-104, "RETURN_BUFFER_TOO_SMALL", GC_ERR_BUFFER_TOO_SMALL},
        {-105, "FEATURE_NOT_FOUND", GC_ERR_NOT_IMPLEMENTED},
        {-106, "FEATURE_NOT_WRITEABLE", GC_ERR_ACCESS_DENIED},
        {-107, "FEATURE_NOT_READABLE", GC_ERR_ACCESS_DENIED},
        {-108, "DEVICE_BUSY", GC_ERR_BUSY},
        {-109, "FEATURE_NOT_AVAILABLE", GC_ERR_NOT_AVAILABLE},
        {-201, "SOCKET_COMMUNICATION", GC_ERR_IO},
        {-202, "DATA_NOT_AVAILABLE", GC_ERR_NOT_AVAILABLE},
        {-203, "NOT_AUTHORIZED", GC_ERR_ACCESS_DENIED},
        {-204, "PROTOCOL_ERROR", GC_ERR_IO},
        {-301, "DATA_STREAM_ERROR", GC_ERR_IO},
        {-302, "DATA_CORRUPTION", GC_ERR_IO},
        {-303, "PROCESSING_FAILED", GC_ERR_ERROR},
        {-304, "INSUFFICIENT_MEMORY", GC_ERR_ERROR},
        {-401, "FILE_NOT_FOUND", GC_ERR_IO},
        {-402, "FILE_ACCESS_DENIED", GC_ERR_IO},
        {-403, "FILE_WRITE_ERROR", GC_ERR_IO},
        {-405, "FILE_FORMAT_INVALID", GC_ERR_IO},
        // Codes without a name of their own.
        {-404, "UNKNOWN_ERROR", GC_ERR_ERROR},
        {7, "UNKNOWN_ERROR", GC_ERR_ERROR},
        {-5, "UNKNOWN_ERROR", GC_ERR_ERROR},
        {std::numeric_limits<int32_t>::min(), "UNKNOWN_ERROR", GC_ERR_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(CommandResultToError({"GetExposureTime", c.code}), c.error);
        // Read before the next row's call records its own error.
        const LastErrorInfo info = LastError();
        EXPECT_EQ(info.code, c.error);
        EXPECT_EQ(info.text,
                  "Command GetExposureTime failed with code " + std::to_string(c.code) + " (" + c.name + ")");
    }
    // The loop assembles its expected text from pieces; here one whole message is spelled out as a
    // literal.
    EXPECT_EQ(CommandResultToError({"GetExposureTime", -3}), GC_ERR_TIMEOUT);
    EXPECT_EQ(LastError().text, "Command GetExposureTime failed with code -3 (TIMEOUT)");
}

TEST(CommandResultToError, SuccessRecordsNothingAndASetCarriesItsValue)
{
    // An error recorded beforehand shows whether a success clears or overwrites the last error; it
    // must do neither.
    ReportError(GC_ERR_BUSY, "earlier failure");
    EXPECT_EQ(CommandResultToError({"SetGain=640", 0}), GC_ERR_SUCCESS);
    EXPECT_EQ(LastError().code, GC_ERR_BUSY);
    EXPECT_EQ(LastError().text, "earlier failure");

    // The command text goes into the message unchanged, so the value after the equals sign shows
    // which setting was refused.
    EXPECT_EQ(CommandResultToError({"SetGain=640", -106}), GC_ERR_ACCESS_DENIED);
    EXPECT_EQ(LastError().text, "Command SetGain=640 failed with code -106 (FEATURE_NOT_WRITEABLE)");
}

// The SDK code is 0 here, so the failure comes only from the third member, the parse failure. It
// alone must make Succeeded() false, and the message gives that reason in place of a code and
// name.
TEST(CommandResultToError, AnAnswerThatDidNotParseIsAnInputOutputError)
{
    for (const char* why : {kInvalidInteger, kIntegerOutOfRange, kInvalidFloat, kFloatOutOfRange}) {
        CommandResult result{"GetWidth", 0, why};
        EXPECT_FALSE(result.Succeeded());
        EXPECT_EQ(CommandResultToError(result), GC_ERR_IO);
        EXPECT_EQ(LastError().code, GC_ERR_IO);
        EXPECT_EQ(LastError().text, std::string("Command GetWidth failed: ") + why);
    }
}

TEST(AnswerText, IntegersAreReadByTheStandardConversionRules)
{
    struct Case {
        const char* text;
        // Null where the text must parse; only then is value compared, so the 0 in failing rows is
        // a filler.
        const char* failure;
        int32_t value;
    };
    // Reading skips leading white space, takes one optional sign and then decimal digits, and
    // stops at the first other character: "250.75" gives 250 and "007" gives 7. Without a digit in
    // that place, as in ".5" or "+-1", the text is invalid. One step past either int32_t limit is
    // out of range, neither wrapped nor clamped.
    const Case cases[] = {
        {"42", nullptr, 42},
        {"  42abc", nullptr, 42},
        {"\t\n-3", nullptr, -3},
        {"+7", nullptr, 7},
        {"250.75", nullptr, 250},
        {"0", nullptr, 0},
        {"007", nullptr, 7},
        {"2147483647", nullptr, 2147483647},
        {"-2147483648", nullptr, std::numeric_limits<int32_t>::min()},
        {"2147483648", kIntegerOutOfRange, 0},
        {"-2147483649", kIntegerOutOfRange, 0},
        {"3000000000", kIntegerOutOfRange, 0},
        {"99999999999999999999999999", kIntegerOutOfRange, 0},
        {"abc", kInvalidInteger, 0},
        {"", kInvalidInteger, 0},
        {"   ", kInvalidInteger, 0},
        {"-", kInvalidInteger, 0},
        {"+-1", kInvalidInteger, 0},
        {".5", kInvalidInteger, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // No row expects 12345, so a write made on a failing path would show.
        int32_t value = 12345;
        const char* failure = ParseIntegerAnswer(c.text, value);
        if (c.failure == nullptr) {
            EXPECT_EQ(failure, nullptr);
            EXPECT_EQ(value, c.value);
        } else {
            ASSERT_NE(failure, nullptr);
            EXPECT_STREQ(failure, c.failure);
            EXPECT_EQ(value, 12345) << "left untouched";
        }
    }
}

TEST(AnswerText, FloatsAreReadByTheStandardConversionRules)
{
    struct Case {
        const char* text;
        const char* failure;
        float value;
    };
    // "0x1p3" is a hexadecimal float, 1 times 2 to the power 3, so 8. In "0xg" no hexadecimal
    // digit follows the x, so only the leading 0 is read and the parse succeeds. "1e39" lies above
    // the largest float, about 3.4e38.
    const Case cases[] = {
        {"12.5", nullptr, 12.5f},         {"  -0.25 Hz", nullptr, -0.25f}, {"+3e2", nullptr, 300.0f},
        {"5000", nullptr, 5000.0f},       {"0x1p3", nullptr, 8.0f},        {"0xg", nullptr, 0.0f},
        {"1e39", kFloatOutOfRange, 0.0f}, {"abc", kInvalidFloat, 0.0f},    {"", kInvalidFloat, 0.0f},
        {"--1", kInvalidFloat, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        float value = 99.0f;
        const char* failure = ParseFloatAnswer(c.text, value);
        if (c.failure == nullptr) {
            EXPECT_EQ(failure, nullptr);
            // Exact comparison works because every expected value in the table has an exact binary
            // form.
            EXPECT_EQ(value, c.value);
        } else {
            ASSERT_NE(failure, nullptr);
            EXPECT_STREQ(failure, c.failure);
            EXPECT_EQ(value, 99.0f);
        }
    }
    float value = 0.0f;
    // A spelled-out infinity is accepted as a value, unlike a finite number too large for a float,
    // which is refused.
    EXPECT_EQ(ParseFloatAnswer("inf", value), nullptr);
    EXPECT_TRUE(std::isinf(value));
}

TEST(AnswerText, ValuesAreWrittenAsDecimalDigitsAndSixDecimals)
{
    EXPECT_EQ(FormatUnsigned(0), "0");
    EXPECT_EQ(FormatUnsigned(640), "640");
    EXPECT_EQ(FormatUnsigned(4294967295u), "4294967295");
    // This value passes only if the whole 64-bit range is kept on the way to the text.
    EXPECT_EQ(FormatUnsigned(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
    EXPECT_EQ(FormatFloat(12.5f), "12.500000");
    EXPECT_EQ(FormatFloat(10.0f), "10.000000");
    EXPECT_EQ(FormatFloat(-2.5f), "-2.500000");
    // 0.1f is slightly more than 0.1; rounding to six decimals hides the difference.
    EXPECT_EQ(FormatFloat(0.1f), "0.100000");
    // The largest float has 39 digits before the point; the point and six decimals add 7. The
    // length of 46 shows that no exponent form is used and nothing is cut off.
    EXPECT_EQ(FormatFloat(std::numeric_limits<float>::max()).size(), 39u + 7u);
}

} // namespace
