#include "sdk/stream/SplitCopy.h"

#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>

namespace {

// How long a caller whose pieces are all taken waits awake for the helper to finish its last one.  A
// piece takes a few tens of microseconds; a helper still copying after this was put off its core, and
// the caller sleeps until it is done.
constexpr std::chrono::microseconds kAwakeWait{200};

} // namespace

SplitCopy::~SplitCopy()
{
    Stop();
}

bool SplitCopy::Start()
{
    try {
        worker_.Start([this] { Run(); }, true);
    } catch (const std::exception&) {
        return false; // no thread to be had: every copy is the caller's
    }
    return worker_.IsActive();
}

void SplitCopy::Stop()
{
    worker_.Stop([this] { posting_.NotifyAll(); });
}

uint64_t SplitCopy::CopyPieces(Job& job)
{
    uint64_t taken = 0;
    for (size_t piece = job.next.fetch_add(1, std::memory_order_relaxed); piece < job.pieces;
         piece = job.next.fetch_add(1, std::memory_order_relaxed)) {
        const size_t at = piece * kPieceBytes;
        std::memcpy(job.to + at, job.from + at, std::min(kPieceBytes, job.size - at));
        ++taken;
    }
    return taken;
}

void SplitCopy::Run()
{
    worker_.MarkStarted();
    const std::atomic<bool>& running = worker_.Running();
    for (;;) {
        posting_.Wait([&] { return !running.load() || posted_.load() != nullptr; });
        if (!running.load())
            return;
        // In before the take, so that a caller who finds its job gone knows the helper holds it.
        helperIn_.store(true);
        if (Job* job = posted_.exchange(nullptr))
            helperPieces_.fetch_add(CopyPieces(*job), std::memory_order_relaxed);
        helperIn_.store(false); // after the last byte the helper wrote
        leaving_.Notify();
    }
}

void SplitCopy::AwaitHelperOut()
{
    const auto until = std::chrono::steady_clock::now() + kAwakeWait;
    for (unsigned spin = 1; helperIn_.load(); ++spin) {
        _mm_pause();
        if (spin % 64 == 0 && std::chrono::steady_clock::now() >= until) {
            leaving_.Wait([this] { return !helperIn_.load(); });
            return;
        }
    }
}

void SplitCopy::Copy(void* to, const void* from, size_t size)
{
    if (size == 0)
        return;
    if (size < kLeastSharedBytes || !worker_.Running().load() || busy_.exchange(true)) {
        std::memcpy(to, from, size);
        return;
    }
    Job job;
    job.to = static_cast<uint8_t*>(to);
    job.from = static_cast<const uint8_t*>(from);
    job.size = size;
    job.pieces = (size + kPieceBytes - 1) / kPieceBytes;
    posted_.store(&job);
    posting_.Notify();
    CopyPieces(job);
    // The job is still posted when the helper never took it; taken, it is the helper's until it lets go.
    if (posted_.exchange(nullptr) == nullptr)
        AwaitHelperOut();
    busy_.store(false);
}
