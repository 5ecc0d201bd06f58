#pragma once
// The median smoothing filter, third step of the point-cloud engine.  The depth (z) of every valid
// point becomes the median of the depths of the valid points in a k x k window centred on it, cut at
// the borders of the image (no padding).  Of m depths the element of rank m / 2 (from 0, ascending)
// is taken: the median for odd m, the upper middle value for even m.  Depths that are not finite
// numbers are left out of every window.  x and y never change; invalid points stay invalid.
//
// Every median is taken over the depths as they were before the step, so the result does not
// depend on the order of the visit or on the number of threads.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "sdk/stream/PointCloud_XYZ32f.h"
#include "sdk/stream/PointcloudProcessingStep.h"
#include "sdk/stream/SettingsInterface.h"

class MedianFilter : public PointcloudProcessingStep<PointCloud_XYZ32f> {
public:
    // Registers "SmoothingFilterKernel" and "SmoothingFilter".
    explicit MedianFilter(std::shared_ptr<SettingsInterface> settings);
    // Takes its settings out of the interface again: they point into this object.
    ~MedianFilter() override;

    // True; throws std::invalid_argument (cloud unchanged) for an even kernel width.  Holds the step
    // mutex for the whole run.
    bool Process(std::shared_ptr<PointCloud_XYZ32f> cloud) override;
    bool IsEnabled() override;

    // The filter on a continuous CV_32FC3 matrix with an odd kernel width (at least 1) on `threads`
    // threads (0: the OpenMP default team size).  Every thread count gives the same result.
    static void Filter(cv::Mat& cloud, int32_t kernel, int threads);
    // For tests: the code every x86-64 processor runs also where the processor has AVX2, whose code
    // the filter otherwise runs there.
    static void UseBaselineCodeForTests(bool baseline);

private:
    void RegisterSettings();

    std::atomic<bool> enabled_{false};
    int32_t kernelWidth_ = 5;
    std::shared_ptr<SettingsInterface> settings_;
    OwnedSettings owned_{settings_}; // taken back when the step goes
};
