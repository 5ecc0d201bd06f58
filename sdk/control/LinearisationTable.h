#pragma once
// The sensor's linearisation table ("database" in the log): the write-only SDK setting "sdbdownload"
// asks the sensor for it with "SdbDownload", waits for the table's wrapper container on the control
// connection and saves the container's bytes, as they came, to the file the setting names.  The SDK
// never interprets the table.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "sdk/stream/SDKError.h"
#include "sdk/stream/SDKLogger.h"
#include "sdk/stream/StreamPosition.h"
#include "sdk/stream/UserSettable.h"

class LinearisationTable : public UserSettable {
public:
    // Writes bytes on the control connection: 0 when every byte went out, a negative SDK code otherwise.
    using SendFunction = std::function<int32_t(const uint8_t* data, uint32_t length)>;
    // Where the control connection's next byte will stand (taken before a request is sent).
    using MarkFunction = std::function<StreamPosition()>;

    static constexpr const char* kSettingName = "sdbdownload";
    static constexpr const char* kCommand = "SdbDownload\r";
    static constexpr uint32_t kDefaultTimeoutMs = 10000;

    // The bytes of one received table (the whole wrapper container).
    class DataBaseBuffer {
    public:
        DataBaseBuffer(const uint8_t* bytes, uint32_t length);
        ~DataBaseBuffer();
        DataBaseBuffer(const DataBaseBuffer&) = delete;
        DataBaseBuffer& operator=(const DataBaseBuffer&) = delete;

        const uint8_t* Data() const { return data.get(); }
        uint32_t Size() const { return size; }

    private:
        std::unique_ptr<uint8_t[]> data;
        uint32_t size;
    };

    // Registers "sdbdownload" in `settings`; `timeoutMs` bounds the wait for the table.
    explicit LinearisationTable(std::shared_ptr<SettingsInterface> settings,
                                uint32_t timeoutMs = kDefaultTimeoutMs);
    ~LinearisationTable() override;

    void RegisterSettings() override;
    // "sdbdownload" stays registered (a late write finds the table gone and fails cleanly).
    void UnregisterSettings() override {}
    // Keeps the new interface and registers nothing in it.
    void SetSettingsInterface(std::shared_ptr<SettingsInterface> settings) override;

    void SetSendCallback(SendFunction send);
    void SetMarkCallback(MarkFunction mark);
    uint32_t GetTimeout() const;

    // Fetches the table and, unless `path` is empty, writes it to that file.  0; -201 when the command
    // cannot be sent; -3 when no table arrives in time; -403 when the file cannot be created or written
    // completely.
    SDKError Download(const std::string& path);
    // Handler of the table's wrapper container (all of its bytes, header included), which began at
    // `position` on the control connection.  A table that began before the last request was sent is
    // no answer to it and is let go.
    void OnDatabaseData(const uint8_t* bytes, uint32_t length, StreamPosition position = {});

    // The table received last, or null.
    std::shared_ptr<const DataBaseBuffer> GetDatabase() const;

private:
    // Shared with the registered setting, which holds it weakly: a write after the table is gone fails
    // cleanly, and one in progress keeps the state alive until it returns.
    struct State {
        explicit State(uint32_t timeout) : timeoutMs(timeout) {}

        mutable std::mutex lock;
        std::condition_variable event;
        bool signalled = false; // the auto-reset event
        std::shared_ptr<const DataBaseBuffer> database;
        SendFunction send;
        MarkFunction mark;
        StreamPosition requestMark; // where the stream stood when the last request left
        const uint32_t timeoutMs;
        SDKLogger& logger = getLogger();
    };
    static SDKError Download(State& state, const std::string& path);

    std::shared_ptr<State> state_;
};
