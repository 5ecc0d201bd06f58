#pragma once
// Internal-error assertions and small text helpers shared by the framework.
//
// An internal error is a programming error of the framework or of the product, never an answer to
// outside input.  Its assertion stays in released builds: it writes the failed condition as a log line
// (whatever the log level) and calls the assertion handler, which aborts by default.  Tests install a
// handler that throws or records; when a handler returns, the code after the assertion goes on as
// described where it is used.

#include <string>
#include <string_view>

namespace GenTLCore {

using AssertionHandler = void (*)(const char* condition, const char* source, int line);

// Installs a handler (null restores the default, which aborts).  Returns the handler installed before.
AssertionHandler SetAssertionHandler(AssertionHandler handler) noexcept;

// Logs "Assertion failed: <condition>" with its source and calls the installed handler.
void AssertionFailed(const char* condition, const char* source, int line);

// A copy of the text with each byte passed through tolower, read as an unsigned byte so that bytes above
// 0x7F are well defined (left as they are in the C locale).
std::string ToLower(std::string_view text);

// Character tests over unsigned bytes, for the same reason.
bool IsSpaceChar(char c) noexcept;
bool IsDigitChar(char c) noexcept;
bool IsHexDigitChar(char c) noexcept;

}  // namespace GenTLCore

// GENTL_ASSERT(cond): the condition's own text is reported.
// GENTL_ASSERT_TEXT(cond, text): reports the given text (used where the message is fixed).
#define GENTL_ASSERT(cond) \
  ((cond) ? static_cast<void>(0) : ::GenTLCore::AssertionFailed(#cond, __FILE__, __LINE__))
#define GENTL_ASSERT_TEXT(cond, text) \
  ((cond) ? static_cast<void>(0) : ::GenTLCore::AssertionFailed(text, __FILE__, __LINE__))
