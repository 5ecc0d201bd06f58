#pragma once
// Large pages for big, long-lived buffers.

#include <cstddef>

namespace platform {

// Asks that the whole large pages (2 MiB) inside [at, at + bytes) be backed by large pages when they
// are first touched, so that walking the buffer takes a few address-translation entries rather than
// one per 4 KiB.  Best done before the buffer is first written.  A hint: false when the range holds
// no whole large page or the system refuses; nothing else changes either way.
bool AdviseLargePages(void* at, size_t bytes) noexcept;

} // namespace platform
