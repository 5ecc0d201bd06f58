// The neighbourhood steps on a full-size scan (2048 x 1536, dense, a few percent invalid points and
// outliers) against OpenCV's medianBlur (kernel 5, CV_32FC1) on its depth image, each with one
// thread and with every processor of the process.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "bench/BenchRun.h"
#include "platform/CpuCount.h"
#include "sdk/stream/MedianFilter.h"
#include "sdk/stream/OutlierFilter.h"

namespace {

cv::Mat makeCloud(int rows, int cols)
{
    cv::Mat cloud(rows, cols, CV_32FC3);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::normal_distribution<float> noise(0.0f, 0.3f);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            cv::Vec3f& p = cloud.at<cv::Vec3f>(r, c);
            const float x = (c - cols / 2) * 0.2f, y = (r - rows / 2) * 0.2f;
            float z =
                600.0f + 0.08f * x + 0.05f * y + 20.0f * static_cast<float>((4 * c) / cols) + noise(rng);
            const float draw = unit(rng);
            if (draw < 0.03f)
                p = cv::Vec3f(0, 0, 0); // invalid
            else {
                if (draw < 0.04f)
                    z += unit(rng) < 0.5f ? 150.0f : -150.0f; // outlier
                p = cv::Vec3f(x, y, z);
            }
        }
    }
    return cloud;
}

// Best time in milliseconds over the repetitions; `prepare` runs untimed before each.
template <typename Prepare, typename Run> double bestMs(int reps, Prepare&& prepare, Run&& run)
{
    double best = 1e30;
    for (int i = 0; i < reps; ++i) {
        prepare();
        const auto start = std::chrono::steady_clock::now();
        run();
        best = std::min(
            best,
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

} // namespace

int main(int argc, char** argv)
{
    const bench::Mode mode = bench::parseMode(argc, argv);
    const int reps = bench::byMode(mode, 10, 3, 1);
    // A smoke run filters a quarter of the cloud's rows and columns: it only shows that everything runs.
    const int scale = mode == bench::Mode::kSmoke ? 4 : 1;
    const int rows = 1536 / scale, cols = 2048 / scale;
    const cv::Mat pristine = makeCloud(rows, cols);
    cv::Mat depth;
    cv::extractChannel(pristine, depth, 2);
    cv::Mat blurred(rows, cols, CV_32FC1);
    cv::Mat work = pristine.clone();
    const unsigned all = platform::CpuCount();

    for (const unsigned threads : {1u, all}) {
        cv::setNumThreads(static_cast<int>(threads));
        const double blur = bestMs(
            reps, [] {}, [&] { cv::medianBlur(depth, blurred, 5); });
        const double median = bestMs(
            reps, [&] { pristine.copyTo(work); },
            [&] { MedianFilter::Filter(work, 5, static_cast<int>(threads)); });
        OutlierFilter::RunInfo info;
        const double outlier = bestMs(
            reps, [&] { pristine.copyTo(work); },
            [&] { info = OutlierFilter::Filter(work, 100, 2.0f, threads); });
        std::printf(
            "threads %u: medianBlur k5 %.2f ms, median filter k5 %.2f ms, outlier filter M100 s2 %.2f ms"
            " (T %.3f, removed %llu + %llu)\n",
            threads, blur, median, outlier, info.threshold,
            static_cast<unsigned long long>(info.removedByDeviation),
            static_cast<unsigned long long>(info.removedByCluster));
        std::printf("RATIO median_k5_vs_medianBlur_%ut %.3f target <= 2\n", threads, median / blur);
        std::printf("RATIO outlier_vs_medianBlur_%ut %.3f target <= 4\n", threads, outlier / blur);
    }
    return 0;
}
