#pragma once
// The debugger output channel: each call hands one complete line to the sink.  The default sink writes it
// to standard error with a single write(2), so lines of different threads never interleave.  Tests replace
// the sink to capture lines.

#include <functional>
#include <string_view>

namespace platform {

using DebugOutputSink = std::function<void(std::string_view line)>;

// Sends one line (a missing final line feed is added by the default sink only).
void DebugOutput(std::string_view line) noexcept;

// Installs a sink; an empty function restores the default.  Returns the sink that was installed before.
DebugOutputSink SetDebugOutputSink(DebugOutputSink sink);

// The default: one write(2) of the line to standard error.
void WriteDebugLineToStderr(std::string_view line) noexcept;

} // namespace platform
