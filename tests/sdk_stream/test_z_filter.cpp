// ctest-labels: tsan
// The working-area Z filter: set-up from the device information, its three settings with limits that
// follow each other's live values, the point rule at the range ends and for invalid and NaN points,
// the same result with one OpenMP thread and with many, and real emulator scans through the engine.

#include <gtest/gtest.h>

#include <omp.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "sdk/stream/GenDCDecoder.h"
#include "sdk/stream/GenDCProcessingAdapter.h"
#include "sdk/stream/GenDCScanDecoderListener.h"
#include "sdk/stream/ProcessingEngine.h"
#include "sdk/stream/ZFilter.h"
#include "tests/sdk_stream/CloudFixture.h"
#include "tests/sdk_stream/FixedDeviceInformation.h"
#include "tests/sdk_stream/StreamRig.h"
#include "tests/support/LogCapture.h"
#include "tests/support/WaitFor.h"
#include "tools/emulator/GenDCScan.h"

using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<uint8_t>;

// Exercises the filter through the same doors a host uses: settings written by name, and Process
// run on a cloud that it changes in place. SetupFromDevice must succeed first, because it
// registers the three settings; before that a write by name finds nothing. Every accepted range
// write moves the limit of the opposite end, so the order of writes matters throughout. Results
// are judged against a copy of the points taken before Process, mostly bit by bit. The last test
// runs the same filter as a step of an engine behind the processing adapter.
constexpr float kNaNDepth = std::numeric_limits<float>::quiet_NaN();

// Holds one settings registry and one filter registered with it. The settings member must stay
// declared before the filter, since members are initialised in that order and the filter's
// constructor is handed the registry. SetupFromDevice is left to the test, so that a failing
// set-up can be checked too.
struct ZFilterRig {
    std::shared_ptr<SettingsInterface> settings = std::make_shared<SettingsInterface>();
    std::shared_ptr<ZFilter> filter;

    // An empty optional stands for a device that does not report that limit; the defaults give a
    // sensor range of 100 to 1500.
    explicit ZFilterRig(std::optional<int32_t> minC = 100, std::optional<int32_t> maxC = 1500)
        : filter(std::make_shared<ZFilter>(settings,
                                           std::make_shared<streamtest::FixedDeviceInformation>(minC, maxC)))
    {
    }
    SDKError Write(const char* name, SettingValue value) { return settings->SetValue(name, value); }
    SettingValue Read(const char* name)
    {
        // EXPECT rather than ASSERT, because ASSERT returns without a value and so cannot be used
        // in a function that returns one. After a failed read the caller gets whatever the value
        // held.
        SettingValue value;
        EXPECT_TRUE(settings->GetValue(name, value).ok()) << name;
        return value;
    }
};

bool sameBits(float a, float b)
{
    // Compares the representation, not the number: == would call 0.0f and -0.0f equal and would
    // call a NaN different from itself.
    return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST(ZFilter, PointsAtTheEndsStayAndInvalidOrNaNPointsAreUntouched)
{
    struct Case {
        float x, y, z;
        bool removed;
        const char* what;
    };
    const Case cases[] = {
        {1.0f, 2.0f, 200.0f, false, "z on the lower end"},
        {1.0f, 2.0f, 800.0f, false, "z on the upper end"},
        {1.0f, 2.0f, 500.0f, false, "z inside"},
        {1.0f, 2.0f, 199.99f, true, "z just below"},
        {1.0f, 2.0f, 800.01f, true, "z just above"},
        {5.0f, 7.0f, 0.0f, true, "valid point with z 0 below the range"},
        {0.0f, 0.0f, 0.0f, false, "invalid point"},
        {-0.0f, 0.0f, -0.0f, false, "invalid point with negative zeros keeps its bits"},
        {0.0f, 0.0f, -1.0f, true, "x and y 0 but z not: a valid point"},
        {1.0f, 2.0f, kNaNDepth, false, "NaN z compares false both ways"},
        {kNaNDepth, kNaNDepth, 500.0f, false, "NaN x and y are never compared"},
        {kNaNDepth, 1.0f, 900.0f, true, "NaN x does not protect a far point"},
        {1e30f, -1e30f, 300.0f, false, "x and y never compared"},
        {1.0f, 2.0f, std::numeric_limits<float>::infinity(), true, "infinite z"},
    };
    ZFilterRig rig;
    ASSERT_TRUE(rig.filter->SetupFromDevice());
    // Each write is checked against the other end as it stands: 200 against the maximum of 1500,
    // then 800 against the new minimum of 200.
    ASSERT_TRUE(rig.Write("WorkingAreaCMin", 200).ok()) << "an integer value is converted";
    ASSERT_TRUE(rig.Write("WorkingAreaCMax", 800.0f).ok());
    ASSERT_TRUE(rig.Write("WorkingAreaCFilter", 1).ok());

    std::vector<float> xyz;
    for (const Case& c : cases)
        xyz.insert(xyz.end(), {c.x, c.y, c.z});
    // Process overwrites xyz, so the reference copy has to be taken before the call.
    const std::vector<float> before = xyz;
    // The 14 cases become 42 packed floats, seen as a cloud of two rows of 7 points.
    EXPECT_TRUE(rig.filter->Process(cloudtest::cloudOver(xyz, 7)));
    for (size_t i = 0; i < std::size(cases); ++i) {
        // Three floats per point: case 4, for instance, starts at float 12.
        const float* p = &xyz[3 * i];
        const float* q = &before[3 * i];
        if (cases[i].removed) {
            // A removed point must become three positive zeros; a -0.0f would fail here although
            // it equals 0.
            EXPECT_TRUE(sameBits(p[0], 0.0f) && sameBits(p[1], 0.0f) && sameBits(p[2], 0.0f))
                << cases[i].what;
        } else {
            // 12 bytes are the three floats of one point. A byte comparison is needed because an
            // untouched NaN would never compare equal as a float.
            EXPECT_EQ(std::memcmp(p, q, 12), 0) << cases[i].what;
        }
    }
}

TEST(ZFilter, DisabledFilterLeavesTheCloudAlone)
{
    ZFilterRig rig;
    ASSERT_TRUE(rig.filter->SetupFromDevice());
    // Both depths, 5 and 5000, lie outside 100 to 1500, so an enabled filter would zero both
    // points.
    std::vector<float> xyz = {1.0f, 2.0f, 5.0f, 1.0f, 2.0f, 5000.0f};
    const auto before = xyz;
    // A disabled filter still reports success.
    EXPECT_TRUE(rig.filter->Process(cloudtest::cloudOver(xyz, 2)));
    EXPECT_EQ(xyz, before) << "z outside the sensor's range, but the filter is off";
}

TEST(ZFilter, RangeSettingsFollowTheSensorRangeAndEachOther)
{
    ZFilterRig rig;
    ASSERT_TRUE(rig.filter->SetupFromDevice());
    // Set-up starts both ends at the sensor's limits, turned from integers into floats, and leaves
    // the filter off.
    EXPECT_EQ(std::get<float>(rig.Read("WorkingAreaCMin")), 100.0f);
    EXPECT_EQ(std::get<float>(rig.Read("WorkingAreaCMax")), 1500.0f);
    EXPECT_EQ(std::get<int32_t>(rig.Read("WorkingAreaCFilter")), 0);

    struct Write {
        const char* name;
        SettingValue value;
        int32_t code;
        const char* message; // checked when not null
    };
    // The rows run in order on one filter and build on each other. The maximum drops from 1500 to
    // 800, so 900 is refused as a minimum while 800 is accepted; the minimum then stands at 800,
    // so 799.5 is refused as a maximum. Moving or removing an accepted row changes what later rows
    // should answer.
    const Write writes[] = {
        {"WorkingAreaCMin", 50, -102, "Set Value 50 is out of bounds."},
        {"WorkingAreaCMin", 99.5f, -102, "Set Value 99.500000 is out of bounds."},
        {"WorkingAreaCMax", 1600, -102, "Set Value 1600 is out of bounds."},
        {"WorkingAreaCMin", 100, 0, nullptr},                                        // the lower end itself
        {"WorkingAreaCMax", 1500, 0, nullptr},                                       // the upper end itself
        {"workingareacmax", 800, 0, nullptr},                                        // names in any case
        {"WorkingAreaCMin", 900, -102, "Set Value 900 is out of bounds."},           // above the live maximum
        {"WorkingAreaCMin", 800.0f, 0, nullptr},                                     // both ends may be equal
        {"WorkingAreaCMax", 799.5f, -102, "Set Value 799.500000 is out of bounds."}, // below the live minimum
        {"WorkingAreaCMin", kNaNDepth, -102, nullptr},
        {"WorkingAreaCMin", std::string("300"), -103, "Passed argument Type doesn't match expected."},
        {"WorkingAreaCMin", 300.25f, 0, nullptr},
    };
    for (const Write& w : writes) {
        const SDKError result = rig.Write(w.name, w.value);
        EXPECT_EQ(result.code, w.code) << w.name << " = " << settingValueToText(w.value);
        if (w.message != nullptr) {
            EXPECT_EQ(result.message, w.message) << w.name;
        }
    }
    // The refused writes left no trace: the values are those of the last accepted writes, 300.25
    // and 800.
    EXPECT_EQ(rig.filter->GetCMin(), 300.25f);
    EXPECT_EQ(rig.filter->GetCMax(), 800.0f);
    EXPECT_EQ(std::get<float>(rig.Read("WorkingAreaCMin")), 300.25f);

    // The limits that follow the other end answer its live value; the fixed ones the sensor's range.
    SettingValue limit;
    ASSERT_TRUE(rig.settings->GetMin("WorkingAreaCMin", limit).ok());
    EXPECT_EQ(std::get<float>(limit), 100.0f);
    ASSERT_TRUE(rig.settings->GetMax("WorkingAreaCMin", limit).ok());
    EXPECT_EQ(std::get<float>(limit), 800.0f);
    ASSERT_TRUE(rig.settings->GetMin("WorkingAreaCMax", limit).ok());
    EXPECT_EQ(std::get<float>(limit), 300.25f);
    ASSERT_TRUE(rig.settings->GetMax("WorkingAreaCMax", limit).ok());
    EXPECT_EQ(std::get<float>(limit), 1500.0f);
}

TEST(ZFilter, EnableSettingTakesIntegersAndAnnouncesEveryWrite)
{
    ZFilterRig rig;
    ASSERT_TRUE(rig.filter->SetupFromDevice());
    std::vector<bool> announced;
    // Declared after the vector, so it is destroyed before the vector its lambda writes into.
    auto connection = rig.filter->EnabledChanged().connect([&](bool on) { announced.push_back(on); });

    struct Write {
        SettingValue value;
        int32_t code;
        const char* message;
        bool enabledAfter;
    };
    // Unlike the two range settings, this one does not convert between number types: 1.0f is
    // refused. A float and a string share the code -103 but differ in text, and the trailing space
    // of the float's message is part of the comparison.
    const Write writes[] = {
        {1.0f, -103, "Wrong argument type. Int expected. ", false},
        {2, -102, "Set Value 2 is out of bounds.", false},
        {-1, -102, "Set Value -1 is out of bounds.", false},
        {std::string("1"), -103, "Passed argument Type doesn't match expected.", false},
        {1, 0, "", true},
        {1, 0, "", true}, // announced again although nothing changed
        {0, 0, "", false},
    };
    for (const Write& w : writes) {
        const SDKError result = rig.Write("WorkingAreaCFilter", w.value);
        EXPECT_EQ(result.code, w.code) << settingValueToText(w.value);
        EXPECT_EQ(result.message, w.message) << settingValueToText(w.value);
        EXPECT_EQ(rig.filter->IsEnabled(), w.enabledAfter) << settingValueToText(w.value);
        // The setting read by name must agree with IsEnabled after refused writes as well as
        // accepted ones.
        EXPECT_EQ(std::get<int32_t>(rig.Read("WorkingAreaCFilter")), w.enabledAfter ? 1 : 0);
    }
    // Three of the seven writes are accepted: 1, 1 and 0.
    EXPECT_EQ(announced, (std::vector<bool>{true, true, false})) << "only accepted writes are announced";
}

TEST(ZFilter, WithoutBothAxisLimitsTheDeviceGetsNoSettings)
{
    struct Case {
        std::optional<int32_t> minC, maxC;
        float cMinAfter;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, 0.0f},
        {std::nullopt, 1500, 0.0f},
        {100, std::nullopt, 100.0f}, // the minimum is taken over before the maximum is asked
    };
    for (const Case& c : cases) {
        ZFilterRig rig(c.minC, c.maxC);
        EXPECT_FALSE(rig.filter->SetupFromDevice());
        // Set-up is all or nothing for the settings: with one limit missing, even the enable
        // switch is not registered.
        for (const char* name : {"WorkingAreaCMin", "WorkingAreaCMax", "WorkingAreaCFilter"}) {
            SettingValue value;
            const SDKError result = rig.settings->GetValue(name, value);
            EXPECT_EQ(result.code, -105) << name;
            EXPECT_EQ(result.message, std::string(name) + " not found in FeatureMap");
        }
        EXPECT_EQ(rig.filter->GetCMin(), c.cMinAfter);
        // 5000 is the filter's own starting maximum, kept in all three cases since none of them
        // gets as far as taking over a maximum.
        EXPECT_EQ(rig.filter->GetCMax(), 5000.0f);
        EXPECT_FALSE(rig.filter->IsEnabled());
    }
    // No device information at all behaves like a device without limits.
    auto settings = std::make_shared<SettingsInterface>();
    ZFilter orphan(settings, nullptr);
    EXPECT_FALSE(orphan.SetupFromDevice());
    EXPECT_TRUE(settings->GetSettings().empty());
}

TEST(ZFilter, ItsSettingsGoWithIt)
{
    // The registry outlives the filter here; the end of the inner block destroys the filter, whose
    // settings must leave the registry with it.
    auto settings = std::make_shared<SettingsInterface>();
    {
        ZFilter filter(settings, std::make_shared<streamtest::FixedDeviceInformation>(100, 1500));
        ASSERT_TRUE(filter.SetupFromDevice());
        EXPECT_EQ(settings->GetSettings().size(), 3u);
    }
    EXPECT_EQ(settings->SetValue("WorkingAreaCFilter", 1).code, -105) << "a dangling setting must not remain";
    EXPECT_TRUE(settings->GetSettings().empty());
}

TEST(ZFilter, SettingWritesWaitForARunningStep)
{
    ZFilterRig rig;
    ASSERT_TRUE(rig.filter->SetupFromDevice());
    // One range end and the enable switch, to show that both kinds of write take the step's mutex.
    const std::pair<const char*, int32_t> writes[] = {{"WorkingAreaCMin", 200}, {"WorkingAreaCFilter", 1}};
    for (const auto& [name, value] : writes) {
        std::unique_lock<std::mutex> running(*rig.filter->GetMutex()); // as Process holds it
        std::atomic<bool> written{false};
        std::atomic<pid_t> writerId{0};
        // The init-captures are needed because C++17 does not let a lambda capture structured
        // bindings directly.
        std::thread writer([&, name = name, value = value] {
            // Published before the write, so that the main thread can watch this very thread fall
            // asleep on the mutex; 0 means it has not started yet.
            writerId = testwait::ThreadId();
            EXPECT_TRUE(rig.Write(name, value).ok()) << name;
            written = true;
        });
        // Ends as soon as the writer either sleeps or has finished, so no fixed delay is guessed.
        // From here to the join the checks must not return early: destroying a joinable
        // std::thread terminates the process.
        EXPECT_WAIT_FOR(written.load() || testwait::ThreadSleeps(writerId.load()),
                        "the writer to block or finish");
        EXPECT_FALSE(written.load()) << name << " changed while the step ran";
        // Must come before the join, or the writer would wait for this mutex while this thread
        // waits for the writer.
        running.unlock();
        writer.join();
        EXPECT_TRUE(written.load());
    }
    EXPECT_TRUE(rig.filter->IsEnabled());
    EXPECT_EQ(rig.filter->GetCMin(), 200.0f);
}

TEST(ZFilter, LogsItsRangeAndDuration)
{
    // Created before the rig so that the capture is in place for everything the filter logs.
    LogCapture log;
    ZFilterRig rig;
    ASSERT_TRUE(rig.filter->SetupFromDevice());
    ASSERT_TRUE(rig.Write("WorkingAreaCMin", 200).ok());
    ASSERT_TRUE(rig.Write("WorkingAreaCMax", 800).ok());
    ASSERT_TRUE(rig.Write("WorkingAreaCFilter", 1).ok());
    std::vector<float> xyz = {1.0f, 2.0f, 3.0f};
    rig.filter->Process(cloudtest::cloudOver(xyz, 1));
    // The numbers appear with six decimals and the spacing is matched literally, so any change to
    // the log text fails here.
    EXPECT_TRUE(log.Contains("[INFO]: Run Working Area C Filter - C Max: 800.000000C Min : 200.000000 - "
                             "Number Threads : " +
                             std::to_string(omp_get_max_threads())))
        << log.Text();
    // Only the fixed start of the line is checked, because the measured time differs from run to
    // run.
    EXPECT_TRUE(log.Contains("[INFO]: Working Area C filter duration: "));
}

// Restores the calling thread's OpenMP team size.
class ZTeamSize {
public:
    // The old size is read in the initialiser, before the body replaces it.
    explicit ZTeamSize(int threads) : previous_(omp_get_max_threads()) { omp_set_num_threads(threads); }
    ~ZTeamSize() { omp_set_num_threads(previous_); }

private:
    int previous_;
};

TEST(ZFilter, SameResultWithOneThreadAndWithMany)
{
    // A cloud whose removed points are scattered, so that every thread's block has some.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> coordinate(-1000.0f, 1000.0f);
    const int width = 301, height = 257; // odd sizes: blocks do not fall on row ends
    std::vector<float> original(3 * width * height);
    for (size_t i = 0; i < original.size() / 3; ++i) {
        float* p = &original[3 * i];
        // About one point in 16 is invalid and one in 16 has a NaN depth; the rest are ordinary.
        const unsigned kind = random() % 16;
        if (kind == 0) {
            p[0] = p[1] = p[2] = 0.0f;
        } else {
            p[0] = coordinate(random);
            p[1] = coordinate(random);
            // The shift by 1000 puts depths between 0 and 2000, the range this test's sensor
            // reports.
            p[2] = kind == 1 ? kNaNDepth : coordinate(random) + 1000.0f;
        }
    }
    ZFilterRig rig(0, 2000);
    ASSERT_TRUE(rig.filter->SetupFromDevice());
    ASSERT_TRUE(rig.Write("WorkingAreaCMin", 400).ok());
    ASSERT_TRUE(rig.Write("WorkingAreaCMax", 1300.5f).ok());
    ASSERT_TRUE(rig.Write("WorkingAreaCFilter", 1).ok());

    // Each run gets its own copy, since the first run changes its points in place.
    std::vector<float> one = original;
    {
        ZTeamSize team(1);
        rig.filter->Process(cloudtest::cloudOver(one, width));
    }
    std::vector<float> many = original;
    {
        // At least 8 threads, even on a machine with fewer processors, so that the work is really
        // split.
        ZTeamSize team(std::max(8, omp_get_num_procs()));
        rig.filter->Process(cloudtest::cloudOver(many, width));
    }
    // Compared as bytes because the kept NaN depths would make a float comparison fail.
    EXPECT_EQ(std::memcmp(one.data(), many.data(), one.size() * sizeof(float)), 0);
    size_t removed = 0;
    for (size_t i = 0; i < one.size() / 3; ++i) {
        const float z = original[3 * i + 2];
        const bool valid = !(original[3 * i] == 0.0f && original[3 * i + 1] == 0.0f && z == 0.0f);
        // Works out the expected result from the original points, apart from the filter. A NaN
        // depth makes both comparisons false, so such a point stays.
        const bool goes = valid && (z < 400.0f || z > 1300.5f);
        removed += goes;
        if (!goes)
            ASSERT_EQ(std::memcmp(&one[3 * i], &original[3 * i], 12), 0) << i;
        else
            ASSERT_TRUE(one[3 * i] == 0.0f && one[3 * i + 1] == 0.0f && one[3 * i + 2] == 0.0f) << i;
    }
    // Guards against a run that removes next to nothing. Of the ordinary points, 14 in 16, about
    // 55 % lie outside 400 to 1300.5, so roughly 48 % of the 77357 points should go; a quarter
    // leaves ample margin.
    EXPECT_GT(removed, one.size() / 3 / 4);
}

// ---------------------------------------------------------------------------------------------
// Real scans of the emulated sensor through the processing adapter.

TEST(ZFilter, FiltersEmulatorScansInTheirContainer)
{
    const emu::ScanTemplate scene(160, 120);
    const auto& layout = scene.layout();
    auto settings = std::make_shared<SettingsInterface>();
    auto filter =
        std::make_shared<ZFilter>(settings, std::make_shared<streamtest::FixedDeviceInformation>(100, 1500));
    ASSERT_TRUE(filter->SetupFromDevice());
    auto engine = std::make_shared<ProcessingEngine<PointCloud_XYZ32f>>();
    engine->AddStep(filter);
    auto adapter = std::make_shared<GenDCProcessingAdapter>();
    // The chain is complete once the receiver is set: a scan enters the adapter, the engine runs
    // the filter on its cloud, and the receiver gets the scan.
    adapter->SetPointCloudEngine(engine);
    auto next = std::make_shared<streamtest::RecordingReceiver>();
    adapter->SetNextReceiver(next);
    ASSERT_TRUE(settings->SetValue("WorkingAreaCMin", 590).ok());
    ASSERT_TRUE(settings->SetValue("WorkingAreaCMax", 640.0f).ok());
    ASSERT_TRUE(settings->SetValue("WorkingAreaCFilter", 1).ok());
    // The engine must report itself active once its only step is enabled.
    ASSERT_TRUE(engine->IsActive());

    for (uint64_t id = 1; id <= 3; ++id) {
        const Bytes original = scene.buildContainer(id, 1000 * id);
        auto scan = streamtest::scanOf(original);
        ASSERT_TRUE(scan) << "the emulator's scan is accepted as received";
        EXPECT_TRUE(adapter->Receive(scan));
        // Each scan must be passed on exactly once, so the count equals the id.
        ASSERT_EQ(next->Count(), id);
        // Read back after Receive, because the filter works on the points inside the scan's own
        // container.
        const Bytes now = streamtest::bytesOf(*scan->rawContainer);
        ASSERT_EQ(now.size(), original.size());

        size_t removed = 0, kept = 0, invalid = 0;
        for (uint64_t i = 0; i < layout.pixels; ++i) {
            float before[3], after[3];
            // Component 2 holds the points, 12 bytes per pixel, so pixel 5 starts 60 bytes into
            // its data. Copying avoids reading floats through a byte pointer that may not be
            // aligned for them.
            std::memcpy(before, original.data() + layout.dataOffset[2] + 12 * i, 12);
            std::memcpy(after, now.data() + layout.dataOffset[2] + 12 * i, 12);
            const bool valid = !(before[0] == 0.0f && before[1] == 0.0f && before[2] == 0.0f);
            if (valid && (before[2] < 590.0f || before[2] > 640.0f)) {
                ++removed;
                ASSERT_TRUE(after[0] == 0.0f && after[1] == 0.0f && after[2] == 0.0f) << i;
            } else {
                valid ? ++kept : ++invalid;
                ASSERT_EQ(std::memcmp(before, after, 12), 0) << i;
            }
        }
        // All three kinds must occur in each scan, otherwise a branch above would pass without
        // having been tested.
        EXPECT_GT(removed, 0u);
        EXPECT_GT(kept, 0u);
        EXPECT_GT(invalid, 0u);
        // Intensity and confidence are untouched; the container checks again.
        EXPECT_EQ(std::memcmp(now.data() + layout.dataOffset[0], original.data() + layout.dataOffset[0],
                              layout.dataSize[0] + layout.dataSize[1]),
                  0);
        EXPECT_NE(now, original);
        // Zeroed points change the bytes the checksum covers, so it holds only if it was brought
        // up to date after filtering.
        EXPECT_TRUE(streamtest::crcHolds(now));
        EXPECT_TRUE(streamtest::scanOf(now)) << "a later reader accepts the processed container";
    }
}

} // namespace
