#pragma once
// Small point clouds for the processing steps' tests.  The thread-sanitizer setting their OpenMP loops
// need is in tests/ThreadSanitizerSettings.cpp, linked into every test program.

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include <opencv2/core.hpp>

#include "sdk/stream/PointCloud_XYZ32f.h"

namespace cloudtest {

// A cloud over the caller's x, y, z triples, `width` points a row.
inline std::shared_ptr<PointCloud_XYZ32f> cloudOver(std::vector<float>& xyz, int width)
{
    return std::make_shared<PointCloud_XYZ32f>(xyz.data(), width, static_cast<int>(xyz.size() / 3 / width),
                                               false);
}

// A rows x cols cloud whose point (r, c) is (c + 1, r + 1, z(r, c)): x and y never 0, so a z of 0 is
// still a valid point.  z returning NaN is kept; use invalidate() for invalid points.
inline cv::Mat grid(int rows, int cols, const std::function<float(int, int)>& z)
{
    cv::Mat m(rows, cols, CV_32FC3);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c)
            m.at<cv::Vec3f>(r, c) = cv::Vec3f(static_cast<float>(c + 1), static_cast<float>(r + 1), z(r, c));
    return m;
}

inline void invalidate(cv::Mat& m, int r, int c)
{
    m.at<cv::Vec3f>(r, c) = cv::Vec3f(0, 0, 0);
}

inline bool valid(const cv::Mat& m, int r, int c)
{
    const cv::Vec3f& p = m.at<cv::Vec3f>(r, c);
    return !(p[0] == 0.0f && p[1] == 0.0f && p[2] == 0.0f);
}

inline float z(const cv::Mat& m, int r, int c)
{
    return m.at<cv::Vec3f>(r, c)[2];
}

// Byte-for-byte equality (NaN equals the same NaN).
inline bool sameBytes(const cv::Mat& a, const cv::Mat& b)
{
    return a.size == b.size && a.type() == b.type() &&
           std::memcmp(a.data, b.data, a.total() * a.elemSize()) == 0;
}

// A noisy tilted plane with steps, scattered invalid points, outliers and small floating clusters.
inline cv::Mat noisyScene(int rows, int cols, unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.4f);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    cv::Mat m = grid(rows, cols, [&](int r, int c) {
        return 600.0f + 0.3f * c + 0.2f * r + 15.0f * static_cast<float>((3 * c) / cols) + noise(rng);
    });
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            const float draw = unit(rng);
            if (draw < 0.04f)
                invalidate(m, r, c);
            else if (draw < 0.05f)
                m.at<cv::Vec3f>(r, c)[2] += unit(rng) < 0.5f ? 120.0f : -120.0f;
        }
    // A few 2 x 2 islands well off the plane.
    for (int i = 0; i < 4; ++i) {
        const int r = 2 + (i * 7) % (rows - 4), c = 2 + (i * 11) % (cols - 4);
        for (int dr = 0; dr < 2; ++dr)
            for (int dc = 0; dc < 2; ++dc)
                m.at<cv::Vec3f>(r + dr, c + dc)[2] = 900.0f + dr + dc;
    }
    return m;
}

} // namespace cloudtest
