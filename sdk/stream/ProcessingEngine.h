#pragma once
// The point-cloud processing engine of a sensor: its steps in the fixed order they were added (Z
// filter, outlier filter, median filter, transformation), run in that order on each point cloud
// whatever order they were enabled in.  It announces on its active signal whether any step is
// enabled, so the sensor core can keep scans away from processing while all steps are off.

#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>

#include "sdk/stream/ComponentBase.h"
#include "sdk/stream/PointcloudProcessingStep.h"

class BaseProcessingEngine {
public:
    virtual ~BaseProcessingEngine() = default;
    virtual bool Process(std::shared_ptr<ComponentBase> component) = 0;
};

template <typename T> class ProcessingEngine : public BaseProcessingEngine {
public:
    using Step = PointcloudProcessingStep<T>;
    using ActiveSignal = boost::signals2::signal<void(bool)>;

    ProcessingEngine() = default;
    ProcessingEngine(const ProcessingEngine&) = delete;
    ProcessingEngine& operator=(const ProcessingEngine&) = delete;
    ~ProcessingEngine() override
    {
        // A step may outlive the engine: it must not call into a destroyed one.
        for (auto& entry : connections_)
            entry.second.disconnect();
    }

    // Appends the step.  Steps are added while the sensor core is built, before scans flow.
    void AddStep(std::shared_ptr<Step> step)
    {
        if (!step)
            return;
        steps_.push_back(step);
        auto connection = step->EnabledChanged().connect([this](bool) { Recompute(); });
        auto& slot = connections_[step];
        slot.disconnect();
        slot = connection;
    }

    boost::signals2::connection ConnectActiveChanged(const typename ActiveSignal::slot_type& slot)
    {
        return active_.connect(slot);
    }

    bool IsActive() const
    {
        for (const auto& step : steps_)
            if (step->IsEnabled())
                return true;
        return false;
    }

    // Runs every enabled step in list order; false as soon as one returns false (the later ones do
    // not run).  Catches nothing: an exception of a step leaves at once.
    bool Process(std::shared_ptr<ComponentBase> component) override
    {
        auto cloud = std::dynamic_pointer_cast<T>(component);
        if (!cloud)
            throw std::runtime_error("Wrong Component Type passed to non compatible processing engine");
        for (const auto& step : steps_) {
            if (!step->IsEnabled())
                continue;
            // Marked before the run: a step that throws half-way may already have written.
            if (step->ChangesPoints())
                cloud->MarkModified();
            if (!step->Process(cloud))
                return false;
        }
        return true;
    }

    const std::vector<std::shared_ptr<Step>>& GetSteps() const { return steps_; }

private:
    // Runs on the thread that changed a step's flag, inside that step's emission (its mutex held).
    void Recompute() { active_(IsActive()); }

    std::vector<std::shared_ptr<Step>> steps_;
    std::map<std::shared_ptr<Step>, boost::signals2::connection> connections_;
    ActiveSignal active_;
};
