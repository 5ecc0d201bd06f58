#pragma once
// Log lines of the GenTL side.  Each line is a fixed-width header (tag, level name, thread id, tick
// count) and a free text, sent to the debugger output as one piece.  One process-wide log level decides
// what is written: a line of level L is written when the level is at least L; 0 (the default) is silent.
// Writers test the level before they format anything (GENTL_LOG does this).

#include <atomic>
#include <cstdint>
#include <sstream>
#include <string>

#include "vezer_izov/runtime/GenTLBranding.h"

namespace GenTLCore {

inline constexpr uint32_t kLogLevelAlways = 1; // name "*"
inline constexpr uint32_t kLogLevelError = 2;
inline constexpr uint32_t kLogLevelWarning = 3;
inline constexpr uint32_t kLogLevelInfo = 4;
inline constexpr uint32_t kLogLevelDebug = 5;
inline constexpr uint32_t kLogLevelTrace = 6;

// The process-wide level; read without a lock by every writer.  The read is inline: it stands in front of
// every GenTL call when the call trace is in place.
extern std::atomic<uint32_t> g_log_level;
inline uint32_t GetLogLevel() noexcept
{
    return g_log_level.load(std::memory_order_relaxed);
}
void SetLogLevel(uint32_t level) noexcept;
inline bool IsLogLevelEnabled(uint32_t level) noexcept
{
    return GetLogLevel() >= level;
}

// "*", "Error", "Warning", "Info", "Debug", "Trace"; "?" for any other level.
const char* LogLevelName(uint32_t level) noexcept;

// Reads a level text as an unsigned number in decimal, hexadecimal (0x/0X) or octal (leading 0), with
// leading white space and a sign accepted, stopping at the first character that does not fit; no digits
// give 0.  The result is that of a 32-bit unsigned conversion: a value above 0xFFFFFFFF gives 0xFFFFFFFF,
// and a negative value wraps modulo 2^32 (so "-1" gives 0xFFFFFFFF too).
uint32_t ParseLogLevelText(const char* text) noexcept;

// One log line under construction: the constructor writes the header, the caller inserts the text and
// ends it with std::endl, the destructor sends the whole line to the debugger output.  The constructor
// does not test the level.  Numbers are written in the classic locale whatever the global one is; a line
// whose stream went bad (memory ran out while it was built) is dropped.
class TLLogMessage : public std::ostringstream {
public:
    TLLogMessage(const char* tag, uint32_t level);
    ~TLLogMessage() override;
    TLLogMessage(const TLLogMessage&) = delete;
    TLLogMessage& operator=(const TLLogMessage&) = delete;
};

// Start-up object that reads the log level from the environment variable the branding names.
class LoggerInit : public StaticInitializationHelper {
public:
    ~LoggerInit() override = default;
    // Absent variable: level unchanged.  Otherwise the parsed value becomes the level, unless it is
    // 0xFFFFFFFF (overflow or "-1"), which leaves the level unchanged.  Read only here.
    void Configure(const SmartPointer<GenTLBranding>& branding) override;
    // The level becomes 0, so the teardown writes nothing.
    void Shutdown() override;
};

// The single logger initialiser, created on first use; never deleted here (the unload does).
LoggerInit* GetLoggerInit();

} // namespace GenTLCore

// Writes one line when the log level allows it; `text` is a chain of stream insertions, e.g.
//   GENTL_LOG("HPool", ::GenTLCore::kLogLevelInfo, "Handle added to the pool: " << id);
#define GENTL_LOG(tag, level, text)                                                                          \
    do {                                                                                                     \
        if (::GenTLCore::IsLogLevelEnabled(level)) {                                                         \
            ::GenTLCore::TLLogMessage gentl_log_line_(tag, level);                                           \
            gentl_log_line_ << text << std::endl;                                                            \
        }                                                                                                    \
    } while (0)
