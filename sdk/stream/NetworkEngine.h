#pragma once
// One sensor connection, both ways: the TCP receiver (which fills a byte ring and also sends on the
// socket), a decoder that finds the containers in that ring, a consumer that hands them to the
// listeners, and the ring registry through which they find each other's rings.  The two engines move
// containers differently: the GenDC engine runs the decoder and the consumer on threads of their own,
// with a frame queue of whole containers between them (the receiver puts most of each container
// straight into its buffer); the engine of the sensor's own format runs both on the receive thread,
// with a ring of container descriptors between them.  The queue and statistics operations answer only
// for an engine with a frame queue.

#include <cstdint>
#include <memory>
#include <string>

#include "sdk/stream/BaseDataConsumer.h"
#include "sdk/stream/BaseDataDecoder.h"
#include "sdk/stream/DataListener.h"
#include "sdk/stream/OruEthProtoDevice.h"
#include "sdk/stream/RingBuffer.h"
#include "sdk/stream/StreamStatistics.h"

class NetworkEngine {
public:
    virtual ~NetworkEngine();
    NetworkEngine(const NetworkEngine&) = delete;
    NetworkEngine& operator=(const NetworkEngine&) = delete;

    // Builds the registry, the receiver, the decoder and the consumer and wires them.
    virtual void Init() = 0;
    virtual void AddListener(std::shared_ptr<DataListener> listener) = 0;
    // Empties the listener list, then appends the listener.
    virtual void SetListener(std::shared_ptr<DataListener> listener) = 0;
    // False (out untouched) when the engine keeps no statistics.
    virtual bool GetStatistics(StreamStatistics& out);
    virtual void ResetStatistics() {}
    virtual void FlushInputQueue() {}
    virtual void SetInputQueueSize(int32_t n) { (void)n; }
    virtual int32_t GetInputQueueSize() { return 0; }
    virtual int32_t GetInputQueueCounter() { return 0; }

    // Starts the threads against this address; a connection that cannot be made is retried by the
    // receiver.  Stops and joins the threads first (also ones that ended by themselves), so no ring or
    // address is replaced under a thread.
    void Connect(const std::string& address, uint16_t port);
    // Stops the receiver, then the decoder, then the consumer, each joined.
    void Disconnect();
    int32_t Send(const void* bytes, int32_t length);
    // Where the next byte of the connection will stand (see OruEthProtoDevice::MarkPosition); unknown
    // without a receiver.
    StreamPosition MarkPosition();
    // The position of a byte the receiver's ring still holds.
    StreamPosition PositionOf(const uint8_t* byte) const;
    bool IsConnected() const;
    // Any of the three threads still running.
    bool IsRunning() const;
    // The sleeps of the engine's own threads, whatever other threads of the process do: how many sleep
    // now, and how many sleeps for an event ended at their deadline.
    struct SleepCount {
        int32_t asleep = 0;
        uint64_t timedOut = 0;
    };
    SleepCount Sleeps() const;

    std::shared_ptr<OruEthProtoDevice> GetReceiver() const { return receiver_; }
    std::shared_ptr<RingBufferRegistry> GetRegistry() const { return registry_; }

protected:
    NetworkEngine() = default;
    virtual bool ConsumerActive() const = 0;
    // An engine whose decoder and consumer run on the receive thread sets the receiver up for that
    // and answers true; Connect then starts only the receiver.
    virtual bool ReadOnReceiver() { return false; }

    std::shared_ptr<OruEthProtoDevice> receiver_;
    std::shared_ptr<BaseDataDecoder> decoder_;
    std::shared_ptr<BaseDataConsumer> consumer_;
    std::shared_ptr<RingBuffer> ring_;
    std::shared_ptr<RingBufferRegistry> registry_;
};
