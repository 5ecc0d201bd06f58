/*
 * Keeps the process's log level and builds log lines. LoggerInit::Configure takes the level from
 * an environment variable named by the branding, and Shutdown puts it back to 0. A TLLogMessage is
 * a stream that starts with a column-aligned prefix, collects the caller's text and sends the
 * whole line to the debug output when destroyed.
 */
#include "vezer_izov/runtime/Logger.h"

#include <atomic>
#include <iomanip>
#include <locale>
#include <new>

#include "platform/DebugOutput.h"
#include "platform/Environment.h"
#include "platform/SystemInfo.h"
#include "vezer_izov/runtime/MiscUtils.h"

namespace GenTLCore {

namespace {

// 99 exceeds every base in use, so the terminating zero ends the parser's digit loop like any
// other foreign character.
int DigitValue(char c) noexcept
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z')
        return c - 'A' + 10;
    return 99;
}

} // namespace

std::atomic<uint32_t> g_log_level{0};

void SetLogLevel(uint32_t level) noexcept
{
    // Relaxed order is enough for the level alone; it publishes no other data to the reading
    // threads.
    g_log_level.store(level, std::memory_order_relaxed);
}

const char* LogLevelName(uint32_t level) noexcept
{
    static constexpr const char* kNames[] = {"*", "Error", "Warning", "Info", "Debug", "Trace"};
    if (level >= 1 && level <= 6)
        return kNames[level - 1];
    return "?";
}

// Reads a leading number and ignores what follows: "0x1F" gives 31, "010" gives 8, "4x" gives 4,
// and text without digits gives 0.
uint32_t ParseLogLevelText(const char* text) noexcept
{
    if (text == nullptr)
        return 0;
    const char* s = text;
    while (IsSpaceChar(*s))
        ++s;
    bool negative = false;
    if (*s == '+' || *s == '-') {
        negative = *s == '-';
        ++s;
    }
    int base = 10;
    // A bare "0x" lacks the hex digit, so it falls to the octal branch and yields 0.
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && IsHexDigitChar(s[2])) {
        base = 16;
        s += 2;
    } else if (s[0] == '0') {
        base = 8;
    }
    constexpr uint64_t kMax = 0xFFFFFFFFu;
    uint64_t value = 0;
    bool overflow = false;
    for (; DigitValue(*s) < base; ++s) {
        // Once over the limit, digits are skipped rather than added, so the 64-bit value cannot
        // wrap back into range.
        if (!overflow) {
            value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(DigitValue(*s));
            if (value > kMax)
                overflow = true;
        }
    }
    if (overflow)
        return 0xFFFFFFFFu;
    const uint32_t v = static_cast<uint32_t>(value);
    return negative ? static_cast<uint32_t>(0u - v) : v;
}

TLLogMessage::TLLogMessage(const char* tag, uint32_t level)
{
    // Numbers in log lines never follow the consumer's global locale (no digit grouping).
    imbue(std::locale::classic());
    // Restoring the flags keeps the prefix's alignment and base out of the caller's text.
    const std::ios_base::fmtflags saved = flags();
    *this << std::setfill(' ') << std::left << std::setw(12) << (tag != nullptr ? tag : "") << std::setw(8)
          << LogLevelName(level) << std::right << std::dec << std::setw(8) << platform::CurrentThreadId()
          << std::setw(16) << platform::TickCount32() << "    ";
    flags(saved);
}

TLLogMessage::~TLLogMessage()
{
    // A line that could not be built whole (memory ran out while it grew) is dropped, never sent cut short.
    if (bad())
        return;
    // An exception leaving a destructor would end the process.
    try {
        const std::string line = str();
        platform::DebugOutput(line);
    } catch (...) {
        // A log line never fails its caller.
    }
}

void LoggerInit::Configure(const SmartPointer<GenTLBranding>& branding)
{
    GENTL_ASSERT_TEXT(branding.Get() != nullptr, "brand");
    if (branding.Get() == nullptr)
        return;
    const std::optional<std::string> value = platform::GetEnvironmentVariable(branding->LogLevelEnvVar());
    if (!value)
        return;
    // 0xFFFFFFFF marks overflow, but "-1" gives it too; either way the current level stays.
    const uint32_t level = ParseLogLevelText(value->c_str());
    if (level != 0xFFFFFFFFu)
        SetLogLevel(level);
}

void LoggerInit::Shutdown()
{
    SetLogLevel(0);
}

LoggerInit* GetLoggerInit()
{
    // Never deleted, so it remains usable while other statics are destroyed at exit.
    static LoggerInit* const logger_init = new LoggerInit();
    return logger_init;
}

} // namespace GenTLCore
