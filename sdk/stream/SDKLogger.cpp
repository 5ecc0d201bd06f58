#include "sdk/stream/SDKLogger.h"

#include <cstdarg>
#include <cstring>
#include <vector>

#include "platform/AppDataFolder.h"
#include "platform/LocalTime.h"

namespace {

const char* const kLevelWords[] = {"ERROR", "WARN", "INFO", "DEBUG"};

const char* const kConfigFileName = "OrtivaneDebug.txt";
const char* const kFileSwitchKey = "activatedebugfile";
const char* const kConsoleSwitchKey = "activatedebugterminal";
const char* const kFileNameKey = "filename";

// The set-up's own messages are meant for whoever starts the program, so they are shown even while the
// console switch is off; on standard error, because the host program's standard output is its own (it
// may be writing data there).
void printSetupMessage(const char* format, const std::string& value)
{
    std::fprintf(stderr, format, value.c_str());
    std::fflush(stderr);
}

// The address can come from a consumer or a network answer; only these characters may reach the
// file name, so no address can name a file outside the log folder.
std::string fileNameSafe(const char* address)
{
    if (address == nullptr)
        return "none";
    std::string safe(address);
    for (char& c : safe) {
        const bool keep = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          c == '.' || c == '_' || c == '-';
        if (!keep)
            c = '_';
    }
    return safe;
}

// Makes `path` a folder unless it is one; false when it still is not one afterwards.
bool ensureDirectory(const std::string& path)
{
    const platform::PathState state = platform::queryPath(path);
    if (state == platform::PathState::Directory)
        return true;
    if (state == platform::PathState::QueryFailed)
        return false;
    platform::createDirectory(path);
    return platform::queryPath(path) == platform::PathState::Directory;
}

} // namespace

SDKLogger& getLogger()
{
    static SDKLogger* logger = new SDKLogger(); // lives until process exit; the file is not closed here
    return *logger;
}

void SDKLogger::LogMessage(SDKLogLevel level, const char* format, ...)
{
    if (level > level_ || level < ERROR || format == nullptr)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    // With both outputs off (the usual case) a line costs the lock and nothing else: no clock, no
    // formatting.  Command round trips log on every reply.
    if (file_ == nullptr && quiet_)
        return;
    const platform::LocalTime now = platform::localTimeNow();
    // The whole line is formatted once, into a buffer on the stack unless it is long, and written to
    // each output with one call.
    char small[512];
    const int stampLength =
        std::snprintf(small, sizeof small, "%02d:%02d:%02d.%03u [%s]: ", now.hour, now.minute, now.second,
                      static_cast<unsigned>(now.millisecond), kLevelWords[level]);
    if (stampLength <= 0 || static_cast<size_t>(stampLength) >= sizeof small)
        return;
    const size_t prefix = static_cast<size_t>(stampLength);
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    const int length = std::vsnprintf(small + prefix, sizeof small - prefix, format, copy);
    va_end(copy);
    if (length <= 0) {
        va_end(args);
        return;
    }
    const size_t lineLength = prefix + static_cast<size_t>(length) + 2; // the text and "\r\n"
    std::vector<char> large;
    char* line = small;
    if (lineLength + 1 > sizeof small) {
        large.resize(lineLength + 1);
        std::memcpy(large.data(), small, prefix);
        std::vsnprintf(large.data() + prefix, large.size() - prefix, format, args);
        line = large.data();
    }
    va_end(args);
    line[lineLength - 2] = '\r';
    line[lineLength - 1] = '\n';
    if (file_ != nullptr) {
        std::fwrite(line, 1, lineLength, file_);
        std::fflush(file_);
    }
    if (!quiet_) {
        std::fwrite(line, 1, lineLength, stdout);
        std::fflush(stdout);
    }
}

void SDKLogger::LogError(const std::string& text)
{
    LogMessage(ERROR, "%s", text.c_str());
}
void SDKLogger::LogWarn(const std::string& text)
{
    LogMessage(WARN, "%s", text.c_str());
}
void SDKLogger::LogInfo(const std::string& text)
{
    LogMessage(INFO, "%s", text.c_str());
}
void SDKLogger::LogDebug(const std::string& text)
{
    LogMessage(DEBUG, "%s", text.c_str());
}

void SDKLogger::SetupLogging(const char* address)
{
    const platform::LocalTime started = platform::localTimeNow();

    std::string path = platform::appDataFolder();
    if (!path.empty())
        printSetupMessage("Read path for logging: %s\n", path);
    const platform::PathState base = platform::queryPath(path);
    if (base != platform::PathState::Directory && base != platform::PathState::OtherEntry) {
        printSetupMessage("Could not read path for logging: %s\n", path);
        return;
    }

    path += "/zentrov";
    if (!ensureDirectory(path)) {
        printSetupMessage("Could not create path for logging: %s\n", path);
        return;
    }

    path += "/ortivanesdk";
    if (platform::queryPath(path) == platform::PathState::Directory) {
        printSetupMessage("Path for logging already exists:\n%s\n", path);
    } else if (!ensureDirectory(path)) {
        printSetupMessage("Could not create path for logging: %s\n", path);
        return;
    } else {
        printSetupMessage("Path for logging successfully created:\n%s\n", path);
    }

    const std::string folder = path + "/";
    const std::string configPath = folder + kConfigFileName;

    // A fresh configuration switches nothing on, so the call that writes it opens no log file.
    if (platform::queryPath(configPath) == platform::PathState::Missing) {
        if (std::FILE* created = std::fopen(configPath.c_str(), "w+e")) {
            std::fprintf(created, "%s=0\n%s=0\n%s=\n", kFileSwitchKey, kConsoleSwitchKey, kFileNameKey);
            std::fclose(created);
            return;
        }
    }

    std::FILE* config = std::fopen(configPath.c_str(), "re");
    if (config == nullptr) {
        printSetupMessage("Could not open file %s\n", folder);
        return;
    }

    bool fileOn = false;
    bool consoleOn = false;
    std::string logPath;
    std::string line;
    auto takeLine = [&]() {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const size_t equals = line.find('=');
        if (equals == std::string::npos)
            return;
        const std::string key = line.substr(0, equals);
        const std::string value = line.substr(equals + 1);
        // A switch, once on, stays on for the rest of the file.
        if (key == kFileNameKey && !value.empty())
            logPath = folder + value;
        else if (key == kFileSwitchKey && !value.empty() && value[0] == '1')
            fileOn = true;
        else if (key == kConsoleSwitchKey && !value.empty() && value[0] == '1')
            consoleOn = true;
    };
    for (int c; (c = std::fgetc(config)) != EOF;) {
        if (c == '\n') {
            takeLine();
            line.clear();
        } else {
            line.push_back(static_cast<char>(c));
        }
    }
    if (!line.empty())
        takeLine();
    std::fclose(config);

    if (logPath.empty()) {
        char stamp[64];
        std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d_%02d-%02d", started.year, started.month,
                      started.day, started.hour, started.minute);
        logPath = folder + stamp + "_Ortivane_" + fileNameSafe(address) + ".log";
    }

    if (fileOn) {
        printSetupMessage("Logging filename %s\n", logPath);
        OpenLogFile(logPath);
    }
    if (consoleOn) {
        std::lock_guard<std::mutex> lock(mutex_);
        quiet_ = false; // never set back: once on in a process, the console stays on
    }
}

bool SDKLogger::OpenLogFile(const std::string& path)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_ != nullptr) {
        std::fclose(file_);
        file_ = nullptr;
    }
    file_ = std::fopen(path.c_str(), "a+e");
    if (file_ == nullptr)
        return false;
    // Left unflushed: the next line's flush writes it out.
    std::fprintf(file_, "DLL VERSION: %s\n", kSdkLibraryVersion);
    return true;
}

void SDKLogger::ResetForTests()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_ != nullptr)
        std::fclose(file_);
    file_ = nullptr;
    quiet_ = true;
}

int64_t steadyClockMs()
{
    return platform::monotonicMs();
}
