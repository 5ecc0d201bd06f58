// ctest-labels: tsan
// The median smoothing filter: windows cut at the border, only valid finite depths, the rank m / 2,
// kernels and their setting, agreement with OpenCV's medianBlur inside a dense image, and the same
// result for every number of threads.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "sdk/stream/MedianFilter.h"
#include "tests/sdk_stream/CloudFixture.h"
#include "tests/support/LogCapture.h"

using namespace cloudtest;

namespace {

// Every suppressed OpenMP report still costs the thread sanitizer a full race analysis, so under it the
// OpenMP loops are kept small; the results do not depend on the thread count anyway.
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

// The definition, point by point, with a full sort: the oracle for the networks.
cv::Mat referenceMedian(const cv::Mat& in, int k)
{
    // The result starts as a copy and the windows below read from in, so a smoothed depth can't
    // leak into the next point's window. The copy also carries over x, y and every point that the
    // loop skips.
    cv::Mat out = in.clone();
    const int h = k / 2;
    for (int r = 0; r < in.rows; ++r)
        for (int c = 0; c < in.cols; ++c) {
            // An invalid centre keeps its values. A valid centre whose depth is NaN or infinite is
            // not skipped: it gets the median of its finite neighbours, as in the row 2, NaN, 6,
            // 4, where the second point becomes 6.
            if (!valid(in, r, c))
                continue;
            std::vector<float> window;
            for (int y = std::max(r - h, 0); y <= std::min(r + h, in.rows - 1); ++y)
                for (int x = std::max(c - h, 0); x <= std::min(c + h, in.cols - 1); ++x)
                    if (valid(in, y, x) && std::isfinite(z(in, y, x)))
                        window.push_back(z(in, y, x));
            // Empty only when the centre's own depth is non-finite and no finite neighbour lies in
            // the window; the depth then stays as it was.
            if (window.empty())
                continue;
            std::sort(window.begin(), window.end());
            // With an even count this takes the upper of the two middle values: 1 2 3 4 gives
            // index 2, the value 3. No averaging takes place, so the result is one of the input
            // depths bit for bit.
            out.at<cv::Vec3f>(r, c)[2] = window[window.size() / 2];
        }
    return out;
}

// The same seed gives the same cloud within a run. The two shares are fractions of all points and
// should add up to at most 1, since they split one draw from the range 0 to 1.
cv::Mat randomCloud(int rows, int cols, unsigned seed, float invalidShare, float nonFiniteShare)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::uniform_int_distribution<int> depth(0, 40); // repeated values test ties
    // Depths run from 100 to 120 in steps of 0.5, which is 41 distinct values, so larger windows
    // are bound to hold equal ones.
    cv::Mat m = grid(rows, cols, [&](int, int) { return 100.0f + 0.5f * static_cast<float>(depth(rng)); });
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            // One draw decides both questions, which keeps the two outcomes exclusive. With shares
            // 0.3 and 0.02, a draw of 0.29 invalidates the point and 0.31 makes its depth
            // non-finite; the column then picks NaN, plus or minus infinity.
            const float draw = unit(rng);
            if (draw < invalidShare)
                invalidate(m, r, c);
            else if (draw < invalidShare + nonFiniteShare)
                m.at<cv::Vec3f>(r, c)[2] = (c % 3 == 0)   ? std::numeric_limits<float>::quiet_NaN()
                                           : (c % 3 == 1) ? std::numeric_limits<float>::infinity()
                                                          : -std::numeric_limits<float>::infinity();
        }
    return m;
}

TEST(MedianFilter, SmallCases)
{
    struct Case {
        const char* name;
        int rows, cols, kernel;
        std::vector<float> depths;   // row-major; 0 marks an invalid point
        std::vector<float> expected; // depths afterwards
    };
    const float n = std::numeric_limits<float>::quiet_NaN();
    // Traced for the single row 1 9 2 8 3 with k = 3: the first point sees 1 9, and index 1 gives
    // 9; the second sees 1 2 9 and gives 2; the last sees 3 8 and gives 8. Reading already
    // smoothed neighbours would give other numbers, so the row also checks that input and output
    // are kept apart.
    const std::vector<Case> cases = {
        {"alone among invalid points: keeps its own depth",
         3,
         3,
         3,
         {0, 0, 0, 0, 7, 0, 0, 0, 0},
         {0, 0, 0, 0, 7, 0, 0, 0, 0}},
        {"four valid values 1 2 3 4: rank 2 is 3",
         3,
         3,
         3,
         {1, 0, 2, 0, 3, 0, 4, 0, 0},
         {3, 0, 3, 0, 3, 0, 4, 0, 0}},
        {"invalid point stays among valid ones",
         3,
         3,
         3,
         {5, 5, 5, 5, 0, 5, 5, 5, 5},
         {5, 5, 5, 5, 0, 5, 5, 5, 5}},
        {"one row: along the row only", 1, 5, 3, {1, 9, 2, 8, 3}, {9, 2, 8, 3, 8}},
        {"one column", 4, 1, 5, {4, 1, 3, 2}, {3, 3, 3, 2}},
        {"NaN left out, its own point smoothed", 1, 4, 3, {2, n, 6, 4}, {2, 6, 6, 6}},
        {"only NaN around a NaN point: unchanged", 1, 3, 3, {0, n, 0}, {0, n, 0}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        cv::Mat m(tc.rows, tc.cols, CV_32FC3);
        for (int i = 0; i < tc.rows * tc.cols; ++i) {
            const float d = tc.depths[i];
            // Each valid point gets its own x, so a filter that moved whole points instead of
            // depths would show up in the x comparison below. A NaN depth doesn't equal 0 and
            // therefore makes a point with real x and y.
            m.at<cv::Vec3f>(i / tc.cols, i % tc.cols) =
                d == 0.0f ? cv::Vec3f(0, 0, 0) : cv::Vec3f(1.0f + i, 2.0f, d);
        }
        const cv::Mat before = m.clone();
        MedianFilter::Filter(m, tc.kernel, 2);
        for (int i = 0; i < tc.rows * tc.cols; ++i) {
            const cv::Vec3f& p = m.at<cv::Vec3f>(i / tc.cols, i % tc.cols);
            const cv::Vec3f& q = before.at<cv::Vec3f>(i / tc.cols, i % tc.cols);
            EXPECT_EQ(p[0], q[0]);
            EXPECT_EQ(p[1], q[1]);
            // NaN compares unequal to itself, so an expected NaN needs its own check.
            if (std::isnan(tc.expected[i]))
                EXPECT_TRUE(std::isnan(p[2])) << i;
            else
                EXPECT_EQ(p[2], tc.expected[i]) << i;
        }
    }
}

// The nine values sorted have 5 at index 9 / 2 = 4. A window wrapped round to rows and columns 6
// and 7 would hold 25 values, 16 of them 100, and index 12 would return 100.
TEST(MedianFilter, CornerWindowIsCutToTheImage)
{
    // k = 5 at (0, 0) sees rows 0-2 and columns 0-2: nine values 1..9 give 5; a padded or wrapped
    // window would see the 100s.
    cv::Mat m = grid(8, 8, [](int r, int c) { return r < 3 && c < 3 ? 1.0f + r * 3 + c : 100.0f; });
    MedianFilter::Filter(m, 5, 1);
    EXPECT_EQ(z(m, 0, 0), 5.0f);
}

TEST(MedianFilter, MatchesTheDefinitionForEveryKernelAndShape)
{
    // Sizes around the eight-point groups and the kernel widths; invalid, NaN and infinite depths.  Both
    // codes: the one for every processor, and the one for processors with AVX2 where this one has it.
    const int sizes[][2] = {{1, 1}, {1, 23}, {23, 1}, {2, 2}, {7, 13}, {9, 16}, {19, 40}, {33, 37}};
    // The choice of code is a switch on the class, not on one call, so it holds for all the filter
    // runs that follow until it is set again.
    for (const bool baseline : {false, true}) {
        MedianFilter::UseBaselineCodeForTests(baseline);
        // Restarting the seed here gives both codes the same 6 x 8 x 3 = 144 clouds, so a failure
        // in only one of them points at that code.
        unsigned seed = 1;
        // Filter itself takes widths 1 and 11 as well; the narrower range from 3 to 9 is a rule of
        // the setting only.
        for (const int k : {1, 3, 5, 7, 9, 11}) {
            for (const auto& size : sizes) {
                for (const float invalid : {0.0f, 0.03f, 0.3f}) {
                    SCOPED_TRACE(testing::Message()
                                 << (baseline ? "baseline" : "default") << " code, k " << k << " size "
                                 << size[0] << "x" << size[1] << " invalid " << invalid);
                    // With an invalid share of 0 there are no non-finite depths either, so one
                    // cloud in three is completely dense.
                    const cv::Mat in =
                        randomCloud(size[0], size[1], seed++, invalid, invalid > 0 ? 0.02f : 0.0f);
                    const cv::Mat expected = referenceMedian(in, k);
                    cv::Mat out = in.clone();
                    MedianFilter::Filter(out, k, kThreadSanitizer ? 1 : 3);
                    EXPECT_TRUE(sameBytes(out, expected));
                }
            }
        }
    }
    // Puts the switch back for the tests that run later in the same process.
    MedianFilter::UseBaselineCodeForTests(false);
}

TEST(MedianFilter, SameResultForEveryThreadCount)
{
    const cv::Mat scene = kThreadSanitizer ? noisyScene(24, 40, 3) : noisyScene(150, 203, 3);
    for (const int k : {3, 5, 7, 9}) {
        cv::Mat reference = scene.clone();
        MedianFilter::Filter(reference, k, 1);
        // Without this check, a filter that did nothing would pass all the comparisons below.
        EXPECT_FALSE(sameBytes(reference, scene));
        // Neither 8 nor 17 divides the 150 rows, so an even split by rows can't be taken for
        // granted. A count of 0 has to give the same points too.
        const std::vector<int> counts =
            kThreadSanitizer ? std::vector<int>{2} : std::vector<int>{0, 2, 3, 8, 17};
        for (const int threads : counts) {
            // The filter works in place, so each run needs a fresh copy; a second pass over m
            // would smooth depths that are already smoothed.
            cv::Mat m = scene.clone();
            MedianFilter::Filter(m, k, threads);
            EXPECT_TRUE(sameBytes(m, reference)) << "k " << k << " threads " << threads;
        }
    }
}

TEST(MedianFilter, EqualsOpenCvMedianBlurInsideADenseImage)
{
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> depth(200.0f, 900.0f);
    const int rows = 61, cols = 83;
    cv::Mat cloud = grid(rows, cols, [&](int, int) { return depth(rng); });
    cv::Mat image;
    cv::extractChannel(cloud, image, 2);
    // OpenCV's medianBlur takes float images only for the widths 3 and 5, so the wider kernels are
    // checked against referenceMedian alone.
    for (const int k : {3, 5}) {
        cv::Mat blurred;
        cv::medianBlur(image, blurred, k);
        cv::Mat m = cloud.clone();
        MedianFilter::Filter(m, k, 0);
        const int h = k / 2;
        int compared = 0;
        // The outer h rows and columns are left out because the two differ there: medianBlur
        // repeats the edge pixels, while this filter cuts its window.
        for (int r = h; r < rows - h; ++r)
            for (int c = h; c < cols - h; ++c) {
                // Inside a dense image the window holds 9 or 25 values, so the rank m / 2 is the
                // true middle and both sides return an input value unchanged. That allows exact
                // equality.
                ASSERT_EQ(z(m, r, c), blurred.at<float>(r, c)) << "k " << k << " at " << r << "," << c;
                ++compared;
            }
        // Guards against loops that compare nothing: k = 3 must reach 59 x 81 = 4779 points.
        EXPECT_EQ(compared, (rows - 2 * h) * (cols - 2 * h));
    }
}

TEST(MedianFilter, EvenKernelIsRefusedWithTheCloudUnchanged)
{
    cv::Mat m = noisyScene(10, 10, 1);
    const cv::Mat before = m.clone();
    // -3 is odd but is refused with the same message, so a negative width takes the same path as
    // an even one.
    for (const int k : {0, 2, 4, -3}) {
        try {
            MedianFilter::Filter(m, k, 1);
            // Reached only when Filter returned without throwing.
            ADD_FAILURE() << k;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Malconfiguration. Smoothing Filter Kernel Width has to be odd.");
        }
    }
    EXPECT_TRUE(sameBytes(m, before));
}

// ---- The step and its settings -------------------------------------------------------------------

struct FilterRig {
    // Must stay above filter: members are initialised in the order of declaration, and the filter
    // is built from these settings.
    std::shared_ptr<SettingsInterface> settings = std::make_shared<SettingsInterface>();
    std::shared_ptr<MedianFilter> filter = std::make_shared<MedianFilter>(settings);
};

TEST(MedianFilter, KernelSettingTakesOnlyOddWidthsFrom3To9)
{
    FilterRig rig;
    SettingValue value;
    ASSERT_TRUE(rig.settings->GetValue("SmoothingFilterKernel", value).ok());
    EXPECT_EQ(value, SettingValue(int32_t{5}));
    ASSERT_TRUE(rig.settings->GetValue("SmoothingFilter", value).ok());
    EXPECT_EQ(value, SettingValue(int32_t{0}));

    struct Write {
        SettingValue value;
        int32_t code;
        const char* message;
    };
    // The range is checked before oddness: 2 breaks both rules and reports -102, while 4 and 8 lie
    // within 3 to 9 and report -103. A float is refused by its type even when its value, 5.0,
    // would be allowed. The accepted writes come last, so 9 is the value left to read back.
    const std::vector<Write> writes = {
        {int32_t{1}, -102, "Set Value 1 is out of bounds."},
        {int32_t{2}, -102, "Set Value 2 is out of bounds."},
        {int32_t{11}, -102, "Set Value 11 is out of bounds."},
        {int32_t{4}, -103, "Passed argument has to be odd."},
        {int32_t{8}, -103, "Passed argument has to be odd."},
        {5.0f, -103, "Passed argument Type doesn't match expected."},
        {int32_t{3}, 0, ""},
        {int32_t{7}, 0, ""},
        {int32_t{9}, 0, ""},
    };
    for (const auto& w : writes) {
        const SDKError result = rig.settings->SetValue("SmoothingFilterKernel", w.value);
        EXPECT_EQ(result.code, w.code);
        EXPECT_EQ(result.message, w.message);
    }
    // The name is in lower case on purpose: looking up a setting ignores case.
    ASSERT_TRUE(rig.settings->GetValue("smoothingfilterkernel", value).ok());
    EXPECT_EQ(value, SettingValue(int32_t{9}));

    EXPECT_EQ(rig.settings->SetValue("SmoothingFilter", 1.0f).message, "Set Value has to be integer.");
    EXPECT_EQ(rig.settings->SetValue("SmoothingFilter", int32_t{2}).code, -102);
    EXPECT_FALSE(rig.filter->IsEnabled());
    // Connected only after the refused writes, so the list holds just the two accepted ones.
    std::vector<bool> signals;
    rig.filter->EnabledChanged().connect([&](bool on) { signals.push_back(on); });
    EXPECT_TRUE(rig.settings->SetValue("SmoothingFilter", parseSettingValue("1")).ok());
    EXPECT_TRUE(rig.filter->IsEnabled());
    EXPECT_TRUE(rig.settings->SetValue("SmoothingFilter", int32_t{0}).ok());
    EXPECT_EQ(signals, (std::vector<bool>{true, false}));
}

TEST(MedianFilter, ProcessUsesTheKernelSettingAndLogs)
{
    LogCapture log;
    FilterRig rig;
    // A width other than the default 5, so a Process that ignored the setting would give different
    // depths.
    ASSERT_TRUE(rig.settings->SetValue("SmoothingFilterKernel", int32_t{3}).ok());
    cv::Mat m = noisyScene(20, 30, 4);
    // Worked out before Process runs, because the cloud below uses the memory of m and the filter
    // overwrites it.
    const cv::Mat expected = referenceMedian(m, 3);
    auto cloud = std::make_shared<PointCloud_XYZ32f>(m.data, m.cols, m.rows, false);
    EXPECT_TRUE(rig.filter->Process(cloud));
    EXPECT_TRUE(sameBytes(m, expected));
    // The text stops before the number of threads, which may differ from one machine to the next.
    EXPECT_TRUE(log.Contains("[INFO]: Run Smoothing Filter - KernelSize: 3 - Number Threads: "));
    EXPECT_TRUE(log.Contains("[INFO]: Smoothing filter duration: "));
}

TEST(MedianFilter, SettingsLeaveWithTheFilter)
{
    auto settings = std::make_shared<SettingsInterface>();
    {
        // The inner block ends the filter's life while the settings object lives on, so the check
        // after it sees what the destructor left.
        MedianFilter filter(settings);
        EXPECT_EQ(settings->GetSettings().size(), 2u);
    }
    EXPECT_TRUE(settings->GetSettings().empty());
}

} // namespace
