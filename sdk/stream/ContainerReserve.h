#pragma once
// Containers of ended streams, kept for a moment for the next stream to begin with.  A container of tens
// of megabytes given back to the system and asked for again must be faulted in anew, and on a virtual
// machine whose host takes freed memory back that costs tens of milliseconds of one core, beside
// slowing the other cores' scans: a connection that follows another (a reconnect, the next device
// opened) would wait for it on its first scans.  So when a stream ends, its containers come here: its
// spare ones, the one cut off by the stop and those its callers give back afterwards.  The next stream
// takes them before it makes any.  What no stream takes within the hold time is freed by the reserve's
// own thread, which runs only while the reserve may hold something: an application that disconnects
// and connects no more holds no container after that time.
//
// The decoders share one reserve per process (Shared); a test gives its decoders one of their own.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "sdk/stream/OwnedContainer.h"

class ContainerReserve {
public:
    using Container = OwnedContainer;

    // At most as many containers as a steady stream has at once (the one being cut, the one delivered
    // last and one ready): a new stream then begins without making any.
    static constexpr size_t kMostKept = 3;
    // How long a container waits for a stream to take it, from when it came.
    static constexpr std::chrono::milliseconds kHold{2000};
    // The name of the reserve's thread, as tools (and tests counting the library's threads) see it.
    static constexpr const char* kThreadName = "ort-reserve";

    explicit ContainerReserve(std::chrono::milliseconds hold = kHold);
    // Ends the thread and frees what is kept.
    ~ContainerReserve();
    ContainerReserve(const ContainerReserve&) = delete;
    ContainerReserve& operator=(const ContainerReserve&) = delete;

    // The reserve of the process.  Closed when the process exits or the library is unloaded; never
    // destroyed, so a container given back later still finds it (and is freed).
    static std::shared_ptr<ContainerReserve> Shared();

    // A stream is ending: its containers are kept from now until the hold time has passed since the
    // last one came.  Starts the thread that frees them; false (and nothing will be kept) when no thread
    // can be had or the reserve is closed.
    bool Open() noexcept;
    // Keeps `container` while the reserve is open, in place of the one kept longest when it is full;
    // otherwise frees it.  Never allocates, never waits for more than the reserve's mutex: a frame's
    // last user may be a caller's thread.
    void Offer(Container container) noexcept;
    // The most recently kept container with room for `size` bytes, or null.  Those too small for it
    // are freed on the way (a stream of another size no longer needs them).
    Container Take(size_t size) noexcept;
    // Frees everything kept and ends the thread; nothing is kept afterwards.
    void Close() noexcept;
    // The hold time from now on.  0 keeps nothing: what is kept is freed and the thread joined before
    // this returns (tests that count the process's threads and memory around a connection).
    void SetHold(std::chrono::milliseconds hold) noexcept;

    // For tests and benchmarks: containers kept now, taken so far, and whether the thread runs.
    size_t Kept() const;
    uint64_t Taken() const;
    bool ThreadActive() const;

private:
    struct Entry {
        Container container;
        std::chrono::steady_clock::time_point keptAt;
    };
    void ReleaseLoop();

    std::chrono::milliseconds hold_; // under mutex_
    // Held while the thread is started or joined, so that two streams ending at once start one.
    std::mutex threadMutex_;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    // Oldest first; room for kMostKept made once, so Offer never allocates.
    std::vector<Entry> kept_;
    std::chrono::steady_clock::time_point acceptUntil_{};
    uint64_t taken_ = 0;
    bool active_ = false; // the thread runs and the reserve keeps what is offered
    bool closed_ = false;
};
