#pragma once
// TCP client of one sensor connection: a receive thread connects (retrying failed attempts), writes
// everything the sensor sends into a byte ring, and ends when an established connection ends.  Owners
// send on the same socket with Send.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/TcpSocket.h"
#include "sdk/stream/RingBuffer.h"
#include "sdk/stream/SDKLogger.h"
#include "sdk/stream/StreamPosition.h"
#include "sdk/stream/WakeSignal.h"
#include "sdk/stream/WorkerThread.h"

class OruEthProtoDevice {
public:
    OruEthProtoDevice(const std::string& baseName, std::shared_ptr<RingBufferRegistry> registry,
                      uint32_t ringCapacity);
    ~OruEthProtoDevice();
    OruEthProtoDevice(const OruEthProtoDevice&) = delete;
    OruEthProtoDevice& operator=(const OruEthProtoDevice&) = delete;

    // Only while the receive thread is not running.
    void SetIp(const std::string& address) { address_ = address; }
    void SetPort(uint16_t port) { port_ = port; }
    void SetReconnectDelay(int32_t ms) { reconnectDelayMs_ = ms; }
    void SetSendTimeout(int32_t ms) { sendTimeoutMs_ = ms; }
    void SetReceiveBufferSize(int32_t bytes) { receiveBufferBytes_ = bytes; }

    // Reading done by the receive thread itself, for a connection whose containers are small and few
    // (the control channel): `begin` before it connects (the reader attaches to the ring), `received`
    // after each write into the ring (the reader takes what it can), `end` when the thread ends.  A
    // reply is then decoded and delivered without waking another thread.  Only while not running.
    struct InlineReader {
        std::function<void()> begin;
        std::function<void()> received;
        std::function<void()> end;
    };
    void SetInlineReader(InlineReader reader) { inlineReader_ = std::move(reader); }
    // Called on whichever thread notices that an established connection is gone (the receive thread,
    // a failed send, a stop), after IsConnected turned false; it must not call back into this
    // receiver.  Only while not running.
    void SetLossHandler(std::function<void()> handler) { lossHandler_ = std::move(handler); }

    // Starts the receive thread unless it runs.  False (with an ERROR line) when the ring has no storage.
    bool Start();
    // Ends the receive thread in any state and joins it.
    void Stop();
    bool IsConnected() const { return connected_.load(); }
    // Notified whenever any receiver of the process connects or loses its connection, so that a
    // caller waiting for a connection sleeps until one changes instead of looking again and again.
    static WakeSignal& ConnectionChanges();
    bool IsRunning() const { return running_.load(); }

    // Sends every byte or fails within the send time-out; returns `length` or -1.  A failed send closes
    // the connection, so the sensor never acts on half a command.
    int32_t Send(const void* data, int32_t length);

    // Where the next byte the sensor sends will stand: everything this host holds of the connection
    // (written to the ring or still waiting in the socket) comes before it.  Taken before a request is
    // sent, it tells a reply or a scan that was already here from one that comes after.
    StreamPosition MarkPosition();
    // The position of a byte the ring still holds (a reader's container, not yet released).
    StreamPosition PositionOf(const uint8_t* byte) const;

    std::shared_ptr<RingBufferRAW> GetRing() const { return ring_; }

    // The sleeps of this receiver's thread alone (for the socket, a full ring, a reconnect delay), for
    // tests and benchmarks that show it sleeps while other threads of the process come and go.
    const ThreadSleepCounters& Sleeps() const { return sleeps_; }

private:
    void ReceiveThread();
    bool ConnectWithTimeout(TcpSocket& socket);
    bool ReceiveOnce();
    // Receives into the buffer a reader offered for the rest of a container, if there is one; false
    // when the bytes go to the ring.  `r` is the receive's result.
    bool ReceiveStraight(ssize_t& r);
    // Announces to the reader every byte in the ring, and the bytes received straight once at least
    // `leastStraight` of them are waiting (any by default).
    void WakeReaderNow(uint64_t leastStraight = 1);
    void SetLowWater(int bytes);
    void CloseSocket();
    void WaitFor(int32_t ms);
    void SetConnected(bool connected);

    SDKLogger& logger_;
    std::atomic<bool> connected_{false};
    TcpSocket socket_; // replaced only by the receive thread, under sendMutex_
    int32_t receiveTimeoutMs_ = 3000;
    int32_t sendTimeoutMs_ = 3000;
    int32_t reconnectDelayMs_ = 1000;
    int32_t receiveBufferBytes_ = 0x400000;
    uint32_t ringCapacity_;
    std::string address_;
    uint16_t port_ = 0;
    std::shared_ptr<RingBufferRegistry> registry_;
    std::shared_ptr<RingBufferRAW> ring_;
    uint8_t* receivePosition_ = nullptr;
    uint32_t receiveSpace_ = 0;
    uint64_t straightUnannounced_ = 0; // bytes received straight since the reader was last woken
    uint64_t straightLeft_ = 0;        // bytes of the container being received straight still to come
    int lowWater_ = 1;                 // the socket's low-water mark as last set
    bool lowWaterMissed_ = false;      // the last wait for a low-water mark's worth ran out
    // The thread, and the flag its body runs by (the worker's own, under this class's name).
    WorkerThread worker_;
    std::atomic<bool>& running_ = worker_.Running();
    std::mutex waitMutex_;
    std::condition_variable waitCondition_;
    std::mutex sendMutex_;
    // Held while bytes move from the socket into the ring, so a mark sees both in one state.
    std::mutex receiveMutex_;
    InlineReader inlineReader_;
    std::function<void()> lossHandler_;
    ThreadSleepCounters sleeps_;
};
