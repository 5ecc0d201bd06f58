#pragma once
// The statistical outlier filter, second step of the point-cloud engine.  It reads the cloud as the
// sensor's image (rows and columns) and removes, by writing the invalid point (0, 0, 0):
//  1. every point whose mean absolute depth difference D to its valid 8-neighbours exceeds
//     T = mean + sigma x standard deviation of D over the whole scan;
//  2. then, with a minimum cluster size above 1, every 8-connected group of points (neighbouring
//     depths differing by less than T) smaller than that minimum.
// The first and last rows and columns never take part: they are neither changed nor neighbours.
//
// The work is spread over one thread per processor the process may use; the result never depends
// on how many there are.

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

class OutlierFilter : public PointcloudProcessingStep<PointCloud_XYZ32f> {
public:
    // What one run found; for diagnostics and tests.
    struct RunInfo {
        double threshold = 0.0;  // T; not a number when no point had a valid neighbour
        uint64_t deviations = 0; // points that entered the statistics
        uint64_t removedByDeviation = 0;
        uint64_t removedByCluster = 0;
    };

    // Registers "OutlierFilterMinCluster", "OutlierFilterSigma" and "OutlierFilter".
    explicit OutlierFilter(std::shared_ptr<SettingsInterface> settings);
    // Takes its settings out of the interface again: they point into this object.
    ~OutlierFilter() override;

    // Always true.  Holds the step mutex for the whole run.
    bool Process(std::shared_ptr<PointCloud_XYZ32f> cloud) override;
    bool IsEnabled() override;

    // The filter on a CV_32FC3 matrix with `workers` threads (0 counts as 1).  Process passes the
    // processors of this process; every worker count gives the same result.
    static RunInfo Filter(cv::Mat& cloud, int32_t minClusterSize, float sigma, unsigned workers);

    // T from the sums of D and D^2 over `count` points.  A variance that rounding made negative is 0:
    // it would otherwise make T not a number, and then every point of the scan counts as a cluster
    // of its own.
    static double Threshold(double sum, double sumOfSquares, uint64_t count, float sigma);

private:
    void RegisterSettings();

    std::atomic<bool> enabled_{false};
    int32_t minClusterSize_ = 100;
    float sigma_ = 2.0f;
    std::shared_ptr<SettingsInterface> settings_;
    OwnedSettings owned_{settings_}; // taken back when the step goes
};
