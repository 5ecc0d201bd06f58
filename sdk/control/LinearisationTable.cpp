#include "sdk/control/LinearisationTable.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "sdk/stream/SettingsInterface.h"

LinearisationTable::DataBaseBuffer::DataBaseBuffer(const uint8_t* bytes, uint32_t length)
    : data(std::make_unique<uint8_t[]>(length)), size(length)
{
    if (length > 0)
        std::memcpy(data.get(), bytes, length);
}

LinearisationTable::DataBaseBuffer::~DataBaseBuffer()
{
    getLogger().LogMessage(INFO, "Clearing buffer of database");
}

LinearisationTable::LinearisationTable(std::shared_ptr<SettingsInterface> settingsInterface,
                                       uint32_t timeoutMs)
    : UserSettable(std::move(settingsInterface)), state_(std::make_shared<State>(timeoutMs))
{
    RegisterSettings();
}

LinearisationTable::~LinearisationTable() = default;

void LinearisationTable::RegisterSettings()
{
    if (!settings)
        return;
    std::weak_ptr<State> weak = state_;
    settings->AddSetting(kSettingName,
                         std::make_shared<SettingsInterface::RemoteSetting>(
                             WRITE_ONLY, SettingsInterface::RemoteSetting::Getter{},
                             [weak](const SettingValue& value) -> SDKError {
                                 const auto state = weak.lock();
                                 if (!state)
                                     return {NOT_CONNECTED, "Linearisation table is not available."};
                                 return Download(*state, settingValueToText(value));
                             }));
}

void LinearisationTable::SetSettingsInterface(std::shared_ptr<SettingsInterface> settingsInterface)
{
    settings = std::move(settingsInterface);
}

void LinearisationTable::SetSendCallback(SendFunction send)
{
    std::lock_guard<std::mutex> lock(state_->lock);
    state_->send = std::move(send);
}

void LinearisationTable::SetMarkCallback(MarkFunction mark)
{
    std::lock_guard<std::mutex> lock(state_->lock);
    state_->mark = std::move(mark);
}

uint32_t LinearisationTable::GetTimeout() const
{
    return state_->timeoutMs;
}

SDKError LinearisationTable::Download(const std::string& path)
{
    return Download(*state_, path);
}

std::shared_ptr<const LinearisationTable::DataBaseBuffer> LinearisationTable::GetDatabase() const
{
    std::lock_guard<std::mutex> lock(state_->lock);
    return state_->database;
}

SDKError LinearisationTable::Download(State& state, const std::string& path)
{
    SendFunction send;
    MarkFunction mark;
    {
        std::lock_guard<std::mutex> lock(state.lock);
        send = state.send;
        mark = state.mark;
    }
    // Taken before the request leaves: a table that began arriving before it (the late answer of an
    // earlier request) is told apart by where it began, however late it is handled.
    const StreamPosition requestMark = mark ? mark() : StreamPosition{};
    {
        std::lock_guard<std::mutex> lock(state.lock);
        // A table that came before this request must not end its wait.
        state.signalled = false;
        state.requestMark = requestMark;
    }
    state.logger.LogMessage(INFO, "WRITING COMMAND TO SECOND PORT SOCKET");
    const uint32_t length = static_cast<uint32_t>(std::strlen(kCommand));
    if (!send || send(reinterpret_cast<const uint8_t*>(kCommand), length) != 0)
        return {SOCKET_COMMUNICATION, " Socket Error on sending SdbDownload"};
    state.logger.LogMessage(INFO, "WRITING COMMAND COMPLETED, WAITING FOR EVENT for %d msec",
                            static_cast<int>(state.timeoutMs));

    std::shared_ptr<const DataBaseBuffer> database;
    {
        std::unique_lock<std::mutex> lock(state.lock);
        // A clock finer than milliseconds: the wait is never a fraction of a millisecond short.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(state.timeoutMs);
        for (;;) {
            if (state.signalled) {
                state.signalled = false; // auto-reset: one table releases one download
                break;
            }
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) {
                lock.unlock();
                state.logger.LogMessage(INFO, "NO EVENTS RECEIVED WITHIN 10 SECONDS ZQ_ERR_TIMEOUT");
                return {TIMEOUT, ""};
            }
            state.event.wait_until(lock, deadline); // the table's arrival notifies
        }
        // Held while the file is written, so a table arriving meanwhile cannot free these bytes.
        database = state.database;
    }
    state.logger.LogMessage(INFO, "EVENT HAS BEEN CAPTURED");

    if (path.empty())
        return {};
    if (!database) // the event is only set together with a table; kept so a fault cannot crash here
        return {DATA_NOT_AVAILABLE, "No linearisation table received."};

    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) {
        state.logger.LogMessage(INFO, "ERROR_SAVING_DATABASE_TO_DISK");
        return {FILE_WRITE_ERROR, "Couldn't create file " + path};
    }
    // The file holds the whole table or the download fails: a truncated table must not pass for a good one.
    const size_t written =
        database->Size() > 0 ? std::fwrite(database->Data(), 1, database->Size(), file) : 0;
    const bool closed = std::fclose(file) == 0;
    if (written != database->Size() || !closed) {
        state.logger.LogMessage(INFO, "ERROR_SAVING_DATABASE_TO_DISK");
        return {FILE_WRITE_ERROR, "Couldn't write file " + path};
    }
    return {};
}

void LinearisationTable::OnDatabaseData(const uint8_t* bytes, uint32_t length, StreamPosition position)
{
    if (!bytes && length > 0)
        return;
    state_->logger.LogMessage(INFO, "Creating buffer for database");
    auto buffer = std::make_shared<const DataBaseBuffer>(bytes, length);
    std::shared_ptr<const DataBaseBuffer> previous;
    bool late = false;
    {
        // Checked under the lock that a request's mark is set under, so a table is either handled
        // before the next request resets the event or measured against that request's mark.
        std::lock_guard<std::mutex> lock(state_->lock);
        late = position.IsBefore(state_->requestMark);
        if (!late) {
            previous = std::move(state_->database);
            state_->database = std::move(buffer);
            state_->signalled = true;
        }
    }
    if (late) {
        state_->logger.LogMessage(INFO, "Linearisation table sent before the last request ignored");
        return;
    }
    state_->event.notify_all();
    // The old table is let go here, outside the lock: its release writes a log line.
}
