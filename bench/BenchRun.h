#pragma once
// How a benchmark was asked to run, and how it ends when it cannot go on.
//
//   (no option)  the full run, whose figures are the ones to report
//   --quick      a run of a few seconds
//   --smoke      one short round of each measurement on whatever cores it is given, only to show that
//                the benchmark still runs: its ratios are printed but mean nothing
//
// A benchmark that cannot go on says on standard error which call failed, with the code and text it
// answered, and exits non-zero: a run that ends without a word cannot be told from one that was killed.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include <unistd.h>

namespace bench {

enum class Mode { kFull, kQuick, kSmoke };

// The mode the command line asks for; any other argument is refused (exit 2) with the usage, `more`
// naming the options a benchmark took out of the command line before (takeOption).
inline Mode parseMode(int argc, char** argv, const char* more = "")
{
    if (argc <= 1)
        return Mode::kFull;
    if (argc == 2 && std::strcmp(argv[1], "--quick") == 0)
        return Mode::kQuick;
    if (argc == 2 && std::strcmp(argv[1], "--smoke") == 0)
        return Mode::kSmoke;
    std::fprintf(stderr, "usage: %s [--quick | --smoke]%s%s\n", argv[0], *more != '\0' ? " " : "", more);
    std::exit(2);
}

// Takes "NAME VALUE" out of the command line (before parseMode), wherever it stands: VALUE, or null when
// NAME is not there.  NAME without a value is refused (exit 2).
inline const char* takeOption(int& argc, char** argv, const char* name)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], name) != 0)
            continue;
        if (i + 1 >= argc) {
            std::fprintf(stderr, "%s: %s needs a value\n", argv[0], name);
            std::exit(2);
        }
        const char* value = argv[i + 1];
        for (int j = i; j + 2 <= argc; ++j)
            argv[j] = argv[j + 2];
        argc -= 2;
        return value;
    }
    return nullptr;
}

// A whole number of at least 0 given as the value of NAME, or exit 2.
inline long long optionNumber(const char* name, const char* value)
{
    char* end = nullptr;
    errno = 0;
    const long long n = std::strtoll(value, &end, 10);
    if (errno != 0 || end == value || *end != '\0' || n < 0) {
        std::fprintf(stderr, "%s: %s wants a whole number of at least 0, not \"%s\"\n",
                     program_invocation_short_name, name, value);
        std::exit(2);
    }
    return n;
}

// One of three values by mode: the full run's, --quick's and --smoke's.
template <class T> T byMode(Mode mode, T full, T quick, T smoke)
{
    return mode == Mode::kFull ? full : mode == Mode::kQuick ? quick : smoke;
}

// The settings folder a benchmark gives the library (APPDATA), removed however the benchmark ends: a
// return from main, exit, or fail.
inline std::string& settingsFolder()
{
    static std::string path;
    return path;
}

inline void removeSettingsFolder()
{
    std::error_code ignored;
    if (!settingsFolder().empty())
        std::filesystem::remove_all(settingsFolder(), ignored);
}

// Makes "<temporary folder>/<prefix><process id>" and points APPDATA at it; its path.
inline std::string makeSettingsFolder(const std::string& prefix)
{
    const std::string path =
        (std::filesystem::temp_directory_path() / (prefix + std::to_string(::getpid()))).string();
    settingsFolder() = path;
    std::atexit(removeSettingsFolder);
    std::filesystem::create_directories(path);
    ::setenv("APPDATA", path.c_str(), 1);
    return path;
}

// Ends the benchmark because `call` answered `code` with `text`.  The figures printed so far are flushed
// first; the process ends at once (no destructors run), since the failure may be seen on a thread while
// others still use what those destructors would tear down.
[[noreturn]] inline void fail(const std::string& call, long long code, const std::string& text)
{
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s failed: %lld (%s)\n", program_invocation_short_name, call.c_str(), code,
                 text.c_str());
    std::fflush(stderr);
    removeSettingsFolder();
    std::_Exit(1);
}

// The same for a call that answered a negative system error (-errno).
[[noreturn]] inline void failSystem(const std::string& call, long long negativeError)
{
    fail(call, negativeError,
         negativeError < 0 ? std::strerror(static_cast<int>(-negativeError)) : "no error number");
}

} // namespace bench
