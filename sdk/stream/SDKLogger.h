#pragma once
// The SDK's process-wide logger and its monotonic millisecond clock.
//
// Lines go to a log file and to standard output, both off until the debug configuration file
// "OrtivaneDebug.txt" in the SDK's application-data folder switches them on; SetupLogging reads it
// at every connect.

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
    // Writes one line "hh:mm:ss.mmm [LEVEL]: text\r\n" to whichever outputs are switched on.  An
    // empty text writes nothing.  Text from outside must never be the format: pass it through "%s".
    void LogMessage(SDKLogLevel level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void LogError(const std::string& text);
    void LogWarn(const std::string& text);
    void LogInfo(const std::string& text);
    void LogDebug(const std::string& text);

    // Makes the log folder, creates or reads the debug configuration and opens the log file when it
    // is switched on.  The address only names the default log file (null names it "none").  Its
    // messages go to standard error whatever the configuration says.
    void SetupLogging(const char* address);

    // Replaces the open log file by `path` (appended to), starting it with the library version line.
    bool OpenLogFile(const std::string& path);

    // Back to the state before any set-up (quiet, no file), so each test starts alike.
    void ResetForTests();

private:
    friend SDKLogger& getLogger();
    SDKLogger() = default;

    bool quiet_ = true;
    std::FILE* file_ = nullptr;
    int32_t level_ = DEBUG;
    std::mutex mutex_;
};

SDKLogger& getLogger();

// The library version named at the top of every log file.
inline constexpr const char* kSdkLibraryVersion = "1.0.0";

// Milliseconds of a monotonic clock with an arbitrary origin.
int64_t steadyClockMs();
