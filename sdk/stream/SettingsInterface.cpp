/*
 * Keeps a table of named settings and passes each read, write or bound query on to the object
 * registered under the name. Within a setting a write has to pass the access mode, then the limits
 * and the restriction, before it reaches a stored value, a referenced variable or a supplied
 * function. Wrappers chain a further setting behind their own functions under one name. The table
 * lock covers lookup and registration but not the work of the setting found, which a shared
 * pointer keeps alive meanwhile. A name clash is thrown, while access errors come back as
 * SDKError.
 */
#include "sdk/stream/SettingsInterface.h"

#include <charconv>
#include <cmath>
#include <stdexcept>

#include "sdk/stream/SDKLogger.h"

namespace {

const char* const kTypeMismatch = "Passed argument Type doesn't match expected.";
const char* const kClashText = "Trying to overwrite existing setting. Use unique setting names!!";

// The answer when the access mode permits an operation but there is no function, or no non-null
// target to read, that could carry it out.
SDKError missingFunction()
{
    return SDKError(UNHANDLED, "Feature has no function for this access.");
}

// The value as the out-of-bounds message shows it: decimal integers, floats with six decimals.
std::string boundsText(const SettingValue& value)
{
    if (const int32_t* integer = std::get_if<int32_t>(&value))
        return std::to_string(*integer);
    // The value must hold a float by now, or std::get throws. The longest float has 39 digits
    // before the point, so sign, point and six decimals bring it to 47 characters, well within the
    // buffer.
    char buffer[128];
    const auto [end, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, static_cast<double>(std::get<float>(value)),
                      std::chars_format::fixed, 6);
    return ec == std::errc() ? std::string(buffer, end) : std::string();
}

// One bound as a number; false for a pointer bound that points nowhere.
struct Bound {
    // `isInteger` tells which of the two numbers counts; readBound leaves the other at zero.
    bool isInteger = false;
    int32_t integer = 0;
    float real = 0.0f;
};

// Pointer bounds are followed at the moment of the call, so a range can move with the variable it
// points to. When the result is false `bound` is untouched: SettingLimits::Check then leaves that
// side open, while limitAsValue reports an error.
bool readBound(const LimitValue& limit, Bound& bound)
{
    switch (limit.index()) {
    case 0:
        if (const int32_t* p = std::get<0>(limit)) {
            bound = {true, *p, 0.0f};
            return true;
        }
        return false;
    case 1:
        bound = {true, std::get<1>(limit), 0.0f};
        return true;
    case 2:
        if (const float* p = std::get<2>(limit)) {
            bound = {false, 0, *p};
            return true;
        }
        return false;
    case 3:
        bound = {false, 0, std::get<3>(limit)};
        return true;
    default:
        return false;
    }
}

// Integers against integer bounds compare exactly; any float on either side compares as float.
bool belowBound(const SettingValue& value, const Bound& bound)
{
    if (const int32_t* v = std::get_if<int32_t>(&value)) {
        // The comparison is strict, so a value equal to the bound is still inside: with a minimum
        // of 5, 5 passes and 4 is below. Against a minimum of 5.5 the integer 5 becomes 5.0 and is
        // below.
        if (bound.isInteger)
            return *v < bound.integer;
        return static_cast<float>(*v) < bound.real;
    }
    const float f = std::get<float>(value);
    return f < (bound.isInteger ? static_cast<float>(bound.integer) : bound.real);
}

bool aboveBound(const SettingValue& value, const Bound& bound)
{
    if (const int32_t* v = std::get_if<int32_t>(&value)) {
        if (bound.isInteger)
            return *v > bound.integer;
        return static_cast<float>(*v) > bound.real;
    }
    const float f = std::get<float>(value);
    return f > (bound.isInteger ? static_cast<float>(bound.integer) : bound.real);
}

// The answer takes the type of the bound, integer or float, whatever type the setting's value has.
// On an error `value` keeps what it held.
SDKError limitAsValue(const SettingLimits& limits, const LimitValue& limit, SettingValue& value)
{
    if (!limits.defined)
        return SDKError(FEATURE_NOT_FOUND, "Feature has no limits defined.");
    Bound bound;
    // Limits are marked as defined, but this side has no readable bound, for instance a null
    // pointer.
    if (!readBound(limit, bound))
        return SDKError(UNHANDLED, "Feature limits defined but not supported.");
    if (bound.isInteger)
        value = bound.integer;
    else
        value = bound.real;
    return SDKError(SUCCESS);
}

} // namespace

SDKError SettingLimits::Check(const SettingValue& value) const
{
    // This has to come first: belowBound, aboveBound and boundsText take whatever is not an
    // integer to be a float, and std::get would throw on a text.
    if (!std::holds_alternative<int32_t>(value) && !std::holds_alternative<float>(value))
        return SDKError(ARGUMENT_INVALID, kTypeMismatch);
    // NaN compares false with every bound; it is no value within any range.
    const float* real = std::get_if<float>(&value);
    bool outside = real != nullptr && std::isnan(*real);
    Bound bound;
    // A side without a readable bound restricts nothing. With bounds 0 and 10, 10 passes both
    // tests, and 11 passes the first and fails the second, giving "Set Value 11 is out of bounds."
    if (!outside && readBound(min, bound))
        outside = belowBound(value, bound);
    if (!outside && readBound(max, bound))
        outside = aboveBound(value, bound);
    if (outside)
        return SDKError(ARGUMENT_OUT_OF_RANGE, "Set Value " + boundsText(value) + " is out of bounds.");
    return SDKError(SUCCESS);
}

// ---- BaseSetting -------------------------------------------------------------------------------

SettingsInterface::BaseSetting::BaseSetting(AccessMode accessMode, SettingLimits settingLimits,
                                            std::shared_ptr<RestrictionType> settingRestriction)
    : access(accessMode), limits(settingLimits), restriction(std::move(settingRestriction))
{
}

// Answers from the limits alone without asking for read access, so a setting that can't be read
// still tells its range.
SDKError SettingsInterface::BaseSetting::GetMin(SettingValue& value)
{
    return limitAsValue(limits, limits.min, value);
}

SDKError SettingsInterface::BaseSetting::GetMax(SettingValue& value)
{
    return limitAsValue(limits, limits.max, value);
}

SDKError SettingsInterface::BaseSetting::CheckValue(const SettingValue& value) const
{
    // Without defined limits even the type test is skipped, and a text can get through unless the
    // restriction refuses it. With limits 1 to 9 and the odd restriction, 11 stops here, while 4
    // passes here and is refused by the restriction.
    if (limits.defined) {
        SDKError result = limits.Check(value);
        if (!result.ok())
            return result;
    }
    if (restriction)
        return restriction->Check(value);
    return SDKError(SUCCESS);
}

SDKError SettingsInterface::BaseSetting::NotReadable()
{
    return SDKError(FEATURE_NOT_READABLE, "Feature not readable.");
}

SDKError SettingsInterface::BaseSetting::NotWriteable()
{
    return SDKError(FEATURE_NOT_WRITEABLE, "Feature not writeable.");
}

// ---- LocalSetting ------------------------------------------------------------------------------

SettingsInterface::LocalSetting::LocalSetting(AccessMode accessMode, SettingValue initial,
                                              SettingLimits settingLimits,
                                              std::shared_ptr<RestrictionType> settingRestriction)
    : BaseSetting(accessMode, settingLimits, std::move(settingRestriction)), value_(std::move(initial))
{
}

SDKError SettingsInterface::LocalSetting::GetValue(SettingValue& value)
{
    if (!IsReadable())
        return NotReadable();
    // The copy is made under the mutex so that a write from another thread can't change the value
    // halfway through.
    std::lock_guard<std::mutex> guard(valueMutex_);
    value = value_;
    return SDKError(SUCCESS);
}

SDKError SettingsInterface::LocalSetting::SetValue(const SettingValue& value)
{
    if (!IsWritable())
        return NotWriteable();
    SDKError checked = CheckValue(value);
    if (!checked.ok())
        return checked;
    // The lock is needed only for the assignment, as the check looks at the argument and not at
    // the stored value. The new value brings its own type with it: once 2.5 is accepted, the
    // setting holds a float even if it held an integer before.
    std::lock_guard<std::mutex> guard(valueMutex_);
    value_ = value;
    return SDKError(SUCCESS);
}

// ---- RemoteSetting -----------------------------------------------------------------------------

SettingsInterface::RemoteSetting::RemoteSetting(AccessMode accessMode, Getter getterFn, Setter setterFn,
                                                SettingLimits settingLimits,
                                                std::shared_ptr<RestrictionType> settingRestriction)
    : BaseSetting(accessMode, settingLimits, std::move(settingRestriction)), getter(std::move(getterFn)),
      setter(std::move(setterFn))
{
}

SDKError SettingsInterface::RemoteSetting::GetValue(SettingValue& value)
{
    if (!IsReadable())
        return NotReadable();
    // The access mode is tested before the function, so a setting that is not readable says so
    // even when it also has no getter.
    if (!getter)
        return missingFunction();
    return getter(value);
}

SDKError SettingsInterface::RemoteSetting::SetValue(const SettingValue& value)
{
    if (!IsWritable())
        return NotWriteable();
    // Runs before the setter is looked at, so a refused value never reaches it and a bad value is
    // reported ahead of a missing setter.
    SDKError checked = CheckValue(value);
    if (!checked.ok())
        return checked;
    if (!setter)
        return missingFunction();
    return setter(value);
}

// ---- RemoteSettingKvor -------------------------------------------------------------------------

SettingsInterface::RemoteSettingKvor::RemoteSettingKvor(std::string name, AccessMode accessMode,
                                                        ReadFunction readFn, WriteFunction writeFn,
                                                        SettingLimits settingLimits,
                                                        std::shared_ptr<RestrictionType> settingRestriction)
    : BaseSetting(accessMode, settingLimits, std::move(settingRestriction)), read(std::move(readFn)),
      write(std::move(writeFn)), deviceName(std::move(name))
{
}

// The common path of GetValue, GetMin and GetMax, which differ only in `which`. All three
// therefore need read access, unlike the bounds of a BaseSetting. The function receives
// `deviceName`, which is independent of the name the setting is registered under.
SDKError SettingsInterface::RemoteSettingKvor::Read(SettingValue& value, ValueType which)
{
    if (!IsReadable())
        return NotReadable();
    if (!read)
        return missingFunction();
    return read(deviceName, value, which);
}

SDKError SettingsInterface::RemoteSettingKvor::GetValue(SettingValue& value)
{
    return Read(value, VALUE_CURRENT);
}

// The sensor knows its own bounds; the setting's limits are not consulted for these answers.
SDKError SettingsInterface::RemoteSettingKvor::GetMin(SettingValue& value)
{
    return Read(value, VALUE_MIN);
}

SDKError SettingsInterface::RemoteSettingKvor::GetMax(SettingValue& value)
{
    return Read(value, VALUE_MAX);
}

SDKError SettingsInterface::RemoteSettingKvor::SetValue(const SettingValue& value)
{
    if (!IsWritable())
        return NotWriteable();
    // The setting's own limits do count for writes: a value outside them is refused here without
    // the write function being called.
    SDKError checked = CheckValue(value);
    if (!checked.ok())
        return checked;
    if (!write)
        return missingFunction();
    return write(deviceName, value);
}

// ---- ReferenceSetting --------------------------------------------------------------------------

SettingsInterface::ReferenceSetting::ReferenceSetting(AccessMode accessMode, SettingReference target,
                                                      SettingLimits settingLimits,
                                                      std::shared_ptr<RestrictionType> settingRestriction)
    : BaseSetting(accessMode, settingLimits, std::move(settingRestriction)), reference(target)
{
}

SDKError SettingsInterface::ReferenceSetting::GetValue(SettingValue& value)
{
    if (!IsReadable())
        return NotReadable();
    // The kind of target decides the type of the value returned. A null pointer of any kind
    // matches none of the branches and ends in the missing-function answer, so it is never
    // followed.
    if (int32_t* const* integer = std::get_if<int32_t*>(&reference);
        integer != nullptr && *integer != nullptr)
        value = **integer;
    else if (float* const* real = std::get_if<float*>(&reference); real != nullptr && *real != nullptr)
        value = **real;
    else if (std::string* const* text = std::get_if<std::string*>(&reference);
             text != nullptr && *text != nullptr)
        value = **text;
    else
        return missingFunction();
    return SDKError(SUCCESS);
}

SDKError SettingsInterface::ReferenceSetting::SetValue(const SettingValue& value)
{
    if (!IsWritable())
        return NotWriteable();
    SDKError checked = CheckValue(value);
    if (!checked.ok())
        return checked;
    return assignToReference(value);
}

// Expects a value that has already passed CheckValue. Integers and floats convert into each other,
// but text goes only into a text target.
SDKError SettingsInterface::ReferenceSetting::assignToReference(const SettingValue& value)
{
    if (int32_t* const* integer = std::get_if<int32_t*>(&reference);
        integer != nullptr && *integer != nullptr) {
        if (const int32_t* v = std::get_if<int32_t>(&value)) {
            **integer = *v;
            return SDKError(SUCCESS);
        }
        // 3.9 is stored as 3 and -3.9 as -3. The upper test is "not below 2147483648" because
        // 2147483647 has no exact float; the nearest float under the limit is 2147483520.
        // Converting a float outside the range would be undefined behaviour.
        if (const float* f = std::get_if<float>(&value)) {
            // Toward zero, and only when the result is a 32-bit number at all.
            if (std::isnan(*f) || *f < -2147483648.0f || *f >= 2147483648.0f)
                return SDKError(ARGUMENT_OUT_OF_RANGE,
                                "Set Value " + boundsText(value) + " is out of bounds.");
            **integer = static_cast<int32_t>(*f);
            return SDKError(SUCCESS);
        }
    } else if (float* const* real = std::get_if<float*>(&reference); real != nullptr && *real != nullptr) {
        if (const float* f = std::get_if<float>(&value)) {
            **real = *f;
            return SDKError(SUCCESS);
        }
        // A float holds integers exactly up to 16777216; beyond that the stored number may be
        // rounded, as 16777217 becomes 16777216.
        if (const int32_t* v = std::get_if<int32_t>(&value)) {
            **real = static_cast<float>(*v);
            return SDKError(SUCCESS);
        }
    } else if (std::string* const* text = std::get_if<std::string*>(&reference);
               text != nullptr && *text != nullptr) {
        if (const std::string* t = std::get_if<std::string>(&value)) {
            **text = *t;
            return SDKError(SUCCESS);
        }
    }
    // Reached with a null target or a value kind the target can't take; nothing has been written
    // in either case.
    return SDKError(ARGUMENT_INVALID, kTypeMismatch);
}

// ---- LockableReferenceSetting ------------------------------------------------------------------

SettingsInterface::LockableReferenceSetting::LockableReferenceSetting(
    AccessMode accessMode, SettingReference target, std::shared_ptr<std::mutex> guard,
    SettingLimits settingLimits, std::shared_ptr<RestrictionType> settingRestriction)
    : ReferenceSetting(accessMode, target, settingLimits, std::move(settingRestriction)),
      mutex(std::move(guard))
{
}

SDKError SettingsInterface::LockableReferenceSetting::SetValue(const SettingValue& value)
{
    // Without a mutex this behaves as a plain reference setting. With one, the calling thread must
    // not hold it already, because a std::mutex can't be locked twice by the same thread.
    if (!mutex)
        return ReferenceSetting::SetValue(value);
    // The check runs under the owner's mutex too: pointer limits may follow values it guards.
    std::lock_guard<std::mutex> guard(*mutex);
    return ReferenceSetting::SetValue(value);
}

// ---- WrapperSetting ----------------------------------------------------------------------------

SettingsInterface::WrapperSetting::WrapperSetting(AccessMode accessMode, Getter getterFn, Setter setterFn,
                                                  int32_t wrapOrder, SettingLimits settingLimits,
                                                  std::shared_ptr<RestrictionType> settingRestriction)
    : RemoteSetting(accessMode, std::move(getterFn), std::move(setterFn), settingLimits,
                    std::move(settingRestriction)),
      order(wrapOrder)
{
}

void SettingsInterface::WrapperSetting::SetWrapped(std::shared_ptr<BaseSetting> setting)
{
    std::lock_guard<std::mutex> guard(wrappedMutex_);
    wrapped = std::move(setting);
}

// Hands out a shared pointer, so callers can use the inner setting after the mutex is released and
// it survives a SetWrapped that happens meanwhile.
std::shared_ptr<SettingsInterface::BaseSetting> SettingsInterface::WrapperSetting::GetWrapped() const
{
    std::lock_guard<std::mutex> guard(wrappedMutex_);
    return wrapped;
}

SDKError SettingsInterface::WrapperSetting::GetValue(SettingValue& value)
{
    if (!IsReadable())
        return NotReadable();
    const std::shared_ptr<BaseSetting> inner = GetWrapped();
    if (!inner)
        return RemoteSetting::GetValue(value);
    // Both reads fill the same `value`, so the later one decides the result. If the wrapper's
    // getter gives 1 and the inner setting gives 2, order 0 returns 2. With any other order the
    // getter runs last, finds the inner answer already in `value` and can replace or adjust it.
    if (order == 0) {
        SDKError own = RemoteSetting::GetValue(value);
        if (!own.ok())
            return own;
        return inner->GetValue(value);
    }
    SDKError first = inner->GetValue(value);
    if (!first.ok())
        return first;
    return RemoteSetting::GetValue(value);
}

SDKError SettingsInterface::WrapperSetting::SetValue(const SettingValue& value)
{
    if (!IsWritable())
        return NotWriteable();
    const std::shared_ptr<BaseSetting> inner = GetWrapped();
    if (!inner)
        return RemoteSetting::SetValue(value);
    // Order 0 writes through the wrapper's own setter first, any other order through the inner
    // setting first. Both receive the same value, and each applies its own access mode, limits and
    // restriction. An error in the first step prevents the second; an error in the second is
    // returned while the first write stays in place.
    if (order == 0) {
        SDKError own = RemoteSetting::SetValue(value);
        if (!own.ok())
            return own;
        return inner->SetValue(value);
    }
    SDKError first = inner->SetValue(value);
    if (!first.ok())
        return first;
    return RemoteSetting::SetValue(value);
}

// ---- SettingsInterface -------------------------------------------------------------------------

std::string SettingsInterface::NormalizeName(const std::string& name)
{
    std::string lower(name);
    // Only the ASCII letters A to Z change, whatever the locale, so "GainMode" and "gainmode" are
    // one key. Other bytes stay as they are.
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

namespace {
// True when `start` is `target` or reaches it through wrapped settings: wrapping it would close a
// loop that an operation would run round forever.
bool reaches(const std::shared_ptr<SettingsInterface::BaseSetting>& start,
             const SettingsInterface::BaseSetting* target)
{
    // If W2 wraps W1 and W1 wraps S, a search from W2 for S visits all three and finds it. Holding
    // a shared pointer at each step keeps the setting being examined alive.
    std::shared_ptr<SettingsInterface::BaseSetting> current = start;
    while (current) {
        if (current.get() == target)
            return true;
        // Only wrappers lead on to another setting, so anything else ends the chain.
        const auto* wrapper = dynamic_cast<const SettingsInterface::WrapperSetting*>(current.get());
        if (wrapper == nullptr)
            return false;
        current = wrapper->GetWrapped();
    }
    return false;
}
} // namespace

// False means a null setting only; a clash throws. The exclusive lock is held from the lookup to
// the change, so no other thread can alter the entry between the decision and the act.
bool SettingsInterface::AddSetting(const std::string& name, std::shared_ptr<BaseSetting> setting)
{
    if (!setting)
        return false;
    const std::string key = NormalizeName(name);
    std::unique_lock<std::shared_mutex> exclusive(lock_);
    auto found = features_.find(key);
    if (found == features_.end()) {
        features_.emplace(key, std::move(setting));
        return true;
    }
    // A reference to the table's slot, so assigning to it replaces the registered setting in
    // place.
    std::shared_ptr<BaseSetting>& registered = found->second;
    auto* newWrapper = dynamic_cast<WrapperSetting*>(setting.get());
    auto* oldWrapper = dynamic_cast<WrapperSetting*>(registered.get());
    // A new wrapper goes on the outside of what is registered: S, then W1, then W2 gives W2 around
    // W1 around S. The search stops a wrapper already in the chain from being added again.
    if (newWrapper != nullptr && !reaches(registered, newWrapper)) {
        // Must precede the next line, which overwrites the slot; the new wrapper would otherwise
        // have nothing to pass calls on to.
        newWrapper->SetWrapped(registered);
        registered = std::move(setting);
        return true;
    }
    // Lets a wrapper be registered before the setting it is meant for: the plain setting goes
    // behind the wrapper, which keeps its place in the table.
    if (newWrapper == nullptr && oldWrapper != nullptr && !reaches(setting, oldWrapper)) {
        oldWrapper->SetWrapped(std::move(setting));
        return true;
    }
    // Left over are two plain settings under one name and additions that would close a loop. The
    // table is unchanged.
    getLogger().LogError("Settings Exception on: " + name + " - " + kClashText);
    exclusive.unlock();
    throw std::invalid_argument(kClashText);
}

bool SettingsInterface::RemoveSetting(const std::string& name)
{
    const std::string key = NormalizeName(name);
    std::shared_ptr<BaseSetting> removed; // released after the lock, should its destructor do work
    std::unique_lock<std::shared_mutex> exclusive(lock_);
    auto found = features_.find(key);
    if (found == features_.end())
        return false;
    // Takes the outermost setting out of the table, and with it whatever it wraps. Holders of a
    // shared pointer from FindSetting can go on using theirs.
    removed = std::move(found->second);
    features_.erase(found);
    exclusive.unlock();
    return true;
}

SDKError SettingsInterface::FindSetting(const std::string& name, std::shared_ptr<BaseSetting>& setting)
{
    const std::string key = NormalizeName(name);
    // Shared, so lookups run side by side, and released on return. The operation on the setting
    // then runs without this lock, so a slow read or write does not hold up the table.
    std::shared_lock<std::shared_mutex> shared(lock_);
    auto found = features_.find(key);
    // `setting` is left alone in this case, and the message shows the name as the caller wrote it,
    // not the lower-case key.
    if (found == features_.end())
        return SDKError(FEATURE_NOT_FOUND, name + " not found in FeatureMap");
    setting = found->second;
    return SDKError(SUCCESS);
}

SDKError SettingsInterface::GetValue(const std::string& name, SettingValue& value)
{
    std::shared_ptr<BaseSetting> setting;
    SDKError found = FindSetting(name, setting);
    // The setting is touched only after a successful lookup, as the pointer is null otherwise.
    return found.ok() ? setting->GetValue(value) : found;
}

SDKError SettingsInterface::GetMin(const std::string& name, SettingValue& value)
{
    std::shared_ptr<BaseSetting> setting;
    SDKError found = FindSetting(name, setting);
    return found.ok() ? setting->GetMin(value) : found;
}

SDKError SettingsInterface::GetMax(const std::string& name, SettingValue& value)
{
    std::shared_ptr<BaseSetting> setting;
    SDKError found = FindSetting(name, setting);
    return found.ok() ? setting->GetMax(value) : found;
}

SDKError SettingsInterface::SetValue(const std::string& name, const SettingValue& value)
{
    std::shared_ptr<BaseSetting> setting;
    SDKError found = FindSetting(name, setting);
    return found.ok() ? setting->SetValue(value) : found;
}

SettingsInterface::FeatureMap SettingsInterface::GetSettings()
{
    std::shared_lock<std::shared_mutex> shared(lock_);
    // A copy of the table with lower-case names. Later additions and removals don't show in it,
    // but the settings themselves are shared, so writing to one changes the live setting.
    return features_;
}

template <typename T> SDKError SettingsInterface::getTyped(const std::string& name, T& value)
{
    SettingValue read;
    SDKError result = GetValue(name, read);
    if (!result.ok())
        return result;
    // No conversion takes place: asking for a text from an integer setting is an error, and
    // `value` is then unchanged. A matrix setting holding an empty pointer counts as a match, so
    // success can still deliver a null pointer.
    T* typed = std::get_if<T>(&read);
    if (typed == nullptr)
        return SDKError(ARGUMENT_INVALID, "Get setting value type missmatch.");
    value = std::move(*typed);
    return SDKError(SUCCESS);
}

SDKError SettingsInterface::GetTypedValue(const std::string& name, std::string& value)
{
    return getTyped(name, value);
}

SDKError SettingsInterface::GetTypedValue(const std::string& name, int32_t& value)
{
    return getTyped(name, value);
}

SDKError SettingsInterface::GetTypedValue(const std::string& name, std::shared_ptr<cv::Matx44d>& value)
{
    return getTyped(name, value);
}

void OwnedSettings::Add(std::vector<Entry> entries)
{
    // Remembers where this batch starts. With 5 entries present and a clash on the third new one,
    // the list has grown to 7 and is taken back to 5; the earlier entries stay registered.
    const size_t mark = registered_.size();
    try {
        for (const auto& [name, setting] : entries) {
            settings_->AddSetting(name, setting);
            registered_.emplace_back(name, setting);
        }
    } catch (...) {
        RemoveSince(mark);
        // Passes the original exception on, so the caller learns of the clash after the batch has
        // been withdrawn.
        throw;
    }
}

void OwnedSettings::RemoveSince(size_t mark)
{
    // Works from the newest entry back, so a wrapper added after its inner setting goes first. A
    // mark of 0 empties the list.
    while (registered_.size() > mark) {
        const auto& [name, setting] = registered_.back();
        std::shared_ptr<SettingsInterface::BaseSetting> current;
        // The name may by now belong to another setting, or to a wrapper put around this one;
        // comparing the pointers leaves such an entry in the table.
        if (settings_ && settings_->FindSetting(name, current).ok() && current == setting)
            settings_->RemoveSetting(name);
        // Done even if nothing was removed from the table, or the loop would not end. `name` and
        // `setting` refer into this element and are invalid afterwards.
        registered_.pop_back();
    }
}
