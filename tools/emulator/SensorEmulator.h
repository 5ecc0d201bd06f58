#pragma once
// One emulated sensor on a loopback address: the control connection (text commands, replies, the
// device descriptor, user-set files, the linearisation table) and the stream connection (GenDC scans),
// with faults that tests switch on in one call.
//
// The emulator serves one host at a time: a new connection on a port replaces the previous one on that
// port. Closing the control connection ends the acquisition, as a sensor does when its client leaves.

#include "tools/emulator/EmulatorConfig.h"
#include "tools/emulator/FeatureTable.h"
#include "tools/emulator/GenDCScan.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace emu {

// Changes the emulator's answer to one command word (the text before "=", or the whole line).
struct ReplyOverride {
    std::optional<int> returnCode;      // answer with this code; the command is not carried out
    std::chrono::milliseconds delay{0}; // answer this much later; the command is carried out at once
    // With a delay: every later answer waits behind this one and leaves after it, in order, as from a
    // sensor that answers one command at a time (without it, later answers overtake the delayed one).
    bool holdLaterReplies = false;
    bool noReply = false;                   // carry the command out, answer nothing
    bool malformedXml = false;              // answer with XML that does not parse
    std::optional<std::string> commandName; // the reply names this command instead
    bool dropConnectionMidReply = false;    // send half of the answer, then close the control connection
    int times = -1;                         // commands it applies to; -1 until cleared
};

// When the user-set file of a download leaves, relative to the reply to "UserSetFileLoad".
enum class UserSetDelivery {
    AfterReply,  // right behind the reply (the default)
    BeforeReply, // right in front of the reply
    Late,        // the reply now, the file after the given delay
    Never,       // the reply only
};

class SensorEmulator {
public:
    explicit SensorEmulator(EmulatorConfig config = {});
    ~SensorEmulator();
    SensorEmulator(const SensorEmulator&) = delete;
    SensorEmulator& operator=(const SensorEmulator&) = delete;

    // Binds both ports and starts serving; throws std::system_error when an address cannot be bound.
    void start();
    void stop();
    const EmulatorConfig& config() const { return config_; }
    // Whether the probe port is being listened on (between start and stop).
    bool probeListening() const { return probeListening_.load(); }
    // Connections accepted on the probe port since the start.
    uint64_t probeConnections() const { return probeConnections_.load(); }

    // ---- features, descriptor, files
    FeatureTable features() const;
    void setFeature(Feature feature);
    bool removeFeature(std::string_view name);
    std::optional<std::string> featureValue(std::string_view name) const;
    // A number that changes by itself, as a temperature does: each answered "Get" + name moves it by
    // `step` afterwards, back to its minimum once past its maximum (a step of 0 keeps it still).
    void setReadDrift(const std::string& name, double step);
    // Serve this text instead of the descriptor made from the feature table; nothing restores it.
    void setDescriptorOverride(std::optional<std::string> text);
    std::string descriptorText() const;
    std::optional<std::string> userSetPayload(int slot) const;
    void setUserSetPayload(int slot, std::string payload);
    // How the following downloads deliver their file (`lateBy` only for Late).
    void setUserSetDelivery(UserSetDelivery mode,
                            std::chrono::milliseconds lateBy = std::chrono::milliseconds(0));
    std::vector<uint8_t> linearisationTable() const;     // the table bytes
    std::vector<uint8_t> linearisationContainer() const; // the wrapper sent on "SdbDownload"

    // ---- replies
    void setReplyOverride(const std::string& word, ReplyOverride reply);
    // The override of every word that has none of its own (nothing: none), e.g. no reply at all, as
    // from a sensor that stops answering and keeps its connections open.  With `after`, the next
    // `after` commands without an override of their own are still answered as usual and the override
    // holds from the one after them on: a sensor that freezes part-way through a series of commands.
    void setReplyOverrideForEveryWord(std::optional<ReplyOverride> reply, size_t after = 0);
    void clearReplyOverrides();

    // ---- streaming
    void setFrameRate(double scansPerSecond);        // 0: as fast as the socket takes them
    void setScanLimit(uint64_t scansPerAcquisition); // 0: no limit
    // Starts and stops an acquisition, with the stream switched on, as a host's commands would: for a
    // bench that reads the stream with a client of its own and holds no control connection.
    void startAcquisition();
    void stopAcquisition();
    const ScanTemplate& scanTemplate() const { return *scan_; }
    bool acquiring() const;
    uint64_t scansSent() const;
    uint64_t nextContainerId() const;
    // Software triggers of this acquisition that arrived while a scan was still being sent: the count
    // each scan's overtrigger chunk carries, as it stood when that scan was made.
    uint64_t overtriggers() const;

    // ---- stream faults; each applies to the next scan(s) sent not yet begun, and returns the id of
    // the first scan it affects, so a test can wait for that scan.
    uint64_t injectWrongCrc(unsigned scans = 1);
    uint64_t injectMissingCrcChunk(unsigned scans = 1);
    uint64_t injectIdGap(uint64_t skippedIds);
    uint64_t injectRepeatedId();
    uint64_t injectGarbage(std::vector<uint8_t> bytes);    // sent just before the next scan
    uint64_t injectByteWiseSend(unsigned scans = 1);       // every byte in a send of its own
    uint64_t injectStall(std::chrono::milliseconds pause); // pause halfway through the next scan
    // Pause halfway through the next scan until releaseStall(), for a test that waits for what the
    // host does meanwhile.
    uint64_t injectHeldStall();
    void releaseStall();
    // Waits until a held stall holds its scan halfway and the first half has left this side's socket.
    bool waitForStallHeld(std::chrono::milliseconds timeout) const;
    uint64_t injectTruncatedScan(uint64_t bytes); // that many bytes of the next scan, then disconnect
    // Close the stream connection now, or (midFrame) halfway through the next scan.
    void dropStreamConnection(bool midFrame = false);
    void dropControlConnection();
    // A sensor that reads its control connection slowly: at most `bytesPerRead` bytes, then `pause`,
    // with a small receive buffer so that a client's large send really has to wait for it.  Applies to
    // connections accepted from now on; 0 bytes restores normal reading.
    void setControlReadPace(size_t bytesPerRead, std::chrono::milliseconds pause);

    // ---- observation
    std::vector<std::string> commands() const; // every line received, without its CR
    void clearCommands();
    // Waits until `count` lines whose word (text before "=") equals `word` have been received.
    bool waitForCommand(std::string_view word, std::chrono::milliseconds timeout, size_t count = 1) const;
    bool waitForScansSent(uint64_t count, std::chrono::milliseconds timeout) const;
    bool waitForStreamClient(std::chrono::milliseconds timeout) const;
    // Waits until no acquisition runs, no scan is being sent and every byte sent on the stream
    // connection has reached the host (none waits in this side's socket).
    bool waitForStreamIdle(std::chrono::milliseconds timeout) const;
    bool waitForControlClient(std::chrono::milliseconds timeout) const;
    bool streamClientConnected() const;
    bool controlClientConnected() const;

    // Bytes that can never be mistaken for the start of a container (all at or above 0x80).
    static std::vector<uint8_t> garbageBytes(size_t count);

private:
    // Waits, under the lock, until `state` holds and every byte sent on the stream has left the socket.
    bool waitUntilSentOut(std::chrono::milliseconds timeout, const std::function<bool()>& state) const;
    struct Fd;
    struct Delayed {
        std::chrono::steady_clock::time_point due;
        std::vector<uint8_t> bytes;
        bool closeAfterHalf;
        bool holdsLater = false; // later answers wait behind this one
    };
    struct StreamFaults {
        unsigned wrongCrc = 0, missingCrc = 0, byteWise = 0;
        uint64_t idGap = 0;
        bool repeatId = false;
        std::vector<uint8_t> garbage;
        std::optional<uint64_t> truncateAt;
        std::optional<std::chrono::milliseconds> stall;
        bool heldStall = false;
    };

    void ioLoop();
    void streamLoop();
    void post(std::function<void()> task);
    void acceptControl();
    void acceptStream();
    void acceptProbe();
    void closeControlSession();
    void closeStream(const std::shared_ptr<Fd>& which);
    void readControl();
    void processControlBytes();
    void handleLine(const std::string& line);
    void handleUserSetUpload(const std::string& line, std::span<const uint8_t> container);
    void answer(const std::string& word, std::vector<std::vector<uint8_t>> out,
                const std::optional<ReplyOverride>& o);
    std::optional<ReplyOverride> takeOverride(const std::string& word);
    std::vector<uint8_t> replyContainer(const std::string& command, int code, const GetAnswer* get,
                                        bool malformed) const;
    bool sendControl(const uint8_t* data, size_t size);
    void sendDueDelayed();
    void startAcquisitionLocked();
    // The id the `later`-th scan from now will carry (0: the next), with the faults already pending.
    uint64_t scanIdLocked(uint64_t later) const;

    EmulatorConfig config_;
    std::unique_ptr<ScanTemplate> scan_;
    std::vector<uint8_t> linearisationTable_;

    mutable std::mutex mutex_;
    mutable std::condition_variable streamCv_;
    mutable std::condition_variable statusCv_;
    FeatureTable table_;
    std::optional<std::string> descriptorOverride_;
    std::map<int, std::string> userSets_;
    UserSetDelivery userSetDelivery_ = UserSetDelivery::AfterReply;
    std::chrono::milliseconds userSetLateBy_{0};
    std::map<std::string, ReplyOverride> overrides_;
    std::optional<ReplyOverride> everyWordOverride_;
    size_t everyWordAfter_ = 0; // commands still answered before everyWordOverride_ holds
    std::map<std::string, double, std::less<>> readDrift_;
    std::vector<std::string> commands_;
    std::deque<std::function<void()>> tasks_;
    std::shared_ptr<Fd> streamClient_;
    bool controlConnected_ = false;
    bool acquiring_ = false;
    bool sendingScan_ = false;
    bool stallReleased_ = false;
    bool stallHeld_ = false; // the stream thread waits in a held stall
    double frameRate_;
    uint64_t scanLimit_ = 0;
    uint64_t acquisitionScans_ = 0;
    // Acquisitions started so far: a scan counts against the acquisition it began in, also when its last
    // byte leaves after a stop and a new start.
    uint64_t acquisitions_ = 0;
    uint64_t scansSent_ = 0;
    uint64_t overtriggers_ = 0;
    uint64_t nextId_;
    std::optional<uint64_t> lastId_;
    std::chrono::steady_clock::time_point nextDue_{};
    StreamFaults faults_;
    // When the first scan of a stream, or the first at a new rate, is due (see EmulatorConfig::phaseMs);
    // with a phase, the first instant on its grid at or after `from`.
    std::chrono::steady_clock::time_point firstDue(std::chrono::steady_clock::time_point from) const;

    // Network thread only.
    std::unique_ptr<Fd> controlClient_;
    std::string inbuf_;
    size_t binaryNeeded_ = 0;
    bool skipLf_ = false;
    std::string binaryLine_;
    std::vector<Delayed> delayed_;

    std::unique_ptr<Fd> controlListener_, streamListener_, probeListener_, wake_;
    std::atomic<bool> probeListening_{false};
    std::atomic<uint64_t> probeConnections_{0};
    std::atomic<size_t> controlReadChunk_{0};
    std::atomic<int64_t> controlReadPauseMs_{0};
    std::chrono::steady_clock::time_point nextControlRead_{}; // network thread only
    std::atomic<bool> stopping_{false};
    bool started_ = false;
    std::thread ioThread_, streamThread_;
};

} // namespace emu
