/*
 * Saves the read-write settings of a settings interface as one JSON object and writes such an
 * object back, with a string, a disk file or a numbered user set on the device as the other end.
 * Every save builds its text in MakePayload and every load ends in LoadFromString. The work is
 * done by a shared State, which the public methods call directly and the registered settings reach
 * through a weak pointer. Device transfers run through callbacks that must be set beforehand,
 * otherwise they answer UNHANDLED. Only loads from disk or device change the current user set
 * number.
 */
#include "sdk/control/UserSetHandler.h"

#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "sdk/stream/SDKLogger.h"

// Keys that a load passes over without an error. LoadDefaultUserSet reads usersetdefault to choose
// its set, so a loaded payload must not change that choice.
const std::set<std::string> reservedUserSetNames = {"usersetdefault"};

namespace {

using json = nlohmann::json;

const char* const kIntegerExpected = "Wrong argument type. Integer expected.";
const char* const kStringExpected = "Wrong argument type. String expected. ";
const char* const kNoArgumentExpected = "Wrong argument type. No argument expected.";
const char* const kSerializeFailed = "Failed to serialize user set.";
const char* const kSerializeToStringFailed = "Failed to serialize user set to string.";

// Keys and messages of a payload come from outside: one log line must stay one line.
std::string printable(const std::string& text)
{
    std::string shown(text);
    // Each control byte becomes one space, so the length stays the same. The cast matters where
    // char is signed: bytes of 0x80 and above, as in UTF-8 text, would otherwise be negative and
    // be blanked too.
    for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = ' ';
    return shown;
}

void logError(const std::string& line)
{
    // The text goes in as an argument and not as the format, so a percent sign in a payload key is
    // printed as it stands.
    getLogger().LogMessage(ERROR, "%s", printable(line).c_str());
}

// A user-set number from an integer, or from a float truncated toward zero.
SDKError userSetNumber(const SettingValue& value, int32_t& number)
{
    if (const int32_t* integer = std::get_if<int32_t>(&value)) {
        number = *integer;
        return {};
    }
    if (const float* real = std::get_if<float>(&value)) {
        // Widened to double so that both 32-bit limits are exact; as a float, 2147483647 would
        // round up to 2147483648 and let that value through. 3.9 gives 3 and -3.9 gives -3.
        // Infinity and NaN pass through trunc unchanged and are refused by the check.
        const double truncated = std::trunc(static_cast<double>(*real));
        // A float beyond the 32-bit range has no integer to give (and converting it would be undefined).
        if (!std::isfinite(truncated) || truncated < -2147483648.0 || truncated > 2147483647.0)
            return {ARGUMENT_OUT_OF_RANGE, "User set number out of range."};
        number = static_cast<int32_t>(truncated);
        return {};
    }
    return {ARGUMENT_INVALID, kIntegerExpected};
}

// The setting value of one payload item, or the reason it has none.
SDKError itemValue(const json& item, SettingValue& value)
{
    // The parser stores a negative integer as number_integer, any other as number_unsigned, and
    // one too large for 64 bits as number_float. So 3000000000 is refused as an integer, while
    // 3000000000.0 is accepted as a float.
    switch (item.type()) {
    case json::value_t::string:
        value = item.get_ref<const std::string&>();
        return {};
    case json::value_t::number_integer: {
        const int64_t number = item.get<int64_t>();
        if (number < INT32_MIN || number > INT32_MAX)
            return {ARGUMENT_OUT_OF_RANGE, "Integer out of the 32-bit range."};
        value = static_cast<int32_t>(number);
        return {};
    }
    case json::value_t::number_unsigned: {
        const uint64_t number = item.get<uint64_t>();
        if (number > static_cast<uint64_t>(INT32_MAX))
            return {ARGUMENT_OUT_OF_RANGE, "Integer out of the 32-bit range."};
        value = static_cast<int32_t>(number);
        return {};
    }
    case json::value_t::number_float: {
        const double number = item.get<double>();
        // Checked before narrowing, because converting a double outside the float range is
        // undefined. Within the range the value may still lose digits.
        if (!std::isfinite(number) || std::fabs(number) > static_cast<double>(FLT_MAX))
            return {ARGUMENT_OUT_OF_RANGE, "Float out of the 32-bit range."};
        value = static_cast<float>(number);
        return {};
    }
    // Booleans, arrays, objects and null end here. LoadFromString recognises an unsupported type
    // by this ARGUMENT_INVALID, so the range errors above need a different code.
    default:
        return {ARGUMENT_INVALID, "Unsupported value type."};
    }
}

// A write the sensor did not answer: it timed out, or the connection was lost or cancelled.  Every
// further write would wait as long again or fail the same way.
bool sensorDidNotAnswer(const SDKError& result)
{
    return result.code == TIMEOUT || result.code == SOCKET_COMMUNICATION;
}

// One item still to be written. `value` points into the parsed document, which must therefore
// outlive the item and stay unchanged; `failure` holds the error of the latest attempt.
struct PendingItem {
    std::string key;
    const json* value;
    SDKError failure;
};

// The items of a parsed payload: an object's by ascending key, an array's by index (the decimal index
// its key), a single value as one item with an empty key.
std::vector<PendingItem> itemsOf(const json& document)
{
    std::vector<PendingItem> items;
    if (document.is_object()) {
        for (auto it = document.begin(); it != document.end(); ++it)
            items.push_back({it.key(), &it.value(), {}});
    } else if (document.is_array()) {
        for (size_t i = 0; i < document.size(); ++i)
            items.push_back({std::to_string(i), &document[i], {}});
    } else if (!document.is_null()) {
        // A null document gives no items, so loading it succeeds and writes nothing. That matches
        // settingsToJson, whose result stays null when there is nothing to save.
        items.push_back({std::string(), &document, {}});
    }
    return items;
}

std::string extensionOf(const std::string& path)
{
    // The result includes the dot, and only the last ending counts: "a.b.json" gives ".json". A
    // name that merely starts with a dot, such as ".json", has no extension.
    return std::filesystem::path(path).extension().string();
}

} // namespace

// Everything the registered settings need, kept apart from the handler so that an action already
// running can finish on a live object while the handler is being destroyed.
struct UserSetHandler::State {
    explicit State(std::shared_ptr<SettingsInterface> settingsInterface)
        : settings(std::move(settingsInterface))
    {
    }

    SDKError MakePayload(std::string& payload, const char* failureMessage);
    SDKError LoadFromString(const std::string& payload);
    SDKError LoadFromDisk(const std::string& path);
    SDKError SaveToDisk(const std::string& path);
    SDKError SaveToDevice(int32_t userSet);
    SDKError LoadFromDevice(int32_t userSet, uint32_t timeoutMs);
    SDKError LoadDefaultUserSet();
    SDKError FollowDeviceReset();

    const std::shared_ptr<SettingsInterface> settings;
    // -1 while no user set of the device is known to be loaded. Atomic because it is read and
    // written without a lock.
    std::atomic<int32_t> currentUserSet{-1};
    // Guards the three callbacks below. It is held only to copy, assign or clear them, never while
    // one runs, so a slow transfer does not block the setters or the destructor.
    std::mutex callbackMutex;
    FileReadCallback fileReadCallback;
    FileWriteCallback fileWriteCallback;
    StreamSwitchCallback streamSwitchCallback;
};

SDKError UserSetHandler::State::MakePayload(std::string& payload, const char* failureMessage)
{
    // Reads the current value of each read-write setting. If the dump throws, `payload` keeps its
    // earlier content.
    const json object = settingsToJson(settings->GetSettings());
    try {
        // Strict: a text value that is not valid UTF-8 cannot be written as JSON.
        payload = object.dump(-1, ' ', false, json::error_handler_t::strict);
    } catch (const json::exception&) {
        return {FILE_FORMAT_INVALID, failureMessage};
    }
    return {};
}

// Writes the items of a payload in several passes. There is no rollback: settings written before a
// failure keep their new values, so an error can mean a partly loaded set.
SDKError UserSetHandler::State::LoadFromString(const std::string& payload)
{
    // With exceptions switched off, malformed text, an empty string included, gives a discarded
    // value instead of a throw.
    const json document = json::parse(payload, nullptr, false);
    if (document.is_discarded())
        return {FILE_FORMAT_INVALID, "Failed to parse user set payload"};

    std::vector<PendingItem> pending = itemsOf(document);
    // A failed item is tried again after the others, since one setting may be accepted only once
    // another has been written. If "a" is refused until "b" is set, the first pass keeps "a" and
    // writes "b", and a second pass then writes "a" and leaves nothing pending.
    for (int pass = 0; pass < kLoadPasses && !pending.empty(); ++pass) {
        std::vector<PendingItem> kept;
        for (PendingItem& item : pending) {
            // Dropped without being kept or logged, so neither a reserved name nor a null value
            // can make the load fail.
            if (reservedUserSetNames.count(item.key) != 0 || item.value->is_null())
                continue;
            SettingValue value;
            SDKError result = itemValue(*item.value, value);
            // No look-up is needed for a type that cannot be converted. The item is kept all the
            // same, so it fails in every pass and the load ends with an error. An out-of-range
            // number takes the common path below instead, where `result` already holds its error.
            if (result.code == ARGUMENT_INVALID) {
                logError("Loading user set unsupported type for feature " + item.key);
                kept.push_back({std::move(item.key), item.value, std::move(result)});
                continue;
            }
            std::shared_ptr<SettingsInterface::BaseSetting> setting;
            // Each of the following steps runs only if the one before succeeded, so `setting` is
            // used only after a successful look-up, and the first error is the one reported.
            if (result.ok())
                result = settings->FindSetting(item.key, setting);
            // Only what a saved user set can hold: an action or a file path in a payload would let a
            // file or the sensor make the SDK act.
            if (result.ok() && setting->GetAccessMode() != READ_WRITE)
                result = {FEATURE_NOT_WRITEABLE, "Feature is not a read-write setting."};
            // The write itself; for a setting held by the sensor this may wait for an answer,
            // which is why the result is checked for a lost sensor before anything else.
            if (result.ok())
                result = setting->SetValue(value);
            if (sensorDidNotAnswer(result)) {
                // A sensor that does not answer would make every item left wait its own time-out, pass
                // after pass: the load ends here, with the items already written left as they are.
                logError("Loading user set stopped at feature " + item.key + ": " + result.message);
                return {result.code, "Loading user set stopped at feature " + printable(item.key) + ": " +
                                         printable(result.message)};
            }
            if (!result.ok()) {
                // Logged before the key and the result are moved into the kept item.
                logError("Loading user set failed for feature " + item.key + ": " + result.message);
                kept.push_back({std::move(item.key), item.value, std::move(result)});
            }
        }
        // The kept items form an object for the next pass: ascending key order.
        std::stable_sort(kept.begin(), kept.end(),
                         [](const PendingItem& a, const PendingItem& b) { return a.key < b.key; });
        // Items of an object are in this order already, but those of an array change from index to
        // text order: in the second pass "10" comes before "2". If nothing was kept, the loop ends
        // early.
        pending = std::move(kept);
    }
    if (pending.empty())
        return {};
    logError("The UserSetFile contains invalid elements and could not be loaded");
    // Whatever is left failed in the last pass as well. The caller gets only the error of the
    // first key in order; the log has a line for each failed attempt.
    const PendingItem& first = pending.front();
    return {first.failure.code, "Loading user set failed for feature " + printable(first.key) + ": " +
                                    printable(first.failure.message)};
}

SDKError UserSetHandler::State::SaveToDisk(const std::string& requested)
{
    // Built before the file is opened: opening with "wb" empties an existing file, so a set that
    // cannot be serialized must fail first to leave the old file intact.
    std::string payload;
    if (!MakePayload(payload, kSerializeFailed).ok())
        return {FILE_FORMAT_INVALID, kSerializeFailed};
    const std::string path = ensureJsonExtension(requested);
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        return {FILE_WRITE_ERROR, "Error on saving User Set. Could not create file " + path};
    const bool written = std::fwrite(payload.data(), 1, payload.size(), file) == payload.size();
    // Closed even after a short write, so that the file handle is released. The result counts,
    // because buffered bytes may reach the disk only here and a full disk can show up as late as
    // this.
    const bool closed = std::fclose(file) == 0;
    if (!written)
        return {FILE_WRITE_ERROR, "Error on saving User Set. Could not write file " + path};
    if (!closed)
        return {FILE_WRITE_ERROR, "Error on saving User Set. Could not close file " + path};
    return {};
}

SDKError UserSetHandler::State::LoadFromDisk(const std::string& requested)
{
    const std::string path = ensureJsonExtension(requested);
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        return {FILE_READ_ERROR, "Error on loading User Set. Could not open file " + path};
    std::string text;
    char block[8192];
    size_t got = 0;
    // fread returns 0 both at the end of the file and on an error; ferror tells the two apart
    // afterwards and has to be asked before the file is closed.
    while ((got = std::fread(block, 1, sizeof block, file)) > 0)
        text.append(block, got);
    const bool readFailed = std::ferror(file) != 0;
    const bool closed = std::fclose(file) == 0;
    if (readFailed)
        return {FILE_READ_ERROR, "Error on loading User Set. Could not read file " + path};
    if (!closed)
        return {FILE_READ_ERROR, "Error on loading User Set. Could not close file " + path};
    SDKError result = LoadFromString(text);
    if (!result.ok())
        return result;
    // Values from a file belong to no user set of the device, so UserSetCurrent answers
    // DATA_NOT_AVAILABLE from here on.
    currentUserSet = -1;
    return {};
}

// Sends the present settings to the device as the given user set. The current user set number
// stays as it was, since saving loads nothing.
SDKError UserSetHandler::State::SaveToDevice(int32_t userSet)
{
    // Copied under the lock and called without it: a transfer may take as long as its time-out.
    // The check for a missing callback comes before the payload is built, which would read all the
    // read-write settings for nothing.
    FileWriteCallback write;
    {
        std::lock_guard<std::mutex> lock(callbackMutex);
        write = fileWriteCallback;
    }
    if (!write)
        return {UNHANDLED, "User set file write callback is not registered."};
    std::string payload;
    if (!MakePayload(payload, kSerializeToStringFailed).ok())
        return {FILE_FORMAT_INVALID, kSerializeToStringFailed};
    return write(userSet, payload, kDeviceTimeoutMs);
}

// Fetches a user set through the read callback and applies it. `timeoutMs` is passed to that
// callback only; the setting writes that follow do not receive it.
SDKError UserSetHandler::State::LoadFromDevice(int32_t userSet, uint32_t timeoutMs)
{
    FileReadCallback read;
    {
        std::lock_guard<std::mutex> lock(callbackMutex);
        read = fileReadCallback;
    }
    if (!read)
        return {UNHANDLED, "User set file read callback is not registered."};
    std::string payload;
    SDKError result = read(userSet, payload, timeoutMs);
    if (!result.ok())
        return result;
    result = LoadFromString(payload);
    if (!result.ok())
        return result;
    // Set only once the whole payload has been applied. A failed read or load returns earlier and
    // leaves the previous number.
    currentUserSet = userSet;
    return {};
}

SDKError UserSetHandler::State::LoadDefaultUserSet()
{
    // Only the value counts: a failed read leaves it empty, which has no number.
    SettingValue value;
    settings->GetValue("usersetdefault", value);
    int32_t userSet = 0;
    // A default of 2, or of 2.7, loads user set 2. An empty value, a text and a float outside the
    // 32-bit range all answer DATA_NOT_AVAILABLE, so the caller sees one code for every default
    // without a usable number.
    if (value.index() != SettingValueIndex::Integer && value.index() != SettingValueIndex::Float)
        return {DATA_NOT_AVAILABLE, "Default user set ID is not available."};
    if (!userSetNumber(value, userSet).ok())
        return {DATA_NOT_AVAILABLE, "Default user set ID is not available."};
    return LoadFromDevice(userSet, kDefaultUserSetTimeoutMs);
}

SDKError UserSetHandler::State::FollowDeviceReset()
{
    StreamSwitchCallback switchStream;
    {
        std::lock_guard<std::mutex> lock(callbackMutex);
        switchStream = streamSwitchCallback;
    }
    // The reset may have switched the sensor's GenDC stream off with its other settings: without it
    // the sensor sends nothing, however often an acquisition is started, so it is switched on again as
    // the connect does, before the default user set, in the connect's order.  A failure is answered, as
    // the device then does not stream although its reset was done.  A sensor that did not answer is
    // asked nothing more (the user set would wait as long again); one that refused the switch still
    // gets its default user set.
    SDKError streaming;
    // Without a callback `streaming` keeps its initial success, and the default user set alone
    // decides the result.
    if (switchStream) {
        streaming = switchStream();
        if (!streaming.ok()) {
            logError("Device reset done, but the GenDC stream could not be switched on again: " +
                     streaming.message);
            if (sensorDidNotAnswer(streaming))
                return streaming;
        }
    }
    SDKError loaded = LoadDefaultUserSet();
    // A refused switch outranks the result of the load: even if the user set was loaded, the
    // caller gets the refusal.
    return streaming.ok() ? loaded : streaming;
}

// ---- UserSetHandler

UserSetHandler::UserSetHandler(std::shared_ptr<SettingsInterface> settingsInterface)
    : UserSettable(settingsInterface), state_(std::make_shared<State>(std::move(settingsInterface)))
{
    // Has to run in the body, as it takes a weak pointer to the state made by the initialisers.
    // The base is initialised before the member, so it receives the settings pointer before the
    // state's initialiser moves it away.
    RegisterSettings();
}

UserSetHandler::~UserSetHandler()
{
    // An action on another thread may keep the state alive beyond this point. With the callbacks
    // cleared, any device transfer it has yet to start answers UNHANDLED; a callback it has
    // already copied still runs to its end.
    std::lock_guard<std::mutex> lock(state_->callbackMutex);
    state_->fileReadCallback = nullptr;
    state_->fileWriteCallback = nullptr;
    state_->streamSwitchCallback = nullptr;
}

void UserSetHandler::RegisterSettings()
{
    if (!settings)
        return;
    using Setting = SettingsInterface::RemoteSetting;
    using Wrapper = SettingsInterface::WrapperSetting;
    // Weak to avoid a cycle: the state owns the settings interface, which owns the settings added
    // below. If their actions owned the state in turn, none of the three would ever be freed.
    const std::weak_ptr<State> weak = state_;
    const SDKError gone(UNHANDLED, "User set handler is no longer available.");

    // Each setting runs `work` on the live state, or answers `gone` when the handler has been released.
    auto withState = [weak, gone](auto work) {
        // `auto&&` lets one wrapper serve getters, which fill a SettingValue, and setters, which
        // receive a const one.
        return [weak, gone, work](auto&& value) -> SDKError {
            // The locked pointer keeps the state alive until `work` returns, even if the handler
            // is destroyed meanwhile.
            const std::shared_ptr<State> state = weak.lock();
            return state ? work(*state, value) : gone;
        };
    };
    auto textSetter = [&](auto action) {
        // `action` is captured by copy, and withState copies what it is given, so the stored
        // function refers to nothing local to this method.
        return withState([action](State& state, const SettingValue& value) -> SDKError {
            const std::string* text = std::get_if<std::string>(&value);
            return text ? action(state, *text) : SDKError(ARGUMENT_INVALID, kStringExpected);
        });
    };
    // Turns a number setting into a call with an int32_t: writing 3.7 acts on user set 3, while a
    // text is refused before the action runs.
    auto numberSetter = [&](auto action) {
        return withState([action](State& state, const SettingValue& value) -> SDKError {
            int32_t userSet = 0;
            SDKError number = userSetNumber(value, userSet);
            return number.ok() ? action(state, userSet) : number;
        });
    };

    settings->AddSetting("UserSetCurrent",
                         std::make_shared<Setting>(
                             READ_ONLY, withState([](State& state, SettingValue& value) -> SDKError {
                                 // Read once, so that the check and the answer use the same number
                                 // even if a load finishes in between.
                                 const int32_t current = state.currentUserSet;
                                 if (current == -1)
                                     return {DATA_NOT_AVAILABLE, "Current user set is not available, yet."};
                                 value = current;
                                 return {};
                             }),
                             nullptr));
    // Access modes matter here: actions are WRITE_ONLY and pure answers READ_ONLY. settingsToJson
    // saves only READ_WRITE settings and LoadFromString writes only those, so a payload can
    // neither contain nor start an action such as this one.
    settings->AddSetting("UserSetLoad", std::make_shared<Setting>(
                                            WRITE_ONLY, nullptr, numberSetter([](State& state, int32_t n) {
                                                return state.LoadFromDevice(n, kDeviceTimeoutMs);
                                            })));
    settings->AddSetting("UserSetSave", std::make_shared<Setting>(WRITE_ONLY, nullptr,
                                                                  numberSetter([](State& state, int32_t n) {
                                                                      return state.SaveToDevice(n);
                                                                  })));
    // A wrapper: a sensor setting of the same name registered later runs first, then the stream switch
    // and the default set.
    settings->AddSetting(
        "devicereset",
        std::make_shared<Wrapper>(WRITE_ONLY, nullptr,
                                  withState([](State& state, const SettingValue& value) -> SDKError {
                                      // A reset takes no argument: any value, even 0 or an empty
                                      // text, is refused before the stream or the user set is
                                      // touched.
                                      if (value.index() != SettingValueIndex::None)
                                          return {ARGUMENT_INVALID, kNoArgumentExpected};
                                      return state.FollowDeviceReset();
                                  }),
                                  1));
    settings->AddSetting(
        "SaveUserSetToDisk",
        std::make_shared<Setting>(WRITE_ONLY, nullptr, textSetter([](State& state, const std::string& path) {
                                      return state.SaveToDisk(path);
                                  })));
    settings->AddSetting(
        "LoadUserSetFromDisk",
        std::make_shared<Setting>(WRITE_ONLY, nullptr, textSetter([](State& state, const std::string& path) {
                                      return state.LoadFromDisk(path);
                                  })));
    // Must not be READ_WRITE: building the payload reads every read-write setting, so this getter
    // would call itself without end.
    settings->AddSetting(
        "SaveUserSetToString",
        std::make_shared<Setting>(READ_ONLY, withState([](State& state, SettingValue& value) -> SDKError {
                                      std::string payload;
                                      SDKError result = state.MakePayload(payload, kSerializeFailed);
                                      if (result.ok())
                                          value = std::move(payload);
                                      return result;
                                  }),
                                  nullptr));
    settings->AddSetting("LoadUserSetFromString",
                         std::make_shared<Setting>(WRITE_ONLY, nullptr,
                                                   textSetter([](State& state, const std::string& payload) {
                                                       return state.LoadFromString(payload);
                                                   })));
}

// Takes effect with the next load; one already running goes on with its own copy. An empty
// function makes later device loads answer UNHANDLED.
void UserSetHandler::SetFileReadCallback(FileReadCallback callback)
{
    std::lock_guard<std::mutex> lock(state_->callbackMutex);
    state_->fileReadCallback = std::move(callback);
}

void UserSetHandler::SetFileWriteCallback(FileWriteCallback callback)
{
    std::lock_guard<std::mutex> lock(state_->callbackMutex);
    state_->fileWriteCallback = std::move(callback);
}

// Used only after a device reset. With an empty function the reset goes straight on to the default
// user set.
void UserSetHandler::SetStreamSwitchCallback(StreamSwitchCallback callback)
{
    std::lock_guard<std::mutex> lock(state_->callbackMutex);
    state_->streamSwitchCallback = std::move(callback);
}

// Needs the file read callback to be set and a readable usersetdefault setting; otherwise it
// answers UNHANDLED or DATA_NOT_AVAILABLE.
SDKError UserSetHandler::LoadDefaultUserSet()
{
    return state_->LoadDefaultUserSet();
}

SDKError UserSetHandler::SaveToDisk(const std::string& path)
{
    return state_->SaveToDisk(path);
}

SDKError UserSetHandler::LoadFromDisk(const std::string& path)
{
    return state_->LoadFromDisk(path);
}

SDKError UserSetHandler::SaveToString(std::string& payload)
{
    return state_->MakePayload(payload, kSerializeFailed);
}

SDKError UserSetHandler::LoadFromString(const std::string& payload)
{
    return state_->LoadFromString(payload);
}

SDKError UserSetHandler::SaveToDevice(int32_t userSet)
{
    return state_->SaveToDevice(userSet);
}

SDKError UserSetHandler::LoadFromDevice(int32_t userSet, uint32_t timeoutMs)
{
    return state_->LoadFromDevice(userSet, timeoutMs);
}

// -1 when no user set has been loaded from the device, or when a file has been loaded since.
int32_t UserSetHandler::CurrentUserSet() const
{
    return state_->currentUserSet;
}

json UserSetHandler::settingsToJson(const SettingsInterface::FeatureMap& snapshot)
{
    json object; // stays null when no read-write setting gives a value
    for (const auto& [name, setting] : snapshot) {
        if (!setting || setting->GetAccessMode() != READ_WRITE)
            continue;
        SettingValue value;
        // One unreadable setting does not spoil the save. Its key is simply missing, so loading
        // the payload later leaves that setting as it is.
        if (!setting->GetValue(value).ok()) {
            logError("Couldn't serialize Setting " + name);
            continue;
        }
        // The first assignment turns the null value into an object. Reserved names are not
        // filtered here; LoadFromString skips them on the way back.
        object[name] = settingValueToJson(value);
    }
    return object;
}

// Saving and loading both pass their path through here, so the same argument names the same file.
// "day" and "day.txt" both become "day.json", and "v1.2" becomes "v1.json". The comparison is
// case-sensitive, so "day.JSON" becomes "day.json" as well.
std::string UserSetHandler::ensureJsonExtension(const std::string& path)
{
    if (extensionOf(path) == ".json")
        return path;
    std::filesystem::path result(path);
    result.replace_extension(".json");
    return result.string();
}
