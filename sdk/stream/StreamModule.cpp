/*
 * Forwards stream calls to whichever network engine is current and answers the stream settings
 * from that engine. Callers and setting handlers take a counted reference to the engine under the
 * mutex and call it after releasing the lock, so a slow engine call holds up nobody else. A toggle
 * swaps the engine pointer under the same mutex and carries over the remembered listener, address
 * and port. The setting handlers hold a plain pointer to the module, so the destructor takes them
 * out of the settings interface before it disconnects the engine.
 */
#include "sdk/stream/StreamModule.h"

#include "sdk/stream/GenDCNetworkEngine.h"
#include "sdk/stream/OruNetworkEngine.h"

namespace {
using RemoteSetting = SettingsInterface::RemoteSetting;
} // namespace

StreamModule::StreamModule(std::shared_ptr<SettingsInterface> settings, bool genDC)
    : logger_(getLogger()), engine_(MakeEngine(genDC)), settings_(std::move(settings))
{
    // Registration comes last because the handlers capture `this` and may use the engine, the
    // mutex and the remembered address, which all exist by now.
    if (settings_)
        RegisterSettings();
}

namespace {
// Must name every setting that RegisterSettings adds: one missing here would stay in an interface
// that outlives the module, with a handler pointing at a destroyed object.
const char* const kSettingNames[] = {
    "toggle_stream_engine", "StreamReceiveFrequency", "StreamReceiveBitrate",  "StreamProcessFrequency",
    "LostFramesSDK",        "LostFramesDevice",       "ResetStreamStatistics", "InputQueueSize",
    "InputQueueCounter",    "LostFramesTotal"};
} // namespace

StreamModule::~StreamModule()
{
    // The settings reach this object; none may outlive it in a settings interface that does.
    if (settings_)
        for (const char* name : kSettingNames)
            settings_->RemoveSetting(name);
    // Disconnected after the settings are removed, so that a toggle through the interface does not
    // put a newly connected engine in place afterwards.
    if (auto engine = GetEngine())
        engine->Disconnect();
}

// Returns an initialised engine with no listener and no connection; the caller supplies both.
// Being static, it can run in the constructor's initialiser list.
std::shared_ptr<NetworkEngine> StreamModule::MakeEngine(bool genDC)
{
    std::shared_ptr<NetworkEngine> engine;
    if (genDC)
        engine = std::make_shared<GenDCNetworkEngine>();
    else
        engine = std::make_shared<OruNetworkEngine>();
    engine->Init();
    return engine;
}

// The returned copy keeps the engine alive through the caller's use of it, even when a toggle
// replaces `engine_` meanwhile.
std::shared_ptr<NetworkEngine> StreamModule::GetEngine() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return engine_;
}

// Tells whether a toggle ever began, not which format is current: after two toggles the first
// format is back and this still answers true.
bool StreamModule::IsSwitched() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return switched_;
}

void StreamModule::Connect(const std::string& address, uint16_t port)
{
    auto engine = GetEngine();
    if (engine)
        engine->Connect(address, port);
    // Remembered for ToggleEngine once the engine's Connect has returned, whether or not the
    // connection came up.
    std::lock_guard<std::mutex> lock(mutex_);
    address_ = address;
    port_ = port;
}

void StreamModule::Disconnect()
{
    if (auto engine = GetEngine())
        engine->Disconnect();
}

bool StreamModule::IsConnected() const
{
    auto engine = GetEngine();
    return engine && engine->IsConnected();
}

void StreamModule::SetListener(std::shared_ptr<DataListener> listener)
{
    std::shared_ptr<NetworkEngine> engine;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Kept even when there is no engine to give it to, since a later toggle hands it to the
        // next one.
        listener_ = listener;
        engine = engine_;
    }
    if (engine)
        engine->SetListener(std::move(listener));
}

StreamStatistics StreamModule::ReadStatistics() const
{
    // Zeroed first, so that without an engine the settings read 0 rather than leftover values.
    StreamStatistics s{};
    if (auto engine = GetEngine())
        engine->GetStatistics(s);
    return s;
}

bool StreamModule::GetStatistics(StreamStatistics& out) const
{
    auto engine = GetEngine();
    return engine && engine->GetStatistics(out);
}

void StreamModule::ResetStatistics()
{
    if (auto engine = GetEngine())
        engine->ResetStatistics();
}

void StreamModule::FlushInputQueue()
{
    if (auto engine = GetEngine())
        engine->FlushInputQueue();
}

StreamPosition StreamModule::MarkPosition()
{
    auto engine = GetEngine();
    // Without an engine the position has ring 0, which is unknown and so compares as before
    // nothing.
    return engine ? engine->MarkPosition() : StreamPosition{};
}

void StreamModule::ToggleEngine()
{
    std::shared_ptr<NetworkEngine> old;
    std::shared_ptr<DataListener> listener;
    std::string address;
    uint16_t port;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        switched_ = true;
        old = engine_;
        listener = listener_;
        address = address_;
        port = port_;
    }
    // The cast of a null pointer gives null, so without an old engine the next one is GenDC.
    const bool wasGenDC = dynamic_cast<GenDCNetworkEngine*>(old.get()) != nullptr;
    if (old)
        old->Disconnect();
    auto next = MakeEngine(!wasGenDC);
    // The sensor core attached its listener once; it follows the stream to the new engine.  A listener
    // of the other container format accepts none of the new engine's ids and stays idle.
    if (listener)
        next->SetListener(listener);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // `old` still holds a reference, so this assignment cannot destroy the previous engine
        // under the lock. The new engine is published before it connects, so calls made during the
        // connect already reach it.
        engine_ = next;
    }
    // Drops this function's reference before the new connection starts; the old engine is
    // destroyed here unless another caller still holds it.
    old.reset();
    next->Connect(address, port);
    logger_.LogMessage(INFO, "Stream engine switched to %s", wasGenDC ? "sensor container format" : "GenDC");
}

int32_t StreamModule::ClampCount(uint64_t count)
{
    // 2147483647 passes through the cast unchanged; 2147483648 no longer fits an int32_t and
    // becomes INT32_MAX.
    return count >= (1ull << 31) ? INT32_MAX : static_cast<int32_t>(count);
}

void StreamModule::RegisterSettings()
{
    auto floatGetter = [this](float StreamStatistics::*field) {
        // Captures `field` by value, because the returned handler outlives this call.
        return [this, field](SettingValue& value) -> SDKError {
            value = ReadStatistics().*field;
            return SDKError(SUCCESS);
        };
    };
    // Takes a function rather than a member pointer, so that LostFramesTotal can combine two
    // fields.
    auto countGetter = [this](auto pick) {
        return [this, pick](SettingValue& value) -> SDKError {
            value = ClampCount(pick(ReadStatistics()));
            return SDKError(SUCCESS);
        };
    };
    // Setter of the read-only settings: a write that reaches it changes nothing and reports
    // success.
    auto ignore = [](const SettingValue&) -> SDKError { return SDKError(SUCCESS); };

    settings_->AddSetting(
        "toggle_stream_engine",
        std::make_shared<RemoteSetting>(WRITE_ONLY, nullptr, [this](const SettingValue&) -> SDKError {
            ToggleEngine();
            return SDKError(SUCCESS);
        }));
    settings_->AddSetting(
        "StreamReceiveFrequency",
        std::make_shared<RemoteSetting>(READ_ONLY, floatGetter(&StreamStatistics::receiveFrequency), ignore));
    settings_->AddSetting(
        "StreamReceiveBitrate",
        std::make_shared<RemoteSetting>(READ_ONLY, floatGetter(&StreamStatistics::receiveBitrate), ignore));
    settings_->AddSetting(
        "StreamProcessFrequency",
        std::make_shared<RemoteSetting>(READ_ONLY, floatGetter(&StreamStatistics::processFrequency), ignore));
    settings_->AddSetting(
        "LostFramesSDK",
        std::make_shared<RemoteSetting>(
            READ_ONLY, countGetter([](const StreamStatistics& s) { return s.lostFramesSDK; }), ignore));
    settings_->AddSetting(
        "LostFramesDevice",
        std::make_shared<RemoteSetting>(
            READ_ONLY, countGetter([](const StreamStatistics& s) { return s.lostFramesDevice; }), ignore));
    settings_->AddSetting(
        "ResetStreamStatistics",
        std::make_shared<RemoteSetting>(WRITE_ONLY, nullptr, [this](const SettingValue&) -> SDKError {
            ResetStatistics();
            return SDKError(SUCCESS);
        }));
    settings_->AddSetting("InputQueueSize", std::make_shared<RemoteSetting>(
                                                READ_WRITE,
                                                [this](SettingValue& value) -> SDKError {
                                                    auto engine = GetEngine();
                                                    value = engine ? engine->GetInputQueueSize() : 0;
                                                    return SDKError(SUCCESS);
                                                },
                                                [this](const SettingValue& value) -> SDKError {
                                                    // Yields null when the value holds another type, so
                                                    // a float is refused rather than converted.
                                                    const int32_t* n = std::get_if<int32_t>(&value);
                                                    if (n == nullptr)
                                                        return SDKError(ARGUMENT_INVALID,
                                                                        "Wrong argument type. Int expected.");
                                                    if (auto engine = GetEngine())
                                                        engine->SetInputQueueSize(*n);
                                                    return SDKError(SUCCESS);
                                                },
                                                SettingLimits(int32_t{1}, int32_t{20})));
    settings_->AddSetting("InputQueueCounter", std::make_shared<RemoteSetting>(
                                                   READ_ONLY,
                                                   [this](SettingValue& value) -> SDKError {
                                                       auto engine = GetEngine();
                                                       value = engine ? engine->GetInputQueueCounter() : 0;
                                                       return SDKError(SUCCESS);
                                                   },
                                                   ignore));
    settings_->AddSetting(
        "LostFramesTotal",
        std::make_shared<RemoteSetting>(READ_ONLY, countGetter([](const StreamStatistics& s) {
                                            // Each count is below 2^64; their sum saturates.
                                            const uint64_t sum = s.lostFramesSDK + s.lostFramesDevice;
                                            // An unsigned sum that wrapped is smaller than either
                                            // term: 2^64-1 plus 2 gives 1, which is below the
                                            // first, so UINT64_MAX is used and ClampCount then
                                            // answers 2147483647 instead of 1.
                                            return sum < s.lostFramesSDK ? UINT64_MAX : sum;
                                        }),
                                        ignore));
}
