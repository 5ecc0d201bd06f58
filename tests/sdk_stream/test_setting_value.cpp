/*
 * Checks how setting texts become typed values and how those values go back out as text and JSON,
 * then the odd-number restriction and the result record that the checks return. The typing tests
 * feed texts to the parser and look first at the alternative it chose, then at the value held. The
 * form tests go the other way and compare both outputs of one value, which differ for floats.
 * Parsing and printing must not depend on the global locale, so one test swaps that locale for a
 * while and puts it back before it asserts anything.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <locale>

#include "sdk/stream/SettingValue.h"

namespace {

// A Text row needs no column for its expected value, since the input must come back unchanged. The
// number fields stay 0 in rows where they are not read.
struct TypingCase {
    const char* text;
    size_t index;    // alternative the typing rule must choose
    int32_t integer; // expected when index == 1
    float real;      // expected when index == 2
};

// One table for the whole typing rule: integers without leading zeros, floats need a point,
// everything else stays text (unchanged).
const TypingCase kTyping[] = {
    {"", SettingValueIndex::None, 0, 0},
    {"0", SettingValueIndex::Integer, 0, 0},
    {"-0", SettingValueIndex::Integer, 0, 0},
    {"+7", SettingValueIndex::Integer, 7, 0},
    {"-15", SettingValueIndex::Integer, -15, 0},
    {" 42", SettingValueIndex::Integer, 42, 0},
    {"42 \t", SettingValueIndex::Integer, 42, 0},
    {"3", SettingValueIndex::Integer, 3, 0},
    {"2147483647", SettingValueIndex::Integer, 2147483647, 0},
    {"-2147483648", SettingValueIndex::Integer, std::numeric_limits<int32_t>::min(), 0},
    {"2147483648", SettingValueIndex::Text, 0, 0},
    {"-2147483649", SettingValueIndex::Text, 0, 0},
    {"99999999999999999999999", SettingValueIndex::Text, 0, 0},
    {"00", SettingValueIndex::Text, 0, 0},
    {"007", SettingValueIndex::Text, 0, 0},
    {"0 ", SettingValueIndex::Text, 0, 0},
    {"12abc", SettingValueIndex::Text, 0, 0},
    {"1e5", SettingValueIndex::Text, 0, 0},
    {"0x10", SettingValueIndex::Text, 0, 0},
    {"1 2", SettingValueIndex::Text, 0, 0},
    {"+", SettingValueIndex::Text, 0, 0},
    {"- 5", SettingValueIndex::Text, 0, 0},
    {"0.5", SettingValueIndex::Float, 0, 0.5f},
    {"1.5", SettingValueIndex::Float, 0, 1.5f},
    {".5", SettingValueIndex::Float, 0, 0.5f},
    {"5.", SettingValueIndex::Float, 0, 5.0f},
    {"-0.25", SettingValueIndex::Float, 0, -0.25f},
    {"+.5", SettingValueIndex::Float, 0, 0.5f},
    {"1.5e3", SettingValueIndex::Float, 0, 1500.0f},
    {"1.5E-2", SettingValueIndex::Float, 0, 0.015f},
    {" 3.0 ", SettingValueIndex::Float, 0, 3.0f},
    {"9999999999.5", SettingValueIndex::Float, 0, 9999999999.5f},
    {"0.5e-60", SettingValueIndex::Float, 0, 0.0f}, // too small for a float: zero, as a stream gives
    {"1.0e39", SettingValueIndex::Text, 0, 0},      // too large for a float
    {"1.2.3", SettingValueIndex::Text, 0, 0},
    {".", SettingValueIndex::Text, 0, 0},
    {"3.14f", SettingValueIndex::Text, 0, 0},
    {"1.5e", SettingValueIndex::Text, 0, 0},
    {"1.5e+", SettingValueIndex::Text, 0, 0},
    {"1.5 2", SettingValueIndex::Text, 0, 0},
    {"3,5", SettingValueIndex::Text, 0, 0},
    {"inf", SettingValueIndex::Text, 0, 0},
    {"nan.", SettingValueIndex::Text, 0, 0},
    {"abc", SettingValueIndex::Text, 0, 0},
    {" ", SettingValueIndex::Text, 0, 0},
};

TEST(SettingValueTyping, TableOfTexts)
{
    for (const TypingCase& c : kTyping) {
        SCOPED_TRACE(std::string("text '") + c.text + "'");
        const SettingValue value = parseSettingValue(c.text);
        // ASSERT rather than EXPECT, because std::get below throws std::bad_variant_access when
        // another alternative is held. A wrong index therefore ends the test at this row.
        ASSERT_EQ(value.index(), c.index);
        // The predicate must agree with the parser in both directions, range included:
        // "2147483648" has the shape of an integer but does not fit int32_t, so false is expected.
        EXPECT_EQ(isIntegerString(c.text), c.index == SettingValueIndex::Integer);
        if (c.index == SettingValueIndex::Integer) {
            EXPECT_EQ(std::get<int32_t>(value), c.integer);
        }
        if (c.index == SettingValueIndex::Float) {
            // Checked for Float rows only, so the table fixes nothing about the predicate's answer
            // for a Text row such as "1.0e39".
            EXPECT_TRUE(isFloatString(c.text));
            // An exact comparison: the parser must round to the same float as the compiler does
            // for the literal, as with "1.5E-2" and 0.015f.
            EXPECT_EQ(std::get<float>(value), c.real);
        }
        if (c.index == SettingValueIndex::Text) {
            EXPECT_EQ(std::get<std::string>(value), c.text);
        }
    }
}

// Shows that the two predicates are separate rules. "007" is text because of its leading zeros,
// while "007.5" has a point and becomes 7.5.
TEST(SettingValueTyping, FloatTestNeedsAPointButIgnoresTheIntegerRule)
{
    EXPECT_FALSE(isFloatString("1e5"));
    EXPECT_FALSE(isFloatString("42"));
    EXPECT_TRUE(isFloatString("007.5")); // the leading-zero rule is the integers' alone
    EXPECT_EQ(std::get<float>(parseSettingValue("007.5")), 7.5f);
}

// A host application may install a global locale with a decimal comma and digit grouping; texts to
// and from the sensor must keep the point and plain digits.
struct CommaDecimals : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    // The character with value 3 asks for groups of three, so a stream using this locale would
    // print 1234567 as 1.234.567.
    std::string do_grouping() const override { return "\3"; }
};

TEST(SettingValueTyping, IndependentOfTheHostLocale)
{
    // The locale takes ownership of the facet and deletes it with its last user, so the bare new
    // needs no matching delete. global() hands back the former locale for the restore below.
    const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new CommaDecimals));
    const SettingValue half = parseSettingValue("2.5");
    const SettingValue comma = parseSettingValue("2,5");
    const SettingValue big = parseSettingValue("1234567");
    const std::string text = settingValueToText(SettingValue(0.5f));
    const std::string integerText = settingValueToText(SettingValue(int32_t{1234567}));
    // Restored before the first assertion: a failing ASSERT returns at once and would otherwise
    // leave the comma locale in force for later tests in the same process.
    std::locale::global(previous);
    ASSERT_EQ(half.index(), SettingValueIndex::Float);
    EXPECT_EQ(std::get<float>(half), 2.5f);
    // The comma is not accepted as a decimal point even while the global locale calls it one.
    EXPECT_EQ(comma.index(), SettingValueIndex::Text);
    ASSERT_EQ(big.index(), SettingValueIndex::Integer);
    EXPECT_EQ(std::get<int32_t>(big), 1234567);
    EXPECT_EQ(text, "0.5");
    EXPECT_EQ(integerText, "1234567");
}

struct TextCase {
    SettingValue value;
    const char* text;
    const char* json;
};

// The text form shortens floats to six significant digits, so 1234567.0f gives "1.23457e+06". The
// JSON form shows the float widened to double, so 0.1f gives 0.10000000149011612, and it keeps
// ".0" on whole floats. A null shared pointer behaves like no value: empty text and JSON null.
TEST(SettingValueForms, TextAndJsonOfEveryKind)
{
    auto intrinsics = std::make_shared<IntrinsicCameraParameters>();
    // make_shared value-initialises the record, which gives the zeros. The keys are in
    // alphabetical order because nlohmann::json keeps object members sorted by default.
    const char* zeroIntrinsics =
        "{\"alpha\":0.0,\"focal_length_x\":0.0,\"focal_length_y\":0.0,\"k1\":0.0,\"k2\":0.0,\"k3\":0.0,"
        "\"optical_center_x\":0.0,\"optical_center_y\":0.0,\"p1\":0.0,\"p2\":0.0}";
    const TextCase cases[] = {
        {SettingValue{}, "", "null"},
        {SettingValue(int32_t{7}), "7", "7"},
        {SettingValue(int32_t{-2147483647 - 1}), "-2147483648", "-2147483648"},
        {SettingValue(2.5f), "2.5", "2.5"},
        {SettingValue(0.1f), "0.1", "0.10000000149011612"},
        {SettingValue(0.5f), "0.5", "0.5"},
        {SettingValue(5000.0f), "5000", "5000.0"},
        {SettingValue(1234567.0f), "1.23457e+06", "1234567.0"},
        {SettingValue(1e-5f), "1e-05", "9.999999747378752e-06"},
        {SettingValue(-3.0f), "-3", "-3.0"},
        {SettingValue(std::string("a \"b\"")), "a \"b\"", "\"a \\\"b\\\"\""},
        {SettingValue(std::string()), "", "\"\""},
        {SettingValue(intrinsics), zeroIntrinsics, zeroIntrinsics},
        {SettingValue(std::shared_ptr<IntrinsicCameraParameters>()), "", "null"},
        {SettingValue(std::shared_ptr<cv::Matx44d>()), "", "null"},
    };
    for (const TextCase& c : cases) {
        // The index is part of the trace because several rows share the empty text: no value, an
        // empty string and the null pointers.
        SCOPED_TRACE(std::string("index ") + std::to_string(c.value.index()) + " text " + c.text);
        EXPECT_EQ(settingValueToText(c.value), c.text);
        EXPECT_EQ(settingValueToJson(c.value).dump(), c.json);
    }
}

// Text carries no type mark. 5000.0f is written as "5000", which has no point, so parsing yields
// an integer: the number survives the round trip but its kind does not.
TEST(SettingValueForms, FloatTextNotAlwaysTypedBackAlike)
{
    const SettingValue back = parseSettingValue(settingValueToText(SettingValue(5000.0f)));
    ASSERT_EQ(back.index(), SettingValueIndex::Integer);
    EXPECT_EQ(std::get<int32_t>(back), 5000);
}

TEST(SettingValueForms, IntrinsicsMembersCarryTheirFields)
{
    // The initialiser relies on the member order of the struct. The ten values all differ, so two
    // exchanged fields or keys cannot go unnoticed.
    IntrinsicCameraParameters p{1.5, 2.5, 3.5, 4.5, 0.25, -1.0, 2.0, -3.0, 1e-5, 4.0};
    const nlohmann::json json = p;
    // Guards against additional keys, which the look-ups by name below would not reveal.
    EXPECT_EQ(json.size(), 10u);
    EXPECT_EQ(json["focal_length_x"], 1.5);
    EXPECT_EQ(json["focal_length_y"], 2.5);
    EXPECT_EQ(json["optical_center_x"], 3.5);
    EXPECT_EQ(json["optical_center_y"], 4.5);
    EXPECT_EQ(json["alpha"], 0.25);
    EXPECT_EQ(json["k1"], -1.0);
    EXPECT_EQ(json["k2"], 2.0);
    EXPECT_EQ(json["k3"], -3.0);
    EXPECT_EQ(json["p1"], 1e-5);
    EXPECT_EQ(json["p2"], 4.0);
    EXPECT_EQ(
        json.dump(),
        "{\"alpha\":0.25,\"focal_length_x\":1.5,\"focal_length_y\":2.5,\"k1\":-1.0,\"k2\":2.0,\"k3\":-3.0,"
        "\"optical_center_x\":3.5,\"optical_center_y\":4.5,\"p1\":1e-05,\"p2\":4.0}");
}

// Each cell encodes its own place: row 2, column 3 holds 2 * 10 + 3 + 0.5 = 23.5 and must appear
// as m23. Transposed output would show 32.5 there.
TEST(SettingValueForms, MatrixRowByRow)
{
    auto matrix = std::make_shared<cv::Matx44d>();
    for (int row = 0; row < 4; ++row)
        for (int column = 0; column < 4; ++column)
            (*matrix)(row, column) = row * 10 + column + 0.5;
    const SettingValue value(matrix);
    EXPECT_EQ(settingValueToText(value),
              "{\"m00\":0.5,\"m01\":1.5,\"m02\":2.5,\"m03\":3.5,\"m10\":10.5,\"m11\":11.5,\"m12\":12.5,"
              "\"m13\":13.5,"
              "\"m20\":20.5,\"m21\":21.5,\"m22\":22.5,\"m23\":23.5,\"m30\":30.5,\"m31\":31.5,\"m32\":32.5,"
              "\"m33\":33.5}");
    // Calling the matrix conversion directly must give the same object as going through the
    // variant.
    nlohmann::json direct;
    to_json(direct, *matrix);
    EXPECT_EQ(direct, settingValueToJson(value));
    // Copies of a shared alternative share the matrix.
    SettingValue copy = value;
    (*matrix)(3, 3) = -1.0;
    EXPECT_EQ(settingValueToJson(copy)["m33"], -1.0);
}

// The type is judged before the parity, so 3.0f is refused for its type although its value is odd.
// The row with -3 matters because -3 % 2 is -1 in C++: a test for a remainder of exactly 1 would
// refuse negative odd numbers.
TEST(RestrictionOdd, AcceptsOnlyOddIntegers)
{
    RestrictionTypeOdd odd;
    struct Case {
        SettingValue value;
        int32_t code;
        const char* message;
    } cases[] = {
        {SettingValue(int32_t{-3}), 0, ""},
        {SettingValue(int32_t{1}), 0, ""},
        {SettingValue(std::numeric_limits<int32_t>::max()), 0, ""},
        {SettingValue(int32_t{4}), -103, "Passed argument has to be odd."},
        {SettingValue(int32_t{0}), -103, "Passed argument has to be odd."},
        {SettingValue(std::numeric_limits<int32_t>::min()), -103, "Passed argument has to be odd."},
        {SettingValue(3.0f), -103, "Passed argument Type doesn't match expected."},
        {SettingValue(std::string("3")), -103, "Passed argument Type doesn't match expected."},
        {SettingValue{}, -103, "Passed argument Type doesn't match expected."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(settingValueToText(c.value));
        const SDKError result = odd.Check(c.value);
        EXPECT_EQ(result.code, c.code);
        EXPECT_EQ(result.message, c.message);
    }
    // Used as a setting's restriction: always through a shared pointer to the base.
    std::shared_ptr<RestrictionType> restriction = std::make_shared<RestrictionTypeOdd>();
    EXPECT_EQ(restriction->Check(SettingValue(int32_t{5})).code, 0);
}

// std::string by itself promises only a valid but unspecified state after a move. The emptied
// message of the source is thus a promise of SDKError, for construction and for assignment alike,
// and callers may rely on it.
TEST(SDKErrorRecord, MoveTakesTheMessageOver)
{
    SDKError source(FEATURE_NOT_FOUND, "Foo not found in FeatureMap");
    SDKError target(std::move(source));
    EXPECT_EQ(target.code, -105);
    EXPECT_EQ(target.message, "Foo not found in FeatureMap");
    EXPECT_TRUE(source.message.empty()); // NOLINT(bugprone-use-after-move): the moved-from state is specified
    SDKError assigned;
    assigned = std::move(target);
    EXPECT_EQ(assigned.code, -105);
    EXPECT_TRUE(target.message.empty()); // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(SDKError(0).ok());
    EXPECT_FALSE(SDKError(-4).ok());
    EXPECT_TRUE(SDKError(-4).message.empty());
}

} // namespace
