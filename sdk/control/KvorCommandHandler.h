#pragma once
// The text command channel of one sensor: each command is one line ending in a carriage return on the
// control connection; the sensor's XML replies are matched to the oldest pending command with the same
// key and wake its caller.

#include <cstdint>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "sdk/control/CommandResponse.h"
#include "sdk/stream/SDKError.h"
#include "sdk/stream/SettingValue.h"

// A command waiting for its reply; shared by the pending list and the caller that waits.
struct PendingCommandResponse {
    explicit PendingCommandResponse(std::string commandKey) : key(std::move(commandKey)) {}

    std::string key;
    std::promise<CommandResponse> promise;
};

class KvorCommandHandler {
public:
    // Writes bytes on the control connection: 0 when every byte went out, a negative SDK code otherwise.
    using SendFunction = std::function<int32_t(const uint8_t* data, uint32_t length)>;

    // Every command but WriteCommand waits this long for its reply.
    static constexpr uint32_t kCommandTimeoutMs = 10000;

    KvorCommandHandler() = default;
    KvorCommandHandler(const KvorCommandHandler&) = delete;
    KvorCommandHandler& operator=(const KvorCommandHandler&) = delete;

    // Set once, before the first command.
    void SetSendCallback(SendFunction send);

    // Sends `text` as it is (the caller brings the terminator) and waits up to `timeoutMs` for the reply
    // whose command equals `key`.
    SDKError WriteCommand(const std::string& text, const std::string& key, uint32_t timeoutMs);
    // Sends `name` + CR and stores the reply's minimum, maximum or current text, typed, in `value`.
    // The name counts up to its first carriage return.
    SDKError ReadCommand(const std::string& name, SettingValue& value, ValueType valueType);
    // "Get" + name, read as ReadCommand does: the read function of the sensor's own settings.
    SDKError GetCommand(const std::string& name, SettingValue& value, ValueType valueType);
    // "Set" + name, "=" and the value text when it is not empty: the write function of the sensor's
    // own settings.
    SDKError SetCommand(const std::string& name, const SettingValue& value);
    // Sends `text` + CR; the reply key is the text before its first "=".
    SDKError SendTextCommand(const std::string& text);

    // The handler of every command-reply container (payload after the 8-byte header).  False when the
    // reply cannot be used; true when it was used or found no pending command.
    bool HandleCommandResponse(const uint8_t* payload, uint32_t length);

    // Commands sent and neither answered nor abandoned yet.
    size_t PendingCount() const;

private:
    using PendingPointer = std::shared_ptr<PendingCommandResponse>;

    // Sends a command and waits for its reply.  `verb` ("Write" or "Read") and `shown` (the text as the
    // messages show it) only shape the log lines and the result message.
    SDKError Exchange(const std::string& text, const std::string& key, uint32_t timeoutMs, const char* verb,
                      const std::string& shown, CommandResponse* reply, bool* gotReply);
    void RemovePending(const PendingPointer& entry);
    SDKError RefuseMultiLine(const char* verb, const std::string& key);

    mutable std::mutex pendingMutex_;
    std::list<PendingPointer> pending_;
    SendFunction send_;
};
