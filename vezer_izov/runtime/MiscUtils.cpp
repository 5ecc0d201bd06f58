#include "vezer_izov/runtime/MiscUtils.h"

#include <atomic>
#include <cctype>
#include <cstdlib>

#include "vezer_izov/runtime/Logger.h"

namespace GenTLCore {

namespace {

[[noreturn]] void AbortingHandler(const char*, const char*, int) { std::abort(); }

std::atomic<AssertionHandler> g_assertion_handler{&AbortingHandler};

}  // namespace

AssertionHandler SetAssertionHandler(AssertionHandler handler) noexcept {
  return g_assertion_handler.exchange(handler != nullptr ? handler : &AbortingHandler);
}

void AssertionFailed(const char* condition, const char* source, int line) {
  const char* cond = condition != nullptr ? condition : "";
  const char* src = source != nullptr ? source : "";
  try {
    // Written at any log level: an internal error must be visible to whoever debugs the process.
    TLLogMessage msg("Assert", kLogLevelAlways);
    msg << "Assertion failed: " << cond << " (" << src << ":" << line << ")" << std::endl;
  } catch (...) {
  }
  g_assertion_handler.load()(cond, src, line);
}

std::string ToLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool IsSpaceChar(char c) noexcept { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool IsDigitChar(char c) noexcept { return std::isdigit(static_cast<unsigned char>(c)) != 0; }
bool IsHexDigitChar(char c) noexcept { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace GenTLCore
