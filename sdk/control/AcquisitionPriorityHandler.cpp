/*
 * Translates a priority number into a decimation and stack size pair and back, using one small
 * table. A write checks the value's type and range, reads the engine, looks up the row and writes
 * the pair; a read fetches the engine and the pair and searches the same table in reverse. The
 * registered setting and the two public accessors end in the same static Write and Read, so both
 * paths follow the same rules. Nothing is cached here: the values are fetched from the interface
 * on every call.
 */
#include "sdk/control/AcquisitionPriorityHandler.h"

#include <variant>

#include "sdk/stream/SDKLogger.h"
#include "sdk/stream/SettingsInterface.h"

namespace {

// The presets of each engine; a pair not listed is refused on write and reads back as 0.
struct Preset {
    int32_t engine;
    int32_t priority;
    int32_t decimation;
    int32_t stackSize;
};

// Searched in both directions, so two things must stay unique: engine with priority for writing,
// and engine with decimation and stack size for reading back.
constexpr Preset kPresets[] = {
    {AcquisitionPriorityHandler::STRIPE_ENGINE, AcquisitionPriorityHandler::ACCURATE, 1, 23},
    {AcquisitionPriorityHandler::PHASE_ENGINE, AcquisitionPriorityHandler::ACCURATE, 1, 26},
    {AcquisitionPriorityHandler::PHASE_ENGINE, AcquisitionPriorityHandler::FAST, 2, 14},
};

// The result points into the constant table, so it stays valid and is not owned by the caller.
// Null means the engine has no such preset; INDIVIDUAL has no row either, and Write handles it
// before it gets here.
const Preset* findPreset(int32_t engine, int32_t priority)
{
    for (const Preset& p : kPresets)
        if (p.engine == engine && p.priority == priority)
            return &p;
    return nullptr;
}

constexpr const char* kEngineError = "Couldn't read acquisition engine 3D";
constexpr const char* kNoSettings = "Internal Settings not found";

} // namespace

AcquisitionPriorityHandler::AcquisitionPriorityHandler(std::shared_ptr<SettingsInterface> settingsInterface)
    : UserSettable(std::move(settingsInterface))
{
    RegisterSettings();
}

void AcquisitionPriorityHandler::RegisterSettings()
{
    if (!settings) {
        getLogger().LogMessage(ERROR,
                               "Internal Settings not found. Can't register AcquisitionPriority setting.");
        return;
    }
    std::weak_ptr<SettingsInterface> weak = settings;
    settings->AddSetting(kSettingName, std::make_shared<SettingsInterface::RemoteSetting>(
                                           READ_WRITE,
                                           [weak](SettingValue& value) {
                                               // The lock keeps the interface alive for the length
                                               // of the call. Once the interface is gone it yields
                                               // null, which ReadEngine answers with UNHANDLED.
                                               const auto locked = weak.lock();
                                               return Read(locked.get(), value);
                                           },
                                           [weak](const SettingValue& value) {
                                               const auto locked = weak.lock();
                                               return Write(locked.get(), value);
                                           }));
}

void AcquisitionPriorityHandler::UnregisterSettings()
{
    if (!settings) {
        getLogger().LogMessage(ERROR,
                               "Internal Settings not found. Can't unregister AcquisitionPriority setting.");
        return;
    }
    // Acts on the interface held now; an entry made in one held earlier is not touched.
    settings->RemoveSetting(kSettingName);
}

void AcquisitionPriorityHandler::SetSettingsInterface(std::shared_ptr<SettingsInterface> settingsInterface)
{
    // The member must be replaced first, since RegisterSettings works on it. With a null interface
    // that call only logs an error.
    settings = std::move(settingsInterface);
    RegisterSettings();
}

SDKError AcquisitionPriorityHandler::SetAcquisitionPriority(const SettingValue& value)
{
    return Write(settings.get(), value);
}

SDKError AcquisitionPriorityHandler::GetAcquisitionPriority(SettingValue& value)
{
    return Read(settings.get(), value);
}

SDKError AcquisitionPriorityHandler::ReadEngine(SettingsInterface* settingsInterface, int32_t& engine)
{
    // Starts as neither engine, so only a value really read can pass the test below. The null test
    // has to come first in that condition, and `engine` is left untouched on failure.
    int32_t value = -1;
    if (!settingsInterface || !settingsInterface->GetTypedValue("Engine3D", value).ok() ||
        (value != STRIPE_ENGINE && value != PHASE_ENGINE)) {
        getLogger().LogMessage(ERROR, "%s", kEngineError);
        return {UNHANDLED, kEngineError};
    }
    engine = value;
    return {};
}

SDKError AcquisitionPriorityHandler::ApplyPreset(SettingsInterface* settingsInterface, int32_t decimation,
                                                 int32_t stackSize)
{
    if (!settingsInterface)
        return {UNHANDLED, kNoSettings};
    // Decimation first: a refused decimation leaves the sensor as it was.
    SDKError result = settingsInterface->SetValue("Decimation", SettingValue{decimation});
    if (!result.ok())
        return result;
    // If this second write is refused, its error is returned and the decimation already written
    // stays.
    return settingsInterface->SetValue("StackSize", SettingValue{stackSize});
}

SDKError AcquisitionPriorityHandler::Write(SettingsInterface* settingsInterface, const SettingValue& value)
{
    // Matches only a value that holds an int32_t; a number held as another type is refused, not
    // converted.
    const int32_t* priority = std::get_if<int32_t>(&value);
    if (!priority)
        return {ARGUMENT_INVALID, "Set Acquisition Priority value has to be integer."};
    if (*priority < INDIVIDUAL || *priority > FAST)
        return {ARGUMENT_INVALID, "Set Acquisition Priority value has to be 0, 1 or 2."};

    int32_t engine = 0;
    SDKError result = ReadEngine(settingsInterface, engine);
    if (!result.ok())
        return result;
    // Individual writes nothing, but comes after the engine check, so even a 0 is refused while
    // the engine cannot be read.
    if (*priority == INDIVIDUAL)
        return {};

    // With two engines and priorities 1 and 2 left, stripe with FAST is the one pair without a
    // row, which is why the log text can name it. A further engine or priority would need a more
    // general message.
    const Preset* preset = findPreset(engine, *priority);
    if (!preset) {
        getLogger().LogMessage(ERROR, "Fast acquisition preset not available for Stripe acquisition engine.");
        return {ARGUMENT_INVALID, "Specfied AcquisitionPriority not available."};
    }
    return ApplyPreset(settingsInterface, preset->decimation, preset->stackSize);
}

SDKError AcquisitionPriorityHandler::Read(SettingsInterface* settingsInterface, SettingValue& value)
{
    int32_t engine = 0;
    SDKError result = ReadEngine(settingsInterface, engine);
    if (!result.ok())
        return result;
    if (!settingsInterface)
        return {UNHANDLED, kNoSettings};

    int32_t decimation = 0;
    if (!settingsInterface->GetTypedValue("Decimation", decimation).ok())
        return {FEATURE_NOT_READABLE, "Couldn't read decimation"};
    int32_t stackSize = 0;
    if (!settingsInterface->GetTypedValue("StackSize", stackSize).ok())
        return {FEATURE_NOT_READABLE, "Couldn't read stacksize"};

    // Stays 0 unless a row matches in all three numbers. Phase engine with 2 and 14 gives 2
    // (FAST); phase engine with 1 and 23 gives 0, because 23 belongs to the stripe row.
    int32_t priority = INDIVIDUAL;
    for (const Preset& p : kPresets)
        if (p.engine == engine && p.decimation == decimation && p.stackSize == stackSize)
            priority = p.priority;
    value = priority;
    return {};
}
