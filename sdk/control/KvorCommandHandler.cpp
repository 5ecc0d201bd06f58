#include "sdk/control/KvorCommandHandler.h"

#include <algorithm>
#include <chrono>
#include <string_view>

#include "sdk/stream/SDKLogger.h"

namespace {

// How long a command looks for its reply before it sleeps until the reply wakes it.
constexpr auto kReplySpin = std::chrono::microseconds(200);

constexpr char kCarriageReturn = '\r';

bool holdsLineBreak(const std::string& text)
{
    return text.find_first_of("\r\n") != std::string::npos;
}

// A command text from the sensor may hold anything; one log line must stay one line.
std::string printable(const std::string& text)
{
    std::string shown(text);
    std::replace_if(
        shown.begin(), shown.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    return shown;
}

} // namespace

void KvorCommandHandler::SetSendCallback(SendFunction send)
{
    send_ = std::move(send);
}

void KvorCommandHandler::SetConnectionCheck(std::function<bool()> connected)
{
    connected_ = std::move(connected);
}

size_t KvorCommandHandler::PendingCount() const
{
    std::lock_guard<std::mutex> lock(pendingMutex_);
    return static_cast<size_t>(std::count_if(pending_.begin(), pending_.end(),
                                             [](const PendingPointer& entry) { return !entry->owed; }));
}

size_t KvorCommandHandler::OwedCount() const
{
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(pendingMutex_);
    return static_cast<size_t>(
        std::count_if(pending_.begin(), pending_.end(),
                      [&](const PendingPointer& entry) { return entry->owed && entry->owedUntil > now; }));
}

void KvorCommandHandler::SetOwedReplyBound(std::chrono::milliseconds bound)
{
    std::lock_guard<std::mutex> lock(pendingMutex_);
    owedBound_ = bound;
}

void KvorCommandHandler::ForgetOwedReplies()
{
    std::lock_guard<std::mutex> lock(pendingMutex_);
    ++connection_;
    cancelled_ = false;
    pending_.remove_if([](const PendingPointer& entry) { return entry->owed; });
    owedSettled_.notify_all();
}

void KvorCommandHandler::ResumeCommands()
{
    std::lock_guard<std::mutex> lock(pendingMutex_);
    cancelled_ = false;
}

void KvorCommandHandler::DropExpiredOwed(std::chrono::steady_clock::time_point now)
{
    pending_.remove_if([&](const PendingPointer& entry) { return entry->owed && entry->owedUntil <= now; });
}

KvorCommandHandler::OwedWait KvorCommandHandler::WaitWhileOwed(std::unique_lock<std::mutex>& lock,
                                                               const std::string& key, const char* verb,
                                                               const std::string& shown,
                                                               std::chrono::steady_clock::time_point deadline,
                                                               uint64_t cancellations)
{
    bool told = false;
    for (;;) {
        if (cancelled_ || cancellations_ != cancellations)
            return OwedWait::kCancelled;
        if (connected_ && !connected_()) {
            // The command fails at once on a lost connection, and no owed reply comes over one.
            pending_.remove_if([](const PendingPointer& entry) { return entry->owed; });
            return OwedWait::kSettled;
        }
        const auto now = std::chrono::steady_clock::now();
        DropExpiredOwed(now);
        bool owed = false;
        std::chrono::steady_clock::time_point until{};
        for (const PendingPointer& entry : pending_) {
            if (entry->owed && entry->key == key) {
                until = owed ? std::max(until, entry->owedUntil) : entry->owedUntil;
                owed = true;
            }
        }
        if (!owed)
            return OwedWait::kSettled;
        if (now >= deadline)
            return OwedWait::kTimedOut;
        if (!told) {
            // Said once, outside the lock: why this command is slow to leave.
            told = true;
            lock.unlock();
            getLogger().LogMessage(INFO, "%sCommand %s waits for the late response to an earlier %s", verb,
                                   shown.c_str(), printable(key).c_str());
            lock.lock();
            continue;
        }
        owedSettled_.wait_until(lock, std::min(until, deadline));
    }
}

size_t KvorCommandHandler::EndWaits(PendingCommandResponse::Ended why, bool keepOwed)
{
    const auto owedUntil = std::chrono::steady_clock::now() + owedBound_;
    size_t ended = 0;
    for (auto it = pending_.begin(); it != pending_.end();) {
        const PendingPointer entry = *it;
        if (entry->owed) {
            ++it;
            continue;
        }
        entry->ended = why;
        entry->promise.set_value(CommandResponse{});
        ++ended;
        // Kept, the reply is dropped when it comes instead of answering a later command with the key; a
        // command of an earlier connection is owed nothing.
        if (keepOwed && entry->connection == connection_) {
            entry->owed = true;
            entry->owedUntil = owedUntil;
            ++it;
        } else {
            it = pending_.erase(it);
        }
    }
    return ended;
}

void KvorCommandHandler::FailPendingCommands()
{
    size_t ended = 0;
    {
        std::lock_guard<std::mutex> lock(pendingMutex_);
        ++cancellations_;
        cancelled_ = true;
        // The sensor may still answer the commands sent: they stay owed.
        ended = EndWaits(PendingCommandResponse::Ended::kCancelled, true);
        owedSettled_.notify_all();
    }
    getLogger().LogMessage(INFO, "Pending commands cancelled: %i", static_cast<int>(ended));
}

void KvorCommandHandler::ConnectionLost()
{
    {
        // Under the lock, so that a command between its look at the connection and its sleep is asleep
        // now, and a reply being handled is either given or not.
        std::lock_guard<std::mutex> lock(pendingMutex_);
        EndWaits(PendingCommandResponse::Ended::kConnectionLost, false);
    }
    owedSettled_.notify_all();
}

void KvorCommandHandler::RemovePending(const PendingPointer& entry)
{
    std::lock_guard<std::mutex> lock(pendingMutex_);
    pending_.remove(entry);
}

SDKError KvorCommandHandler::Cancelled(const char* verb, const std::string& shown)
{
    getLogger().LogMessage(ERROR, "%sCommand %s cancelled", verb, shown.c_str());
    return {SOCKET_COMMUNICATION, std::string(verb) + " " + shown + " cancelled"};
}

SDKError KvorCommandHandler::SocketError(const char* verb, const std::string& shown)
{
    getLogger().LogMessage(ERROR, "%sCommand %s Socket Error", verb, shown.c_str());
    return {SOCKET_COMMUNICATION, std::string(verb) + " " + shown + " socket error"};
}

SDKError KvorCommandHandler::RefuseMultiLine(const char* verb, const std::string& key)
{
    // A line break would end the command early and let the rest reach the sensor as a second one.
    getLogger().LogMessage(ERROR, "%sCommand %s refused: its text holds a line break", verb,
                           printable(key).c_str());
    return {ARGUMENT_INVALID, std::string(verb) + " " + printable(key) + " refused: more than one line"};
}

SDKError KvorCommandHandler::Exchange(const std::string& text, const std::string& key, uint32_t timeoutMs,
                                      const char* verb, const std::string& shown, CommandResponse* reply,
                                      bool* gotReply)
{
    SDKLogger& logger = getLogger();

    // The entry is listed before the bytes leave, so that no reply can arrive before its entry.  While
    // the reply to an earlier command with this key is owed, the sensor's next reply with the key is
    // that one: this command goes out only once it has come (or been given up on).
    // The wait for an owed reply counts against the command's time-out: the caller waits no longer
    // than it asked for, whatever the sensor still owes.
    const int64_t started = steadyClockMs();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    auto entry = std::make_shared<PendingCommandResponse>(key);
    std::future<CommandResponse> future = entry->promise.get_future();
    {
        std::unique_lock<std::mutex> lock(pendingMutex_);
        switch (WaitWhileOwed(lock, key, verb, shown, deadline, cancellations_)) {
        case OwedWait::kSettled:
            break;
        case OwedWait::kTimedOut:
            lock.unlock();
            logger.LogMessage(ERROR, "%sCommand %s Response Timeout", verb, shown.c_str());
            return {TIMEOUT, std::string(verb) + " " + shown + " timed out"};
        case OwedWait::kCancelled:
            lock.unlock();
            return Cancelled(verb, shown);
        }
        entry->connection = connection_;
        pending_.push_back(entry);
    }

    const int32_t sent =
        send_ ? send_(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()))
              : NOT_CONNECTED;
    if (sent != 0) {
        RemovePending(entry);
        return SocketError(verb, shown);
    }

    // A reply over loopback or a direct link comes within tens of microseconds: looking for it for a
    // moment before sleeping spares this thread its wake-up, which on an idle core costs about as much
    // as the whole trip.
    const auto spinEnd = std::chrono::steady_clock::now() + kReplySpin;
    bool answered = false;
    while (!(answered = future.wait_for(std::chrono::seconds(0)) == std::future_status::ready) &&
           std::chrono::steady_clock::now() < spinEnd) {
    }
    if (!answered)
        answered = future.wait_until(deadline) == std::future_status::ready;
    if (!answered) {
        // The reply handler fulfils and unlists an entry under the lock: an entry that is no longer
        // listed was answered just now, and its reply still counts.  One still listed stays as owed:
        // its late reply is dropped when it comes, within the bound.  A command of an earlier
        // connection is owed nothing: that connection is gone.
        std::lock_guard<std::mutex> lock(pendingMutex_);
        const auto found = std::find(pending_.begin(), pending_.end(), entry);
        if (found == pending_.end()) {
            answered = true;
        } else if (entry->connection == connection_) {
            entry->owed = true;
            entry->owedUntil = std::chrono::steady_clock::now() + owedBound_;
        } else {
            pending_.erase(found);
        }
    }
    if (!answered) {
        logger.LogMessage(ERROR, "%sCommand %s Response Timeout", verb, shown.c_str());
        return {TIMEOUT, std::string(verb) + " " + shown + " timed out"};
    }

    // Set before the promise was fulfilled, so it is seen now that the future is ready.
    switch (entry->ended) {
    case PendingCommandResponse::Ended::kNot:
        break;
    case PendingCommandResponse::Ended::kCancelled:
        return Cancelled(verb, shown);
    case PendingCommandResponse::Ended::kConnectionLost:
        return SocketError(verb, shown);
    }
    if (gotReply != nullptr)
        *gotReply = true;
    const auto elapsed = static_cast<int32_t>(steadyClockMs() - started);
    logger.LogMessage(INFO, "%s Response received after %i [ms]", shown.c_str(), elapsed);
    CommandResponse response = future.get();
    const int32_t code = response.returnCode;
    if (reply != nullptr)
        *reply = std::move(response);
    const char* direction = std::string_view(verb) == "Read" ? " from sensor " : " to sensor ";
    return {code, std::string(verb) + " " + shown + direction};
}

SDKError KvorCommandHandler::WriteCommand(const std::string& text, const std::string& key, uint32_t timeoutMs)
{
    return Exchange(text, key, timeoutMs, "Write", text, nullptr, nullptr);
}

SDKError KvorCommandHandler::ReadCommand(const std::string& name, SettingValue& value, ValueType valueType)
{
    // A read is one line: what follows a carriage return is dropped, as for written texts, and a line
    // feed that remains is refused.
    const std::string line = name.substr(0, name.find(kCarriageReturn));
    if (holdsLineBreak(line))
        return RefuseMultiLine("Read", line);

    CommandResponse response;
    bool answered = false;
    SDKError result =
        Exchange(line + kCarriageReturn, line, commandTimeoutMs_, "Read", line, &response, &answered);
    // Only a reply stores a value (whatever its code); a failed send or a time-out leaves it as it was.
    if (!answered)
        return result;
    switch (valueType) {
    case VALUE_MIN:
        value = parseSettingValue(response.min);
        break;
    case VALUE_MAX:
        value = parseSettingValue(response.max);
        break;
    case VALUE_CURRENT:
        value = parseSettingValue(response.current);
        break;
    default:
        break;
    }
    return result;
}

SDKError KvorCommandHandler::GetCommand(const std::string& name, SettingValue& value, ValueType valueType)
{
    return ReadCommand("Get" + name, value, valueType);
}

SDKError KvorCommandHandler::SetCommand(const std::string& name, const SettingValue& value)
{
    const std::string key = "Set" + name;
    const std::string rendered = settingValueToText(value);
    // Values reach this point from settings, user-set files and the GenTL side; one with a line break
    // would smuggle a second command to the sensor.
    if (holdsLineBreak(key) || holdsLineBreak(rendered))
        return RefuseMultiLine("Write", key);
    std::string text = key;
    if (!rendered.empty())
        text += "=" + rendered;
    text += kCarriageReturn;
    return WriteCommand(text, key, commandTimeoutMs_);
}

SDKError KvorCommandHandler::SendTextCommand(const std::string& text)
{
    const std::string key = text.substr(0, text.find('='));
    if (holdsLineBreak(text))
        return RefuseMultiLine("Write", key);
    return WriteCommand(text + kCarriageReturn, key, commandTimeoutMs_);
}

bool KvorCommandHandler::HandleCommandResponse(const uint8_t* payload, uint32_t length)
{
    SDKLogger& logger = getLogger();
    CommandResponse response;
    if (!parseCommandResponse(payload, length, response)) {
        logger.LogMessage(INFO, "Invalid Response Received");
        return false;
    }
    logger.LogMessage(INFO, "Response Received: %s %i", printable(response.command).c_str(),
                      response.returnCode);

    bool late = false;
    {
        std::lock_guard<std::mutex> lock(pendingMutex_);
        DropExpiredOwed(std::chrono::steady_clock::now());
        // The sensor answers a key's commands in the order they came: the oldest entry with the key,
        // owed or waiting, is the one this reply belongs to.  Commands sent on an earlier connection
        // get no reply on this one.
        const auto found = std::find_if(pending_.begin(), pending_.end(), [&](const PendingPointer& entry) {
            return entry->key == response.command && entry->connection == connection_;
        });
        if (found != pending_.end() && !(*found)->owed) {
            // Fulfilled and unlisted under the lock, so a caller whose wait ends meanwhile sees the reply.
            (*found)->promise.set_value(std::move(response));
            pending_.erase(found);
            return true;
        }
        if (found != pending_.end()) {
            pending_.erase(found);
            owedSettled_.notify_all();
            late = true;
        }
    }
    if (late)
        logger.LogMessage(INFO, "Late response to timed out command %s discarded",
                          printable(response.command).c_str());
    else
        logger.LogMessage(INFO, "No associated pending command found, response discarded");
    return true;
}
