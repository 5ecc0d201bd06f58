#include "sdk/stream/SDKLogger.h"

#include <cstdarg>
#include <ctime>
#include <vector>

SDKLogger& getLogger()
{
    static SDKLogger* logger = new SDKLogger();  // lives until process exit; the file is not closed here
    return *logger;
}

void SDKLogger::LogMessage(SDKLogLevel level, const char* format, ...)
{
    if (level > level_ || format == nullptr)
        return;
    static const char* const words[] = {"ERROR", "WARN", "INFO", "DEBUG"};
    std::lock_guard<std::mutex> lock(mutex_);
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03u", local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<unsigned>(now.tv_nsec / 1000000));
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length <= 0) {
        va_end(args);
        return;
    }
    std::vector<char> text(static_cast<size_t>(length) + 1);
    std::vsnprintf(text.data(), text.size(), format, args);
    va_end(args);
    if (file_ != nullptr) {
        std::fprintf(file_, "%s [%s]: %s\r\n", stamp, words[level], text.data());
        std::fflush(file_);
    }
    if (!quiet_)
        std::printf("%s [%s]: %s\r\n", stamp, words[level], text.data());
    std::fflush(stdout);
}

void SDKLogger::LogError(const std::string& text) { LogMessage(ERROR, "%s", text.c_str()); }
void SDKLogger::LogWarn(const std::string& text) { LogMessage(WARN, "%s", text.c_str()); }
void SDKLogger::LogInfo(const std::string& text) { LogMessage(INFO, "%s", text.c_str()); }
void SDKLogger::LogDebug(const std::string& text) { LogMessage(DEBUG, "%s", text.c_str()); }

// Provisional: the configuration-file set-up is still to come.
void SDKLogger::SetupLogging(const char*) {}

bool SDKLogger::OpenLogFile(const std::string&) { return false; }

int64_t steadyClockMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}
