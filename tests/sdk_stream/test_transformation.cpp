// ctest-labels: tsan
// The point-cloud transformation: its write-only settings as a table of cases (rotations, loads,
// inversion, reset), refused transformation files, the point rule with invalid and NaN points, the
// same result with one OpenMP thread and with many, and emulator scans through the engine behind the
// Z filter.

#include <gtest/gtest.h>

#include <omp.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "sdk/stream/GenDCDecoder.h"
#include "sdk/stream/GenDCProcessingAdapter.h"
#include "sdk/stream/GenDCScanDecoderListener.h"
#include "sdk/stream/PointCloudTransformation.h"
#include "sdk/stream/ProcessingEngine.h"
#include "sdk/stream/ZFilter.h"
#include "tests/sdk_stream/CloudFixture.h"
#include "tests/sdk_stream/FixedDeviceInformation.h"
#include "tests/sdk_stream/StreamRig.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ScratchFolder.h"
#include "tools/emulator/GenDCScan.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Serves below both as a refused angle and as a coordinate. NaN compares unequal even to itself,
// so results that should hold it are tested with std::isnan.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A fresh directory of transformation files, removed with its files afterwards.
class FileDir {
public:
    FileDir() = default;
    FileDir(const FileDir&) = delete;
    FileDir& operator=(const FileDir&) = delete;

    // The stream is a temporary that is flushed and closed at the end of its statement, so the
    // text is on disk before the returned path reaches a loader.
    std::string Write(const std::string& name, const std::string& text)
    {
        std::ofstream(Path(name), std::ios::binary) << text;
        return Path(name);
    }
    // Builds a name without needing the file to exist, which the does_not_exist.json case relies
    // on.
    std::string Path(const std::string& name) const { return folder_.File(name); }
    const std::string& Root() const { return folder_.Path(); }

private:
    testtmp::ScratchFolder folder_{"ort_transform_"};
};

// The sixteen members of `m`, each written as given (so a test can mix number kinds), plus `extra`.
std::string matrixJson(const cv::Matx44f& m, const std::string& extra = "", const char* skip = nullptr)
{
    // Members are appended with a trailing comma and space, so something must follow the last one
    // before the closing brace: `extra`, or the note, which also shows that unknown members are
    // tolerated.
    std::string text = "{";
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            const std::string name = "m" + std::to_string(r) + std::to_string(c);
            // With `skip` a caller gets a text that lacks one member, or makes room for a
            // replacement of the wrong kind: leave out m12, then insert `"m12": "0", ` at position
            // 1, just behind the opening brace.
            if (skip != nullptr && name == skip)
                continue;
            char number[64];
            // Nine significant digits tell any two 32-bit floats apart, so 0.1f is written as
            // 0.100000001 and reads back as the same float. The tests that compare results exactly
            // depend on this.
            std::snprintf(number, sizeof number, "%.9g", static_cast<double>(m(r, c)));
            text += "\"" + name + "\": " + number + ", ";
        }
    }
    text += extra.empty() ? "\"note\": \"ignored\"" : extra;
    return text + "}";
}

// The offsets go into the last column because points are column vectors: x' = m00 * x + m01 * y +
// m02 * z + m03.
cv::Matx44f translation(float x, float y, float z)
{
    cv::Matx44f m = cv::Matx44f::eye();
    m(0, 3) = x;
    m(1, 3) = y;
    m(2, 3) = z;
    return m;
}

// A positive angle turns the X axis toward the Y axis: 90 degrees takes (1, 0, 0) to (0, 1, 0).
// The double cosine of 90 degrees is about 6e-17 and not 0, so matrices built here are compared
// with a tolerance.
cv::Matx44f rotationDegrees(double degrees)
{
    const double a = degrees / 180.0 * CV_PI;
    cv::Matx44f m = cv::Matx44f::eye();
    m(0, 0) = static_cast<float>(std::cos(a));
    m(0, 1) = static_cast<float>(-std::sin(a));
    m(1, 0) = static_cast<float>(std::sin(a));
    m(1, 1) = static_cast<float>(std::cos(a));
    return m;
}

// The inverse has the reciprocals on its diagonal, which gives the tiny-determinant case its
// expected result: (0.01, 0.01, 0.01, 0.1) becomes (100, 100, 100, 10).
cv::Matx44f diagonal(float a, float b, float c, float d)
{
    return cv::Matx44f(a, 0, 0, 0, 0, b, 0, 0, 0, 0, c, 0, 0, 0, 0, d);
}

// A fresh set of settings with one transformation registered in it, plus the files to load. Tests
// write by setting name and look at the transformation for the effect. `settings` has to be
// declared before `transform`, whose initializer uses it.
struct TransformRig {
    FileDir dir;
    std::shared_ptr<SettingsInterface> settings = std::make_shared<SettingsInterface>();
    std::shared_ptr<PointCloudTransformation> transform =
        std::make_shared<PointCloudTransformation>(settings);

    TransformRig()
    {
        // The second row is all zero, so the determinant is 0 and no inverse exists, although the
        // file itself loads normally.
        const cv::Matx44f zeroRow(1, 2, 3, 4, 0, 0, 0, 0, 5, 6, 7, 8, 0, 0, 0, 1);
        dir.Write("translate_x10.json", matrixJson(translation(10, 0, 0)));
        dir.Write("zero_row.json", matrixJson(zeroRow));
        // Determinant 1e-7, yet no pivot is small: counted as not invertible, and still inverted.
        dir.Write("tiny_det.json", matrixJson(diagonal(0.01f, 0.01f, 0.01f, 0.1f)));
        dir.Write("missing_m33.json", matrixJson(cv::Matx44f::eye(), "", "m33"));
        dir.Write("string_m12.json", matrixJson(cv::Matx44f::eye(), "", "m12").insert(1, "\"m12\": \"0\", "));
        dir.Write("bool_m00.json", matrixJson(cv::Matx44f::eye(), "", "m00").insert(1, "\"m00\": true, "));
        dir.Write("null_m21.json", matrixJson(cv::Matx44f::eye(), "", "m21").insert(1, "\"m21\": null, "));
        dir.Write("nested_m30.json", matrixJson(cv::Matx44f::eye(), "", "m30").insert(1, "\"m30\": [0], "));
        // 1e39 is a valid JSON number and fits a double, but it lies beyond the largest 32-bit
        // float, about 3.4e38.
        dir.Write("huge_m11.json", matrixJson(cv::Matx44f::eye(), "", "m11").insert(1, "\"m11\": 1e39, "));
        // Well-formed JSON with the sixteen numbers of an identity, but without member names to
        // look up.
        dir.Write("array.json", "[1,0,0,0,0,1,0,0,0,0,1,0,0,0,0,1]");
        // The first 40 characters are the brace and the members m00 to m03 up to the last comma,
        // so the object is left unclosed and the text is not JSON.
        dir.Write("broken.json", matrixJson(cv::Matx44f::eye()).substr(0, 40));
    }

    // Goes through the settings as a client would and hands back their answer. `value` is a copy,
    // so the marker can be replaced by a full path; "@" alone yields the path for an empty name.
    // Texts without the marker, such as "" or "90.0", are passed on unchanged.
    SDKError Write(const std::string& name, SettingValue value)
    {
        // A text that begins with '@' names a file of the rig.
        if (const auto* text = std::get_if<std::string>(&value); text != nullptr && text->rfind('@', 0) == 0)
            value = dir.Path(text->substr(1));
        return settings->SetValue(name, value);
    }
};

// The tolerance is relative for expected values above 1 in size and absolute below: with 1e-6, an
// expected 100 may be off by 1e-4 and an expected 0 by 1e-6. A tolerance of 0 demands equality.
void expectMatrixNear(const cv::Matx44f& actual, const cv::Matx44f& expected, float tolerance,
                      const char* what)
{
    // `val` holds the elements row by row, so index 7 is row 1, column 3.
    for (int i = 0; i < 16; ++i)
        EXPECT_NEAR(actual.val[i], expected.val[i], tolerance * std::max(1.0f, std::fabs(expected.val[i])))
            << what << ": element (" << i / 4 << ", " << i % 4 << ")\n"
            << cv::Mat(actual) << "\nexpected\n"
            << cv::Mat(expected);
}

// Applies the writes of a case in order to a fresh rig, then compares the answers, the printed
// text, the matrix and the enabled state. A refused write must leave the last two as the writes
// before it made them.
TEST(PointCloudTransformation, SettingsActOnTheMatrixAndTheEnabledState)
{
    struct Write {
        const char* name;
        SettingValue value;
        // 0 is the answer to an accepted write, so the table spells out a code just for refusals.
        int32_t code = 0;
    };
    struct Case {
        const char* what;
        std::vector<Write> writes;
        cv::Matx44f matrix;
        bool enabled;
        const char* printed = ""; // what the writes print on standard error
        // Enough for one or two rotations. Eight in a row add up their rounding errors, so that
        // case asks for 1e-5.
        float tolerance = 1e-6f;
    };
    const cv::Matx44f eye = cv::Matx44f::eye();
    const cv::Matx44f zeroRow(1, 2, 3, 4, 0, 0, 0, 0, 5, 6, 7, 8, 0, 0, 0, 1);
    // The rows fix these rules. Names match whatever their case, and rotate45Z ignores its value,
    // even an empty one. rotateZ wants a finite float and drops the fraction: 90.9 turns by 90,
    // -30.9 by -30, and -0.5 by 0 while still enabling the step. A rotation is multiplied on from
    // the left, so it acts after what is already there: with the +10 load and then 90 degrees, the
    // origin moves to (10, 0, 0) and on to (0, 10, 0).
    const std::vector<Case> cases = {
        {"fresh step", {}, eye, false},
        {"reset keeps it disabled", {{"ResetTransformation", 1}}, eye, false},
        {"rotate45Z twice is 90 degrees",
         {{"rotate45Z", 1}, {"ROTATE45Z", std::string("x")}},
         rotationDegrees(90),
         true},
        {"rotate45Z eight times is the identity", std::vector<Write>(8, Write{"rotate45Z", {}}), eye, true,
         "", 1e-5f},
        {"rotateZ 90.0", {{"rotateZ", 90.0f}}, rotationDegrees(90), true},
        {"rotateZ cuts 90.9 to 90", {{"rotateZ", 90.9f}}, rotationDegrees(90), true},
        {"rotateZ cuts -30.9 toward zero", {{"rotateZ", -30.9f}}, rotationDegrees(-30), true},
        {"rotateZ -0.5 is no rotation but enables", {{"rotateZ", -0.5f}}, eye, true},
        {"rotateZ takes only floats",
         {{"rotateZ", 90, -103}, {"rotateZ", std::string("90.0"), -103}, {"rotateZ", {}, -103}},
         eye,
         false},
        {"rotateZ refuses a non-finite angle",
         {{"rotateZ", std::numeric_limits<float>::infinity(), -103}, {"rotateZ", kNaN, -103}},
         eye,
         false},
        {"rotation after a load rotates the loaded result",
         {{"LoadTransformation", std::string("@translate_x10.json")}, {"rotateZ", 90.0f}},
         rotationDegrees(90) * translation(10, 0, 0),
         true},
        {"a load replaces the matrix",
         {{"rotate45Z", 0}, {"LoadTransformation", std::string("@translate_x10.json")}},
         translation(10, 0, 0),
         true},
        {"reset disables", {{"rotateZ", 12.0f}, {"ResetTransformation", 0}}, eye, false},
        {"a refused load keeps matrix and state",
         {{"rotateZ", 90.0f}, {"LoadTransformation", std::string("@missing_m33.json"), -405}},
         rotationDegrees(90),
         true},
        {"a refused load of a disabled step keeps it disabled",
         {{"LoadTransformation", std::string("@string_m12.json"), -405}},
         eye,
         false},
        {"inverting a translation by +10 gives -10",
         {{"LoadTransformation", std::string("@translate_x10.json")}, {"invertTransformation", 1}},
         translation(-10, 0, 0),
         true,
         "Matrix ist invertierbar.\n"},
        {"inverting the identity keeps it and the disabled state",
         {{"invertTransformation", 1}},
         eye,
         false,
         "Matrix ist invertierbar.\n"},
        {"a singular matrix is refused and kept",
         {{"LoadTransformation", std::string("@zero_row.json")}, {"invertTransformation", 1, -303}},
         zeroRow,
         true,
         "Matrix ist **nicht** invertierbar.\n"},
        {"a tiny determinant with sound pivots is reported and still inverted",
         {{"LoadTransformation", std::string("@tiny_det.json")}, {"invertTransformation", 1}},
         diagonal(100, 100, 100, 10),
         true,
         "Matrix ist **nicht** invertierbar.\n"},
        {"inverting twice gives the matrix back",
         {{"rotateZ", 33.0f}, {"invertTransformation", 1}, {"invertTransformation", 1}},
         rotationDegrees(33),
         true,
         "Matrix ist invertierbar.\nMatrix ist invertierbar.\n"},
    };
    for (const Case& c : cases) {
        // Matrix and enabled state carry over from write to write, so a shared rig would let one
        // case change the start of the next.
        TransformRig rig;
        // GoogleTest allows one capture per stream at a time, so both must be ended below before
        // the next case starts. The checks in between are EXPECTs, which do not leave the loop
        // early.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        for (const Write& w : c.writes) {
            const SDKError result = rig.Write(w.name, w.value);
            EXPECT_EQ(result.code, w.code) << c.what << ": " << w.name << " = " << settingValueToText(w.value)
                                           << " (" << result.message << ")";
        }
        // Compared as a whole, so a missing, repeated or additional line fails as well; two
        // inversions must print two lines.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.printed) << c.what;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.what;
        expectMatrixNear(rig.transform->GetMatrix(), c.matrix, c.tolerance, c.what);
        EXPECT_EQ(rig.transform->IsEnabled(), c.enabled) << c.what;
    }
}

// Records what the signal delivers during a mix of accepted and refused writes, then compares the
// whole sequence.
TEST(PointCloudTransformation, EveryStateChangeIsAnnounced)
{
    TransformRig rig;
    std::vector<bool> announced;
    auto connection = rig.transform->EnabledChanged().connect([&](bool on) { announced.push_back(on); });
    // The inversion prints its verdict on standard error; it is captured to keep the test output
    // quiet and then dropped.
    testing::internal::CaptureStderr();
    rig.Write("rotate45Z", 1);
    rig.Write("rotateZ", 10.0f);
    rig.Write("rotateZ", 10);             // refused: nothing announced
    rig.Write("invertTransformation", 1); // keeps the state: nothing announced
    rig.Write("LoadTransformation", std::string("@translate_x10.json"));
    rig.Write("LoadTransformation", std::string("@broken.json")); // refused: nothing announced
    rig.Write("ResetTransformation", 1);
    testing::internal::GetCapturedStderr();
    // The values come from rotate45Z, rotateZ 10.0, the good load and the reset. The second and
    // third true arrive while the step is already enabled, so a listener must expect repeated
    // values.
    EXPECT_EQ(announced, (std::vector<bool>{true, true, true, false}));
}

// Starts from an enabled 45 degree rotation, so a refused load that cleared the matrix or switched
// the step off would be noticed.
TEST(PointCloudTransformation, RefusedFilesAnswerWhyAndKeepTheMatrix)
{
    struct Case {
        std::string value; // '@' names a rig file
        int32_t code;
        const char* message;
        const char* debugLine; // expected in the log, or null for none
    };
    const char* wrongFormat = "Couldn't parse loaded file. Wrong format.";
    // The codes separate three stages: -401 for an empty path, -404 for a file that cannot be
    // opened, -405 for content that is refused. The bracketed texts in the log lines are worded by
    // the JSON library and may change with it. For the number that is too large, just the prefix
    // is expected.
    const Case cases[] = {
        {"", -401, "Empty filepath.", nullptr},
        {"@does_not_exist.json", -404, "Couldn't open transformation file", nullptr},
        {"@", -404, "Couldn't open transformation file", nullptr}, // the directory itself
        {"@missing_m33.json", -405, wrongFormat,
         "Failed parsing Json to Mat: [json.exception.out_of_range.403] key 'm33' not found"},
        {"@string_m12.json", -405, wrongFormat,
         "Failed parsing Json to Mat: [json.exception.type_error.302] type must be number, but is string"},
        {"@bool_m00.json", -405, wrongFormat,
         "Failed parsing Json to Mat: [json.exception.type_error.302] type must be number, but is boolean"},
        {"@null_m21.json", -405, wrongFormat,
         "Failed parsing Json to Mat: [json.exception.type_error.302] type must be number, but is null"},
        {"@nested_m30.json", -405, wrongFormat,
         "Failed parsing Json to Mat: [json.exception.type_error.302] type must be number, but is array"},
        {"@huge_m11.json", -405, wrongFormat, "Failed parsing Json to Mat: "},
        {"@array.json", -405, wrongFormat,
         "Failed parsing Json to Mat: [json.exception.type_error.304] cannot use at() with array"},
        {"@broken.json", -405, wrongFormat, nullptr},
    };
    for (const Case& c : cases) {
        // One capture per case, so a log line from an earlier case cannot satisfy a later one.
        LogCapture log;
        TransformRig rig;
        ASSERT_TRUE(rig.Write("rotateZ", 45.0f).ok());
        const cv::Matx44f before = rig.transform->GetMatrix();
        const SDKError result = rig.Write("LoadTransformation", c.value);
        EXPECT_EQ(result.code, c.code) << c.value;
        EXPECT_EQ(result.message, c.message) << c.value;
        const cv::Matx44f after = rig.transform->GetMatrix();
        // Compares bits and not values, so even a zero that changed its sign would count as a
        // change.
        EXPECT_EQ(std::memcmp(before.val, after.val, sizeof before.val), 0) << c.value;
        EXPECT_TRUE(rig.transform->IsEnabled()) << c.value;
        // A null means that the conversion to a matrix must not have been reported. broken.json
        // gives the same code as the other bad contents, yet it fails before that step, and this
        // check tells the two apart.
        if (c.debugLine != nullptr) {
            EXPECT_TRUE(log.Contains(std::string("[DEBUG]: ") + c.debugLine)) << c.value << "\n"
                                                                              << log.Text();
        } else {
            EXPECT_FALSE(log.Contains("Failed parsing Json to Mat")) << c.value;
        }
    }
}

// The m00 inside "extra" is a trap: a lookup that searched nested objects could return 99 in place
// of the 1 at the top level.
TEST(PointCloudTransformation, FileNumbersOfEveryKindAndExtraMembersLoad)
{
    TransformRig rig;
    // Unsigned, negative integer, float and exponent forms; unknown members ignored.
    const std::string text =
        R"({"m00": 1, "m01": -2, "m02": 0.5, "m03": 1e1, "m10": 0, "m11": 1.0, "m12": 0, "m13": -3,)"
        R"( "m20": 0, "m21": 0, "m22": 2, "m23": 0, "m30": 0, "m31": 0, "m32": 0, "m33": 1,)"
        R"( "name": "bench", "extra": {"m00": 99}})";
    const std::string path = rig.dir.Write("kinds.json", text);
    ASSERT_TRUE(rig.Write("LoadTransformation", path).ok());
    // A tolerance of 0 works because these numbers, 0.5 and 1e1 included, have exact 32-bit float
    // forms.
    expectMatrixNear(rig.transform->GetMatrix(),
                     cv::Matx44f(1, -2, 0.5f, 10, 0, 1, 0, -3, 0, 0, 2, 0, 0, 0, 0, 1), 0.0f, "kinds");
    EXPECT_TRUE(rig.transform->IsEnabled());
}

TEST(PointCloudTransformation, WriteOnlySettingsAreNotReadable)
{
    TransformRig rig;
    for (const char* name :
         {"rotate45Z", "rotateZ", "invertTransformation", "ResetTransformation", "LoadTransformation"}) {
        // A marker value: the refused read must leave the caller's variable alone, so the 7 has to
        // be there afterwards.
        SettingValue value = 7;
        const SDKError result = rig.settings->GetValue(name, value);
        EXPECT_EQ(result.code, -107) << name;
        EXPECT_EQ(result.message, "Feature not readable.") << name;
        EXPECT_EQ(std::get<int32_t>(value), 7) << name;
    }
}

// The settings object outlives the transformation here, so an entry left behind would refer to a
// destroyed object. Both ways out are covered: normal destruction and a constructor that throws.
TEST(PointCloudTransformation, ItsSettingsGoWithIt)
{
    auto settings = std::make_shared<SettingsInterface>();
    {
        PointCloudTransformation transform(settings);
        EXPECT_EQ(settings->GetSettings().size(), 5u);
    }
    EXPECT_EQ(settings->SetValue("rotate45Z", 1).code, -105) << "a dangling setting must not remain";
    EXPECT_TRUE(settings->GetSettings().empty());

    // A name clash half-way through the registration throws and leaves none of its settings behind.
    settings->AddSetting("invertTransformation",
                         std::make_shared<SettingsInterface::LocalSetting>(READ_WRITE, 1));
    // C++ does not run the destructor of an object whose constructor threw, so the entries added
    // before the clash have to be taken back in some other way. The single entry left is the one
    // the test added itself.
    EXPECT_THROW(PointCloudTransformation clash(settings), std::invalid_argument);
    EXPECT_EQ(settings->GetSettings().size(), 1u);
    EXPECT_EQ(settings->SetValue("rotateZ", 1.0f).code, -105);
}

// Uses a matrix and points whose results can be worked out by hand, and checks that Process
// rewrites valid points in place and leaves (0, 0, 0) points alone.
TEST(PointCloudTransformation, TransformsValidPointsOnly)
{
    TransformRig rig;
    // Exact entries, so every result is exact: x' = -y + 5, y' = x - 5, z' = 2z + 100.
    const cv::Matx44f m(0, -1, 0, 5, 1, 0, 0, -5, 0, 0, 2, 100, 7, 7, 7, 7);
    // The fourth row is 7, 7, 7, 7 on purpose: a division by the homogeneous coordinate would
    // alter the results. Without one, (1, 2, 3) gives x' = -2 + 5 = 3, y' = 1 - 5 = -4 and z' = 6
    // + 100 = 106.
    ASSERT_TRUE(rig.Write("LoadTransformation", rig.dir.Write("exact.json", matrixJson(m))).ok());
    LogCapture log;
    std::vector<float> xyz = {
        1.0f,  2.0f,  3.0f,  // valid
        0.0f,  0.0f,  0.0f,  // invalid
        -0.0f, 0.0f,  -0.0f, // invalid, keeps its bits
        0.0f,  0.0f,  1.0f,  // valid although x and y are 0
        kNaN,  1.0f,  2.0f,  // valid: every sum meets the NaN (0 * NaN is NaN)
        4.0f,  -6.0f, -50.0f,
    };
    const std::vector<float> before = xyz;
    // The cloud lies over the storage of `xyz`, three points to a row, so the results are read
    // from the vector itself.
    EXPECT_TRUE(rig.transform->Process(cloudtest::cloudOver(xyz, 3)));
    EXPECT_EQ((std::vector<float>(xyz.begin(), xyz.begin() + 3)), (std::vector<float>{3.0f, -4.0f, 106.0f}));
    // 24 bytes are the two invalid points of three 4-byte floats. A comparison with == would miss
    // a change from -0.0 to 0.0.
    EXPECT_EQ(std::memcmp(&xyz[3], &before[3], 24), 0) << "invalid points are left as they were";
    EXPECT_EQ((std::vector<float>(xyz.begin() + 9, xyz.begin() + 12)),
              (std::vector<float>{5.0f, -5.0f, 102.0f}));
    EXPECT_TRUE(std::isnan(xyz[12]) && std::isnan(xyz[13]) && std::isnan(xyz[14]));
    // (4, -6, -50) gives 6 + 5 = 11, 4 - 5 = -1 and -100 + 100 = 0. Validity is judged on the
    // incoming coordinates, so a result with z = 0 needs no special handling.
    EXPECT_EQ((std::vector<float>(xyz.begin() + 15, xyz.end())), (std::vector<float>{11.0f, -1.0f, 0.0f}))
        << "a point moved onto (x, y, 0) stays a point; only the fourth row is never used";
    EXPECT_TRUE(log.Contains("[INFO]: New transform duration: ")) << log.Text();
}

// Restores the calling thread's OpenMP team size.
class TeamSize {
public:
    // The old size is read in the initializer, before the body overwrites it. The setting applies
    // to later parallel regions started by this thread, so without the restore it would leak into
    // the tests that follow.
    explicit TeamSize(int threads) : previous_(omp_get_max_threads()) { omp_set_num_threads(threads); }
    ~TeamSize() { omp_set_num_threads(previous_); }

private:
    int previous_;
};

// Two claims are checked: the team size does not change a single bit, and the common result equals
// a plain reference sum calculated here.
TEST(PointCloudTransformation, SameResultWithOneThreadAndWithMany)
{
    TransformRig rig;
    const cv::Matx44f general(0.36f, 0.48f, -0.8f, 12.5f, -0.8f, 0.6f, 0.0f, -7.25f, 0.48f, 0.64f, 0.6f,
                              300.0f, 0, 0, 0, 1);
    ASSERT_TRUE(rig.Write("LoadTransformation", rig.dir.Write("general.json", matrixJson(general))).ok());
    ASSERT_TRUE(rig.Write("rotateZ", 37.0f).ok());
    // Read back after the rotation, so the reference sums below start from the very floats that
    // Process uses and can be compared without a tolerance.
    const cv::Matx44f m = rig.transform->GetMatrix();

    // The fixed seed repeats the same points on each run, so a failure can be reproduced.
    std::mt19937 random(11);
    std::uniform_real_distribution<float> coordinate(-2000.0f, 2000.0f);
    // 333 * 211 = 70263 points. Neither that number nor the 211 rows divide evenly among 8
    // threads, so shares of unequal size occur too.
    const int width = 333, height = 211;
    std::vector<float> original(3 * width * height);
    for (size_t i = 0; i < original.size(); ++i)
        original[i] = (i / 3) % 13 == 0 ? 0.0f : coordinate(random);

    // Process works in place, so both runs need their own copy of the same input.
    std::vector<float> one = original;
    {
        TeamSize team(1);
        rig.transform->Process(cloudtest::cloudOver(one, width));
    }
    std::vector<float> many = original;
    {
        // Asks for at least 8 threads even on a machine with fewer processors, so the work is
        // still split there.
        TeamSize team(std::max(8, omp_get_num_procs()));
        rig.transform->Process(cloudtest::cloudOver(many, width));
    }
    ASSERT_EQ(std::memcmp(one.data(), many.data(), one.size() * sizeof(float)), 0);
    // Every sum in column order in 32-bit floats.
    for (size_t i = 0; i < one.size() / 3; ++i) {
        const float* p = &original[3 * i];
        // Points 0, 13, 26 and so on were filled with zeros above. They count as invalid and must
        // come through without the translation being added.
        if (p[0] == 0.0f && p[1] == 0.0f && p[2] == 0.0f) {
            ASSERT_EQ(std::memcmp(&one[3 * i], p, 12), 0) << i;
            continue;
        }
        for (int r = 0; r < 3; ++r) {
            // Being volatile, `sum` is stored as a 32-bit float after each step, so the partial
            // sums carry no extra precision and the additions stay in the written order.
            // Floating-point addition is not associative, so another order could differ in the
            // last bit.
            volatile float sum = m(r, 0) * p[0];
            sum = sum + m(r, 1) * p[1];
            sum = sum + m(r, 2) * p[2];
            sum = sum + m(r, 3);
            ASSERT_EQ(one[3 * i + r], sum) << "point " << i << " row " << r;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Real scans of the emulated sensor through the processing adapter, behind the Z filter.

TEST(PointCloudTransformation, TransformsEmulatorScansInTheirContainerAfterTheZFilter)
{
    TransformRig rig;
    const emu::ScanTemplate scene(192, 128);
    const auto& layout = scene.layout();
    // The filter shares the rig's settings, so rig.Write reaches its working-area settings as well
    // as those of the transformation.
    auto filter = std::make_shared<ZFilter>(rig.settings,
                                            std::make_shared<streamtest::FixedDeviceInformation>(100, 1500));
    ASSERT_TRUE(filter->SetupFromDevice());
    auto engine = std::make_shared<ProcessingEngine<PointCloud_XYZ32f>>();
    // The order of these two calls is what the test is about: the filter has to judge Z as the
    // sensor sent it, before the lift by 1000.
    engine->AddStep(filter);
    engine->AddStep(rig.transform);
    auto adapter = std::make_shared<GenDCProcessingAdapter>();
    adapter->SetPointCloudEngine(engine);
    auto next = std::make_shared<streamtest::RecordingReceiver>();
    adapter->SetNextReceiver(next);

    // A quarter turn about Z and 1000 up in Z, with exact entries.  Had the transformation run
    // first, every point would lie above the working area.
    const cv::Matx44f m(0, -1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 1000, 0, 0, 0, 1);
    // The matrix means x' = -y, y' = x and z' = z + 1000. A point at z = 600 passes the 590 to 640
    // window and ends at 1600; a lift before the filter would have put it outside.
    ASSERT_TRUE(rig.Write("LoadTransformation", rig.dir.Write("turn_lift.json", matrixJson(m))).ok());
    ASSERT_TRUE(rig.Write("WorkingAreaCMin", 590).ok());
    ASSERT_TRUE(rig.Write("WorkingAreaCMax", 640).ok());
    ASSERT_TRUE(rig.Write("WorkingAreaCFilter", 1).ok());

    // The second scan would show a transformation that builds up from scan to scan, since its
    // points are compared with its own original.
    for (uint64_t id = 10; id < 12; ++id) {
        const Bytes original = scene.buildContainer(id, 77 * id);
        auto scan = streamtest::scanOf(original);
        ASSERT_TRUE(scan);
        EXPECT_TRUE(adapter->Receive(scan));
        const Bytes now = streamtest::bytesOf(*scan->rawContainer);
        size_t removed = 0, moved = 0;
        for (uint64_t i = 0; i < layout.pixels; ++i) {
            float before[3], after[3];
            // A point takes 12 bytes, three floats. Copying them out with memcpy avoids reading
            // floats through a byte pointer that may not be aligned for them.
            std::memcpy(before, original.data() + layout.dataOffset[2] + 12 * i, 12);
            std::memcpy(after, now.data() + layout.dataOffset[2] + 12 * i, 12);
            // Invalid points are sorted out first: their z of 0 is below 590, so they would
            // otherwise be counted as removed by the filter.
            const bool valid = !(before[0] == 0.0f && before[1] == 0.0f && before[2] == 0.0f);
            if (!valid) {
                ASSERT_EQ(std::memcmp(before, after, 12), 0) << i;
            } else if (before[2] < 590.0f || before[2] > 640.0f) {
                ++removed;
                // Compared by value, so a zero of either sign is accepted for a removed point.
                // Values of exactly 590 and 640 are expected to stay.
                ASSERT_TRUE(after[0] == 0.0f && after[1] == 0.0f && after[2] == 0.0f) << i;
            } else {
                ++moved;
                ASSERT_EQ(after[0], -before[1]) << i;
                ASSERT_EQ(after[1], before[0]) << i;
                ASSERT_EQ(after[2], before[2] + 1000.0f) << i;
            }
        }
        // Guards against an empty success: without points on both sides of the window, the
        // branches above would check nothing.
        EXPECT_GT(removed, 0u);
        EXPECT_GT(moved, layout.pixels / 4);
        // The points were changed inside the container, so its checksum has to be brought up to
        // date before the scan is passed on.
        EXPECT_TRUE(streamtest::crcHolds(now)) << "the processed container checks";
        EXPECT_TRUE(streamtest::scanOf(now)) << "a later reader accepts it";
    }
    // The next receiver must have got both scans, once and in order.
    EXPECT_EQ(next->Ids(), (std::vector<uint64_t>{10, 11}));

    // Reset switches the transformation off; the Z filter alone still runs.
    ASSERT_TRUE(rig.Write("ResetTransformation", 0).ok());
    const Bytes original = scene.buildContainer(12, 1);
    auto scan = streamtest::scanOf(original);
    ASSERT_TRUE(scan);
    adapter->Receive(scan);
    float first[3], sent[3];
    for (uint64_t i = 0; i < layout.pixels; ++i) {
        std::memcpy(sent, original.data() + layout.dataOffset[2] + 12 * i, 12);
        std::memcpy(first, scan->rawContainer->data() + layout.dataOffset[2] + 12 * i, 12);
        // Looks at points inside the window, which the filter lets through. They must match the
        // sent bytes, which shows that a disabled step still sitting in the engine changes
        // nothing.
        if (sent[2] >= 590.0f && sent[2] <= 640.0f) {
            ASSERT_EQ(std::memcmp(first, sent, 12), 0) << "untransformed " << i;
        }
    }
    EXPECT_TRUE(streamtest::crcHolds(*scan->rawContainer));
}

} // namespace
