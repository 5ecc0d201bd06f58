#pragma once
// Large pages for big, long-lived buffers.

#include <cstddef>

namespace platform {

// Asks that the whole large pages (2 MiB) inside [at, at + bytes) be backed by large pages when they
// are first touched, so that walking the buffer takes a few address-translation entries rather than
// one per 4 KiB.  Best done before the buffer is first written.  A hint: false when the range holds
// no whole large page or the system refuses; nothing else changes either way.
bool AdviseLargePages(void* at, size_t bytes) noexcept;

// `bytes` of zeroed memory straight from the system, not touched here (a page costs nothing until it is
// first written), starting on a large-page boundary and advised for large pages when it spans at least
// one; null when the system cannot give them.  Given back with UnmapPages and the same size.
void* MapZeroedPages(size_t bytes) noexcept;
void UnmapPages(void* at, size_t bytes) noexcept;

// Makes every page of [at, at + bytes) present and writable now, as a write to each would, without
// changing a byte: the page faults (and the zeroing of fresh pages) are paid here rather than by the
// first copy into the range.  A hint: false when the system cannot (an old kernel, no memory).
bool PopulatePages(void* at, size_t bytes) noexcept;

// Gives the whole pages inside [at, at + bytes) back to the system now; they read as zero afterwards.
// For a large block about to be freed: the C library may keep a freed block in its heap, pages and all,
// for its later allocations.  A hint: false when the range holds no whole page or the system refuses.
bool DiscardPages(void* at, size_t bytes) noexcept;

} // namespace platform
