#pragma once
// Internal-error assertions and small text helpers shared by the framework.
//
// An internal error is a programming error of the framework or of the product, never an answer to
// outside input.  Its assertion stays in released builds: it writes the failed condition as a log line
// (whatever the log level) and calls the assertion handler, which aborts by default.  Tests install a
// handler that throws or records; when a handler returns, the code after the assertion goes on as
// described where it is used.

#include <cstdint>
#include <string>
#include <string_view>

#include "vezer_izov/runtime/GenTL.h"

namespace GenTLCore {

using AssertionHandler = void (*)(const char* condition, const char* source, int line);

// Installs a handler (null restores the default, which aborts).  Returns the handler installed before.
AssertionHandler SetAssertionHandler(AssertionHandler handler) noexcept;

// Logs "Assertion failed: <condition>" with its source and calls the installed handler.  While the
// handler runs, FailedAssertionFunction names the function that asserted (on the asserting thread), so
// that a handler can tell two assertions with the same condition apart.
void AssertionFailed(const char* condition, const char* source, int line, const char* function = nullptr);
// The asserting function of the handler that runs on this thread; "" outside a handler or when unknown.
const char* FailedAssertionFunction() noexcept;

// A copy of the text with each byte passed through tolower, read as an unsigned byte so that bytes above
// 0x7F are well defined (left as they are in the C locale).
std::string ToLower(std::string_view text);

// Character tests over unsigned bytes, for the same reason.
bool IsSpaceChar(char c) noexcept;
bool IsDigitChar(char c) noexcept;
bool IsHexDigitChar(char c) noexcept;

// Ids of the GenTL objects.  Every generated id starts with the branding's id prefix.

// prefix + "_SYSTEM"
std::string MakeSystemID();
// prefix + "_ITF_" + the interface tag's id (which must not be empty: internal error).
std::string MakeInterfaceID(const std::string& unique_str);
// The branding's custom device id for the three texts when it gives one (used unchanged, no prefix);
// otherwise prefix + "_DEV_" + the device tag's id.
std::string MakeDeviceID(const std::string& device_tag_id, const std::string& vendor,
                         const std::string& model);
// prefix + "_RMT_" + the device tag's id.
std::string MakeRemoteDeviceID(const std::string& device_tag_id);
// The branding's custom stream id when it gives one; otherwise prefix + "_STM" + suffix + "_" + the
// device's unique text (which must not be empty: internal error).
std::string MakeStreamID(const std::string& dev_unique_str, const std::string& stream_id_suffix);
// MakeStreamID of the first two + "_BUF" + the buffer number in decimal.
std::string MakeBufferID(const std::string& dev_unique_str, const std::string& stream_id_suffix,
                         uint32_t buffer_number);
// prefix + "_EVT" + "err", "newbuf", "ftrinv", "ftrchn", "rmtdev" or "mod"; "unknown" after an internal
// error for any other type.
std::string MakeEventID(EVENT_TYPE event_type);

// Composite ids: separator, key, separator, value (with "#": "#ip#192.168.1.5").  The separator is the
// branding's; it is read at the first use after the product branding is installed and kept for the life
// of the process (a zero separator makes no id composite).
bool IsKeyValueID(const std::string& id);
// Key and value of a composite id; both empty when the id is not composite or holds no second separator.
// Further separators belong to the value.
void SplitKeyValueID(const std::string& id, std::string& key, std::string& value);

// Full path of the producer library itself, never cut; empty when it cannot be found.
std::string GetProducerPath();
// The part after the last slash or backslash; the whole text when it has neither.
std::string ExtractFileName(const std::string& path);
// "local:" + file name + ";f0000000;" + the document's size in bytes, both numbers in lower-case
// hexadecimal without prefix or leading zeros.
std::string MakeLocalURL(const std::string& file_name, const std::string& document);

} // namespace GenTLCore

// GENTL_ASSERT(cond): the condition's own text is reported.
// GENTL_ASSERT_TEXT(cond, text): reports the given text (used where the message is fixed).
#define GENTL_ASSERT(cond)                                                                                   \
    ((cond) ? static_cast<void>(0) : ::GenTLCore::AssertionFailed(#cond, __FILE__, __LINE__, __func__))
#define GENTL_ASSERT_TEXT(cond, text)                                                                        \
    ((cond) ? static_cast<void>(0) : ::GenTLCore::AssertionFailed(text, __FILE__, __LINE__, __func__))
