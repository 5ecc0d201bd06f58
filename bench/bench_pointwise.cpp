// The point-wise steps on a dense 2048 x 1536 cloud of the emulated sensor's scene, in place, against
// references measured in the same run: the working-area Z filter against a plain copy of the cloud
// (cv::Mat::copyTo), and the transformation against cv::transform with the same matrix.  Each is
// measured with one OpenMP thread and with the default team.  Before every timed run the cloud is
// restored from a pristine copy (not timed), so each run sees the points as the sensor sent them.
//
// cv::transform gets the upper three rows of the 4x4 matrix: that is the same affine map, and it
// keeps three channels out (with all four rows it would also write the unused fourth coordinate; that
// figure is printed for information).
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "bench/BenchRun.h"
#include "sdk/stream/PointCloudTransformation.h"
#include "sdk/stream/ZFilter.h"
#include "tests/sdk_stream/FixedDeviceInformation.h"
#include "tools/emulator/GenDCScan.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Contender {
    const char* name;
    int threads; // OpenMP team of the calling thread while it runs
    std::function<void()> run;
    std::vector<double> samples;
};

// Runs the contenders in turns, `rounds` times, each run after an untimed `prepare`; a contender's
// figure is its best run.  Taking turns and the best run keep a shared, busy machine from favouring
// one contender: a disturbance hits them all alike, and the fastest run is the least disturbed.
void measure(std::vector<Contender>& contenders, int rounds, const std::function<void()>& prepare)
{
    for (int r = 0; r < rounds; ++r) {
        for (Contender& c : contenders) {
            omp_set_num_threads(c.threads);
            prepare();
            const auto start = Clock::now();
            c.run();
            const std::chrono::duration<double, std::milli> took = Clock::now() - start;
            c.samples.push_back(took.count());
        }
    }
}

double best(const Contender& c)
{
    return *std::min_element(c.samples.begin(), c.samples.end());
}

} // namespace

int main(int argc, char** argv)
{
    const bench::Mode mode = bench::parseMode(argc, argv);
    const int rounds = bench::byMode(mode, 31, 7, 1);
    // A smoke run takes a quarter of the cloud's rows and columns: it only shows that everything runs.
    const int scale = mode == bench::Mode::kSmoke ? 4 : 1;
    const int width = 2048 / scale, height = 1536 / scale;
    const int allThreads = omp_get_max_threads();

    cv::Mat pristine(height, width, CV_32FC3);
    size_t invalid = 0;
    for (int r = 0; r < height; ++r) {
        for (int c = 0; c < width; ++c) {
            const emu::ScenePoint p = emu::scenePoint(width, height, r, c);
            pristine.at<cv::Vec3f>(r, c) = cv::Vec3f(p.x, p.y, p.z);
            invalid += p.x == 0.0f && p.y == 0.0f && p.z == 0.0f;
        }
    }
    cv::Mat work = pristine.clone();
    cv::Mat out(height, width, CV_32FC3);
    cv::Mat out4(height, width, CV_32FC4);
    auto cloud = std::make_shared<PointCloud_XYZ32f>(work.data, width, height, false);
    const auto restore = [&] { pristine.copyTo(work); };

    auto settings = std::make_shared<SettingsInterface>();
    auto filter =
        std::make_shared<ZFilter>(settings, std::make_shared<streamtest::FixedDeviceInformation>(100, 1500));
    filter->SetupFromDevice();
    settings->SetValue("WorkingAreaCMin", 590);
    settings->SetValue("WorkingAreaCMax", 640);
    settings->SetValue("WorkingAreaCFilter", 1);
    auto transform = std::make_shared<PointCloudTransformation>(settings);
    settings->SetValue("rotateZ", 37.0f);
    const cv::Matx44f m = transform->GetMatrix();
    const cv::Matx34f m34(m.val);

    // How many points the filter removes from this scene.
    restore();
    filter->Process(cloud);
    size_t removed = 0;
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c) {
            const cv::Vec3f p = work.at<cv::Vec3f>(r, c);
            removed += p[0] == 0.0f && p[1] == 0.0f && p[2] == 0.0f;
        }
    removed -= invalid;

    std::printf("cloud %d x %d (%.1f MiB), %zu invalid points, Z filter removes %zu, %d threads by default\n",
                width, height, static_cast<double>(pristine.total() * 12) / (1 << 20), invalid, removed,
                allThreads);

    // Both references run on one thread: cv::Mat::copyTo is one memcpy, cv::transform is not
    // parallel in OpenCV; the library's own thread pool is pinned to one thread all the same.
    cv::setNumThreads(1);
    std::vector<Contender> contenders = {
        {"copyTo", 1, [&] { work.copyTo(out); }, {}},
        {"cv::transform 3x4", 1, [&] { cv::transform(work, out, m34); }, {}},
        {"cv::transform 4x4 (four channels out)", 1, [&] { cv::transform(work, out4, m); }, {}},
        {"Z filter, 1 thread", 1, [&] { filter->Process(cloud); }, {}},
        {"transformation, 1 thread", 1, [&] { transform->Process(cloud); }, {}},
        {"Z filter, all threads", allThreads, [&] { filter->Process(cloud); }, {}},
        {"transformation, all threads", allThreads, [&] { transform->Process(cloud); }, {}},
    };
    measure(contenders, rounds, restore);
    for (const Contender& c : contenders)
        std::printf("%-40s %8.3f ms  (%.0f Mpoints/s)\n", c.name, best(c),
                    static_cast<double>(work.total()) / best(c) / 1e3);
    const double copyMs = best(contenders[0]);
    const double cvTransformMs = best(contenders[1]);
    std::printf("RATIO zfilter_vs_copyto_1thread %.3f target <= 1.5\n", best(contenders[3]) / copyMs);
    std::printf("RATIO transform_vs_cvtransform_1thread %.3f target <= 1.0\n",
                best(contenders[4]) / cvTransformMs);
    std::printf("RATIO zfilter_vs_copyto_allthreads %.3f target <= 1.5\n", best(contenders[5]) / copyMs);
    std::printf("RATIO transform_vs_cvtransform_allthreads %.3f target <= 1.0\n",
                best(contenders[6]) / cvTransformMs);
    return 0;
}
