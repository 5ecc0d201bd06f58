#pragma once
// The name a thread shows to tools (top -H, a debugger, /proc/<pid>/task/<tid>/comm).

namespace platform {

// Names the calling thread; the system keeps at most 15 bytes of it.  A hint: false when refused.
bool NameThisThread(const char* name) noexcept;

} // namespace platform
