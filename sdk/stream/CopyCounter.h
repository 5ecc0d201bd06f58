#pragma once
// Bytes the SDK's own threads copy, counted in benchmark and test builds (ORT_COPY_COUNTERS) so that
// a benchmark can show how often each byte of a scan is copied; a no-op in other builds.

#include <atomic>
#include <cstdint>

#ifdef ORT_COPY_COUNTERS
inline std::atomic<uint64_t>& copiedBytesCounter()
{
    static std::atomic<uint64_t> bytes{0};
    return bytes;
}
inline void countCopiedBytes(uint64_t n)
{
    copiedBytesCounter().fetch_add(n, std::memory_order_relaxed);
}
#else
inline void countCopiedBytes(uint64_t) {}
#endif

// Bytes copied so far in this process, and whether this build counts them at all.
uint64_t sdkCopiedBytes();
bool sdkCountsCopies();
