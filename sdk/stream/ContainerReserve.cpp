#include "sdk/stream/ContainerReserve.h"

#include <algorithm>
#include <array>

#include "platform/ThreadName.h"

ContainerReserve::ContainerReserve(std::chrono::milliseconds hold) : hold_(hold)
{
    kept_.reserve(kMostKept);
}

ContainerReserve::~ContainerReserve()
{
    Close();
}

std::shared_ptr<ContainerReserve> ContainerReserve::Shared()
{
    // Never destroyed: a frame a caller gives back during the process's exit still finds the reserve
    // (closed by then, so the frame is freed).  Closed at exit or unload, which ends its thread before
    // the library's code goes away.
    struct CloseAtExit {
        ContainerReserve* reserve;
        ~CloseAtExit() { reserve->Close(); }
    };
    static std::shared_ptr<ContainerReserve>* const shared =
        new std::shared_ptr<ContainerReserve>(std::make_shared<ContainerReserve>());
    static const CloseAtExit closer{shared->get()};
    return *shared;
}

bool ContainerReserve::Open() noexcept
{
    std::lock_guard<std::mutex> threadLock(threadMutex_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_ || hold_.count() <= 0)
            return false;
        acceptUntil_ = std::chrono::steady_clock::now() + hold_;
        if (active_)
            return true;
        // Marked before the thread exists, so that what is offered meanwhile is kept for it to free.
        active_ = true;
    }
    // A thread that ended by itself has left the loop; it is joined before the next one starts.
    if (thread_.joinable())
        thread_.join();
    try {
        thread_ = std::thread([this] { ReleaseLoop(); });
        return true;
    } catch (...) {
        // No thread to be had (a memory shortage): nothing can be kept, since nothing would free it.
    }
    std::array<Container, kMostKept> gone;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        active_ = false;
        for (size_t i = 0; i < kept_.size(); ++i)
            gone[i] = std::move(kept_[i].container);
        kept_.clear();
    }
    return false;
}

void ContainerReserve::Offer(Container container) noexcept
{
    if (!container)
        return;
    Container gone;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!active_ || closed_) {
            gone = std::move(container);
        } else {
            if (kept_.size() == kMostKept) {
                gone = std::move(kept_.front().container);
                kept_.erase(kept_.begin());
            }
            kept_.push_back(Entry{std::move(container), std::chrono::steady_clock::now()});
        }
    }
    // Freed outside the mutex: giving tens of megabytes back to the system takes time.
}

ContainerReserve::Container ContainerReserve::Take(size_t size) noexcept
{
    std::array<Container, kMostKept> tooSmall;
    Container found;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The most recently kept first: its pages are the likeliest still in the cache.
        for (auto it = kept_.end(); it != kept_.begin();) {
            --it;
            if (it->container->capacity() >= size) {
                found = std::move(it->container);
                kept_.erase(it);
                ++taken_;
                break;
            }
        }
        size_t n = 0;
        for (auto it = kept_.begin(); it != kept_.end();) {
            if (it->container->capacity() < size) {
                tooSmall[n++] = std::move(it->container);
                it = kept_.erase(it);
            } else {
                ++it;
            }
        }
    }
    return found;
}

void ContainerReserve::Close() noexcept
{
    std::lock_guard<std::mutex> threadLock(threadMutex_);
    std::vector<Entry> gone;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        gone.swap(kept_);
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void ContainerReserve::SetHold(std::chrono::milliseconds hold) noexcept
{
    std::lock_guard<std::mutex> threadLock(threadMutex_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        hold_ = hold;
        // What is kept and the time open for more count from the new hold.
        acceptUntil_ = std::min(acceptUntil_, std::chrono::steady_clock::now() + hold);
    }
    wake_.notify_all();
    if (hold.count() <= 0 && thread_.joinable())
        thread_.join();
}

size_t ContainerReserve::Kept() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return kept_.size();
}

uint64_t ContainerReserve::Taken() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return taken_;
}

bool ContainerReserve::ThreadActive() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return active_;
}

void ContainerReserve::ReleaseLoop()
{
    platform::NameThisThread(kThreadName);
    std::unique_lock<std::mutex> lock(mutex_);
    while (!closed_) {
        const auto now = std::chrono::steady_clock::now();
        if (kept_.empty()) {
            // Nothing kept: the thread ends once no stream that ended lately may still offer any.
            if (now >= acceptUntil_)
                break;
            wake_.wait_until(lock, acceptUntil_);
            continue;
        }
        const auto due = kept_.front().keptAt + hold_;
        if (now < due) {
            wake_.wait_until(lock, due);
            continue;
        }
        Container gone = std::move(kept_.front().container);
        kept_.erase(kept_.begin());
        lock.unlock();
        gone.reset();
        lock.lock();
    }
    active_ = false;
}
