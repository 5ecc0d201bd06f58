// ctest-labels: tsan
// The statistical outlier filter: which points the deviation and cluster tests remove, the interior
// rule, the threshold, settings, and the same result for every number of worker threads.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/CpuCount.h"
#include "sdk/stream/OutlierFilter.h"
#include "tests/sdk_stream/CloudFixture.h"
#include "tests/support/LogCapture.h"
#include "tests/support/WaitFor.h"

using namespace cloudtest;

namespace {

// One run of the filter on a cloud that make builds afresh. minCluster is the M of the case names:
// a cluster with fewer points than M is removed. sigma scales the standard deviation in the
// threshold.
struct OutlierCase {
    const char* name;
    std::function<cv::Mat()> make;
    int32_t minCluster;
    float sigma;
    // Points (row, column) that must be gone afterwards; every other point must be untouched.
    std::vector<std::pair<int, int>> removed;
};

// Lists all points that differ between the two clouds, row by row, and reports a failure for a
// point that was altered but not invalidated. Both clouds must have the same size.
std::vector<std::pair<int, int>> removedPoints(const cv::Mat& before, const cv::Mat& after)
{
    std::vector<std::pair<int, int>> gone;
    for (int r = 0; r < before.rows; ++r)
        for (int c = 0; c < before.cols; ++c) {
            const cv::Vec3f& a = before.at<cv::Vec3f>(r, c);
            const cv::Vec3f& b = after.at<cv::Vec3f>(r, c);
            // Comparing bytes covers x and y as well as the depth, and it lets a NaN that was left
            // alone count as unchanged, which a comparison of floats would not.
            if (std::memcmp(&a, &b, sizeof a) == 0)
                continue;
            EXPECT_FALSE(valid(after, r, c)) << "a changed point must be (0, 0, 0) at " << r << "," << c;
            gone.emplace_back(r, c);
        }
    return gone;
}

// A 5 x 5 cloud with only the centre valid inside, and a wild border all round.
cv::Mat lonePoint()
{
    // The border depths cycle through 100, 137 and 174. The eight neighbours of the centre (2, 2)
    // are all interior points, and the loop below invalidates them, so the centre has no neighbour
    // to take a deviation from.
    cv::Mat m = grid(5, 5, [](int r, int c) { return 100.0f + 37.0f * ((r * 5 + c) % 3); });
    for (int r = 1; r <= 3; ++r)
        for (int c = 1; c <= 3; ++c)
            if (r != 2 || c != 2)
                invalidate(m, r, c);
    return m;
}

// An interior flat surface of 12 x 12 points with a border whose depths jump wildly: counted as
// neighbours, the border would give the outer ring a deviation and split it off.
cv::Mat wildBorder()
{
    // The interior holds 12 x 12 = 144 points, more than the 100 its case asks of a cluster, so it
    // survives as long as the border, which swings between 5000 and -5000, is ignored.
    return grid(14, 14, [](int r, int c) {
        if (r == 0 || c == 0 || r == 13 || c == 13)
            return (r + c) % 2 == 0 ? 5000.0f : -5000.0f;
        return 400.0f;
    });
}

TEST(OutlierFilter, EdgeCases)
{
    // A cluster is kept when it has at least M points: the lone point goes for M = 2, since 1 < 2,
    // and stays for M = 1. The last case sits on the same limit with 10 x 10 interior points and M
    // = 100. Clouds with two rows or columns consist of border alone, so nothing in them may
    // change, however much their depths jump.
    const std::vector<OutlierCase> cases = {
        {"two rows: no interior",
         [] { return grid(2, 9, [](int r, int c) { return (r * 9 + c) % 2 ? 1.f : 900.f; }); },
         100,
         1.0f,
         {}},
        {"two columns: no interior",
         [] { return grid(9, 2, [](int r, int c) { return (r + c) % 2 ? 1.f : 900.f; }); },
         100,
         1.0f,
         {}},
        {"lone point, M = 100: a cluster of one", lonePoint, 100, 2.0f, {{2, 2}}},
        {"lone point, M = 2", lonePoint, 2, 2.0f, {{2, 2}}},
        {"lone point, M = 1: kept", lonePoint, 1, 2.0f, {}},
        {"lone point, M = 0: kept", lonePoint, 0, 2.0f, {}},
        {"wild border never changed nor counted", wildBorder, 100, 1.0f, {}},
        {"flat surface kept as one cluster",
         [] { return grid(12, 12, [](int, int) { return 500.0f; }); },
         100,
         2.0f,
         {}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // A separate copy is filtered, because Filter writes into its argument and the original is
        // needed for the comparison.
        const cv::Mat before = tc.make();
        cv::Mat after = before.clone();
        OutlierFilter::Filter(after, tc.minCluster, tc.sigma, 3);
        EXPECT_EQ(removedPoints(before, after), tc.removed);
    }
}

TEST(OutlierFilter, FlatSurfaceHasThresholdZeroAndStillFormsOneCluster)
{
    // 10 x 10 interior points, all at one depth: every D is 0, so T is 0.
    cv::Mat m = grid(12, 12, [](int, int) { return 250.0f; });
    auto info = OutlierFilter::Filter(m, 100, 2.0f, 2);
    // Exact equality is fine here: differences of equal depths are exactly 0, and so are their
    // mean and variance.
    EXPECT_EQ(info.threshold, 0.0);
    // With T = 0 this shows that both limits include equality: a point with D = T is not removed,
    // and neighbours whose depths differ by exactly T still belong together. A strict comparison
    // would break up the surface.
    EXPECT_EQ(info.removedByDeviation + info.removedByCluster, 0u)
        << "100 equal points are one cluster of 100";

    // One more than the cluster holds: the whole surface is a small cluster now.
    info = OutlierFilter::Filter(m, 101, 2.0f, 2);
    // The first run removed nothing, so m still holds all 100 interior points; now 100 < 101 and
    // they go together.
    EXPECT_EQ(info.removedByCluster, 100u);
    EXPECT_TRUE(valid(m, 0, 0)) << "the border stays";
}

TEST(OutlierFilter, DeviationIsTheMeanOverValidNeighboursOnly)
{
    // Three interior points on a diagonal: the centre has neighbours 2 and 4 deeper/shallower and six
    // invalid ones, so D = (2 + 4) / 2 = 3; the ends have D = 2 and D = 4.
    cv::Mat m = grid(5, 5, [](int, int) { return 0.0f; });
    // Clears the whole interior first, so that the three points set below are the only valid ones
    // there.
    for (int r = 1; r <= 3; ++r)
        for (int c = 1; c <= 3; ++c)
            invalidate(m, r, c);
    m.at<cv::Vec3f>(1, 1) = {1, 1, 12.0f};
    m.at<cv::Vec3f>(2, 2) = {1, 1, 10.0f};
    m.at<cv::Vec3f>(3, 3) = {1, 1, 14.0f};
    // M = 0 turns off removal by cluster size, which leaves the deviation test on its own.
    const auto info = OutlierFilter::Filter(m, 0, 1.5f, 1);
    EXPECT_EQ(info.deviations, 3u);
    // The variance divides by the number of deviations: 29 / 3 - 9 = 0.667, with a square root of
    // 0.816, so T = 3 + 1.5 x 0.816 = 4.22. With sigma 1 it would be 3.82, and the point with D =
    // 4 would go.
    const double mean = 3.0, variance = (4.0 + 9.0 + 16.0) / 3.0 - mean * mean;
    EXPECT_NEAR(info.threshold, mean + 1.5 * std::sqrt(variance), 1e-12);
    // T = 4.22...: the point with D = 4 stays too.
    EXPECT_EQ(info.removedByDeviation, 0u);
}

TEST(OutlierFilter, RemovesSpikesAndSmallClustersButKeepsTheSurface)
{
    // A gently tilted plane of 30 x 30 interior points, one spike and a 2 x 2 island 60 mm above.
    cv::Mat m = grid(
        32, 32, [](int r, int c) { return 500.0f + 0.1f * c + 0.05f * r + 0.01f * ((r * 7 + c * 3) % 5); });
    // Neighbouring points of the plane differ by at most 0.1 + 0.05 + 0.04 = 0.19, so a step of 60
    // or 80 stands far out from the surface.
    m.at<cv::Vec3f>(10, 10)[2] += 80.0f;
    for (int r = 20; r <= 21; ++r)
        for (int c = 5; c <= 6; ++c)
            m.at<cv::Vec3f>(r, c)[2] += 60.0f;
    // Copied after the spike and the island were added, so that removedPoints reports only what
    // the filter changed.
    const cv::Mat before = m.clone();
    // The island has 4 points, fewer than M = 10, so it must go even where a point of it passes
    // the deviation test.
    const auto info = OutlierFilter::Filter(m, 10, 2.0f, 4);
    const auto gone = removedPoints(before, m);
    EXPECT_FALSE(valid(m, 10, 10)) << "the spike";
    for (int r = 20; r <= 21; ++r)
        for (int c = 5; c <= 6; ++c)
            EXPECT_FALSE(valid(m, r, c)) << "the island " << r << "," << c;
    EXPECT_GT(info.removedByDeviation, 0u);
    // The plane itself loses at most the points right around the spike and the island.
    for (const auto& [r, c] : gone) {
        // A plane point beside the spike has one difference of about 80 among its eight, so its D
        // is about 10 and it may be removed with the spike. The tolerance is therefore one point
        // all round, here and for the island.
        const bool nearSpike = std::abs(r - 10) <= 1 && std::abs(c - 10) <= 1;
        const bool nearIsland = r >= 19 && r <= 22 && c >= 4 && c <= 7;
        EXPECT_TRUE(nearSpike || nearIsland) << r << "," << c;
    }
}

TEST(OutlierFilter, LargerSigmaNeverRemovesMore)
{
    // T is the mean plus sigma times the standard deviation, so it grows with sigma, and the
    // points above the higher T are a subset of those above the lower one. M = 0 keeps cluster
    // removal out of the comparison.
    const cv::Mat scene = noisyScene(60, 80, 11);
    cv::Mat strict = scene.clone(), lenient = scene.clone();
    const auto s1 = OutlierFilter::Filter(strict, 0, 1.0f, 2);
    const auto s4 = OutlierFilter::Filter(lenient, 0, 4.0f, 2);
    EXPECT_GT(s1.removedByDeviation, s4.removedByDeviation);
    EXPECT_GT(s4.removedByDeviation, 0u) << "the 120 mm outliers go even with sigma 4";
    // The counts above could be in order while the points differ, so the subset is checked point
    // by point.
    for (int r = 0; r < scene.rows; ++r)
        for (int c = 0; c < scene.cols; ++c) {
            if (!valid(lenient, r, c) && valid(scene, r, c)) {
                EXPECT_FALSE(valid(strict, r, c)) << "removed with sigma 4 but not with 1: " << r << "," << c;
            }
        }
}

TEST(OutlierFilter, ANonFiniteDepthDoesNotSpoilTheThreshold)
{
    // Without care one NaN makes T not a number: nothing would fail the deviation test and every
    // point would be a cluster of its own.
    for (const float bad :
         {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        cv::Mat m = grid(22, 22, [](int r, int c) { return 300.0f + 0.2f * c + 0.02f * ((r + 3 * c) % 4); });
        m.at<cv::Vec3f>(15, 15)[2] = bad;
        // An ordinary spike far from the bad depth: its removal shows that T is still usable, not
        // merely finite.
        m.at<cv::Vec3f>(5, 5)[2] += 50.0f;
        const auto info = OutlierFilter::Filter(m, 100, 2.0f, 3);
        EXPECT_TRUE(std::isfinite(info.threshold));
        EXPECT_FALSE(valid(m, 5, 5)) << "the spike still goes";
        EXPECT_TRUE(valid(m, 1, 1));
        EXPECT_TRUE(valid(m, 20, 12));
        // The interior has 20 x 20 = 400 points; the limit leaves room for the neighbours of the
        // spike and of the bad depth, but not for losing the surface.
        EXPECT_LT(info.removedByDeviation + info.removedByCluster, 30u);
    }
}

TEST(OutlierFilter, ThresholdTreatsANegativeRoundedVarianceAsZero)
{
    // Equal deviations whose squares add up a little short of K x mean^2.
    bool found = false;
    // Whether rounding pushes the variance below 0 depends on the value, so the loop searches for
    // a deviation that does it and tests the first one found.
    for (int i = 1; i < 2000 && !found; ++i) {
        const double d = 0.1 * i + 0.013;
        double sum = 0, squares = 0;
        for (int k = 0; k < 7; ++k) {
            sum += d;
            squares += d * d;
        }
        const double mean = sum / 7;
        if (squares / 7 - mean * mean >= 0)
            continue;
        found = true;
        // The square root of a negative variance would be NaN. Counted as 0, it leaves T equal to
        // the mean, whatever sigma is.
        EXPECT_EQ(OutlierFilter::Threshold(sum, squares, 7, 3.0f), mean);
    }
    // Fails when the search found no such value, since the check inside the loop would then never
    // have run.
    EXPECT_TRUE(found);
    // With no deviations there is no mean, and the answer is NaN instead of 0. The next line is
    // the plain case: deviations 2 and 4 have sum 6 and squares 20, so the mean is 3, the variance
    // 10 - 9 = 1 and T = 5.
    EXPECT_TRUE(std::isnan(OutlierFilter::Threshold(0, 0, 0, 2.0f)));
    EXPECT_DOUBLE_EQ(OutlierFilter::Threshold(6.0, 20.0, 2, 2.0f), 3.0 + 2.0 * 1.0);
}

TEST(OutlierFilter, SameResultForEveryWorkerCount)
{
    for (const int32_t minCluster : {0, 5, 100}) {
        // The seed moves with M, so each M is tried on a different scene.
        const cv::Mat scene = noisyScene(97, 131, 5 + minCluster);
        cv::Mat reference = scene.clone();
        const auto one = OutlierFilter::Filter(reference, minCluster, 2.0f, 1);
        EXPECT_GT(one.removedByDeviation, 0u);
        // 200 workers are more than the 95 interior rows, so some of them can have no row of their
        // own.
        for (const unsigned workers : {2u, 3u, 7u, 16u, 200u, platform::CpuCount()}) {
            cv::Mat m = scene.clone();
            const auto info = OutlierFilter::Filter(m, minCluster, 2.0f, workers);
            EXPECT_TRUE(sameBytes(m, reference)) << minCluster << " with " << workers << " workers";
            // Compared exactly, not within a tolerance. Adding floating-point numbers in another
            // order can change the last bits, so the sums behind T must not depend on how the work
            // is split.
            EXPECT_EQ(info.threshold, one.threshold);
            EXPECT_EQ(info.removedByCluster, one.removedByCluster);
        }
    }
}

TEST(OutlierFilter, ClustersJoinAcrossWorkerBands)
{
    // A snake of points one pixel wide winding over every row: one cluster of well over M points
    // only when the parts found by different workers are joined.
    cv::Mat m = grid(40, 12, [](int, int) { return 700.0f; });
    // What stays valid inside is column 5 over all 38 interior rows, crossed by rows 8, 16, 24 and
    // 32: 38 + 4 x 9 = 74 connected points.
    for (int r = 1; r < 39; ++r)
        for (int c = 1; c < 11; ++c)
            if (!(c == 5 || (r % 8 == 0)))
                invalidate(m, r, c);
    const cv::Mat before = m.clone();
    // With 38 workers there is one interior row for each, so no band holds more than 10 valid
    // points. Without joining, all parts would fall below M = 40 and be removed.
    for (const unsigned workers : {1u, 4u, 13u, 38u}) {
        cv::Mat run = before.clone();
        const auto info = OutlierFilter::Filter(run, 40, 2.0f, workers);
        EXPECT_EQ(info.removedByCluster, 0u) << workers;
        run = before.clone();
        // The counter-check: 74 < 500, so the same shape has to go. It shows that the zero above
        // comes from the cluster's size and not from a skipped test.
        EXPECT_GT(OutlierFilter::Filter(run, 500, 2.0f, workers).removedByCluster, 0u);
    }
}

// ---- The step and its settings -------------------------------------------------------------------

struct OutlierRig {
    // Declared before filter because the filter's initialiser uses it.
    std::shared_ptr<SettingsInterface> settings = std::make_shared<SettingsInterface>();
    std::shared_ptr<OutlierFilter> filter = std::make_shared<OutlierFilter>(settings);
};

TEST(OutlierFilter, SettingsDefaultsAndLimits)
{
    OutlierRig rig;
    SettingValue value;
    ASSERT_TRUE(rig.settings->GetValue("OutlierFilterMinCluster", value).ok());
    EXPECT_EQ(value, SettingValue(int32_t{100}));
    ASSERT_TRUE(rig.settings->GetValue("outlierfiltersigma", value).ok());
    EXPECT_EQ(value, SettingValue(2.0f));
    ASSERT_TRUE(rig.settings->GetValue("OutlierFilter", value).ok());
    EXPECT_EQ(value, SettingValue(int32_t{0}));

    struct Write {
        const char* name;
        SettingValue value;
        int32_t code;
        const char* message;
    };
    // The values 1.0, 0 and 100000 are accepted, so the limits belong to the range. The sigma
    // setting also takes an integer, while the enabling setting refuses a float, and with an empty
    // message, unlike the text "x". The order matters: the last accepted write for each name is
    // the value read back below.
    const std::vector<Write> writes = {
        {"OutlierFilterSigma", 0.5f, -102, "Set Value 0.500000 is out of bounds."},
        {"OutlierFilterSigma", 4.5f, -102, "Set Value 4.500000 is out of bounds."},
        {"OutlierFilterSigma", int32_t{3}, 0, ""},
        {"OutlierFilterSigma", 1.0f, 0, ""},
        {"OutlierFilterMinCluster", int32_t{100001}, -102, "Set Value 100001 is out of bounds."},
        {"OutlierFilterMinCluster", int32_t{-1}, -102, "Set Value -1 is out of bounds."},
        {"OutlierFilterMinCluster", int32_t{100000}, 0, ""},
        {"OutlierFilterMinCluster", int32_t{0}, 0, ""},
        {"OutlierFilter", int32_t{2}, -102, "Set Value 2 is out of bounds."},
        {"OutlierFilter", 1.0f, -103, ""},
        {"OutlierFilter", std::string("x"), -103, "Passed argument Type doesn't match expected."},
    };
    for (const auto& w : writes) {
        SCOPED_TRACE(w.name);
        const SDKError result = rig.settings->SetValue(w.name, w.value);
        EXPECT_EQ(result.code, w.code);
        EXPECT_EQ(result.message, w.message);
    }
    ASSERT_TRUE(rig.settings->GetValue("OutlierFilterSigma", value).ok());
    EXPECT_EQ(value, SettingValue(1.0f));
    ASSERT_TRUE(rig.settings->GetValue("OutlierFilterMinCluster", value).ok());
    EXPECT_EQ(value, SettingValue(int32_t{0}));
    EXPECT_FALSE(rig.filter->IsEnabled());
}

TEST(OutlierFilter, EnablingSettingTakesTextAndSignalsEveryWrite)
{
    OutlierRig rig;
    std::vector<bool> signals;
    rig.filter->EnabledChanged().connect([&](bool on) { signals.push_back(on); });
    // The text is turned into a setting value first; "1" has to come out as something the integer
    // setting accepts.
    ASSERT_TRUE(rig.settings->SetValue("OutlierFilter", parseSettingValue("1")).ok());
    EXPECT_TRUE(rig.filter->IsEnabled());
    ASSERT_TRUE(rig.settings->SetValue("OutlierFilter", int32_t{1}).ok());
    ASSERT_TRUE(rig.settings->SetValue("OutlierFilter", int32_t{0}).ok());
    EXPECT_FALSE(rig.filter->IsEnabled());
    // The second write changes nothing and still signals, so a listener must cope with the same
    // state twice in a row.
    EXPECT_EQ(signals, (std::vector<bool>{true, true, false}));
}

TEST(OutlierFilter, ProcessUsesTheSettingsAndLogsItsTime)
{
    LogCapture log;
    OutlierRig rig;
    ASSERT_TRUE(rig.settings->SetValue("OutlierFilterMinCluster", int32_t{1}).ok());
    cv::Mat m = lonePoint();
    // The cloud works on the memory of m, so m has to outlive it, and the results can be read from
    // m directly.
    auto cloud = std::make_shared<PointCloud_XYZ32f>(m.data, m.cols, m.rows, false);
    EXPECT_TRUE(rig.filter->Process(cloud));
    EXPECT_TRUE(valid(m, 2, 2)) << "M = 1 keeps the lone point";
    // The same cloud can be used again because the first pass left the point alone. The new M must
    // take effect on the next pass without building a new filter.
    ASSERT_TRUE(rig.settings->SetValue("OutlierFilterMinCluster", int32_t{2}).ok());
    EXPECT_TRUE(rig.filter->Process(cloud));
    EXPECT_FALSE(valid(m, 2, 2));
    EXPECT_EQ(log.Count("[INFO]: Statistical Outlier Filter finished. Processing Time: "), 2u);
}

TEST(OutlierFilter, SettingsLeaveWithTheFilterAndANameClashLeavesNothingBehind)
{
    auto settings = std::make_shared<SettingsInterface>();
    {
        OutlierFilter filter(settings);
        std::shared_ptr<SettingsInterface::BaseSetting> found;
        EXPECT_TRUE(settings->FindSetting("OutlierFilter", found).ok());
    }
    EXPECT_TRUE(settings->GetSettings().empty());

    // Takes the name of the enabling setting, so that the constructor below runs into it after it
    // has added its other settings.
    settings->AddSetting("OutlierFilter",
                         std::make_shared<SettingsInterface::LocalSetting>(READ_WRITE, int32_t{0}));
    // A constructor that throws gets no destructor call for its object, so it has to take back the
    // settings it added by itself.
    EXPECT_THROW(OutlierFilter filter(settings), std::invalid_argument);
    EXPECT_EQ(settings->GetSettings().size(), 1u) << "the two settings added before the clash are gone again";
}

TEST(OutlierFilter, ASettingWriteWaitsForTheRunningPass)
{
    OutlierRig rig;
    std::atomic<bool> written{false};
    // Declared outside the block so that it can be joined after the lock is released. A join while
    // the lock is held would wait for ever, as the writer needs that lock.
    std::thread writer;
    {
        std::lock_guard<std::mutex> running(*rig.filter->GetMutex()); // stands for a running Process
        std::atomic<pid_t> writerId{0};
        writer = std::thread([&] {
            // Stored before the write, because the test thread needs the id to see whether this
            // thread has gone to sleep.
            writerId = testwait::ThreadId();
            rig.settings->SetValue("OutlierFilterSigma", int32_t{3});
            written = true;
        });
        // Waits for one of two states instead of a fixed time: the writer sleeps on the lock, or
        // it has got past it. In the second case the check below fails, so a write that takes no
        // lock is caught.
        EXPECT_WAIT_FOR(written.load() || testwait::ThreadSleeps(writerId.load()),
                        "the writer to block or finish");
        EXPECT_FALSE(written.load());
    }
    writer.join();
    // The write was only delayed: once the lock is free it goes through.
    EXPECT_TRUE(written.load());
}

} // namespace
