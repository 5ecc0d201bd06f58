#include "sdk/stream/OruEthProtoDevice.h"

#include <algorithm>
#include <chrono>
#include <climits>

namespace {
// Keep-alive: a silent peer is noticed after about idle + interval * probes seconds.
constexpr int kKeepAliveIdleS = 3;
constexpr int kKeepAliveIntervalS = 1;
constexpr int kKeepAliveProbes = 5;
// A socket wait that only data, an error or Stop's shut-down of the socket ends (about 24 days).
constexpr int32_t kUntilWokenMs = INT32_MAX;
// While a container streams in, the reading thread is woken once per this many bytes, and whenever
// the socket runs dry, rather than after every receive: each wake-up costs this thread a system call
// and an interrupt to another core while bytes are waiting.
constexpr uint32_t kReaderWakeBatchBytes = 256u << 10;
// Bytes received straight into a container's buffer wake the reader (which only runs the checksum over
// them) at the container's end and at the latest once per this many bytes, and when the socket runs dry
// once kStraightDryWakeBytes of them are waiting: on a sensor's link the socket runs dry after every few
// packets, and a wake-up for each such handful costs the receiving thread more than the checksum it
// saves at the end.
constexpr uint64_t kStraightWakeBatchBytes = 4u << 20;
constexpr uint64_t kStraightDryWakeBytes = 1u << 20;
// Towards a container's end the batches shrink: a batch ends once it holds half of what was left of the
// container before its last receive, or this much if that is less.  Once the last byte is in, the
// reader has at most this much to run through the checksum, not a whole batch.
constexpr uint64_t kStraightEndBatchBytes = 256u << 10;
// A batch of a container that has `left` bytes to come: half of them, at least kStraightEndBatchBytes
// and at most `most`.  The reader's batches and the receive thread's low-water mark shrink alike.
constexpr uint64_t straightBatch(uint64_t left, uint64_t most)
{
    return std::clamp(left / 2, kStraightEndBatchBytes, most);
}
// While a container comes straight into its buffer, the thread sleeps until this much of it is queued
// in the socket, not until the next packets: at loopback speed the socket runs dry dozens of times per
// scan, and each wake-up costs this thread a system call and the sender an interrupt to this core.
// Towards the container's end the mark shrinks as the batches do, and the last bytes wake it exactly.
// A mark that is not reached within kLowWaterWaitMs (a sender that slowed or stopped) is dropped for
// the next wait, so bytes never wait in the socket for more bytes.
constexpr uint64_t kStraightLowWaterBytes = 2u << 20;
constexpr int32_t kLowWaterWaitMs = 2;
// At most this much goes into the ring per receive, so the reader sees a container's header soon and
// the rest of the container can come straight into its buffer: one receive into the whole free ring
// would take megabytes while bytes keep arriving, and the reader would copy them all out again.
constexpr uint32_t kRingReceiveMostBytes = kReaderWakeBatchBytes;
// A socket that has run dry is given this long before the ring's pages for the next bytes are moved:
// within a scan the socket runs dry between packets, and moving pages then (with the flush of every
// other core's address translations that comes with it) would hold the rest of the scan up.  Between
// scans the socket stays dry far longer.
constexpr int32_t kPrepareAfterDryMs = 2;
} // namespace

OruEthProtoDevice::OruEthProtoDevice(const std::string& baseName,
                                     std::shared_ptr<RingBufferRegistry> registry, uint32_t ringCapacity)
    : logger_(getLogger()), ringCapacity_(ringCapacity), registry_(std::move(registry))
{
    ring_ = std::make_shared<RingBufferRAW>(ringNameFor(baseName, this), registry_);
    if (ring_->Create(ringCapacity_, 1) != 0)
        logger_.LogMessage(ERROR, "Failed create RAW ring buffer %s (errno = %d)", ring_->GetName().c_str(),
                           -ring_->CreateError());
}

OruEthProtoDevice::~OruEthProtoDevice()
{
    Stop();
    ring_.reset();
}

bool OruEthProtoDevice::Start()
{
    if (!ring_->IsValid()) {
        logger_.LogMessage(ERROR, "Failed start receiver: ring buffer %s has no storage",
                           ring_->GetName().c_str());
        return false;
    }
    if (worker_.IsActive())
        return true;
    SetConnected(false);
    worker_.Start([this] { ReceiveThread(); });
    return true;
}

void OruEthProtoDevice::Stop()
{
    // Wherever the thread sleeps, it wakes now: the reconnect delay on the condition, a full ring on
    // the ring's signal, a connect or a receive on the socket, which the shut-down ends.  The thread
    // installs its socket under the send mutex and looks at running_ there, so none escapes this.
    worker_.Stop([this] {
        {
            // Taken after running_ turned false: a thread between its look and its wait is waiting now.
            std::lock_guard<std::mutex> lock(waitMutex_);
        }
        waitCondition_.notify_all();
        if (auto head = ring_ ? ring_->GetHeader() : nullptr)
            head->WakeReaders();
        std::lock_guard<std::mutex> lock(sendMutex_);
        socket_.Shutdown();
    });
}

WakeSignal& OruEthProtoDevice::ConnectionChanges()
{
    static WakeSignal changes;
    return changes;
}

void OruEthProtoDevice::SetConnected(bool connected)
{
    if (connected_.exchange(connected, std::memory_order_seq_cst) == connected)
        return;
    ConnectionChanges().Notify();
    if (!connected && lossHandler_)
        lossHandler_();
}

void OruEthProtoDevice::WaitFor(int32_t ms)
{
    std::unique_lock<std::mutex> lock(waitMutex_);
    if (!running_.load())
        return;
    CountedSleep asleep(&sleeps_);
    if (!waitCondition_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return !running_.load(); }))
        countSleepDeadline(true, &sleeps_); // the delay itself is the point
}

int32_t OruEthProtoDevice::Send(const void* data, int32_t length)
{
    if (!data || length < 0)
        return -1;
    std::lock_guard<std::mutex> lock(sendMutex_);
    if (!socket_.IsOpen() || !connected_.load())
        return -1;
    ssize_t r = socket_.SendAll(data, static_cast<size_t>(length), sendTimeoutMs_);
    if (r != length) {
        logger_.LogMessage(ERROR, "Failed send data to %s:%u (errno %d), closing connection",
                           address_.c_str(), static_cast<unsigned>(port_), static_cast<int>(-r));
        // The receive thread sees the shut-down socket and ends the connection.
        SetConnected(false);
        socket_.Shutdown();
        return -1;
    }
    return length;
}

void OruEthProtoDevice::CloseSocket()
{
    // Wake a sender blocked on the socket before waiting for its mutex.
    socket_.Shutdown();
    std::lock_guard<std::mutex> lock(sendMutex_);
    socket_.Close();
    SetConnected(false);
}

bool OruEthProtoDevice::ConnectWithTimeout(TcpSocket& socket)
{
    if (!running_.load())
        return false;
    int r = socket.StartConnect(address_, port_);
    if (r == 0)
        return true;
    if (r < 0)
        return false;
    // One wait for the whole budget: Stop shuts the socket down, which ends it at once.
    int error = 0;
    TcpSocket::WaitResult result;
    {
        CountedSleep asleep(&sleeps_);
        result = socket.WaitConnected(sendTimeoutMs_, &error);
    }
    if (result == TcpSocket::WaitResult::Timeout)
        countSleepDeadline(false, &sleeps_);
    return result == TcpSocket::WaitResult::Ready && running_.load();
}

void OruEthProtoDevice::ReceiveThread()
{
    logger_.LogMessage(INFO, "Start receive process");
    if (inlineReader_.begin)
        inlineReader_.begin();
    while (running_.load()) {
        TcpSocket socket;
        int error = socket.Open();
        if (error == 0)
            error = socket.BindAny();
        if (error != 0) {
            logger_.LogMessage(ERROR, "Can't bind socket (errno %d) ", -error);
            socket.Close();
            logger_.LogMessage(ERROR, "Failed init socket");
        } else {
            socket.SetNonBlocking(true);
            socket.SetTimeouts(receiveTimeoutMs_, sendTimeoutMs_);
            int granted = socket.SetReceiveBuffer(receiveBufferBytes_);
            logger_.LogMessage(DEBUG, "Receive buffer %d bytes requested, %d granted", receiveBufferBytes_,
                               granted);
            socket.SetKeepAlive(kKeepAliveIdleS, kKeepAliveIntervalS, kKeepAliveProbes);
            {
                // Installed before connecting, so that Stop can end the connect; Send uses it only once
                // connected_ is set.
                std::lock_guard<std::mutex> lock(sendMutex_);
                socket_ = std::move(socket);
                if (!running_.load())
                    socket_.Shutdown();
            }
            if (!ConnectWithTimeout(socket_)) {
                if (running_.load())
                    logger_.LogMessage(ERROR, "Failed connect to scanner");
                CloseSocket();
            } else {
                SetConnected(true);
                // A new socket wakes on any byte.
                lowWater_ = 1;
                lowWaterMissed_ = false;
                straightLeft_ = 0;
                ring_->BeginWrite(receivePosition_, receiveSpace_);
                // A reader on this thread is called after every receive and needs no wake-up.
                ring_->SetWakeBatch(inlineReader_.received ? 0 : kReaderWakeBatchBytes);
                logger_.LogMessage(INFO, "Connected to scanner %s:%u SUCCESS", address_.c_str(),
                                   static_cast<unsigned>(port_));
                // A fault while receiving (a reader on this thread without memory) ends the connection
                // as a drop does; it never leaves the thread.
                try {
                    while (running_.load() && ReceiveOnce()) {
                    }
                } catch (const std::exception& e) {
                    logger_.LogMessage(ERROR, "Receive from scanner failed: %s", e.what());
                } catch (...) {
                    logger_.LogMessage(ERROR, "Receive from scanner failed: unknown failure");
                }
                WakeReaderNow();
                ring_->StopWriting();
                // An established connection that ends is not re-established here: the owner decides.
                running_.store(false);
                CloseSocket();
            }
        }
        if (running_.load() && reconnectDelayMs_ > 0)
            WaitFor(reconnectDelayMs_);
    }
    if (inlineReader_.end)
        inlineReader_.end();
    logger_.LogMessage(INFO, "Finish receive process");
}

bool OruEthProtoDevice::ReceiveOnce()
{
    ssize_t r = 0;
    if (!ReceiveStraight(r)) {
        // Never more than the free space: unread bytes stay intact and TCP holds the sensor back.
        ring_->GetWritable(receivePosition_, receiveSpace_);
        if (receiveSpace_ == 0 && inlineReader_.received) {
            inlineReader_.received(); // the reader is this thread: it makes the room itself
            ring_->GetWritable(receivePosition_, receiveSpace_);
        }
        if (receiveSpace_ == 0) {
            // Asleep until the reader frees space (or Stop); TCP holds the sensor back meanwhile.
            ring_->WakeReadersNow();
            ring_->WaitForRelease(running_, &sleeps_);
            return true;
        }
        {
            std::lock_guard<std::mutex> lock(receiveMutex_);
            r = socket_.Receive(receivePosition_, std::min(receiveSpace_, kRingReceiveMostBytes));
            if (r > 0) {
                uint32_t count = static_cast<uint32_t>(r);
                ring_->CommitWrite(receivePosition_, count);
            }
        }
        if (r > 0 && inlineReader_.received)
            inlineReader_.received();
    }
    if (r > 0) {
        lowWaterMissed_ = false;
        return true;
    }
    if (r == 0) {
        if (!running_.load())
            return false; // Stop shut the socket down
        logger_.LogMessage(INFO, "ip: %s port: %u closed connection, error: %d", address_.c_str(),
                           static_cast<unsigned>(port_), 0);
        return false;
    }
    if (r == platform::kErrorWouldBlock) {
        // Asleep until bytes come, the connection fails (keep-alive finds a silent peer) or Stop.  The
        // reader first gets every byte in the ring, and the bytes received straight once they are worth
        // a wake-up.
        WakeReaderNow(kStraightDryWakeBytes);
        TcpSocket::WaitResult result;
        int error = 0;
        // Within a container, asleep until a batch of it is queued (see kStraightLowWaterBytes).
        const uint64_t mark =
            lowWaterMissed_ || straightLeft_ == 0
                ? 1
                : std::min(straightLeft_, straightBatch(straightLeft_, kStraightLowWaterBytes));
        SetLowWater(static_cast<int>(mark));
        if (lowWater_ > 1) {
            {
                CountedSleep asleep(&sleeps_);
                result = socket_.WaitReadable(kLowWaterWaitMs, &error);
            }
            if (result == TcpSocket::WaitResult::Timeout) {
                countSleepDeadline(true, &sleeps_); // the mark's bound is the point
                // The bytes queued so far are taken now, and a socket that stays dry is waited for as
                // between containers.
                lowWaterMissed_ = true;
                SetLowWater(1);
            }
        } else {
            {
                CountedSleep asleep(&sleeps_);
                result = socket_.WaitReadable(kPrepareAfterDryMs, &error);
            }
            if (result == TcpSocket::WaitResult::Timeout) {
                countSleepDeadline(true, &sleeps_); // the pause itself is the point
                // The ring's pages for the next bytes are moved now, not while those bytes wait in the
                // socket.
                ring_->PrepareForWrites();
                {
                    CountedSleep asleep(&sleeps_);
                    result = socket_.WaitReadable(kUntilWokenMs, &error);
                }
                if (result == TcpSocket::WaitResult::Timeout)
                    countSleepDeadline(false, &sleeps_);
            }
        }
        if (result == TcpSocket::WaitResult::Error) {
            logger_.LogMessage(INFO, "Failed select data (errno %d) ", -error);
            return false;
        }
        return true;
    }
    logger_.LogMessage(INFO, "Failed receive data (errno %d) ", static_cast<int>(-r));
    return false;
}

bool OruEthProtoDevice::ReceiveStraight(ssize_t& r)
{
    // Bytes received straight are announced at a container's end, per batch and before the thread
    // sleeps.
    bool complete = false;
    uint64_t batch = kStraightWakeBatchBytes;
    {
        std::lock_guard<std::mutex> lock(receiveMutex_);
        auto& head = *ring_->GetHeader();
        StraightReceive::Slot slot = head.straight.WriterSlot(
            ring_->GetCommittedTotal(), kStraightWakeBatchBytes, head.base, head.slotCount);
        if (!slot) {
            straightLeft_ = 0;
            return false;
        }
        batch = straightBatch(slot.left, kStraightWakeBatchBytes);
        if (straightUnannounced_ < batch)
            slot.room = std::min(slot.room, batch - straightUnannounced_);
        r = socket_.Receive(slot.at, static_cast<size_t>(slot.room));
        straightLeft_ = slot.left;
        if (r <= 0)
            return true;
        complete = slot.Filled(static_cast<uint64_t>(r));
        straightLeft_ -= static_cast<uint64_t>(r);
    }
    straightUnannounced_ += static_cast<uint64_t>(r);
    if (complete || straightUnannounced_ >= batch) {
        straightUnannounced_ = 0;
        ring_->AnnounceToReaders();
    }
    return true;
}

void OruEthProtoDevice::SetLowWater(int bytes)
{
    // Only a socket that is no longer valid refuses a mark, and then its next wait fails as well.
    if (bytes != lowWater_ && socket_.SetReceiveLowWater(bytes) == 0)
        lowWater_ = bytes;
}

void OruEthProtoDevice::WakeReaderNow(uint64_t leastStraight)
{
    ring_->WakeReadersNow();
    if (straightUnannounced_ >= leastStraight) {
        straightUnannounced_ = 0;
        ring_->AnnounceToReaders();
    }
}

StreamPosition OruEthProtoDevice::MarkPosition()
{
    // The socket is replaced under the send mutex, and bytes move into the ring under the receive one.
    std::scoped_lock lock(sendMutex_, receiveMutex_);
    // A socket that cannot tell holds nothing this host could still read.
    const int queued = std::max(socket_.QueuedBytes(), 0);
    const auto head = ring_->GetHeader();
    const uint64_t straight = head ? head->straight.Total() : 0;
    return StreamPosition{ring_->GetSerial(),
                          ring_->GetCommittedTotal() + straight + static_cast<uint64_t>(queued)};
}

StreamPosition OruEthProtoDevice::PositionOf(const uint8_t* byte) const
{
    auto head = ring_->GetHeader();
    // Anything outside the ring's two views is no byte of this connection.
    if (!head || head->slotCount == 0)
        return {};
    const uint64_t n = head->slotCount;
    const uintptr_t base = reinterpret_cast<uintptr_t>(head->base);
    const uintptr_t at = reinterpret_cast<uintptr_t>(byte);
    if (at < base || at - base >= 2 * n)
        return {};
    const uint64_t index = (at - base) % n;
    // The byte is held from the writer, so it lies less than a ring behind the writer's total.
    const uint64_t total = head->committedTotal.load(std::memory_order_acquire);
    const uint64_t behind = (total % n + n - index) % n;
    return StreamPosition{head->serial, total >= behind ? total - behind : 0};
}
