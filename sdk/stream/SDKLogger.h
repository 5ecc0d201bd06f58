#pragma once
// The SDK's process-wide logger and its monotonic millisecond clock.

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

enum SDKLogLevel : int32_t {
    ERROR = 0,
    WARN = 1,
    INFO = 2,
    DEBUG = 3,
};

class SDKLogger {
public:
    // Writes one line "hh:mm:ss.mmm [LEVEL]: text\r\n" to whichever outputs are switched on.
    void LogMessage(SDKLogLevel level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void LogError(const std::string& text);
    void LogWarn(const std::string& text);
    void LogInfo(const std::string& text);
    void LogDebug(const std::string& text);

    // Reads the debug configuration and opens the log file; run at every connect.
    void SetupLogging(const char* address);
    bool OpenLogFile(const std::string& path);

private:
    friend SDKLogger& getLogger();
    SDKLogger() = default;

    bool quiet_ = true;
    std::FILE* file_ = nullptr;
    int32_t level_ = DEBUG;
    std::mutex mutex_;
};

SDKLogger& getLogger();

// Milliseconds of a monotonic clock with an arbitrary origin.
int64_t steadyClockMs();
