#include "sdk/stream/OutlierFilter.h"

#include <barrier>
#include <cmath>
#include <latch>
#include <limits>
#include <stdexcept>
#include <thread>

#include "platform/CpuCount.h"
#include "sdk/stream/SDKLogger.h"

namespace {

constexpr const char* kMinClusterSetting = "OutlierFilterMinCluster";
constexpr const char* kSigmaSetting = "OutlierFilterSigma";
constexpr const char* kEnableSetting = "OutlierFilter";

// Whether two neighbouring points belong to one cluster.  The test is strict, except that equal
// depths always hang together: on a perfectly flat surface T is 0, and a strict test alone would
// cut it into single points and delete it.
inline bool joins(float a, float b, double threshold)
{
    const double difference = std::fabs(static_cast<double>(a) - static_cast<double>(b));
    return threshold > difference || (difference == 0.0 && threshold == 0.0);
}

// One run of the filter over a continuous CV_32FC3 matrix of at least 3 x 3 points.
//
// Phase by phase, every worker owns a band of interior rows and writes only there; the steps that
// need the whole scan (the threshold, joining clusters across bands) run between the phases, on
// the barrier.  Clusters are found as the connected components of the "joins" relation with a
// union-find forest (a root holds minus the size of its cluster): which point reaches which does not
// depend on the order of the visit, so the result equals a breadth-first growth from each seed.
class OutlierRun {
public:
    OutlierRun(cv::Mat& cloud, int32_t minClusterSize, float sigma, unsigned workers)
        : rows_(cloud.rows), cols_(cloud.cols), points_(cloud.ptr<cv::Vec3f>(0)), minCluster_(minClusterSize),
          sigma_(sigma), clustering_(minClusterSize > 1)
    {
        const size_t count = static_cast<size_t>(rows_) * static_cast<size_t>(cols_);
        if (clustering_ && count > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
            throw std::length_error("point cloud too large for the cluster test");
        // A worker's rows run from max(i x chunk, 1) to min((i + 1) x chunk, R - 1); an empty range
        // gets no worker.
        const unsigned n = workers == 0 ? 1u : workers;
        const int chunk = static_cast<int>((static_cast<int64_t>(rows_) + n - 1) / n);
        for (unsigned i = 0; i < n; ++i) {
            const int64_t lo = std::max<int64_t>(static_cast<int64_t>(i) * chunk, 1);
            const int64_t hi = std::min<int64_t>(static_cast<int64_t>(i + 1) * chunk, rows_ - 1);
            if (lo < hi)
                bands_.push_back({static_cast<int>(lo), static_cast<int>(hi)});
        }
        // Work data, sized once for the run: nothing below allocates per point.
        mask_.assign(count, 0);
        deviation_.reset(new double[count]);
        if (clustering_)
            parent_.reset(new int32_t[count]);
        rowStats_.assign(static_cast<size_t>(rows_), RowStats{});
        scratch_.resize(bands_.size());
        for (auto& s : scratch_) {
            for (auto& m : s.mask)
                m.assign(static_cast<size_t>(cols_), 0);
            s.columnSum.assign(static_cast<size_t>(cols_), 0);
        }
    }

    OutlierFilter::RunInfo Execute()
    {
        const size_t n = bands_.size();
        std::barrier sync(static_cast<std::ptrdiff_t>(n), [this]() noexcept { BetweenPhases(); });
        std::latch go(1);
        bool abort = false;
        std::vector<std::thread> threads;
        threads.reserve(n);
        try {
            for (size_t i = 0; i < n; ++i)
                threads.emplace_back([this, i, &sync, &go, &abort] {
                    go.wait();
                    if (abort)
                        return;
                    Work(i, sync);
                });
        } catch (...) {
            // Nothing is written before every worker runs: give up with the cloud untouched.
            abort = true;
            go.count_down();
            for (auto& t : threads)
                t.join();
            throw;
        }
        go.count_down();
        for (auto& t : threads)
            t.join();

        OutlierFilter::RunInfo info;
        info.threshold = threshold_;
        for (const RowStats& s : rowStats_) {
            info.deviations += s.count;
            info.removedByDeviation += s.removedByDeviation;
            info.removedByCluster += s.removedByCluster;
        }
        return info;
    }

private:
    struct Band {
        int lo, hi;
    };
    // Kept per row and added in row order, so that the threshold does not depend on the bands.
    struct RowStats {
        double sum = 0.0;
        double sumOfSquares = 0.0;
        uint64_t count = 0;
        uint64_t removedByDeviation = 0;
        uint64_t removedByCluster = 0;
    };
    struct Scratch {
        std::vector<uint8_t> mask[3]; // the validity of the rows above, at and below the current one
        std::vector<uint8_t> columnSum;
    };

    template <typename Barrier> void Work(size_t band, Barrier& sync)
    {
        Deviations(band);
        sync.arrive_and_wait(); // the threshold is known
        RemoveByDeviation(band);
        if (!clustering_)
            return;
        sync.arrive_and_wait(); // the clusters are joined across bands
        RemoveSmallClusters(band);
    }

    void BetweenPhases() noexcept
    {
        if (stage_++ == 0) {
            double sum = 0.0, sumOfSquares = 0.0;
            uint64_t count = 0;
            for (const RowStats& s : rowStats_) {
                sum += s.sum;
                sumOfSquares += s.sumOfSquares;
                count += s.count;
            }
            threshold_ = OutlierFilter::Threshold(sum, sumOfSquares, count, sigma_);
        } else {
            JoinAcrossBands();
        }
    }

    // Validity of row r as the filter sees it: only valid interior points count.
    void FillMask(int r, uint8_t* mask) const
    {
        if (r < 1 || r > rows_ - 2) {
            std::fill(mask, mask + cols_, uint8_t{0});
            return;
        }
        const cv::Vec3f* row = points_ + static_cast<size_t>(r) * cols_;
        mask[0] = 0;
        mask[cols_ - 1] = 0;
        for (int c = 1; c < cols_ - 1; ++c)
            mask[c] = PointCloud_XYZ32f::IsValidPoint(row[c]) ? 1 : 0;
    }

    // Phase 1 and 2 for one band: the mask of its rows, and D of each valid point with at least one
    // valid neighbour.  The rows just outside the band are read from the points, not from the mask,
    // which their own worker is writing meanwhile.
    void Deviations(size_t band)
    {
        const auto [lo, hi] = bands_[band];
        Scratch& s = scratch_[band];
        uint8_t* above = s.mask[0].data();
        uint8_t* here = s.mask[1].data();
        uint8_t* below = s.mask[2].data();
        FillMask(lo - 1, above);
        FillMask(lo, here);
        const size_t C = static_cast<size_t>(cols_);
        for (int r = lo; r < hi; ++r) {
            FillMask(r + 1, below);
            std::copy(here, here + C, mask_.data() + r * C);
            uint8_t* sum = s.columnSum.data();
            for (size_t c = 0; c < C; ++c)
                sum[c] = static_cast<uint8_t>(above[c] + here[c] + below[c]);

            const cv::Vec3f* up = points_ + (r - 1) * C;
            const cv::Vec3f* mid = points_ + r * C;
            const cv::Vec3f* down = points_ + (r + 1) * C;
            double* deviation = deviation_.get() + r * C;
            RowStats& stats = rowStats_[static_cast<size_t>(r)];
            for (size_t c = 1; c + 1 < C; ++c) {
                if (here[c] == 0)
                    continue;
                const int neighbours = sum[c - 1] + sum[c] + sum[c + 1]; // the point itself included
                if (neighbours < 2) {
                    deviation[c] = 0.0;
                    continue;
                }
                const float z = mid[c][2];
                auto term = [z](uint8_t valid, const cv::Vec3f& q) -> double {
                    return valid != 0 ? static_cast<double>(std::fabs(z - q[2])) : 0.0;
                };
                // Up-left, left, up, up-right, right, down-left, down, down-right.
                double total = term(above[c - 1], up[c - 1]);
                total += term(here[c - 1], mid[c - 1]);
                total += term(above[c], up[c]);
                total += term(above[c + 1], up[c + 1]);
                total += term(here[c + 1], mid[c + 1]);
                total += term(below[c - 1], down[c - 1]);
                total += term(below[c], down[c]);
                total += term(below[c + 1], down[c + 1]);
                const double d = total / static_cast<double>(neighbours - 1);
                deviation[c] = d;
                // A depth that is not a finite number gives a D that is none either; in the sums it
                // would make T not a number for the whole scan.
                if (std::isfinite(d)) {
                    stats.sum += d;
                    stats.sumOfSquares += d * d;
                    ++stats.count;
                }
            }
            uint8_t* oldAbove = above;
            above = here;
            here = below;
            below = oldAbove;
        }
    }

    int32_t Find(int32_t p)
    {
        int32_t* parent = parent_.get();
        while (parent[p] >= 0) {
            const int32_t q = parent[p];
            const int32_t g = parent[q];
            if (g < 0)
                return q;
            parent[p] = g; // halve the path
            p = g;
        }
        return p;
    }

    void Unite(int32_t a, int32_t b)
    {
        a = Find(a);
        b = Find(b);
        if (a == b)
            return;
        int32_t* parent = parent_.get();
        if (parent[a] > parent[b]) // a holds the smaller cluster
            std::swap(a, b);
        parent[a] += parent[b];
        parent[b] = a;
    }

    // Phase 4 for one band, and the clusters inside it.  Rows are finished in order, so a point's
    // upper neighbours have passed the deviation test before the point is joined to them.
    void RemoveByDeviation(size_t band)
    {
        const auto [lo, hi] = bands_[band];
        const size_t C = static_cast<size_t>(cols_);
        const double threshold = threshold_;
        for (int r = lo; r < hi; ++r) {
            const size_t base = r * C;
            uint8_t* mask = mask_.data() + base;
            cv::Vec3f* row = points_ + base;
            const double* deviation = deviation_.get() + base;
            RowStats& stats = rowStats_[static_cast<size_t>(r)];
            for (size_t c = 1; c + 1 < C; ++c) {
                if (mask[c] != 0 && deviation[c] > threshold) {
                    PointCloud_XYZ32f::Invalidate(row[c]);
                    mask[c] = 0;
                    ++stats.removedByDeviation;
                }
            }
            if (!clustering_)
                continue;
            int32_t* parent = parent_.get();
            const uint8_t* maskAbove = mask - C;
            const cv::Vec3f* above = row - C;
            for (size_t c = 1; c + 1 < C; ++c) {
                if (mask[c] == 0)
                    continue;
                const auto p = static_cast<int32_t>(base + c);
                parent[p] = -1;
                const float z = row[c][2];
                if (mask[c - 1] != 0 && joins(z, row[c - 1][2], threshold))
                    Unite(p, p - 1);
                if (r == lo)
                    continue; // the row above belongs to another band: joined later
                for (int dc = -1; dc <= 1; ++dc) {
                    const size_t q = c + dc;
                    if (maskAbove[q] != 0 && joins(z, above[q][2], threshold))
                        Unite(p, static_cast<int32_t>(base - C + q));
                }
            }
        }
    }

    // Between phases, on one thread: the links between the last row of each band and the first of
    // the next.
    void JoinAcrossBands()
    {
        const size_t C = static_cast<size_t>(cols_);
        for (size_t b = 1; b < bands_.size(); ++b) {
            const size_t base = static_cast<size_t>(bands_[b].lo) * C;
            const uint8_t* mask = mask_.data() + base;
            const cv::Vec3f* row = points_ + base;
            // The row above through pointers of its own: an index "q - C" on this row's would wrap round
            // as an unsigned offset.
            const uint8_t* maskAbove = mask_.data() + (base - C);
            const cv::Vec3f* above = points_ + (base - C);
            for (size_t c = 1; c + 1 < C; ++c) {
                if (mask[c] == 0)
                    continue;
                const float z = row[c][2];
                for (int dc = -1; dc <= 1; ++dc) {
                    const size_t q = c + dc;
                    if (maskAbove[q] != 0 && joins(z, above[q][2], threshold_))
                        Unite(static_cast<int32_t>(base + c), static_cast<int32_t>(base - C + q));
                }
            }
        }
    }

    // Phase 5's verdict for one band.  The forest is only read now (other bands walk through it).
    void RemoveSmallClusters(size_t band)
    {
        const auto [lo, hi] = bands_[band];
        const size_t C = static_cast<size_t>(cols_);
        const int32_t* parent = parent_.get();
        for (int r = lo; r < hi; ++r) {
            const size_t base = r * C;
            const uint8_t* mask = mask_.data() + base;
            RowStats& stats = rowStats_[static_cast<size_t>(r)];
            for (size_t c = 1; c + 1 < C; ++c) {
                if (mask[c] == 0)
                    continue;
                int32_t root = static_cast<int32_t>(base + c);
                while (parent[root] >= 0)
                    root = parent[root];
                if (-parent[root] < minCluster_) {
                    PointCloud_XYZ32f::Invalidate(points_[base + c]);
                    ++stats.removedByCluster;
                }
            }
        }
    }

    const int rows_;
    const int cols_;
    cv::Vec3f* const points_;
    const int32_t minCluster_;
    const float sigma_;
    const bool clustering_;
    std::vector<Band> bands_;
    std::vector<uint8_t> mask_;
    std::unique_ptr<double[]> deviation_; // written for every mask point before it is read
    std::unique_ptr<int32_t[]> parent_;   // likewise
    std::vector<RowStats> rowStats_;
    std::vector<Scratch> scratch_;
    int stage_ = 0;
    double threshold_ = std::numeric_limits<double>::quiet_NaN();
};

} // namespace

OutlierFilter::OutlierFilter(std::shared_ptr<SettingsInterface> settings) : settings_(std::move(settings))
{
    try {
        RegisterSettings();
    } catch (...) {
        owned_.RemoveSince(0);
        throw;
    }
}

OutlierFilter::~OutlierFilter()
{
    // The settings point into this filter: an interface that outlives it must not hand them out.
    owned_.RemoveSince(0);
}

void OutlierFilter::RegisterSettings()
{
    if (!settings_)
        throw std::invalid_argument("OutlierFilter needs a settings interface");
    auto add = [this](const char* name, std::shared_ptr<SettingsInterface::BaseSetting> setting) {
        owned_.Add({{name, std::move(setting)}});
    };
    add(kMinClusterSetting, std::make_shared<SettingsInterface::LockableReferenceSetting>(
                                READ_WRITE, &minClusterSize_, mutex_,
                                SettingLimits(LimitValue(int32_t{0}), LimitValue(int32_t{100000}))));
    add(kSigmaSetting,
        std::make_shared<SettingsInterface::LockableReferenceSetting>(
            READ_WRITE, &sigma_, mutex_, SettingLimits(LimitValue(int32_t{1}), LimitValue(int32_t{4}))));
    add(kEnableSetting, std::make_shared<SettingsInterface::RemoteSetting>(
                            READ_WRITE,
                            [this](SettingValue& value) {
                                value = static_cast<int32_t>(IsEnabled() ? 1 : 0);
                                return SDKError(SUCCESS);
                            },
                            [this](const SettingValue& value) {
                                const int32_t* on = std::get_if<int32_t>(&value);
                                if (on == nullptr)
                                    return SDKError(ARGUMENT_INVALID, "");
                                SetEnabled(enabled_, *on != 0);
                                return SDKError(SUCCESS);
                            },
                            SettingLimits(LimitValue(int32_t{0}), LimitValue(int32_t{1}))));
}

bool OutlierFilter::IsEnabled()
{
    return enabled_.load(std::memory_order_acquire);
}

bool OutlierFilter::Process(std::shared_ptr<PointCloud_XYZ32f> cloud)
{
    std::lock_guard<std::mutex> lock(*mutex_);
    const int64_t start = steadyClockMs();
    if (cloud) {
        cv::Mat matrix = cloud->GetMatrix();
        Filter(matrix, minClusterSize_, sigma_, platform::CpuCount());
    }
    getLogger().LogMessage(INFO, "Statistical Outlier Filter finished. Processing Time: %lld",
                           static_cast<long long>(steadyClockMs() - start));
    return true;
}

OutlierFilter::RunInfo OutlierFilter::Filter(cv::Mat& cloud, int32_t minClusterSize, float sigma,
                                             unsigned workers)
{
    RunInfo info;
    info.threshold = std::numeric_limits<double>::quiet_NaN();
    if (cloud.empty() || cloud.rows < 3 || cloud.cols < 3)
        return info; // no interior point
    if (cloud.type() != CV_32FC3 || !cloud.isContinuous())
        throw std::invalid_argument("OutlierFilter needs a continuous CV_32FC3 matrix");
    OutlierRun run(cloud, minClusterSize, sigma, workers);
    return run.Execute();
}

double OutlierFilter::Threshold(double sum, double sumOfSquares, uint64_t count, float sigma)
{
    if (count == 0)
        return std::numeric_limits<double>::quiet_NaN();
    const double k = static_cast<double>(count);
    const double mean = sum / k;
    double variance = sumOfSquares / k - mean * mean;
    if (variance < 0.0)
        variance = 0.0;
    return mean + static_cast<double>(sigma) * std::sqrt(variance);
}
