// ctest-labels: tsan
// The neighbourhood steps on the emulator's scans, run by the processing adapter in their fixed place
// among the Z filter and the transformation, in place in the received container.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sdk/stream/GenDCDecoder.h"
#include "sdk/stream/GenDCProcessingAdapter.h"
#include "sdk/stream/GenDCScanDecoderListener.h"
#include "sdk/stream/MedianFilter.h"
#include "sdk/stream/OutlierFilter.h"
#include "sdk/stream/PointCloudTransformation.h"
#include "sdk/stream/ZFilter.h"
#include "tests/sdk_stream/CloudFixture.h"
#include "tests/sdk_stream/FixedDeviceInformation.h"
#include "tests/sdk_stream/StreamRig.h"
#include "tests/support/ScratchFolder.h"
#include "tools/emulator/GenDCScan.h"

using namespace cloudtest;

namespace {

using Bytes = std::vector<uint8_t>;

// The steps of one sensor, made and added as the sensor core does.
struct ScanFilterPipeline {
    // Declared before the steps because their initialisers below use it, and members are
    // initialised in declaration order. The steps share this one object, so a value written by Set
    // reaches the step it belongs to.
    std::shared_ptr<SettingsInterface> settings = std::make_shared<SettingsInterface>();
    std::shared_ptr<ProcessingEngine<PointCloud_XYZ32f>> engine =
        std::make_shared<ProcessingEngine<PointCloud_XYZ32f>>();
    std::shared_ptr<GenDCProcessingAdapter> adapter = std::make_shared<GenDCProcessingAdapter>();
    std::shared_ptr<streamtest::RecordingReceiver> next = std::make_shared<streamtest::RecordingReceiver>();
    std::shared_ptr<ZFilter> zFilter =
        std::make_shared<ZFilter>(settings, std::make_shared<streamtest::FixedDeviceInformation>(0, 2000));
    std::shared_ptr<OutlierFilter> outlier = std::make_shared<OutlierFilter>(settings);
    std::shared_ptr<MedianFilter> median = std::make_shared<MedianFilter>(settings);
    std::shared_ptr<PointCloudTransformation> transformation =
        std::make_shared<PointCloudTransformation>(settings);

    // The steps are added in the order in which they must run; the fixed-order test repeats that
    // order by hand. The check is an EXPECT because a gtest ASSERT returns from the function and
    // cannot be used in a constructor.
    ScanFilterPipeline()
    {
        adapter->SetPointCloudEngine(engine);
        adapter->SetNextReceiver(next);
        engine->AddStep(zFilter);
        engine->AddStep(outlier);
        engine->AddStep(median);
        engine->AddStep(transformation);
        EXPECT_TRUE(zFilter->SetupFromDevice());
    }
    void Set(const char* name, const SettingValue& value)
    {
        // A failing ASSERT leaves Set but not the calling test, which then runs on without the
        // setting.
        const SDKError result = settings->SetValue(name, value);
        ASSERT_TRUE(result.ok()) << name << ": " << result.message;
    }
};

// A copy of the scan's point cloud as a matrix.
cv::Mat cloudOf(std::span<const uint8_t> container)
{
    // The offsets come from the small scan template, so the container must have been built from
    // it. Index 2 is the point cloud, and its size has to equal width * height * 12 bytes, three
    // floats per point, for the copy to fill the matrix exactly.
    const auto& layout = streamtest::smallScanTemplate().layout();
    cv::Mat m(static_cast<int>(layout.height), static_cast<int>(layout.width), CV_32FC3);
    std::memcpy(m.data, container.data() + layout.dataOffset[2], layout.dataSize[2]);
    return m;
}

class TempFile {
public:
    explicit TempFile(const std::string& text) : path_(testtmp::ProcessFile("filter_scans.json"))
    {
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before path() is handed to a setting.
        std::ofstream(path_) << text;
    }
    ~TempFile() { std::remove(path_.c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

TEST(FilterScans, OutlierFilterRemovesTheEmulatorsOutliers)
{
    ScanFilterPipeline p;
    p.Set("OutlierFilter", int32_t{1});
    // Kept as the reference for the final comparison, since the adapter writes its result into the
    // received scan's own container.
    const Bytes original = streamtest::smallScanTemplate().buildContainer(1, 10);
    auto scan = streamtest::scanOf(original);
    ASSERT_TRUE(scan);
    EXPECT_TRUE(p.adapter->Receive(scan));
    ASSERT_EQ(p.next->Count(), 1u);

    const auto& layout = streamtest::smallScanTemplate().layout();
    const cv::Mat after = cloudOf(*scan->rawContainer);
    int outliers = 0;
    // Border rows and columns are left out. The expected scene is computed again for each inner
    // pixel, so the check does not depend on what the filter reports.
    for (uint32_t r = 1; r + 1 < layout.height; ++r)
        for (uint32_t c = 1; c + 1 < layout.width; ++c) {
            const auto expected = emu::scenePoint(layout.width, layout.height, r, c);
            if (expected.confidence != 200)
                continue; // the scene marks its outliers by their confidence
            ++outliers;
            EXPECT_FALSE(valid(after, static_cast<int>(r), static_cast<int>(c))) << r << "," << c;
        }
    // Keeps the loop above from passing merely because it met no outliers.
    EXPECT_GT(outliers, 5);
    // The plane stays: far more points survive than go.
    int kept = 0;
    for (int i = 0; i < after.rows * after.cols; ++i)
        kept += valid(after, i / after.cols, i % after.cols) ? 1 : 0;
    EXPECT_GT(kept, after.rows * after.cols * 9 / 10);
    // The points were rewritten in place, so the checksum stored in the container must have been
    // renewed to match them.
    EXPECT_TRUE(streamtest::crcHolds(*scan->rawContainer));
    // Only the point cloud changed.
    EXPECT_EQ(std::memcmp(scan->rawContainer->data() + layout.dataOffset[0],
                          original.data() + layout.dataOffset[0], layout.dataSize[0] + layout.dataSize[1]),
              0);
}

TEST(FilterScans, AllStepsRunInTheirFixedOrderWhateverTheOrderOfEnabling)
{
    ScanFilterPipeline p;
    // Shift every point 1000 mm deeper: had it run before the Z filter (C maximum 640), nothing
    // would survive; before the neighbourhood steps, their rounding would differ.
    std::string json = "{";
    // Writes a 4 x 4 identity matrix with m23 = 1000. A point at C = 500 passes the limit of 640
    // and then moves to 1500; transformed first, it would be at 1500 when the Z filter sees it and
    // be removed.
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
            const double v = r == c ? 1.0 : (r == 2 && c == 3 ? 1000.0 : 0.0);
            json += (json.size() > 1 ? "," : "") + std::string("\"m") + std::to_string(r) +
                    std::to_string(c) + "\":" + std::to_string(v);
        }
    json += "}";
    TempFile file(json);
    // Enabled last step first.
    p.Set("LoadTransformation", file.path());
    p.Set("SmoothingFilterKernel", int32_t{3});
    p.Set("SmoothingFilter", int32_t{1});
    p.Set("OutlierFilterMinCluster", int32_t{20});
    p.Set("OutlierFilter", int32_t{1});
    p.Set("WorkingAreaCMax", int32_t{640});
    p.Set("WorkingAreaCFilter", int32_t{1});
    ASSERT_TRUE(p.engine->IsActive());

    const Bytes original = streamtest::smallScanTemplate().buildContainer(2, 20);
    auto scan = streamtest::scanOf(original);
    ASSERT_TRUE(scan);
    p.adapter->Receive(scan);
    ASSERT_EQ(p.next->Count(), 1u);

    // The same steps by hand, in the fixed order.
    cv::Mat expected = cloudOf(original);
    // The Z filter by hand: points below 0 or above 640 become (0, 0, 0), the mark of an invalid
    // point, while 0 and 640 themselves stay.
    for (int i = 0; i < expected.rows * expected.cols; ++i) {
        cv::Vec3f& q = expected.at<cv::Vec3f>(i / expected.cols, i % expected.cols);
        if (valid(expected, i / expected.cols, i % expected.cols) && (q[2] < 0.0f || q[2] > 640.0f))
            q = cv::Vec3f(0, 0, 0);
    }
    // 20 is the cluster size set above. The other arguments must equal what the pipeline used,
    // because the final comparison is byte for byte.
    const auto info = OutlierFilter::Filter(expected, 20, 2.0f, 1);
    // If nothing were removed here, the comparison could not show whether the outlier step ran.
    EXPECT_GT(info.removedByDeviation, 0u);
    MedianFilter::Filter(expected, 3, 1);
    // Invalid points are skipped; shifted, they would become (0, 0, 1000) and count as measured.
    for (int i = 0; i < expected.rows * expected.cols; ++i)
        if (valid(expected, i / expected.cols, i % expected.cols))
            expected.at<cv::Vec3f>(i / expected.cols, i % expected.cols)[2] += 1000.0f;

    const cv::Mat after = cloudOf(*scan->rawContainer);
    EXPECT_TRUE(sameBytes(after, expected));
    EXPECT_TRUE(streamtest::crcHolds(*scan->rawContainer));
}

TEST(FilterScans, TheSameScanComesOutTheSameScanAfterScan)
{
    // Successive scans through one pipeline: each run starts from fresh work data.
    ScanFilterPipeline p;
    p.Set("OutlierFilter", int32_t{1});
    p.Set("SmoothingFilter", int32_t{1});
    Bytes first;
    for (uint64_t id = 1; id <= 3; ++id) {
        auto scan = streamtest::scanOf(streamtest::smallScanTemplate().buildContainer(id, id * 10));
        ASSERT_TRUE(scan);
        p.adapter->Receive(scan);
        const cv::Mat cloud = cloudOf(*scan->rawContainer);
        // Just the points are compared, as the containers differ in their ids. State left over
        // from the first scan would show as a difference in the second or third.
        const Bytes points(cloud.data, cloud.data + cloud.total() * cloud.elemSize());
        if (id == 1)
            first = points;
        else
            EXPECT_EQ(points, first) << id;
    }
}

} // namespace
