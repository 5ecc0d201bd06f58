/*
 * Moves containers from the frame queue to the listeners on a worker thread. Start launches Run,
 * which repeats ConsumeStep until running_ goes false; each step ticks the statistics, waits for
 * one container, checks its size and signature, then calls the listeners. The queue has to be set
 * before Start, or Run logs an error and ends.
 */
#include "sdk/stream/GendcDataConsumer.h"
#include "wire/GenDCWire.h"

#include <cstring>

GendcDataConsumer::GendcDataConsumer(int32_t longestSleepMs)
    : listeners_(std::make_shared<const Listeners>()), logger_(getLogger()), longestSleepMs_(longestSleepMs)
{
}

GendcDataConsumer::~GendcDataConsumer()
{
    // Run uses the members of this object, so the thread has to end before they are destroyed.
    Stop();
}

void GendcDataConsumer::Start()
{
    worker_.Start([this] { Run(); });
}

void GendcDataConsumer::Stop()
{
    // A thread asleep on the queue wakes and sees running_ false.
    worker_.Stop([this] {
        if (frameQueue_)
            frameQueue_->WakeWaiters();
    });
}

void GendcDataConsumer::SetListener(std::shared_ptr<DataListener> listener)
{
    // A null listener leaves the new list empty, which removes all listeners.
    auto next = std::make_shared<Listeners>();
    if (listener)
        next->push_back(std::move(listener));
    std::lock_guard<std::mutex> lock(listMutex_);
    listeners_ = std::move(next);
}

void GendcDataConsumer::AddListener(std::shared_ptr<DataListener> listener)
{
    if (!listener)
        return;
    // Copying and replacing share one lock; otherwise two simultaneous adds could start from the
    // same list and one would be lost.
    std::lock_guard<std::mutex> lock(listMutex_);
    auto next = std::make_shared<Listeners>(*listeners_);
    next->push_back(std::move(listener));
    listeners_ = std::move(next);
}

bool GendcDataConsumer::ConsumeStep()
{
    const uint64_t now = static_cast<uint64_t>(steadyClockMs());
    frameQueue_->LogQueueStatistics(now);
    // Asleep until a container, Stop, or the statistics window is due.
    const uint64_t due = frameQueue_->StatisticsDueMs();
    // The comparison keeps the unsigned subtraction from wrapping when the window is overdue. With
    // now 1000, due 1250 and a limit of 100, the sleep is 100 ms; with due 900 it is 0.
    int64_t sleepMs = due > now ? static_cast<int64_t>(due - now) : 0;
    if (longestSleepMs_ > 0 && sleepMs > longestSleepMs_)
        sleepMs = longestSleepMs_;
    QueuedContainer queued = frameQueue_->PopUntil(WakeSignal::After(sleepMs), running_, &worker_.Sleeps());
    if (!queued)
        return false;
    const GenDCContainer& container = queued.container;
    // Too short to be examined: dropped before the signature is read, yet true because something
    // was popped.
    if (container->size() <= 55)
        return true;
    if (gendc::ContainerSignature(container->data()) != kSignature) {
        logger_.LogMessage(INFO, "Container Received Wrong Header");
        return true;
    }
    std::shared_ptr<const Listeners> listeners;
    {
        // Held only to copy the pointer, so a listener may change the list from its callback; the
        // change applies from the next container.
        std::lock_guard<std::mutex> lock(listMutex_);
        listeners = listeners_;
    }
    for (const auto& listener : *listeners)
        listener->OnContainer(kSignature, container, queued.position, queued.checksum);
    // Skipped when a listener throws, as are the listeners after it.
    frameQueue_->CountProcessed();
    return true;
}

void GendcDataConsumer::Run()
{
    logger_.LogMessage(INFO, "Start consumer process");
    if (!frameQueue_) {
        logger_.LogMessage(ERROR, "GenDC consumer started without a frame queue");
        running_.store(false);
        return;
    }
    while (running_.load()) {
        // A fault in the pipeline costs the container it was given, never the thread.
        try {
            ConsumeStep();
        } catch (const std::exception& e) {
            logger_.LogMessage(ERROR, "GenDC container not delivered: %s", e.what());
        } catch (...) {
            logger_.LogMessage(ERROR, "GenDC container not delivered: unknown failure");
        }
    }
    logger_.LogMessage(INFO, "Finish consumer process");
}
