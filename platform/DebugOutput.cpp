/*
 * Passes each line to one process-wide sink under one mutex, so sink calls run one at a time and a
 * replacement waits for the call in progress. While the sink is empty, lines go to standard error.
 */
#include "platform/DebugOutput.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace platform {

namespace {

std::mutex& SinkMutex()
{
    static std::mutex m;
    return m;
}

DebugOutputSink& Sink()
{
    static DebugOutputSink sink;
    return sink;
}

} // namespace

void WriteDebugLineToStderr(std::string_view line) noexcept
{
    try {
        std::string text(line);
        if (text.empty() || text.back() != '\n')
            text.push_back('\n');
        const char* p = text.data();
        size_t left = text.size();
        // One write normally carries the whole line; a partial write (a pipe under pressure) continues.
        while (left > 0) {
            ssize_t n = ::write(STDERR_FILENO, p, left);
            if (n < 0) {
                // Interrupted before any byte went out, so the same p and left are tried again.
                if (errno == EINTR)
                    continue;
                return;
            }
            p += n;
            left -= static_cast<size_t>(n);
        }
    } catch (...) {
        // Diagnostics never fail their caller.
    }
}

void DebugOutput(std::string_view line) noexcept
{
    try {
        // Held while the sink runs and not recursive: a sink must not call DebugOutput or
        // SetDebugOutputSink.
        std::lock_guard<std::mutex> guard(SinkMutex());
        DebugOutputSink& sink = Sink();
        if (sink)
            sink(line);
        else
            WriteDebugLineToStderr(line);
    } catch (...) {
    }
}

DebugOutputSink SetDebugOutputSink(DebugOutputSink sink)
{
    std::lock_guard<std::mutex> guard(SinkMutex());
    // Moving leaves the stored function unspecified, so the assignment below must follow.
    DebugOutputSink previous = std::move(Sink());
    Sink() = std::move(sink);
    return previous;
}

} // namespace platform
