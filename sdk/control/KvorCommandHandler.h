#pragma once
// The text command channel of one sensor: each command is one line ending in a carriage return on the
// control connection; the sensor's XML replies are matched to the oldest pending command with the same
// key and wake its caller.
//
// A command that times out still has its reply owed: the sensor answers it late.  That reply must never
// be taken for the answer to a later command with the same key (every later answer would be shifted
// by one), so the timed-out command stays listed as owed and its reply is dropped when it comes, and a
// new command with that key is held back until the owed reply has come.  An owed reply is given up on
// a bound after its command timed out (10 s, as long as a command waits), and forgotten when the
// connection is opened anew (a new connection never carries the old one's replies).

#include <chrono>
#include <condition_variable>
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
    // The connection the command went out on (the handler's count of connection starts).
    uint64_t connection = 0;
    // Why the wait ended without a reply, set before the promise is fulfilled: FailPendingCommands
    // cancelled it, or the connection it went out on was lost (no reply comes over a lost connection).
    enum class Ended { kNot, kCancelled, kConnectionLost };
    Ended ended = Ended::kNot;
    // Set when its caller gave up waiting: the reply is still owed and is dropped when it comes,
    // until this time.
    bool owed = false;
    std::chrono::steady_clock::time_point owedUntil{};
};

class KvorCommandHandler {
public:
    // Writes bytes on the control connection: 0 when every byte went out, a negative SDK code otherwise.
    using SendFunction = std::function<int32_t(const uint8_t* data, uint32_t length)>;

    // Every command but WriteCommand waits this long for its reply.
    static constexpr uint32_t kCommandTimeoutMs = 10000;

    // `commandTimeoutMs`: how long every command but WriteCommand waits for its reply, and how long its
    // reply is owed after that.  Fixed in normal use; a test that only needs a time-out shortens it.
    explicit KvorCommandHandler(uint32_t commandTimeoutMs = kCommandTimeoutMs)
        : commandTimeoutMs_(commandTimeoutMs), owedBound_(commandTimeoutMs)
    {
    }
    KvorCommandHandler(const KvorCommandHandler&) = delete;
    KvorCommandHandler& operator=(const KvorCommandHandler&) = delete;

    // Set once, before the first command.
    void SetSendCallback(SendFunction send);
    // Tells whether the control connection is up (optional, set once before the first command): a lost
    // connection brings no owed reply, so nothing waits for one then.
    void SetConnectionCheck(std::function<bool()> connected);

    // Sends `text` as it is (the caller brings the terminator) and waits up to `timeoutMs` for the reply
    // whose command equals `key`.  While a reply with the key is owed, the command first waits for it
    // (at most until it is given up on); that wait counts against `timeoutMs`, and a command whose time
    // runs out there times out unsent.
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
    // Replies still owed to commands that timed out (and not yet given up on).
    size_t OwedCount() const;
    // How long after its command timed out a reply is still owed; for commands timing out from now on.
    void SetOwedReplyBound(std::chrono::milliseconds bound);
    // Ends at once every command that waits for its reply, or for an owed reply before it is sent: each
    // fails with -201 ("... cancelled").  A command sent and not answered stays owed, as after a
    // time-out, since the sensor may still answer it.  The cancel holds on: every command begun
    // afterwards fails the same way at once, unsent, until ResumeCommands or the connection's next
    // opening.  So a command that its caller let go just before the cancel, and that reaches this
    // channel only after it, never waits for a sensor its caller gave up on.
    void FailPendingCommands();
    // Commands run as usual again after FailPendingCommands.
    void ResumeCommands();
    // The control connection went down: ends the waits of the commands sent on it and wakes those
    // waiting for an owed reply, since no reply comes over a lost connection; each then fails as any
    // command on a down connection does.
    void ConnectionLost();
    // The control connection is being opened anew: replies owed on the earlier one never come, and
    // commands still waiting for one are not answered on the new one.  A cancel ends here too.
    void ForgetOwedReplies();

private:
    using PendingPointer = std::shared_ptr<PendingCommandResponse>;

    // Sends a command and waits for its reply.  `verb` ("Write" or "Read") and `shown` (the text as the
    // messages show it) only shape the log lines and the result message.
    SDKError Exchange(const std::string& text, const std::string& key, uint32_t timeoutMs, const char* verb,
                      const std::string& shown, CommandResponse* reply, bool* gotReply);
    void RemovePending(const PendingPointer& entry);
    enum class OwedWait { kSettled, kTimedOut, kCancelled };
    // Waits (with the lock held by `lock`) until no reply with `key` is owed any more, at most until
    // `deadline`, and only while the channel is not cancelled and no FailPendingCommands came after the
    // caller saw `cancellations`.
    OwedWait WaitWhileOwed(std::unique_lock<std::mutex>& lock, const std::string& key, const char* verb,
                           const std::string& shown, std::chrono::steady_clock::time_point deadline,
                           uint64_t cancellations);
    // With the lock held: ends the wait of every command waiting for its own reply, marked `why`.  Each
    // sent on the present connection stays listed as owed when `keepOwed` (the sensor may still answer
    // it); the others are unlisted.  Returns how many waits it ended.
    size_t EndWaits(PendingCommandResponse::Ended why, bool keepOwed);
    // Drops owed entries whose time has passed; with the lock held.
    void DropExpiredOwed(std::chrono::steady_clock::time_point now);
    SDKError RefuseMultiLine(const char* verb, const std::string& key);
    // The result of a command that FailPendingCommands ended.
    static SDKError Cancelled(const char* verb, const std::string& shown);
    // The result of a command whose connection failed or was lost.
    static SDKError SocketError(const char* verb, const std::string& shown);

    mutable std::mutex pendingMutex_;
    std::list<PendingPointer> pending_;
    std::condition_variable owedSettled_; // an owed reply came or was forgotten, or the waits must end
    uint64_t connection_ = 0;
    uint64_t cancellations_ = 0; // FailPendingCommands calls so far
    bool cancelled_ = false;     // from FailPendingCommands until ResumeCommands or ForgetOwedReplies
    const uint32_t commandTimeoutMs_;
    std::chrono::milliseconds owedBound_;
    SendFunction send_;
    std::function<bool()> connected_;
};
