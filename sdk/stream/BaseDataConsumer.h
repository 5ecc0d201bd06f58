#pragma once
// Base of the consumer threads that hand a connection's containers to its listeners.

#include <string>

class RingBufferChunk;
struct ThreadSleepCounters;

class BaseDataConsumer {
public:
    virtual void SetInputRing(const std::string& ringName) = 0;
    // The decoder's output ring handed over as the object; by default as its name.
    virtual void SetInputRing(const RingBufferChunk& ring);
    virtual void Start() = 0;
    virtual void Stop() = 0;
    // The sleeps of the consumer's thread.
    virtual const ThreadSleepCounters& Sleeps() const = 0;
    virtual ~BaseDataConsumer();

protected:
    BaseDataConsumer() = default;
    virtual void Run() = 0;
};
