#pragma once
// The sensor's device descriptor: the request "GetXmlDescriptor", the wait for the descriptor
// container, and the read-only SDK setting "xmldescriptor" that fetches the current text.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "sdk/stream/SDKError.h"
#include "sdk/stream/StreamPosition.h"
#include "sdk/stream/UserSettable.h"

class KvorDeviceDescriptor : public UserSettable {
public:
    // Writes bytes on the control connection: 0 when every byte went out, a negative SDK code otherwise.
    using SendFunction = std::function<int32_t(const uint8_t* data, uint32_t length)>;
    // Where the control connection's next byte will stand (taken before the request is sent).
    using MarkFunction = std::function<StreamPosition()>;

    static constexpr const char* kSettingName = "xmldescriptor";
    static constexpr const char* kRequest = "GetXmlDescriptor\r";
    // A read of "xmldescriptor" waits this long.
    static constexpr uint32_t kReadTimeoutMs = 10000;

    // Registers "xmldescriptor" in `settings` when there is one.
    explicit KvorDeviceDescriptor(std::shared_ptr<SettingsInterface> settings);
    ~KvorDeviceDescriptor() override;

    void RegisterSettings() override;
    // "xmldescriptor" stays registered.
    void UnregisterSettings() override;
    void SetSettingsInterface(std::shared_ptr<SettingsInterface> settings) override;

    void SetSendCallback(SendFunction send);
    void SetMarkCallback(MarkFunction mark);

    // Requests the descriptor and waits up to `timeoutMs` for it: 0 with the text, -201 when the
    // request cannot be sent, -3 when no descriptor arrives in time.
    SDKError FetchXmlDescriptor(uint32_t timeoutMs, std::string& text);
    // Handler of the descriptor container (payload after its 8-byte header): keeps the text, wakes a fetch.
    // A descriptor whose container began at `position`: one that began before the request in progress
    // was sent answers an earlier request and is let go.
    void OnDescriptorReceived(const uint8_t* payload, uint32_t length, StreamPosition position = {});

private:
    // Lives as long as the longest holder: the registered setting holds it weakly, so a read of
    // "xmldescriptor" after this object is gone fails cleanly instead of touching freed memory.
    struct State {
        std::mutex lock;
        std::condition_variable arrived;
        std::string response;
        bool responseReady = false;
        SendFunction send;
        MarkFunction mark;
        StreamPosition requestMark;
    };
    static SDKError Fetch(State& state, uint32_t timeoutMs, std::string& text);

    std::shared_ptr<State> state_;
};
