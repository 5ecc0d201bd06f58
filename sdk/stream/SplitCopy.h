#pragma once
// A large copy shared between the calling thread and a helper thread of the connection.  One core moves
// about 16-20 GB/s on the machines we measure; a 20 MB scan into a consumer's buffer takes one core over
// a millisecond and two cores about two thirds of that.
//
// The bytes go in pieces, each taken by whichever thread is free.  The caller starts at once and never
// waits for the helper to wake: a helper that wakes late finds fewer pieces left, or none.  The caller
// returns once every piece is in place, the helper's last one included (at most one piece's time).  A
// helper that was never started, has been stopped, or is busy with another caller's copy leaves the
// whole copy to the caller.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "sdk/stream/WakeSignal.h"
#include "sdk/stream/WorkerThread.h"

class SplitCopy {
public:
    // Bytes a thread takes at a time: long enough that taking one costs nothing next to copying it,
    // short enough that the caller's wait for the helper's last one is a few microseconds.
    static constexpr size_t kPieceBytes = 256 * 1024;
    // Smaller copies are the caller's alone: waking the helper would cost about what it saves.
    static constexpr size_t kLeastSharedBytes = 2 * 1024 * 1024;

    SplitCopy() = default;
    ~SplitCopy();
    SplitCopy(const SplitCopy&) = delete;
    SplitCopy& operator=(const SplitCopy&) = delete;

    // Starts the helper unless it runs.  False when no thread could be made: copies then run alone.
    bool Start();
    // Ends the helper; a copy it is helping with is still completed.  Never call it from a copy.
    void Stop();

    // `size` bytes from `from` to `to` (regions that do not overlap); all in place on return.
    void Copy(void* to, const void* from, size_t size);

    // Pieces the helper has copied since this object was made.
    uint64_t HelperPieces() const { return helperPieces_.load(std::memory_order_relaxed); }

private:
    struct Job {
        uint8_t* to = nullptr;
        const uint8_t* from = nullptr;
        size_t size = 0;
        size_t pieces = 0;
        std::atomic<size_t> next{0}; // the next piece to take
    };

    // Takes pieces of `job` and copies them until none is left; returns how many this thread took.
    static uint64_t CopyPieces(Job& job);
    void Run();
    // Returns once the helper has let go of the job it took.
    void AwaitHelperOut();

    WorkerThread worker_;
    WakeSignal posting_;                // the helper sleeps here for a job or a stop
    WakeSignal leaving_;                // a caller sleeps here when the helper is slow to let go
    std::atomic<Job*> posted_{nullptr}; // a job the helper may take, on its caller's stack
    std::atomic<bool> helperIn_{false}; // the helper is taking a job, or copying pieces of one
    std::atomic<bool> busy_{false};     // a caller's copy is using the helper
    std::atomic<uint64_t> helperPieces_{0};
};
