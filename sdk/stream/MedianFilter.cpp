#include "sdk/stream/MedianFilter.h"

#include <omp.h>
#include <xmmintrin.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include "sdk/stream/SDKLogger.h"

namespace {

constexpr const char* kKernelSetting = "SmoothingFilterKernel";
constexpr const char* kEnableSetting = "SmoothingFilter";

// ---- Selection networks ---------------------------------------------------------------------------
//
// Inside the image, where the whole window lies in the matrix, eight neighbouring points are
// smoothed at once: the k x k window values of each (one lane each) go through a network of min/max
// comparators that leaves the element of rank (k x k) / 2 on a known wire.  The network is Batcher's
// odd-even merge sort over the next power of two (the missing wires hold +infinity and cost
// nothing), cut down to the comparators that the middle output depends on.
//
// A window with m < k x k usable depths gets sentinels in place of the others: floor(b / 2) of the
// b missing values become -infinity and the rest +infinity.  Then the middle element of the k x k
// values is the element of rank m / 2 of the m depths, exactly as the definition asks.

struct Comparator {
    uint16_t lo; // receives the minimum
    uint16_t hi; // receives the maximum
};

constexpr int kMaxComparators = 2048;

struct RawNetwork {
    std::array<Comparator, kMaxComparators> comparators{};
    int count = 0;
    int output = 0; // the variable that ends with the middle element
};

constexpr RawNetwork BuildMedianNetwork(int kernel)
{
    const int values = kernel * kernel;
    int wires = 1;
    while (wires < values)
        wires <<= 1;

    // Wire w holds variable var[w]; -1 marks a wire that holds +infinity.
    std::array<int, 128> var{};
    for (int w = 0; w < wires; ++w)
        var[w] = w < values ? w : -1;

    RawNetwork all;
    for (int p = 1; p < wires; p <<= 1) {
        for (int k = p; k >= 1; k >>= 1) {
            for (int j = k % p; j + k < wires; j += 2 * k) {
                for (int i = 0; i < k && i + j + k < wires; ++i) {
                    if ((i + j) / (2 * p) != (i + j + k) / (2 * p))
                        continue;
                    const int a = i + j, b = i + j + k;
                    if (var[b] < 0)
                        continue; // the maximum is +infinity already: nothing moves
                    if (var[a] < 0) {
                        // +infinity meets a value: the value moves down, no comparison needed.
                        var[a] = var[b];
                        var[b] = -1;
                        continue;
                    }
                    all.comparators[all.count++] = {static_cast<uint16_t>(var[a]),
                                                    static_cast<uint16_t>(var[b])};
                }
            }
        }
    }
    all.output = var[values / 2];

    // Keep only what the middle output depends on (backwards: a comparator is needed when either
    // of its results is, and then both of its inputs are).
    std::array<bool, 128> needed{};
    needed[all.output] = true;
    std::array<bool, kMaxComparators> keep{};
    for (int c = all.count - 1; c >= 0; --c) {
        const Comparator cmp = all.comparators[c];
        if (needed[cmp.lo] || needed[cmp.hi]) {
            keep[c] = true;
            needed[cmp.lo] = needed[cmp.hi] = true;
        }
    }
    RawNetwork pruned;
    pruned.output = all.output;
    for (int c = 0; c < all.count; ++c)
        if (keep[c])
            pruned.comparators[pruned.count++] = all.comparators[c];
    return pruned;
}

template <int K> struct MedianNetwork {
    static constexpr RawNetwork raw = BuildMedianNetwork(K);
    static constexpr int size = raw.count;
    static constexpr int output = raw.output;
    static constexpr std::array<Comparator, size> comparators = [] {
        std::array<Comparator, size> c{};
        for (int i = 0; i < size; ++i)
            c[i] = raw.comparators[i];
        return c;
    }();
};

constexpr int kLanes = 8;
using Vec = float __attribute__((vector_size(kLanes * sizeof(float))));
using IVec = int32_t __attribute__((vector_size(kLanes * sizeof(int32_t))));

#define ORT_ALWAYS_INLINE inline __attribute__((always_inline))

// `kHalves`: the eight lanes as two halves of four, for the processors that compare only four floats at
// once (every x86-64 one); given eight lanes there, the compiler would compare them one by one.
template <bool kHalves> ORT_ALWAYS_INLINE void CompareExchange(Vec& a, Vec& b)
{
    if constexpr (kHalves) {
        __m128 half[4];
        std::memcpy(&half[0], &a, sizeof(Vec));
        std::memcpy(&half[2], &b, sizeof(Vec));
        for (int i = 0; i < 2; ++i) {
            // No lane is NaN (the missing values are infinities by now), so min and max are the
            // comparisons below.
            const __m128 lo = _mm_min_ps(half[i], half[i + 2]);
            half[i + 2] = _mm_max_ps(half[i + 2], half[i]);
            half[i] = lo;
        }
        std::memcpy(&a, &half[0], sizeof(Vec));
        std::memcpy(&b, &half[2], sizeof(Vec));
    } else {
        const Vec lo = a < b ? a : b;
        const Vec hi = a < b ? b : a;
        a = lo;
        b = hi;
    }
}

template <int K, bool kHalves, size_t... I>
ORT_ALWAYS_INLINE void RunUnrolled(Vec* v, std::index_sequence<I...>)
{
    (CompareExchange<kHalves>(v[MedianNetwork<K>::comparators[I].lo], v[MedianNetwork<K>::comparators[I].hi]),
     ...);
}

template <int K, bool kHalves> ORT_ALWAYS_INLINE void RunNetwork(Vec* v)
{
#ifdef __OPTIMIZE__
    RunUnrolled<K, kHalves>(v, std::make_index_sequence<MedianNetwork<K>::size>{});
#else
    // Unoptimised (the sanitizers' builds): the same comparators in a loop, which compiles in moments
    // where the unrolled network takes a minute.
    for (const Comparator& c : MedianNetwork<K>::comparators)
        CompareExchange<kHalves>(v[c.lo], v[c.hi]);
#endif
}

// ---- The run --------------------------------------------------------------------------------------

// Work images of one run: the depth of each point that takes part in windows (NaN where the point is
// invalid or its depth is not finite), and which points are valid (only those are written).
struct WorkImages {
    int rows = 0;
    int cols = 0;
    std::vector<float> depth;
    std::vector<uint8_t> valid;
};

// Per thread: the window of one point for the selection, and the row's counts of missing values.
struct ThreadScratch {
    std::vector<float> window;
    std::vector<int32_t> columnMissing;
    std::vector<int32_t> windowMissing;
};

// The element of rank m / 2 of the usable depths of the window of (r, c), cut at the borders; false
// when the window has none.
bool SelectWindowMedian(const WorkImages& work, int kernel, int r, int c, float* scratch, float& median)
{
    const int h = kernel / 2;
    const int r0 = std::max(r - h, 0), r1 = std::min(r + h, work.rows - 1);
    const int c0 = std::max(c - h, 0), c1 = std::min(c + h, work.cols - 1);
    int m = 0;
    for (int y = r0; y <= r1; ++y) {
        const float* row = work.depth.data() + static_cast<size_t>(y) * work.cols;
        for (int x = c0; x <= c1; ++x)
            if (!std::isnan(row[x]))
                scratch[m++] = row[x];
    }
    if (m == 0)
        return false;
    std::nth_element(scratch, scratch + m / 2, scratch + m);
    median = scratch[m / 2];
    return true;
}

void SmoothPointScalar(const WorkImages& work, int kernel, int r, int c, float* scratch, cv::Vec3f* out)
{
    const size_t index = static_cast<size_t>(r) * work.cols + c;
    if (work.valid[index] == 0)
        return;
    float median;
    if (SelectWindowMedian(work, kernel, r, c, scratch, median))
        out[index][2] = median;
}

// Eight points of row r from column c on, whose whole windows lie inside the image.
template <int K, bool kHalves>
ORT_ALWAYS_INLINE void SmoothGroup(const WorkImages& work, int r, int c, const int32_t* missing,
                                   cv::Vec3f* out)
{
    constexpr int h = K / 2;
    const size_t C = static_cast<size_t>(work.cols);
    const float* base = work.depth.data() + static_cast<size_t>(r - h) * C + (c - h);
    Vec v[K * K];
    int anyMissing = 0;
    for (int i = 0; i < kLanes; ++i)
        anyMissing |= missing[i];
    if (anyMissing == 0) {
        for (int y = 0; y < K; ++y)
            for (int x = 0; x < K; ++x)
                std::memcpy(&v[y * K + x], base + y * C + x, sizeof(Vec));
    } else {
        // floor(b / 2) sentinels of -infinity first, +infinity for the rest.
        IVec low;
        for (int i = 0; i < kLanes; ++i)
            low[i] = missing[i] / 2;
        IVec seen = {};
        const Vec minusInf = Vec{} - std::numeric_limits<float>::infinity();
        const Vec plusInf = Vec{} + std::numeric_limits<float>::infinity();
        for (int y = 0; y < K; ++y) {
            for (int x = 0; x < K; ++x) {
                Vec value;
                std::memcpy(&value, base + y * C + x, sizeof(Vec));
                const IVec absent = value != value; // -1 where NaN
                const Vec sentinel = seen < low ? minusInf : plusInf;
                v[y * K + x] = absent ? sentinel : value;
                seen -= absent;
            }
        }
    }
    RunNetwork<K, kHalves>(v);
    const Vec& median = v[MedianNetwork<K>::output];
    const size_t index = static_cast<size_t>(r) * C + c;
    for (int i = 0; i < kLanes; ++i)
        if (work.valid[index + i] != 0 && missing[i] < K * K)
            out[index + i][2] = median[i];
}

template <int K, bool kHalves>
ORT_ALWAYS_INLINE void SmoothRowVectorBody(const WorkImages& work, int r, ThreadScratch& scratch,
                                           cv::Vec3f* out)
{
    constexpr int h = K / 2;
    const int C = work.cols;
    // Missing values per column over the window's rows, then per window.
    int32_t* columnMissing = scratch.columnMissing.data();
    std::fill(columnMissing, columnMissing + C, 0);
    for (int y = r - h; y <= r + h; ++y) {
        const float* row = work.depth.data() + static_cast<size_t>(y) * C;
        for (int x = 0; x < C; ++x)
            columnMissing[x] += row[x] != row[x] ? 1 : 0;
    }
    int32_t* windowMissing = scratch.windowMissing.data();
    int32_t running = 0;
    for (int x = 0; x < K - 1; ++x)
        running += columnMissing[x];
    for (int c = h; c + h < C; ++c) {
        running += columnMissing[c + h];
        windowMissing[c] = running;
        running -= columnMissing[c - h];
    }

    float* window = scratch.window.data();
    int c = 0;
    for (; c < h; ++c)
        SmoothPointScalar(work, K, r, c, window, out);
    for (; c + kLanes - 1 + h < C; c += kLanes)
        SmoothGroup<K, kHalves>(work, r, c, windowMissing + c, out);
    for (; c < C; ++c)
        SmoothPointScalar(work, K, r, c, window, out);
}

// The same row compiled twice, chosen at run time.  (Not an ifunc: its resolver would run before a
// sanitizer runtime is ready.)
template <int K>
void SmoothRowVectorBaseline(const WorkImages& work, int r, ThreadScratch& scratch, cv::Vec3f* out)
{
    SmoothRowVectorBody<K, true>(work, r, scratch, out);
}

template <int K>
__attribute__((target("avx2"))) void SmoothRowVectorAvx2(const WorkImages& work, int r,
                                                         ThreadScratch& scratch, cv::Vec3f* out)
{
    SmoothRowVectorBody<K, false>(work, r, scratch, out);
}

const bool kHaveAvx2 = __builtin_cpu_supports("avx2");
std::atomic<bool> baselineForTests{false};

template <int K> void SmoothRowVector(const WorkImages& work, int r, ThreadScratch& scratch, cv::Vec3f* out)
{
    if (kHaveAvx2 && !baselineForTests.load(std::memory_order_relaxed))
        SmoothRowVectorAvx2<K>(work, r, scratch, out);
    else
        SmoothRowVectorBaseline<K>(work, r, scratch, out);
}

void SmoothRow(const WorkImages& work, int kernel, int r, ThreadScratch& scratch, cv::Vec3f* out)
{
    const int h = kernel / 2;
    const bool inside = r - h >= 0 && r + h < work.rows && work.cols >= kernel + kLanes - 1;
    if (inside) {
        switch (kernel) {
        case 3:
            return SmoothRowVector<3>(work, r, scratch, out);
        case 5:
            return SmoothRowVector<5>(work, r, scratch, out);
        case 7:
            return SmoothRowVector<7>(work, r, scratch, out);
        case 9:
            return SmoothRowVector<9>(work, r, scratch, out);
        default:
            break;
        }
    }
    for (int c = 0; c < work.cols; ++c)
        SmoothPointScalar(work, kernel, r, c, scratch.window.data(), out);
}

} // namespace

MedianFilter::MedianFilter(std::shared_ptr<SettingsInterface> settings) : settings_(std::move(settings))
{
    try {
        RegisterSettings();
    } catch (...) {
        owned_.RemoveSince(0);
        throw;
    }
}

MedianFilter::~MedianFilter()
{
    // The settings point into this filter: an interface that outlives it must not hand them out.
    owned_.RemoveSince(0);
}

void MedianFilter::RegisterSettings()
{
    if (!settings_)
        throw std::invalid_argument("MedianFilter needs a settings interface");
    auto add = [this](const char* name, std::shared_ptr<SettingsInterface::BaseSetting> setting) {
        owned_.Add({{name, std::move(setting)}});
    };
    add(kKernelSetting,
        std::make_shared<SettingsInterface::LockableReferenceSetting>(
            READ_WRITE, &kernelWidth_, mutex_, SettingLimits(LimitValue(int32_t{3}), LimitValue(int32_t{9})),
            std::make_shared<RestrictionTypeOdd>()));
    add(kEnableSetting, std::make_shared<SettingsInterface::RemoteSetting>(
                            READ_WRITE,
                            [this](SettingValue& value) {
                                value = static_cast<int32_t>(IsEnabled() ? 1 : 0);
                                return SDKError(SUCCESS);
                            },
                            [this](const SettingValue& value) {
                                const int32_t* on = std::get_if<int32_t>(&value);
                                if (on == nullptr)
                                    return SDKError(ARGUMENT_INVALID, "Set Value has to be integer.");
                                SetEnabled(enabled_, *on != 0);
                                return SDKError(SUCCESS);
                            },
                            SettingLimits(LimitValue(int32_t{0}), LimitValue(int32_t{1}))));
}

bool MedianFilter::IsEnabled()
{
    return enabled_.load(std::memory_order_acquire);
}

bool MedianFilter::Process(std::shared_ptr<PointCloud_XYZ32f> cloud)
{
    std::lock_guard<std::mutex> lock(*mutex_);
    const int64_t start = steadyClockMs();
    const int32_t kernel = kernelWidth_;
    if (kernel % 2 == 0)
        throw std::invalid_argument("Malconfiguration. Smoothing Filter Kernel Width has to be odd.");
    const int threads = omp_get_max_threads();
    getLogger().LogMessage(INFO, "Run Smoothing Filter - KernelSize: %d - Number Threads: %d",
                           static_cast<int>(kernel), threads);
    if (cloud) {
        cv::Mat matrix = cloud->GetMatrix();
        Filter(matrix, kernel, threads);
    }
    getLogger().LogMessage(INFO, "Smoothing filter duration: %lld",
                           static_cast<long long>(steadyClockMs() - start));
    return true;
}

void MedianFilter::Filter(cv::Mat& cloud, int32_t kernel, int threads)
{
    if (kernel < 1 || kernel % 2 == 0)
        throw std::invalid_argument("Malconfiguration. Smoothing Filter Kernel Width has to be odd.");
    if (cloud.empty())
        return;
    if (cloud.type() != CV_32FC3 || !cloud.isContinuous())
        throw std::invalid_argument("MedianFilter needs a continuous CV_32FC3 matrix");
    if (threads <= 0)
        threads = omp_get_max_threads();
    threads = std::max(threads, 1);

    // Everything that can fail is made before the threads start: an exception must not leave a
    // parallel region.
    WorkImages work;
    work.rows = cloud.rows;
    work.cols = cloud.cols;
    const size_t count = static_cast<size_t>(work.rows) * static_cast<size_t>(work.cols);
    work.depth.resize(count);
    work.valid.resize(count);
    std::vector<ThreadScratch> scratch(static_cast<size_t>(threads));
    for (auto& s : scratch) {
        s.window.resize(static_cast<size_t>(kernel) * static_cast<size_t>(kernel));
        s.columnMissing.resize(static_cast<size_t>(work.cols));
        s.windowMissing.resize(static_cast<size_t>(work.cols));
    }

    cv::Vec3f* points = cloud.ptr<cv::Vec3f>(0);
    const int rows = work.rows;
    const int cols = work.cols;
#pragma omp parallel num_threads(threads)
    {
        // First the depths as they are before the step; then every median from them, written
        // straight into the cloud (which no median reads any more).
#pragma omp for schedule(static)
        for (int r = 0; r < rows; ++r) {
            const size_t base = static_cast<size_t>(r) * cols;
            for (int c = 0; c < cols; ++c) {
                const cv::Vec3f& p = points[base + c];
                const bool valid = PointCloud_XYZ32f::IsValidPoint(p);
                work.valid[base + c] = valid ? 1 : 0;
                work.depth[base + c] =
                    valid && std::isfinite(p[2]) ? p[2] : std::numeric_limits<float>::quiet_NaN();
            }
        }
        ThreadScratch& mine = scratch[static_cast<size_t>(omp_get_thread_num())];
#pragma omp for schedule(static)
        for (int r = 0; r < rows; ++r)
            SmoothRow(work, kernel, r, mine, points);
    }
}

void MedianFilter::UseBaselineCodeForTests(bool baseline)
{
    baselineForTests.store(baseline, std::memory_order_relaxed);
}
