// Arbitrary user-set payloads applied to a settings interface with a few settings of each kind: plain
// and bounded numbers, texts, camera values, a setting bounded by another, read-only values, actions and
// file paths.  A payload must never run an action, reach a file or the sensor, or change a read-only value.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "sdk/control/UserSetHandler.h"
#include "sdk/stream/SDKLogger.h"
#include "sdk/stream/SettingsInterface.h"

namespace {

struct Fixture {
    Fixture()
    {
        using S = SettingsInterface;
        settings->AddSetting("OutlierFilter",
                             std::make_shared<S::LocalSetting>(READ_WRITE, 0, SettingLimits(0, 1)));
        settings->AddSetting("OutlierFilterSigma",
                             std::make_shared<S::LocalSetting>(READ_WRITE, 1.5f, SettingLimits(0.1f, 10.0f)));
        settings->AddSetting("MedianFilterSize",
                             std::make_shared<S::LocalSetting>(READ_WRITE, 3, SettingLimits(1, 9),
                                                               std::make_shared<RestrictionTypeOdd>()));
        settings->AddSetting("WorkingAreaCMax", std::make_shared<S::ReferenceSetting>(READ_WRITE, &cMax));
        settings->AddSetting("WorkingAreaCMin", std::make_shared<S::ReferenceSetting>(
                                                    READ_WRITE, &cMin, SettingLimits(-1000.0f, &cMax)));
        settings->AddSetting("TransformationName",
                             std::make_shared<S::LocalSetting>(READ_WRITE, std::string("none")));
        settings->AddSetting("Intrinsics", std::make_shared<S::LocalSetting>(
                                               READ_WRITE, std::make_shared<IntrinsicCameraParameters>()));
        settings->AddSetting("UserSetDefault", std::make_shared<S::LocalSetting>(READ_WRITE, 0));
        settings->AddSetting("LostFramesTotal", std::make_shared<S::LocalSetting>(READ_ONLY, 7));
        for (const char* action :
             {"ResetStreamStatistics", "SaveLastGenDCContainer", "LoadTransformation", "sdbdownload"})
            settings->AddSetting(action, std::make_shared<S::RemoteSetting>(
                                             WRITE_ONLY, nullptr, [](const SettingValue&) -> SDKError {
                                                 std::abort(); // a payload ran an action
                                             }));
        handler = std::make_unique<UserSetHandler>(settings);
        auto never = [](auto&&...) -> SDKError { std::abort(); }; // a payload reached the sensor's slots
        handler->SetFileReadCallback(never);
        handler->SetFileWriteCallback(never);
    }

    float cMax = 500.0f;
    float cMin = 100.0f;
    std::shared_ptr<SettingsInterface> settings = std::make_shared<SettingsInterface>();
    std::unique_ptr<UserSetHandler> handler;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Fixture* fixture = new Fixture; // kept: the settings carry what earlier inputs wrote
    const std::string payload(reinterpret_cast<const char*>(data), size);
    fixture->handler->LoadFromString(payload);

    // Whatever was written still makes a payload (or fails cleanly on a text that is not UTF-8), and a
    // read-only value never changes.
    std::string saved;
    fixture->handler->SaveToString(saved);
    SettingValue lost;
    if (!fixture->settings->GetValue("LostFramesTotal", lost).ok() || lost != SettingValue(7))
        std::abort();
    return 0;
}
