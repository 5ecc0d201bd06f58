/*
 * Plays a sensor over TCP: it answers commands on a control connection and streams scans on a
 * second one, with faults injected on request. The network thread (ioLoop) accepts clients, cuts
 * control bytes into lines, carries them out and replies; the stream thread (streamLoop) sends
 * scans while an acquisition runs. The control session's buffers and delayed replies belong to the
 * network thread, and other threads reach the session through post(). Features, faults, counters
 * and the stream client are shared under mutex_; streamCv_ wakes the stream thread after a change,
 * and statusCv_ wakes the waiting calls.
 */
#include "tools/emulator/SensorEmulator.h"

#include "tools/emulator/ByteOrder.h"
#include "tools/emulator/SensorContainer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <system_error>
#include <unistd.h>

namespace emu {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Owns one descriptor and closes it at the end of its life. Copying is barred because two owners
// would close the same number twice, and the second close could hit a descriptor opened in
// between.
struct SensorEmulator::Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

namespace {

constexpr size_t kMaxLine = 64 * 1024;
constexpr size_t kMaxUpload = 1024 * 1024;
// Replies are sent on the network thread, so a client that stops reading holds up the whole loop;
// after this time the send counts as failed and the session is closed.
constexpr auto kControlSendDeadline = milliseconds(2000);
constexpr std::string_view kUploadPrefix = "UserSetFileSave_";

// Returns a listening socket that the caller has to own, or throws std::system_error. It is
// non-blocking because a waiting connection can vanish between poll and accept, and the accept
// would then hang the network thread.
int makeListener(const std::string& address, uint16_t port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1)
        throw std::system_error(EINVAL, std::generic_category(), "not an IPv4 address: " + address);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "socket");
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 8) != 0) {
        const int e = errno;
        ::close(fd);
        throw std::system_error(e, std::generic_category(), "bind " + address + ":" + std::to_string(port));
    }
    return fd;
}

// The smallest receive buffer the kernel grants: a slow reader then holds the sender back at once.
void shrinkReceiveBuffer(int fd)
{
    const int bytes = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

void tuneClient(int fd)
{
    const int one = 1;
    // Small sends must leave at once: replies are tiny, and split-send faults must really split.
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Sends bytes [from, to) of the concatenated pieces, at most maxChunk bytes per call (0: no limit).
// Waits for the socket in short polls so that a stop is noticed; false when the peer is gone.
bool sendRange(int fd, std::span<const std::span<const uint8_t>> pieces, uint64_t from, uint64_t to,
               uint64_t maxChunk, const std::atomic<bool>& stopping,
               Clock::time_point deadline = Clock::time_point::max())
{
    while (from < to) {
        if (stopping.load(std::memory_order_relaxed) || Clock::now() > deadline)
            return false;
        iovec iov[8];
        int count = 0;
        uint64_t base = 0;
        uint64_t budget = maxChunk ? std::min(maxChunk, to - from) : to - from;
        // Walks the pieces as one run of bytes and picks the parts that overlap what is left. With
        // pieces of 544 and 1000 bytes, from 540 and to 600, the first vector gets the last 4
        // bytes of the first piece and the second gets 56 bytes of the next. Pieces beyond eight
        // vectors wait for the next round.
        for (const auto& p : pieces) {
            const uint64_t begin = base, end = base + p.size();
            base = end;
            if (end <= from || budget == 0 || count == 8)
                continue;
            const uint64_t start = std::max(begin, from);
            const uint64_t len = std::min(end - start, budget);
            iov[count].iov_base = const_cast<uint8_t*>(p.data() + (start - begin));
            iov[count].iov_len = len;
            budget -= len;
            ++count;
        }
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<size_t>(count);
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error; otherwise SIGPIPE could end the
        // process.
        const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (n > 0) {
            from += static_cast<uint64_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd pfd{fd, POLLOUT, 0};
            if (::poll(&pfd, 1, 50) > 0 && (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)))
                return false;
            continue;
        }
        return false;
    }
    return true;
}

// The key under which overrides are looked up and commands are counted. SetX=5 gives SetX, and
// UserSetFileSave_2=40 gives UserSetFileSave, so one override serves the uploads to all slots.
std::string wordOf(const std::string& line)
{
    if (line.compare(0, kUploadPrefix.size(), kUploadPrefix) == 0)
        return "UserSetFileSave";
    const auto eq = line.find('=');
    return eq == std::string::npos ? line : line.substr(0, eq);
}

void sleepInterruptibly(milliseconds pause, const std::atomic<bool>& stopping)
{
    const auto end = Clock::now() + pause;
    while (!stopping.load() && Clock::now() < end)
        std::this_thread::sleep_for(std::min<Clock::duration>(milliseconds(10), end - Clock::now()));
}

uint64_t nowNs()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

} // namespace

// Throws on a bad size, address or user set count before a socket or thread exists. The user set
// slots all start with the same payload, taken from the default feature table.
SensorEmulator::SensorEmulator(EmulatorConfig config)
    : config_(std::move(config)), scan_(std::make_unique<ScanTemplate>(config_.width, config_.height)),
      table_(FeatureTable::makeDefault(config_)), frameRate_(config_.frameRate),
      nextId_(config_.firstContainerId)
{
    in_addr probe{};
    if (inet_pton(AF_INET, config_.address.c_str(), &probe) != 1)
        throw std::invalid_argument("emulator address must be an IPv4 literal: " + config_.address);
    if (config_.userSetCount < 1)
        throw std::invalid_argument("a sensor keeps at least one user set");
    const std::string payload = table_.userSetPayload();
    for (int slot = 0; slot < config_.userSetCount; ++slot)
        userSets_[slot] = payload;
    linearisationTable_.resize(config_.linearisationTableSize);
    // The fixed start value gives the same table in every run. The top byte of the state is used
    // because the low bits of such a generator repeat after short periods.
    uint32_t state = 0x9E3779B9u;
    for (auto& b : linearisationTable_) {
        state = state * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(state >> 24);
    }
}

SensorEmulator::~SensorEmulator()
{
    stop();
}

// Opens the listeners before the threads start, so a client can connect as soon as this returns. A
// second call while running does nothing. started_ is tested and set outside mutex_, so start()
// and stop() must not run at the same time on different threads.
void SensorEmulator::start()
{
    if (started_)
        return;
    controlListener_ = std::make_unique<Fd>(makeListener(config_.address, config_.controlPort));
    streamListener_ = std::make_unique<Fd>(makeListener(config_.address, config_.streamPort));
    if (config_.probePort) {
        try {
            probeListener_ = std::make_unique<Fd>(makeListener(config_.address, *config_.probePort));
        } catch (const std::system_error& e) {
            // A privileged port needs a privilege the tests need not have, and a server of the host may
            // hold the port on every address (the probe then reaches that one); any other failure is real.
            const int code = e.code().value();
            if (code != EACCES && code != EPERM && code != EADDRINUSE) {
                controlListener_.reset();
                streamListener_.reset();
                throw;
            }
        }
    }
    probeConnections_ = 0;
    probeListening_ = probeListener_ != nullptr;
    if (controlReadChunk_.load() > 0)
        shrinkReceiveBuffer(controlListener_->fd);
    // post() and stop() write to this descriptor to end the poll in ioLoop() at once. It must
    // exist before the network thread, which polls it without a check.
    const int efd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (efd < 0)
        throw std::system_error(errno, std::generic_category(), "eventfd");
    wake_ = std::make_unique<Fd>(efd);
    stopping_ = false;
    started_ = true;
    ioThread_ = std::thread([this] { ioLoop(); });
    streamThread_ = std::thread([this] { streamLoop(); });
}

// The order matters: raise the flag, wake both threads, join them, and close what they use after
// that. The joins happen without mutex_, since both threads may need it on their way out. This
// must not be called from the network thread, for example from onCommand, as that thread would
// join itself.
void SensorEmulator::stop()
{
    if (!started_)
        return;
    {
        // Set under the mutex so that the stream thread cannot test the flag, miss the notify and
        // then go to sleep.
        std::lock_guard lk(mutex_);
        stopping_ = true;
    }
    streamCv_.notify_all();
    const uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(wake_->fd, &one, sizeof one);
    ioThread_.join();
    streamThread_.join();
    {
        std::lock_guard lk(mutex_);
        if (streamClient_)
            ::shutdown(streamClient_->fd, SHUT_RDWR);
        streamClient_.reset();
        acquiring_ = false;
        controlConnected_ = false;
    }
    controlListener_.reset();
    streamListener_.reset();
    probeListener_.reset();
    probeListening_ = false;
    {
        // post() tests and writes to wake_ under the same mutex, so it cannot hit a closed
        // descriptor. Tasks still queued are dropped.
        std::lock_guard lk(mutex_);
        wake_.reset();
        tasks_.clear();
    }
    started_ = false;
    statusCv_.notify_all();
}

// ---------------------------------------------------------------- features and files

FeatureTable SensorEmulator::features() const
{
    std::lock_guard lk(mutex_);
    return table_;
}

void SensorEmulator::setFeature(Feature feature)
{
    std::lock_guard lk(mutex_);
    table_.set(std::move(feature));
    streamCv_.notify_all();
}

void SensorEmulator::setReadDrift(const std::string& name, double step)
{
    std::lock_guard lk(mutex_);
    if (step == 0.0)
        readDrift_.erase(name);
    else
        readDrift_[name] = step;
}

bool SensorEmulator::removeFeature(std::string_view name)
{
    std::lock_guard lk(mutex_);
    return table_.remove(name);
}

std::optional<std::string> SensorEmulator::featureValue(std::string_view name) const
{
    std::lock_guard lk(mutex_);
    const Feature* f = table_.find(name);
    return f ? std::optional<std::string>(f->value) : std::nullopt;
}

void SensorEmulator::setDescriptorOverride(std::optional<std::string> text)
{
    std::lock_guard lk(mutex_);
    descriptorOverride_ = std::move(text);
}

std::string SensorEmulator::descriptorText() const
{
    std::lock_guard lk(mutex_);
    return descriptorOverride_ ? *descriptorOverride_ : table_.descriptorXml();
}

std::optional<std::string> SensorEmulator::userSetPayload(int slot) const
{
    std::lock_guard lk(mutex_);
    auto it = userSets_.find(slot);
    return it == userSets_.end() ? std::nullopt : std::optional<std::string>(it->second);
}

void SensorEmulator::setUserSetDelivery(UserSetDelivery mode, std::chrono::milliseconds lateBy)
{
    std::lock_guard lk(mutex_);
    userSetDelivery_ = mode;
    userSetLateBy_ = lateBy;
}

void SensorEmulator::setUserSetPayload(int slot, std::string payload)
{
    std::lock_guard lk(mutex_);
    userSets_[slot] = std::move(payload);
}

std::vector<uint8_t> SensorEmulator::linearisationTable() const
{
    return linearisationTable_;
}

std::vector<uint8_t> SensorEmulator::linearisationContainer() const
{
    return buildWrapper(kLinearisationTableId, linearisationTable_);
}

void SensorEmulator::setReplyOverride(const std::string& word, ReplyOverride reply)
{
    std::lock_guard lk(mutex_);
    overrides_[word] = std::move(reply);
}

// Applies to words without an override of their own. The first commands are still answered
// normally: with after = 2, the third such command is the first to get this reply.
void SensorEmulator::setReplyOverrideForEveryWord(std::optional<ReplyOverride> reply, size_t after)
{
    std::lock_guard lk(mutex_);
    everyWordOverride_ = std::move(reply);
    everyWordAfter_ = after;
}

void SensorEmulator::clearReplyOverrides()
{
    std::lock_guard lk(mutex_);
    overrides_.clear();
    everyWordOverride_.reset();
    everyWordAfter_ = 0;
}

// ---------------------------------------------------------------- streaming state and faults

Clock::time_point SensorEmulator::firstDue(Clock::time_point from) const
{
    if (!std::isfinite(config_.phaseMs) || config_.phaseMs < 0 || frameRate_ <= 0)
        return from;
    const auto period =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / frameRate_));
    if (period.count() <= 0)
        return from;
    // Within one period before it is made a duration, so that no phase overflows the clock's count.
    const double periodMs = std::chrono::duration<double, std::milli>(period).count();
    const auto phase = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double, std::milli>(std::fmod(config_.phaseMs, periodMs)));
    // Finds the next point of a grid that counts from the clock's epoch, not from the call, so
    // emulators in one process with equal rates keep their phases to each other. With a period of
    // 100 ms, a phase of 30 and from at 1250, since is 1220, into is 20, and the result is 1250 +
    // 80 = 1330.
    const auto since = from.time_since_epoch() - phase;
    auto into = since % period;
    if (into.count() < 0)
        into += period;
    return into.count() == 0 ? from : from + (period - into);
}

// Zero, a negative rate and NaN all become 0, which means no pacing: scans then follow each other
// as fast as the receiver takes them. The schedule starts anew from now.
void SensorEmulator::setFrameRate(double scansPerSecond)
{
    std::lock_guard lk(mutex_);
    frameRate_ = scansPerSecond > 0 ? scansPerSecond : 0.0;
    nextDue_ = firstDue(Clock::now());
    streamCv_.notify_all();
}

// Also switches GenDCDataStream on, which handleLine() does not do for SetAcquisitionStart. If an
// acquisition is already running, its counters and schedule stay as they are.
void SensorEmulator::startAcquisition()
{
    std::lock_guard lk(mutex_);
    table_.write("GenDCDataStream", "1");
    startAcquisitionLocked();
    streamCv_.notify_all();
}

void SensorEmulator::stopAcquisition()
{
    std::lock_guard lk(mutex_);
    acquiring_ = false;
    streamCv_.notify_all();
    statusCv_.notify_all();
}

// 0 means no limit. Reaching the limit pauses the stream but leaves acquiring_ set, so raising it
// lets the same acquisition go on.
void SensorEmulator::setScanLimit(uint64_t scansPerAcquisition)
{
    std::lock_guard lk(mutex_);
    scanLimit_ = scansPerAcquisition;
    streamCv_.notify_all();
}

bool SensorEmulator::acquiring() const
{
    std::lock_guard lk(mutex_);
    return acquiring_;
}

uint64_t SensorEmulator::scansSent() const
{
    std::lock_guard lk(mutex_);
    return scansSent_;
}

uint64_t SensorEmulator::overtriggers() const
{
    std::lock_guard lk(mutex_);
    return overtriggers_;
}

uint64_t SensorEmulator::nextContainerId() const
{
    std::lock_guard lk(mutex_);
    return nextId_;
}

// Foretells the id of a coming scan, 0 being the next one to start. With nextId_ 10, a last id of
// 9 and no gap pending, a requested repeat makes the next scan 9 and the one after it 10. The
// caller holds mutex_.
uint64_t SensorEmulator::scanIdLocked(uint64_t later) const
{
    const uint64_t base = nextId_ + faults_.idGap;
    if (faults_.repeatId && lastId_)
        return later == 0 ? *lastId_ : base + later - 1;
    return base + later;
}

// Returns the id of the first scan this call affects. With nextId_ 10, two scans without a chunk
// and one wrong scan still pending, that is 13.
uint64_t SensorEmulator::injectWrongCrc(unsigned scans)
{
    std::lock_guard lk(mutex_);
    // Scans without a CRC chunk go first; wrong ones queue behind those already asked for.
    const uint64_t first = scanIdLocked(faults_.missingCrc + faults_.wrongCrc);
    faults_.wrongCrc += scans;
    return first;
}

uint64_t SensorEmulator::injectMissingCrcChunk(unsigned scans)
{
    std::lock_guard lk(mutex_);
    const uint64_t first = scanIdLocked(faults_.missingCrc);
    faults_.missingCrc += scans;
    return first;
}

uint64_t SensorEmulator::injectIdGap(uint64_t skippedIds)
{
    std::lock_guard lk(mutex_);
    faults_.idGap += skippedIds;
    return scanIdLocked(0);
}

// Before the first scan there is nothing to repeat: the request stays pending, and the id returned
// is the ordinary next one.
uint64_t SensorEmulator::injectRepeatedId()
{
    std::lock_guard lk(mutex_);
    faults_.repeatId = true;
    return scanIdLocked(0);
}

uint64_t SensorEmulator::injectGarbage(std::vector<uint8_t> bytes)
{
    std::lock_guard lk(mutex_);
    faults_.garbage.insert(faults_.garbage.end(), bytes.begin(), bytes.end());
    return scanIdLocked(0);
}

uint64_t SensorEmulator::injectByteWiseSend(unsigned scans)
{
    std::lock_guard lk(mutex_);
    const uint64_t first = scanIdLocked(faults_.byteWise);
    faults_.byteWise += scans;
    return first;
}

uint64_t SensorEmulator::injectStall(milliseconds pause)
{
    std::lock_guard lk(mutex_);
    faults_.stall = pause;
    return scanIdLocked(0);
}

// Clears an earlier release, so the next scan stays stopped at its half until releaseStall() is
// called or the emulator stops.
uint64_t SensorEmulator::injectHeldStall()
{
    std::lock_guard lk(mutex_);
    faults_.heldStall = true;
    stallReleased_ = false;
    return scanIdLocked(0);
}

void SensorEmulator::releaseStall()
{
    {
        std::lock_guard lk(mutex_);
        stallReleased_ = true;
    }
    streamCv_.notify_all();
}

// The cut is capped one byte below the full size, so at least one byte is missing. The stream
// connection is shut down after it.
uint64_t SensorEmulator::injectTruncatedScan(uint64_t bytes)
{
    std::lock_guard lk(mutex_);
    faults_.truncateAt = std::min<uint64_t>(bytes, scan_->layout().containerSize - 1);
    return scanIdLocked(0);
}

// With midFrame the work is left to the stream thread, which sends half of the next scan and then
// shuts the connection. Otherwise the socket is shut down here; a send still under way on it
// fails, and its scan is not counted.
void SensorEmulator::dropStreamConnection(bool midFrame)
{
    std::lock_guard lk(mutex_);
    if (midFrame) {
        faults_.truncateAt = scan_->layout().containerSize / 2;
        return;
    }
    if (streamClient_) {
        ::shutdown(streamClient_->fd, SHUT_RDWR);
        streamClient_.reset();
    }
    statusCv_.notify_all();
}

// The session belongs to the network thread, so the closing is queued there and may not have
// happened yet when this returns. It does nothing while the emulator is not running.
void SensorEmulator::dropControlConnection()
{
    post([this] { closeControlSession(); });
}

// Takes at most bytesPerRead bytes at a time, with a pause after each read; 0 brings back reading
// without limit. Buffers already shrunk stay small.
void SensorEmulator::setControlReadPace(size_t bytesPerRead, milliseconds pause)
{
    controlReadChunk_ = bytesPerRead;
    controlReadPauseMs_ = pause.count();
    // The window a connection starts with comes from the listening socket.
    if (bytesPerRead > 0)
        post([this] {
            if (controlListener_)
                shrinkReceiveBuffer(controlListener_->fd);
        });
}

// The top bit is set in all of them, so no byte can pass for one of the ASCII letters of the
// container signature. The first three are 0x8B, 0xB0 and 0xD5.
std::vector<uint8_t> SensorEmulator::garbageBytes(size_t count)
{
    std::vector<uint8_t> out(count);
    for (size_t i = 0; i < count; ++i)
        out[i] = static_cast<uint8_t>(0x80 | ((i * 37 + 11) & 0x7F));
    return out;
}

// ---------------------------------------------------------------- observation

std::vector<std::string> SensorEmulator::commands() const
{
    std::lock_guard lk(mutex_);
    return commands_;
}

void SensorEmulator::clearCommands()
{
    std::lock_guard lk(mutex_);
    commands_.clear();
}

// Counts the matching lines since the last clearCommands(), so a command that came before this
// call is not missed.
bool SensorEmulator::waitForCommand(std::string_view word, milliseconds timeout, size_t count) const
{
    std::unique_lock lk(mutex_);
    return statusCv_.wait_for(lk, timeout, [&] {
        size_t n = 0;
        for (const auto& line : commands_)
            if (wordOf(line) == word)
                ++n;
        return n >= count;
    });
}

bool SensorEmulator::waitForScansSent(uint64_t count, milliseconds timeout) const
{
    std::unique_lock lk(mutex_);
    return statusCv_.wait_for(lk, timeout, [&] { return scansSent_ >= count; });
}

// Waits for state and then for the kernel's send queue to drain. state is called with mutex_ held,
// so it must not lock it again. Without a stream client there is nothing to drain, and the result
// is true.
bool SensorEmulator::waitUntilSentOut(milliseconds timeout, const std::function<bool()>& state) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lk(mutex_);
    for (;;) {
        if (!statusCv_.wait_until(lk, deadline, state))
            return false;
        int unsent = 0;
        if (!streamClient_ || ::ioctl(streamClient_->fd, SIOCOUTQ, &unsent) != 0 || unsent == 0)
            return true;
        // The kernel tells nobody when the host has taken the rest: look again shortly.
        if (statusCv_.wait_for(lk, milliseconds(1)) == std::cv_status::timeout &&
            std::chrono::steady_clock::now() >= deadline)
            return false;
    }
}

// Reaching a scan limit is not enough, because acquiring_ stays set until the acquisition is
// stopped.
bool SensorEmulator::waitForStreamIdle(milliseconds timeout) const
{
    return waitUntilSentOut(timeout, [&] { return !acquiring_ && !sendingScan_; });
}

bool SensorEmulator::waitForStallHeld(milliseconds timeout) const
{
    return waitUntilSentOut(timeout, [&] { return stallHeld_; });
}

bool SensorEmulator::waitForStreamClient(milliseconds timeout) const
{
    std::unique_lock lk(mutex_);
    return statusCv_.wait_for(lk, timeout, [&] { return streamClient_ != nullptr; });
}

bool SensorEmulator::waitForControlClient(milliseconds timeout) const
{
    std::unique_lock lk(mutex_);
    return statusCv_.wait_for(lk, timeout, [&] { return controlConnected_; });
}

bool SensorEmulator::streamClientConnected() const
{
    std::lock_guard lk(mutex_);
    return streamClient_ != nullptr;
}

bool SensorEmulator::controlClientConnected() const
{
    std::lock_guard lk(mutex_);
    return controlConnected_;
}

// ---------------------------------------------------------------- network thread

void SensorEmulator::post(std::function<void()> task)
{
    std::lock_guard lk(mutex_);
    // Tasks handed over while the emulator is stopped are dropped, not kept for the next start().
    if (!wake_ || stopping_)
        return;
    tasks_.push_back(std::move(task));
    const uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(wake_->fd, &one, sizeof one);
}

void SensorEmulator::ioLoop()
{
    std::vector<uint8_t> scratch(4096);
    while (!stopping_) {
        // This copy keeps the descriptor open through the round, so that its number cannot go to
        // another socket while it is being polled.
        std::shared_ptr<Fd> stream;
        {
            std::lock_guard lk(mutex_);
            stream = streamClient_;
        }
        int timeoutMs = 200;
        if (!delayed_.empty()) {
            auto earliest = delayed_.front().due;
            for (const auto& d : delayed_)
                earliest = std::min(earliest, d.due);
            // The cast rounds down, so 1 ms is added; otherwise the last part of a millisecond
            // would be spent in polls with timeout 0.
            const auto wait = std::chrono::duration_cast<milliseconds>(earliest - Clock::now()).count() + 1;
            timeoutMs = static_cast<int>(std::clamp<long long>(wait, 0, 200));
        }
        // Six is the most there can be: the wake descriptor, three listeners and two clients. Slot
        // 0 is the wake descriptor, so an index of 0 can stand for not polled this round.
        pollfd fds[6];
        nfds_t n = 0;
        fds[n++] = {wake_->fd, POLLIN, 0};
        fds[n++] = {controlListener_->fd, POLLIN, 0};
        fds[n++] = {streamListener_->fd, POLLIN, 0};
        const nfds_t probeIndex = probeListener_ ? n : 0;
        if (probeListener_)
            fds[n++] = {probeListener_->fd, POLLIN, 0};
        // A slow reader leaves the connection alone until its pause is over.
        const bool controlPaused =
            controlClient_ && controlReadChunk_.load() > 0 && Clock::now() < nextControlRead_;
        if (controlPaused) {
            const auto wait =
                std::chrono::duration_cast<milliseconds>(nextControlRead_ - Clock::now()).count() + 1;
            timeoutMs = std::min(timeoutMs, static_cast<int>(std::clamp<long long>(wait, 0, 200)));
        }
        // Polling it during the pause would return at once for as long as unread bytes wait, and
        // the loop would spin.
        const nfds_t controlIndex = controlClient_ && !controlPaused ? n : 0;
        if (controlClient_ && !controlPaused)
            fds[n++] = {controlClient_->fd, POLLIN, 0};
        const nfds_t streamIndex = stream ? n : 0;
        if (stream)
            fds[n++] = {stream->fd, POLLIN, 0};
        if (::poll(fds, n, timeoutMs) < 0 && errno != EINTR)
            break;
        if (fds[0].revents) {
            uint64_t v;
            [[maybe_unused]] auto r = ::read(wake_->fd, &v, sizeof v);
            std::deque<std::function<void()>> tasks;
            {
                std::lock_guard lk(mutex_);
                // Taken out in one go and run without the mutex, because closeControlSession()
                // locks it itself.
                tasks.swap(tasks_);
            }
            for (auto& t : tasks)
                t();
        }
        if (stopping_)
            break;
        if (fds[1].revents & POLLIN)
            acceptControl();
        if (fds[2].revents & POLLIN)
            acceptStream();
        if (probeIndex && (fds[probeIndex].revents & POLLIN))
            acceptProbe();
        // A task or acceptControl() may have closed or replaced the session since the poll; the
        // result then belongs to the old connection.
        if (controlIndex && controlClient_ && fds[controlIndex].fd == controlClient_->fd &&
            fds[controlIndex].revents)
            readControl();
        if (streamIndex && fds[streamIndex].revents) {
            // The client never sends on the stream connection; reading only notices that it left.
            const ssize_t r = ::recv(stream->fd, scratch.data(), scratch.size(), MSG_DONTWAIT);
            if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                closeStream(stream);
        }
        sendDueDelayed();
    }
    closeControlSession();
}

void SensorEmulator::acceptControl()
{
    const int fd = ::accept4(controlListener_->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0)
        return;
    tuneClient(fd);
    if (controlReadChunk_.load() > 0)
        shrinkReceiveBuffer(fd);
    // There is one control session at a time: a new client takes the place of the old one, whose
    // half-read input, pending replies and acquisition end with it.
    closeControlSession();
    controlClient_ = std::make_unique<Fd>(fd);
    std::lock_guard lk(mutex_);
    controlConnected_ = true;
    statusCv_.notify_all();
}

void SensorEmulator::acceptStream()
{
    const int fd = ::accept4(streamListener_->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0)
        return;
    tuneClient(fd);
    std::lock_guard lk(mutex_);
    // The stream thread may be sending on the old socket without the lock. Shutting it down makes
    // that send fail, and the descriptor is closed when the last shared pointer to it goes.
    if (streamClient_)
        ::shutdown(streamClient_->fd, SHUT_RDWR);
    streamClient_ = std::make_shared<Fd>(fd);
    nextDue_ = firstDue(Clock::now());
    streamCv_.notify_all();
    statusCv_.notify_all();
}

void SensorEmulator::acceptProbe()
{
    // The probe only asks whether a connection comes up: take every waiting one and close it at once.
    for (;;) {
        const int fd = ::accept4(probeListener_->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        ::close(fd);
        probeConnections_.fetch_add(1);
    }
}

// Input state and delayed replies are dropped even without a client. Losing the control client
// also ends the acquisition, while the stream connection stays open. Callers must not hold mutex_.
void SensorEmulator::closeControlSession()
{
    inbuf_.clear();
    binaryNeeded_ = 0;
    skipLf_ = false;
    delayed_.clear();
    if (!controlClient_)
        return;
    ::shutdown(controlClient_->fd, SHUT_RDWR);
    controlClient_.reset();
    std::lock_guard lk(mutex_);
    controlConnected_ = false;
    acquiring_ = false;
    statusCv_.notify_all();
}

// Acts only if which is still the current client, as acceptStream() may have put a new one in its
// place in the same round.
void SensorEmulator::closeStream(const std::shared_ptr<Fd>& which)
{
    std::lock_guard lk(mutex_);
    if (streamClient_ == which && which) {
        ::shutdown(which->fd, SHUT_RDWR);
        streamClient_.reset();
        statusCv_.notify_all();
    }
}

void SensorEmulator::readControl()
{
    char buf[16384];
    const size_t chunk = controlReadChunk_.load();
    if (chunk > 0) {
        const ssize_t r = ::recv(controlClient_->fd, buf, std::min(chunk, sizeof buf), MSG_DONTWAIT);
        if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
            closeControlSession();
            return;
        }
        if (r > 0)
            inbuf_.append(buf, static_cast<size_t>(r));
        nextControlRead_ = Clock::now() + milliseconds(controlReadPauseMs_.load());
        processControlBytes();
        return;
    }
    for (;;) {
        const ssize_t r = ::recv(controlClient_->fd, buf, sizeof buf, MSG_DONTWAIT);
        if (r > 0) {
            inbuf_.append(buf, static_cast<size_t>(r));
            // A short read means the socket was empty a moment ago; whatever comes later is
            // reported by the next poll.
            if (static_cast<size_t>(r) < sizeof buf)
                break;
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        closeControlSession();
        return;
    }
    processControlBytes();
}

// Cuts the collected bytes into lines and upload containers, and keeps an unfinished rest for the
// next read. Three states are tried in order: the LF after an upload line, the announced container
// bytes, and otherwise a line up to its CR.
void SensorEmulator::processControlBytes()
{
    size_t pos = 0;
    while (controlClient_ && pos < inbuf_.size()) {
        if (skipLf_) {
            // The LF is optional: any other byte is left as the first one of the container.
            if (inbuf_[pos] == '\n')
                ++pos;
            skipLf_ = false;
            continue;
        }
        if (binaryNeeded_ > 0) {
            if (inbuf_.size() - pos < binaryNeeded_)
                break;
            const auto* p = reinterpret_cast<const uint8_t*>(inbuf_.data() + pos);
            const std::vector<uint8_t> container(p, p + binaryNeeded_);
            pos += binaryNeeded_;
            binaryNeeded_ = 0;
            handleUserSetUpload(binaryLine_, container);
            continue;
        }
        const size_t cr = inbuf_.find('\r', pos);
        if (cr == std::string::npos) {
            if (inbuf_.size() - pos > kMaxLine) {
                // No sensor keeps an endless line; a client that sends one is not speaking the protocol.
                closeControlSession();
                return;
            }
            break;
        }
        std::string line = inbuf_.substr(pos, cr - pos);
        pos = cr + 1;
        // A client that ends its lines with CR LF leaves the LF in front of the next command.
        while (!line.empty() && line.front() == '\n')
            line.erase(0, 1);
        handleLine(line);
    }
    // A handler may have closed the session and emptied inbuf_; pos would then lie past its end.
    if (controlClient_)
        inbuf_.erase(0, pos);
}

// Uses up one turn of the override, so it must be called once per command. times = 2 serves two
// commands and is then erased; times = 0 stays until it is cleared or replaced.
std::optional<ReplyOverride> SensorEmulator::takeOverride(const std::string& word)
{
    std::lock_guard lk(mutex_);
    auto it = overrides_.find(word);
    if (it == overrides_.end()) {
        if (everyWordOverride_ && everyWordAfter_ > 0) {
            --everyWordAfter_;
            return std::nullopt;
        }
        return everyWordOverride_;
    }
    ReplyOverride o = it->second;
    if (it->second.times > 0 && --it->second.times == 0)
        overrides_.erase(it);
    return o;
}

// The values of get go in only with code kOk. A malformed reply is broken in its XML alone, by a
// closing tag that does not match; the container's lengths and checksum stay correct.
std::vector<uint8_t> SensorEmulator::replyContainer(const std::string& command, int code,
                                                    const GetAnswer* get, bool malformed) const
{
    ReplyFields fields;
    fields.returnCode = code;
    fields.command = command;
    if (get && code == code::kOk) {
        fields.current = get->current;
        fields.min = get->min;
        fields.max = get->max;
    }
    std::string xml = buildReplyXml(fields);
    if (malformed)
        xml = "<return>" + std::to_string(code) + "</return><command>" + xmlEscape(command) + "</comand>";
    return buildWrapper(kCommandReplyId, xml);
}

// Carries out one command and passes its containers to answer(). The override is taken before the
// command runs, so one with a return code refuses the command without touching the table. An
// upload with a valid length is answered later, once its container has arrived.
void SensorEmulator::handleLine(const std::string& line)
{
    {
        std::lock_guard lk(mutex_);
        commands_.push_back(line);
        statusCv_.notify_all();
    }
    // Runs on the network thread without mutex_, so it may call methods that lock it. It holds up
    // all replies while it runs.
    if (config_.onCommand)
        config_.onCommand(line);

    const std::string word = wordOf(line);
    if (word == "UserSetFileSave") {
        // The container follows the line (after its LF); its length is the number after "=".
        const auto eq = line.find('=');
        uint64_t length = 0;
        bool ok = eq != std::string::npos;
        if (ok) {
            const char* b = line.data() + eq + 1;
            const char* e = line.data() + line.size();
            auto [ptr, ec] = std::from_chars(b, e, length);
            // The number must fill the rest of the line. The least length is 20 bytes: 12 for the
            // wrapper and 8 for one nested header.
            ok = ec == std::errc() && ptr == e && b != e && length >= kWrapperOverhead + 8 &&
                 length <= kMaxUpload;
        }
        if (!ok) {
            answer(word, {replyContainer(word, code::kInvalid, nullptr, false)}, takeOverride(word));
            return;
        }
        // The override is not taken here; handleUserSetUpload() does that, so it is used up once.
        binaryLine_ = line;
        binaryNeeded_ = static_cast<size_t>(length);
        skipLf_ = true;
        return;
    }

    const auto o = takeOverride(word);
    if (o && o->returnCode) {
        answer(word, {replyContainer(word, *o->returnCode, nullptr, o->malformedXml)}, o);
        return;
    }

    std::vector<std::vector<uint8_t>> out;
    if (word == "GetXmlDescriptor" && line == word) {
        out.push_back(buildWrapper(kDescriptorId, descriptorText()));
    } else if (word == "SdbDownload" && line == word) {
        out.push_back(linearisationContainer());
    } else if (word == "UserSetFileLoad") {
        // A number that does not parse and a slot that does not exist end the same way: payload
        // stays empty and the reply says kOutOfRange.
        int slot = -1;
        const auto eq = line.find('=');
        std::optional<std::string> payload;
        if (eq != std::string::npos) {
            const char* b = line.data() + eq + 1;
            const char* e = line.data() + line.size();
            auto [ptr, ec] = std::from_chars(b, e, slot);
            if (ec == std::errc() && ptr == e && b != e)
                payload = userSetPayload(slot);
        }
        UserSetDelivery delivery;
        milliseconds lateBy;
        {
            std::lock_guard lk(mutex_);
            delivery = userSetDelivery_;
            lateBy = userSetLateBy_;
        }
        out.push_back(
            replyContainer(word, payload ? code::kOk : code::kOutOfRange, nullptr, o && o->malformedXml));
        if (payload) {
            std::vector<uint8_t> file = buildWrapper(kUserSetFileId, *payload);
            switch (delivery) {
            case UserSetDelivery::AfterReply:
                out.push_back(std::move(file));
                break;
            case UserSetDelivery::BeforeReply:
                out.insert(out.begin(), std::move(file));
                break;
            case UserSetDelivery::Late:
                // Queued apart from the reply, so the file goes out even when an override
                // withholds the reply.
                delayed_.push_back({Clock::now() + lateBy, std::move(file), false});
                break;
            case UserSetDelivery::Never:
                break;
            }
        }
    } else if (word.size() > 3 && word.compare(0, 3, "Set") == 0) {
        const std::string name = word.substr(3);
        const auto eq = line.find('=');
        // SetX without = passes no value at all, while SetX= passes an empty one.
        const std::optional<std::string_view> value =
            eq == std::string::npos ? std::nullopt
                                    : std::optional<std::string_view>(std::string_view(line).substr(eq + 1));
        int rc;
        {
            std::lock_guard lk(mutex_);
            rc = table_.write(name, value);
            if (rc == code::kOk) {
                if (name == "AcquisitionStart") {
                    startAcquisitionLocked();
                } else if (name == "TriggerSoftware" && sendingScan_) {
                    // A trigger while a scan is still under way cannot start a scan of its own.
                    ++overtriggers_;
                } else if (name == "AcquisitionStop") {
                    acquiring_ = false;
                } else if (name == "DeviceReset") {
                    table_.resetToDefaults();
                    acquiring_ = false;
                } else if (name == "AcquisitionFrameRate" && frameRate_ > 0) {
                    // A written rate takes effect only while pacing is on: at rate 0 the value
                    // goes into the table and the scans stay unpaced.
                    const std::string& v = table_.find(name)->value;
                    double rate = 0.0;
                    std::from_chars(v.data(), v.data() + v.size(), rate);
                    if (rate > 0) {
                        frameRate_ = rate;
                        nextDue_ = firstDue(Clock::now());
                    }
                }
                streamCv_.notify_all();
            }
        }
        out.push_back(replyContainer(word, rc, nullptr, o && o->malformedXml));
    } else if (word.size() > 3 && word.compare(0, 3, "Get") == 0 && line == word) {
        GetAnswer a;
        {
            std::lock_guard lk(mutex_);
            a = table_.read(word.substr(3));
            const auto drift = readDrift_.find(std::string_view(word).substr(3));
            const Feature* f = table_.find(std::string_view(word).substr(3));
            if (a.code == code::kOk && drift != readDrift_.end() && f != nullptr) {
                // The answer already holds the present value; this sets the one for the next read.
                // Going past one end wraps to the other: with value 10, step 2 and max 14, the
                // reads give 10, 12, 14 and then min.
                Feature moved = *f;
                double v = 0.0;
                std::from_chars(moved.value.data(), moved.value.data() + moved.value.size(), v);
                v += drift->second;
                if (v > moved.max || v < moved.min)
                    v = drift->second > 0 ? moved.min : moved.max;
                moved.value = moved.type == FeatureType::Float ? FeatureTable::formatFloat(v)
                                                               : std::to_string(static_cast<int64_t>(v));
                table_.set(std::move(moved));
            }
        }
        out.push_back(replyContainer(word, a.code, &a, o && o->malformedXml));
    } else {
        out.push_back(replyContainer(word, code::kUnknown, nullptr, o && o->malformedXml));
    }
    answer(word, std::move(out), o);
}

// The caller holds mutex_. A start during a running acquisition changes nothing. The new number in
// acquisitions_ lets streamLoop() tell a scan begun under an earlier acquisition from those of
// this one.
void SensorEmulator::startAcquisitionLocked()
{
    if (!acquiring_) {
        acquiring_ = true;
        acquisitionScans_ = 0;
        ++acquisitions_;
        overtriggers_ = 0;
        nextDue_ = firstDue(Clock::now());
    }
}

// Answers an upload whose bytes are complete. A bad slot gives kOutOfRange without a look at the
// container. A container that does not parse, has a wrong checksum or holds anything but one user
// set file gives kInvalid, and the stored set stays as it was.
void SensorEmulator::handleUserSetUpload(const std::string& line, std::span<const uint8_t> container)
{
    const std::string word = "UserSetFileSave";
    const auto o = takeOverride(word);
    if (o && o->returnCode) {
        answer(word, {replyContainer(word, *o->returnCode, nullptr, o->malformedXml)}, o);
        return;
    }
    int rc = code::kOk;
    int slot = -1;
    const size_t us = line.find('_');
    const size_t eq = line.find('=');
    // For UserSetFileSave_2=40 the text between _ and = is 2. Without an underscore us is npos, us
    // + 1 wraps to 0, and the parse fails on the leading U.
    auto [ptr, ec] = std::from_chars(line.data() + us + 1, line.data() + eq, slot);
    if (ec != std::errc() || ptr != line.data() + eq || slot < 0 || slot >= config_.userSetCount) {
        rc = code::kOutOfRange;
    } else {
        const auto parsed = parseWrapper(container);
        if (!parsed || !parsed->crcOk || parsed->nested.size() != 1 ||
            parsed->nested[0].id != kUserSetFileId) {
            rc = code::kInvalid;
        } else {
            const auto& payload = parsed->nested[0].payload;
            setUserSetPayload(slot, std::string(payload.begin(), payload.end()));
        }
    }
    answer(word, {replyContainer(word, rc, nullptr, o && o->malformedXml)}, o);
}

// Sends the containers of one command as one run of bytes, in the way the override asks: renamed,
// withheld, delayed or cut in half. A withheld answer is dropped before it can be queued or close
// the connection.
void SensorEmulator::answer(const std::string& word, std::vector<std::vector<uint8_t>> out,
                            const std::optional<ReplyOverride>& o)
{
    if (o && o->commandName) {
        // Only the command reply carries a name; rebuild it with the name the test asked for.
        for (auto& c : out) {
            // The nested id lies at 8, behind the wrapper's header, and its length at 12. The XML
            // runs from 16 up to the 4-byte checksum, which buildWrapper() makes anew for the
            // changed text.
            if (c.size() >= 16 && getLe32(c.data() + 8) == kCommandReplyId) {
                const std::string xml(c.begin() + 16, c.end() - 4);
                std::string renamed = xml;
                const std::string from = "<command>" + xmlEscape(word) + "</command>";
                const auto at = renamed.find(from);
                if (at != std::string::npos)
                    renamed.replace(at, from.size(), "<command>" + xmlEscape(*o->commandName) + "</command>");
                c = buildWrapper(kCommandReplyId, renamed);
            }
        }
    }
    if (o && o->noReply)
        return;
    std::vector<uint8_t> bytes;
    for (const auto& c : out)
        bytes.insert(bytes.end(), c.begin(), c.end());
    const bool dropMid = o && o->dropConnectionMidReply;
    // An answer that holds the later ones back keeps them queued behind it: the same due time, later in
    // the queue, which is sent in order.
    const auto now = Clock::now();
    // If a reply delayed by 500 ms holds the later ones, a command that comes 100 ms after it
    // waits the remaining 400 ms.
    auto due = now + (o ? o->delay : milliseconds(0));
    for (const Delayed& d : delayed_)
        if (d.holdsLater)
            due = std::max(due, d.due);
    if (due > now) {
        delayed_.push_back({due, std::move(bytes), dropMid, o && o->holdLaterReplies});
        return;
    }
    if (dropMid) {
        sendControl(bytes.data(), bytes.size() / 2);
        closeControlSession();
        return;
    }
    if (!sendControl(bytes.data(), bytes.size()))
        closeControlSession();
}

bool SensorEmulator::sendControl(const uint8_t* data, size_t size)
{
    if (!controlClient_)
        return false;
    const std::span<const uint8_t> piece(data, size);
    return sendRange(controlClient_->fd, std::span(&piece, 1), 0, size, 0, stopping_,
                     Clock::now() + kControlSendDeadline);
}

// Goes through the queue in order and sends what is due. An entry that is not due yet is passed
// over, so one queued later with an earlier time overtakes it.
void SensorEmulator::sendDueDelayed()
{
    const auto now = Clock::now();
    for (size_t i = 0; i < delayed_.size();) {
        if (delayed_[i].due > now) {
            ++i;
            continue;
        }
        Delayed d = std::move(delayed_[i]);
        delayed_.erase(delayed_.begin() + static_cast<std::ptrdiff_t>(i));
        if (d.closeAfterHalf) {
            sendControl(d.bytes.data(), d.bytes.size() / 2);
            closeControlSession();
            // closeControlSession() has emptied the queue, so the walk must end here.
            return;
        }
        if (!sendControl(d.bytes.data(), d.bytes.size())) {
            closeControlSession();
            return;
        }
    }
}

// ---------------------------------------------------------------- stream thread

void SensorEmulator::streamLoop()
{
    std::array<uint8_t, gendc::kDescriptorSize> descriptor;
    std::array<uint8_t, gendc::kChunkRegionSize> tail;
    const ScanLayout& layout = scan_->layout();
    std::unique_lock lk(mutex_);
    while (!stopping_) {
        const Feature* gendcSwitch = table_.find("GenDCDataStream");
        // These conditions may change while the lock is given up, so the two waits below go back
        // to the top of the loop and test them again.
        const bool ready = acquiring_ && streamClient_ && gendcSwitch && gendcSwitch->value == "1" &&
                           (scanLimit_ == 0 || acquisitionScans_ < scanLimit_);
        if (!ready) {
            streamCv_.wait(lk);
            continue;
        }
        if (frameRate_ > 0) {
            const auto now = Clock::now();
            if (nextDue_ > now) {
                streamCv_.wait_until(lk, nextDue_);
                continue;
            }
            // With a period of 100 ms and no phase, a scan due at 1000 but begun at 1450 puts the
            // next one at max(1100, 1350) = 1350, so the backlog stays within one period.
            const auto period =
                std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / frameRate_));
            // Keep the rate without bursting to catch up after a slow receiver.
            nextDue_ = std::max(nextDue_ + period, firstDue(now - period));
        }

        // Take this scan's faults.
        uint64_t id = nextId_ + faults_.idGap;
        // Faults are taken out before the lock is released, so a request made during the send goes
        // to a later scan.
        faults_.idGap = 0;
        if (faults_.repeatId && lastId_) {
            id = *lastId_;
            faults_.repeatId = false;
        } else {
            nextId_ = id + 1;
        }
        CrcMode mode = CrcMode::Correct;
        if (faults_.missingCrc) {
            --faults_.missingCrc;
            mode = CrcMode::Missing;
        } else if (faults_.wrongCrc) {
            --faults_.wrongCrc;
            mode = CrcMode::Wrong;
        }
        const bool byteWise = faults_.byteWise > 0;
        if (byteWise)
            --faults_.byteWise;
        std::vector<uint8_t> garbage;
        garbage.swap(faults_.garbage);
        const auto truncateAt = faults_.truncateAt;
        faults_.truncateAt.reset();
        const auto stall = faults_.stall;
        faults_.stall.reset();
        const bool heldStall = faults_.heldStall;
        faults_.heldStall = false;
        const uint64_t overtriggers = overtriggers_;
        // The copy keeps the descriptor open while the scan is sent without the lock, even if the
        // network thread changes streamClient_ meanwhile.
        const std::shared_ptr<Fd> sock = streamClient_;
        const uint64_t acquisition = acquisitions_;
        // Tells handleLine() that a software trigger now counts as an overtrigger, and
        // waitForStreamIdle() that a scan is still going out.
        sendingScan_ = true;
        lk.unlock();

        const uint64_t ts = nowNs();
        scan_->makeDescriptor(id, ts, descriptor);
        // Comes after makeDescriptor(), because the checksum in the tail also covers the
        // descriptor bytes.
        scan_->makeChunkRegion(descriptor, ts, overtriggers, mode, tail);
        const std::span<const uint8_t> pieces[3] = {descriptor, scan_->imageData(), tail};
        bool ok = true;
        if (!garbage.empty()) {
            const std::span<const uint8_t> g(garbage);
            ok = sendRange(sock->fd, std::span(&g, 1), 0, g.size(), 0, stopping_);
        }
        const uint64_t end = truncateAt ? *truncateAt : layout.containerSize;
        const uint64_t chunk = byteWise ? 1 : 0;
        if (ok && (stall || heldStall)) {
            // The stall falls at the half of what will be sent, which for a cut scan is less than
            // half of the container.
            const uint64_t half = end / 2;
            ok = sendRange(sock->fd, pieces, 0, half, chunk, stopping_);
            if (ok && stall)
                sleepInterruptibly(*stall, stopping_);
            if (ok && heldStall) {
                lk.lock();
                stallHeld_ = true;
                statusCv_.notify_all();
                streamCv_.wait(lk, [&] { return stallReleased_ || stopping_.load(); });
                stallHeld_ = false;
                lk.unlock();
            }
            ok = ok && sendRange(sock->fd, pieces, half, end, chunk, stopping_);
        } else if (ok) {
            ok = sendRange(sock->fd, pieces, 0, end, chunk, stopping_);
        }

        lk.lock();
        sendingScan_ = false;
        // The id counts as used even if the send failed, so a repeat refers to the last scan
        // tried.
        lastId_ = id;
        // Only scans handed over whole are counted, and one begun under an earlier acquisition
        // does not use up the limit of the present one.
        if (ok && !truncateAt) {
            ++scansSent_;
            if (acquisitions_ == acquisition)
                ++acquisitionScans_;
        }
        // A reader could not line up the next scan after a partial one, so the connection ends
        // here. A client that has connected since is left alone.
        if ((!ok || truncateAt) && streamClient_ == sock) {
            ::shutdown(sock->fd, SHUT_RDWR);
            streamClient_.reset();
        }
        statusCv_.notify_all();
    }
}

} // namespace emu
