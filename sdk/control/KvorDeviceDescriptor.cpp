/*
 * Gets the descriptor text by sending one request and sleeping until the receiving side hands the
 * answer over. Both sides meet in one shared state: Fetch clears the ready flag and notes the
 * stream position under its lock, then OnDescriptorReceived stores the text, sets the flag and
 * wakes the sleeper. The send callback has to be set before a fetch, which otherwise fails at
 * once.
 */
#include "sdk/control/KvorDeviceDescriptor.h"

#include <chrono>
#include <cstring>

#include "sdk/stream/SettingsInterface.h"

KvorDeviceDescriptor::KvorDeviceDescriptor(std::shared_ptr<SettingsInterface> settingsInterface)
    : UserSettable(std::move(settingsInterface)), state_(std::make_shared<State>())
{
    RegisterSettings();
}

KvorDeviceDescriptor::~KvorDeviceDescriptor() = default;

void KvorDeviceDescriptor::RegisterSettings()
{
    if (!settings)
        return;
    std::weak_ptr<State> weak = state_;
    // The locked pointer keeps the state alive for the whole fetch, even when the descriptor
    // object is destroyed meanwhile.
    auto getter = [weak](SettingValue& value) -> SDKError {
        const std::shared_ptr<State> state = weak.lock();
        if (!state)
            return SOCKET_COMMUNICATION;
        std::string text;
        SDKError result = Fetch(*state, kReadTimeoutMs, text);
        if (result.ok())
            value = std::move(text);
        return result;
    };
    settings->AddSetting(kSettingName, std::make_shared<SettingsInterface::RemoteSetting>(
                                           READ_ONLY, std::move(getter), nullptr));
}

void KvorDeviceDescriptor::UnregisterSettings() {}

void KvorDeviceDescriptor::SetSettingsInterface(std::shared_ptr<SettingsInterface> newSettings)
{
    settings = std::move(newSettings);
    RegisterSettings();
}

void KvorDeviceDescriptor::SetSendCallback(SendFunction send)
{
    std::lock_guard<std::mutex> lock(state_->lock);
    state_->send = std::move(send);
}

void KvorDeviceDescriptor::SetMarkCallback(MarkFunction mark)
{
    std::lock_guard<std::mutex> lock(state_->lock);
    state_->mark = std::move(mark);
}

SDKError KvorDeviceDescriptor::FetchXmlDescriptor(uint32_t timeoutMs, std::string& text)
{
    return Fetch(*state_, timeoutMs, text);
}

SDKError KvorDeviceDescriptor::Fetch(State& state, uint32_t timeoutMs, std::string& text)
{
    std::unique_lock<std::mutex> lock(state.lock);
    // A descriptor left over from an earlier request (one that timed out, or one before a reconnect)
    // must never answer this one.
    state.responseReady = false;
    state.requestMark = state.mark ? state.mark() : StreamPosition{};
    const auto* request = reinterpret_cast<const uint8_t*>(kRequest);
    // The lock stays held while sending, so an answer that comes at once blocks in
    // OnDescriptorReceived until the wait below releases it. 17 bytes go out: 16 letters and the
    // carriage return, without the terminating zero.
    if (!state.send || state.send(request, static_cast<uint32_t>(std::strlen(kRequest))) != 0)
        return SOCKET_COMMUNICATION;

    // Counted from here, so the time spent sending is not part of timeoutMs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    if (!state.arrived.wait_until(lock, deadline, [&state] { return state.responseReady; }))
        return TIMEOUT;
    text = state.response;
    state.responseReady = false;
    return SUCCESS;
}

void KvorDeviceDescriptor::OnDescriptorReceived(const uint8_t* payload, uint32_t length,
                                                StreamPosition position)
{
    {
        std::lock_guard<std::mutex> lock(state_->lock);
        if (position.IsBefore(state_->requestMark))
            return;
        // A null payload still counts as an answer: the fetch then succeeds with an empty text.
        if (payload != nullptr)
            state_->response.assign(reinterpret_cast<const char*>(payload), length);
        else
            state_->response.clear();
        state_->responseReady = true;
    }
    state_->arrived.notify_one();
}
