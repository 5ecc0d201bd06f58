// ctest-labels: tsan
// The point-cloud processing engine and its adapter: the fixed step order, the active signal, the
// route switching of the pipeline, in-place processing of real scans with the checksum made right
// again, failing steps and tasks that cannot be started.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "sdk/stream/EpochGatedScanDataDispatcher.h"
#include "sdk/stream/GenDCProcessingAdapter.h"
#include "sdk/stream/GenDCScanDecoderListener.h"
#include "sdk/stream/Intensity_Mono12.h"
#include "sdk/stream/PointCloud_XYZ32f.h"
#include "tests/sdk_stream/StreamRig.h"
#include "tests/support/LogCapture.h"
#include "tools/emulator/GenDCScan.h"

using namespace std::chrono_literals;
using streamtest::RecordingReceiver;

namespace {

using Bytes = std::vector<uint8_t>;
using Step = PointcloudProcessingStep<PointCloud_XYZ32f>;
using Engine = ProcessingEngine<PointCloud_XYZ32f>;

// A step that records its runs in a shared journal and does what the test asks of it.
class TestStep : public Step {
public:
    // The journal is shared by the steps of a rig, so the order of its entries is the order in
    // which they ran.
    TestStep(std::string name, std::shared_ptr<std::vector<std::string>> journal)
        : name_(std::move(name)), journal_(std::move(journal))
    {
    }
    bool Process(std::shared_ptr<PointCloud_XYZ32f> cloud) override
    {
        // Holds the step's own lock for the whole run, including the action.
        std::lock_guard<std::mutex> lock(*mutex_);
        // Recorded before anything can fail, so a step that throws or returns false still appears
        // in the journal.
        journal_->push_back(name_);
        thread = std::this_thread::get_id();
        // The action comes before the throw, so a step can change points and then fail, which
        // leaves the half-done state that one of the adapter tests needs.
        if (action)
            action(*cloud);
        if (throws)
            throw std::runtime_error(name_ + " refused");
        return result;
    }
    bool IsEnabled() override { return enabled_.load(); }
    bool ChangesPoints() const override { return changes; }
    // Goes through the base class so that the new state is announced as well as stored; writing
    // enabled_ directly would leave the engine uninformed.
    void Enable(bool on) { SetEnabled(enabled_, on); }

    std::function<void(PointCloud_XYZ32f&)> action;
    bool result = true;
    bool throws = false;
    // What the step declares about itself. It isn't tied to what action really does, so a test can
    // set the two apart.
    bool changes = true;
    std::thread::id thread;

private:
    std::string name_;
    std::shared_ptr<std::vector<std::string>> journal_;
    std::atomic<bool> enabled_{false};
};

// An engine with four steps, all disabled at first, and a record of each active signal. The tests
// reach the steps by index: 0 is Z, 1 outlier, 2 median and 3 transform.
struct EngineRig {
    std::shared_ptr<std::vector<std::string>> journal = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<Engine> engine = std::make_shared<Engine>();
    std::vector<std::shared_ptr<TestStep>> steps;
    std::vector<bool> activeSignals;
    boost::signals2::connection activeConnection;

    EngineRig()
    {
        // The order of these AddStep calls is the order in which the engine runs the steps.
        for (const char* name : {"Z", "outlier", "median", "transform"}) {
            steps.push_back(std::make_shared<TestStep>(name, journal));
            engine->AddStep(steps.back());
        }
        // The slot keeps a pointer to this rig, so a rig must stay where it was built; a copy
        // would share the engine while the signals still went to the first one.
        activeConnection = engine->ConnectActiveChanged([this](bool on) { activeSignals.push_back(on); });
    }
};

// Makes a cloud 4 points wide and 2 high, with three floats each, so 24 floats. The cloud works on
// the caller's storage, which has to outlive it and must not be resized meanwhile.
std::shared_ptr<PointCloud_XYZ32f> smallCloud(std::vector<float>& storage)
{
    storage.assign(4 * 2 * 3, 1.0f);
    return std::make_shared<PointCloud_XYZ32f>(storage.data(), 4, 2, false);
}

TEST(ProcessingEngine, StepsRunInTheirFixedOrderWhateverTheOrderOfEnabling)
{
    // Four orders of the same three steps. The outlier step stays disabled in all of them, so the
    // journal also shows that the engine passes over it.
    const std::vector<std::vector<int>> enableOrders = {{3, 0, 2}, {2, 3, 0}, {0, 2, 3}, {3, 2, 0}};
    for (const auto& order : enableOrders) {
        EngineRig rig;
        for (int i : order)
            rig.steps[i]->Enable(true);
        std::vector<float> storage;
        EXPECT_TRUE(rig.engine->Process(smallCloud(storage)));
        EXPECT_EQ(*rig.journal, (std::vector<std::string>{"Z", "median", "transform"}));
    }
}

TEST(ProcessingEngine, AStepThatFailsOrThrowsStopsTheLaterOnes)
{
    EngineRig rig;
    for (auto& s : rig.steps)
        s->Enable(true);
    std::vector<float> storage;
    rig.steps[1]->result = false;
    EXPECT_FALSE(rig.engine->Process(smallCloud(storage)));
    EXPECT_EQ(*rig.journal, (std::vector<std::string>{"Z", "outlier"}));

    // The same rig goes on with the second way to fail, so the journal has to be emptied first.
    rig.journal->clear();
    rig.steps[1]->result = true;
    rig.steps[2]->throws = true;
    // The engine doesn't turn the exception into false: it reaches the caller. The transform step
    // is enabled and must still be missing from the journal.
    EXPECT_THROW(rig.engine->Process(smallCloud(storage)), std::runtime_error);
    EXPECT_EQ(*rig.journal, (std::vector<std::string>{"Z", "outlier", "median"}));
}

TEST(ProcessingEngine, NoEnabledStepIsSuccessAndWrongComponentThrows)
{
    EngineRig rig;
    std::vector<float> storage;
    auto cloud = smallCloud(storage);
    // Having nothing to do counts as success, so callers can't tell from the result whether a step
    // ran.
    EXPECT_TRUE(rig.engine->Process(cloud));
    EXPECT_TRUE(rig.journal->empty());
    EXPECT_FALSE(cloud->IsModified());

    uint16_t pixels[8] = {};
    // The engine accepts any component by its base type, so the compiler can't refuse this one and
    // the check has to happen when Process is called.
    auto intensity = std::make_shared<Intensity_Mono12>(pixels, 4, 2, false);
    try {
        rig.engine->Process(intensity);
        ADD_FAILURE() << "an intensity component must be refused";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Wrong Component Type passed to non compatible processing engine");
    }
}

TEST(ProcessingEngine, OnlyWritingStepsMarkTheComponentModified)
{
    EngineRig rig;
    // The mark follows what the steps declare. Neither step has an action here, so no point is
    // ever written, yet the second run marks the cloud because the transform step says that it
    // changes points.
    rig.steps[0]->changes = false;
    rig.steps[0]->Enable(true);
    std::vector<float> storage;
    auto cloud = smallCloud(storage);
    rig.engine->Process(cloud);
    EXPECT_FALSE(cloud->IsModified());
    rig.steps[3]->Enable(true);
    rig.engine->Process(cloud);
    EXPECT_TRUE(cloud->IsModified());
}

// Each enabling write sends one signal, and its value tells whether any step is enabled after the
// write, not what was written. Disabling the median step while Z is on therefore sends true; only
// the last of the five writes sends false.
TEST(ProcessingEngine, ActiveSignalFollowsEveryEnablingWrite)
{
    EngineRig rig;
    EXPECT_FALSE(rig.engine->IsActive());
    rig.steps[2]->Enable(true);
    rig.steps[2]->Enable(true); // enabling again announces again
    rig.steps[0]->Enable(true);
    rig.steps[2]->Enable(false);
    EXPECT_TRUE(rig.engine->IsActive());
    rig.steps[0]->Enable(false);
    EXPECT_FALSE(rig.engine->IsActive());
    EXPECT_EQ(rig.activeSignals, (std::vector<bool>{true, true, true, true, false}));
}

TEST(ProcessingEngine, AStepThatOutlivesItsEngineNoLongerCallsIt)
{
    // The test holds the step itself, so the step survives the engine of the inner block.
    auto journal = std::make_shared<std::vector<std::string>>();
    auto step = std::make_shared<TestStep>("Z", journal);
    std::vector<bool> signals;
    {
        Engine engine;
        engine.AddStep(step);
        auto c = engine.ConnectActiveChanged([&](bool on) { signals.push_back(on); });
        step->Enable(true);
    }
    // Were the step still connected, this write would call into a destroyed engine. The list must
    // keep the single entry from the time before.
    step->Enable(false); // the engine is gone; must not reach it
    EXPECT_EQ(signals, (std::vector<bool>{true}));
}

// ---------------------------------------------------------------------------------------------
// The adapter on real scans

// Counts the components each engine is given.
class CountingEngine : public BaseProcessingEngine {
public:
    // With no inner engine, Process only counts and reports success.
    explicit CountingEngine(std::shared_ptr<BaseProcessingEngine> inner = {}) : inner_(std::move(inner)) {}
    bool Process(std::shared_ptr<ComponentBase> component) override
    {
        ++calls;
        lastFormat = component->GetPixelFormat();
        return inner_ ? inner_->Process(component) : true;
    }
    // Atomic because the adapter calls Process from its tasks, not from the test's thread.
    std::atomic<int> calls{0};
    std::atomic<uint32_t> lastFormat{0};

private:
    std::shared_ptr<BaseProcessingEngine> inner_;
};

// An adapter between a counting engine and a recording receiver. The base class is built first, so
// engine already exists when counting wraps it.
struct AdapterRig : EngineRig {
    std::shared_ptr<CountingEngine> counting = std::make_shared<CountingEngine>(engine);
    std::shared_ptr<GenDCProcessingAdapter> adapter;
    std::shared_ptr<RecordingReceiver> next = std::make_shared<RecordingReceiver>();

    // Takes the adapter from outside so that a test can put in a derived one, such as
    // NoTaskAdapter.
    explicit AdapterRig(
        std::shared_ptr<GenDCProcessingAdapter> a = std::make_shared<GenDCProcessingAdapter>())
        : adapter(std::move(a))
    {
        // The engine is registered for one pixel format; components of other formats don't reach
        // it.
        adapter->SetPointCloudEngine(counting, static_cast<int32_t>(PointCloud_XYZ32f::kPixelFormat));
        adapter->SetNextReceiver(next);
    }
};

TEST(GenDCProcessingAdapter, WithNoStepEnabledTheScanGoesOnUnchanged)
{
    AdapterRig rig;
    const Bytes original = streamtest::smallScanTemplate().buildContainer(1, 10);
    auto scan = streamtest::scanOf(original);
    ASSERT_TRUE(scan);
    EXPECT_TRUE(rig.adapter->Receive(scan));
    // The adapter doesn't look at whether a step is enabled: it calls the engine anyway, and the
    // engine then finds nothing to do.
    EXPECT_EQ(rig.counting->calls.load(), 1) << "one task, for the point cloud only";
    EXPECT_EQ(rig.counting->lastFormat.load(), PointCloud_XYZ32f::kPixelFormat);
    EXPECT_EQ(rig.next->Ids(), (std::vector<uint64_t>{1}));
    // Compares the whole container, stored checksum included.
    EXPECT_EQ(streamtest::bytesOf(*scan->rawContainer), original);
}

TEST(GenDCProcessingAdapter, ProcessesThePointCloudInPlaceAndMakesTheCrcRight)
{
    AdapterRig rig;
    const auto& layout = streamtest::smallScanTemplate().layout();
    // Invalidates the complete first row.
    rig.steps[0]->action = [](PointCloud_XYZ32f& cloud) {
        cv::Mat m = cloud.GetMatrix();
        for (int c = 0; c < m.cols; ++c)
            PointCloud_XYZ32f::Invalidate(m.at<cv::Vec3f>(0, c));
    };
    // Writes 4242 into row 1 only if it finds row 0 invalid, and -1 otherwise. The value therefore
    // proves two things: the steps share the same memory, and Z ran first although it is enabled
    // second below.
    rig.steps[2]->action = [](PointCloud_XYZ32f& cloud) {
        // Sees the points as the earlier step left them.
        cv::Mat m = cloud.GetMatrix();
        m.at<cv::Vec3f>(1, 0)[2] = PointCloud_XYZ32f::IsValidPoint(m.at<cv::Vec3f>(0, 0)) ? -1.0f : 4242.0f;
    };
    rig.steps[2]->Enable(true);
    rig.steps[0]->Enable(true);

    const Bytes original = streamtest::smallScanTemplate().buildContainer(2, 20);
    auto scan = streamtest::scanOf(original);
    ASSERT_TRUE(scan);
    const std::thread::id caller = std::this_thread::get_id();
    EXPECT_TRUE(rig.adapter->Receive(scan));
    ASSERT_EQ(rig.next->Count(), 1u);
    // The same scan object is passed on, not a copy.
    EXPECT_EQ(rig.next->Last().get(), scan.get());
    EXPECT_NE(rig.steps[0]->thread, caller) << "the steps run in a task beside the caller";

    const Bytes now = streamtest::bytesOf(*scan->rawContainer);
    const uint8_t* range = now.data() + layout.dataOffset[2];
    // The floats are copied out with memcpy, since the container is a plain byte buffer that need
    // not be aligned for them.
    float xyz[3];
    std::memcpy(xyz, range, 12);
    EXPECT_EQ(xyz[0], 0.0f);
    EXPECT_EQ(xyz[2], 0.0f);
    // A point takes 3 x 4 = 12 bytes, so row 1 begins 12 x width bytes after row 0.
    std::memcpy(xyz, range + 12 * layout.width, 12);
    EXPECT_EQ(xyz[2], 4242.0f);
    // The intensity and confidence bytes are untouched.
    EXPECT_EQ(std::memcmp(now.data() + layout.dataOffset[0], original.data() + layout.dataOffset[0],
                          layout.dataSize[0] + layout.dataSize[1]),
              0);
    // Puts the 8 bytes of the received checksum back into a copy. That this copy fails shows that
    // the points really changed and that the check after it depends on a new checksum.
    Bytes withOldCrc = now;
    std::memcpy(withOldCrc.data() + layout.crcValueOffset, original.data() + layout.crcValueOffset, 8);
    EXPECT_FALSE(streamtest::crcHolds(withOldCrc)) << "the sent CRC no longer fits the processed points";
    EXPECT_TRUE(streamtest::crcHolds(now)) << "a changed container must check again";
    // Every later reader gets the processed container: a listener accepts it as received.
    auto again = streamtest::scanOf(now);
    EXPECT_TRUE(again);
}

TEST(GenDCProcessingAdapter, ReadOnlyStepLeavesTheContainerAsReceived)
{
    AdapterRig rig;
    // The step still runs, as the journal shows, but it declares no change, so the adapter must
    // not touch the container, not even its checksum.
    rig.steps[1]->changes = false;
    rig.steps[1]->Enable(true);
    const Bytes original = streamtest::smallScanTemplate().buildContainer(3, 30);
    auto scan = streamtest::scanOf(original);
    ASSERT_TRUE(scan);
    rig.adapter->Receive(scan);
    EXPECT_EQ(*rig.journal, (std::vector<std::string>{"outlier"}));
    EXPECT_EQ(streamtest::bytesOf(*scan->rawContainer), original);
}

TEST(GenDCProcessingAdapter, AThrowingStepIsLoggedAndTheScanStillGoesOn)
{
    LogCapture log;
    AdapterRig rig;
    rig.steps[0]->throws = true;
    // Changes a point before the step throws, so the container is no longer as received although
    // the run failed.
    rig.steps[0]->action = [](PointCloud_XYZ32f& cloud) { cloud.GetMatrix().at<cv::Vec3f>(2, 2)[0] = 77.0f; };
    rig.steps[0]->Enable(true);
    rig.steps[3]->Enable(true);
    auto scan = streamtest::scanOf(streamtest::smallScanTemplate().buildContainer(4, 40));
    ASSERT_TRUE(scan);
    // A failed step doesn't make Receive fail: the scan is passed on and the error is only logged,
    // with the frame's number and the text of the exception.
    EXPECT_TRUE(rig.adapter->Receive(scan));
    EXPECT_EQ(*rig.journal, (std::vector<std::string>{"Z"})) << "the later steps stay unrun";
    EXPECT_EQ(rig.next->Ids(), (std::vector<uint64_t>{4}));
    EXPECT_TRUE(log.Contains("[ERROR]: Frame[4] - point cloud processing failed: Z refused"));
    EXPECT_TRUE(streamtest::crcHolds(*scan->rawContainer))
        << "a half-done run changed points: the CRC follows them";
}

// An adapter whose tasks can never be started.
class NoTaskAdapter : public GenDCProcessingAdapter {
protected:
    // Throws the same kind of error that std::async throws when the system can't give it another
    // thread.
    std::future<void> StartTask(std::function<void()>) override
    {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
};

TEST(GenDCProcessingAdapter, ATaskThatCannotStartRunsOnTheCallingThread)
{
    LogCapture log;
    AdapterRig rig(std::make_shared<NoTaskAdapter>());
    rig.steps[1]->Enable(true);
    auto scan = streamtest::scanOf(streamtest::smallScanTemplate().buildContainer(5, 50));
    ASSERT_TRUE(scan);
    // Losing the task costs only the parallel run. The processing itself still happens, and it is
    // finished before Receive returns.
    EXPECT_TRUE(rig.adapter->Receive(scan));
    EXPECT_EQ(*rig.journal, (std::vector<std::string>{"outlier"}));
    EXPECT_EQ(rig.steps[1]->thread, std::this_thread::get_id());
    EXPECT_EQ(rig.next->Ids(), (std::vector<uint64_t>{5}));
    EXPECT_TRUE(log.Contains("[ERROR]: Frame[5] - processing task could not be started"));
}

TEST(GenDCProcessingAdapter, TheScanGoesOnOnlyAfterItsTasksHaveEnded)
{
    AdapterRig rig;
    std::atomic<bool> finished{false};
    // The pause makes a missing wait visible: an adapter that passed the scan on at once would
    // reach the next receiver long before finished is set.
    rig.steps[0]->action = [&](PointCloud_XYZ32f&) {
        std::this_thread::sleep_for(50ms);
        finished = true;
    };
    rig.steps[0]->Enable(true);
    struct Checking : ScanDataReceiver<GenDCScan> {
        // A pointer, because a local class can't use the variables of the function around it. It
        // has to be set before the first scan arrives.
        std::atomic<bool>* finished;
        std::atomic<bool> sawFinished{false};
        bool Receive(std::shared_ptr<GenDCScan>) override
        {
            sawFinished = finished->load();
            return true;
        }
    };
    auto checking = std::make_shared<Checking>();
    checking->finished = &finished;
    rig.adapter->SetNextReceiver(checking);
    rig.adapter->Receive(streamtest::scanOf(streamtest::smallScanTemplate().buildContainer(6, 60)));
    EXPECT_TRUE(checking->sawFinished.load());
}

TEST(GenDCProcessingAdapter, ComponentsWithoutAnEngineGetNoTask)
{
    AdapterRig rig;
    auto intensityEngine = std::make_shared<CountingEngine>();
    // A second registration for another format is added beside the first, so both engines get
    // exactly one call for the scan.
    rig.adapter->SetPointCloudEngine(intensityEngine, static_cast<int32_t>(Intensity_Mono12::kPixelFormat));
    rig.adapter->Receive(streamtest::scanOf(streamtest::smallScanTemplate().buildContainer(7, 70)));
    EXPECT_EQ(intensityEngine->calls.load(), 1);
    EXPECT_EQ(intensityEngine->lastFormat.load(), Intensity_Mono12::kPixelFormat);
    EXPECT_EQ(rig.counting->calls.load(), 1);
    // Having no receiver is allowed: the scan ends here and Receive still reports success. Only
    // the scan sent before this line has reached next.
    rig.adapter->SetNextReceiver(nullptr);
    EXPECT_TRUE(
        rig.adapter->Receive(streamtest::scanOf(streamtest::smallScanTemplate().buildContainer(8, 80))))
        << "no next receiver: dropped";
    EXPECT_EQ(rig.next->Count(), 1u);
}

// ---------------------------------------------------------------------------------------------
// The route: the sensor core sends the listener's output through the adapter while any step is
// enabled and straight to the dispatcher otherwise.

TEST(ProcessingRoute, SwitchesWithTheActiveSignalWhileScansFlow)
{
    EngineRig rig;
    // Both routes end in the dispatcher, so delivered sees each scan whether or not it went
    // through the adapter.
    auto dispatcher = std::make_shared<EpochGatedScanDataDispatcher>();
    auto delivered = std::make_shared<RecordingReceiver>();
    dispatcher->SetReceiver(delivered);
    auto adapter = std::make_shared<GenDCProcessingAdapter>();
    adapter->SetPointCloudEngine(rig.engine);
    adapter->SetNextReceiver(dispatcher);
    auto listener = std::make_shared<GenDCScanDecoderListener>();
    listener->SetNextReceiver(dispatcher);
    // The slot runs inside the enabling write itself, on the thread that writes. The route has
    // therefore changed when Enable returns, and the very next scan takes it. During the toggling
    // below, this means SetNextReceiver is called while the listener is busy on another thread.
    auto routing = rig.engine->ConnectActiveChanged([&](bool active) {
        // Both branches are cast to the common receiver type because the conditional operator
        // needs one type for its result.
        listener->SetNextReceiver(active ? std::static_pointer_cast<ScanDataReceiver<GenDCScan>>(adapter)
                                         : std::static_pointer_cast<ScanDataReceiver<GenDCScan>>(dispatcher));
    });

    // Enabled: the first scan after the write is processed; disabled: it no longer is.
    rig.steps[2]->Enable(true);
    listener->ProcessContainer(streamtest::containerOf(streamtest::smallScanTemplate().buildContainer(1, 1)));
    EXPECT_EQ(rig.journal->size(), 1u);
    rig.steps[2]->Enable(false);
    listener->ProcessContainer(streamtest::containerOf(streamtest::smallScanTemplate().buildContainer(2, 2)));
    EXPECT_EQ(rig.journal->size(), 1u);
    EXPECT_EQ(delivered->Ids(), (std::vector<uint64_t>{1, 2}));

    // Toggling from another thread while scans flow: every scan arrives exactly once, and every
    // container that arrives checks.
    std::atomic<bool> done{false};
    std::atomic<int> badCrc{0};
    std::thread toggler([&] {
        for (int i = 0; !done.load(); ++i) {
            // Turns the four steps on one after another, then off in the same order: i = 0 to 3
            // enables, 4 to 7 disables. The route thus switches to the adapter at i = 0 and back
            // only at i = 7, when the last step goes off.
            rig.steps[i % 4]->Enable((i / 4) % 2 == 0);
            std::this_thread::sleep_for(100us);
        }
    });
    constexpr uint64_t kScans = 150;
    for (uint64_t id = 3; id < 3 + kScans; ++id) {
        listener->ProcessContainer(
            streamtest::containerOf(streamtest::smallScanTemplate().buildContainer(id, id)));
        // Reads the latest scan right after the call, which relies on the scan being delivered
        // before ProcessContainer returns.
        if (!streamtest::crcHolds(*delivered->Last()->rawContainer))
            ++badCrc;
    }
    // Must be set before the join, because the toggling loop has no other end.
    done = true;
    toggler.join();
    const auto ids = delivered->Ids();
    // Stops the test on a wrong count. The loop after it then needs ids that rise by one from 1 to
    // 152, which rules out lost, doubled and reordered scans.
    ASSERT_EQ(ids.size(), 2 + kScans);
    for (uint64_t i = 0; i < ids.size(); ++i)
        EXPECT_EQ(ids[i], i + 1);
    EXPECT_EQ(badCrc.load(), 0);
    EXPECT_FALSE(rig.journal->empty());
}

} // namespace
