#pragma once
// Helpers of the GenDC stream tests: a receiver that records scans, a scan made of a container as the
// pipeline makes it, a temporary working directory for dumps, and an emulated sensor with a plain
// control client that starts its acquisition.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "sdk/stream/ContainerReserve.h"
#include "sdk/stream/GenDCDecoder.h"
#include "sdk/stream/GenDCScan.h"
#include "sdk/stream/GenDCScanDecoderListener.h"
#include "sdk/stream/ScanDataReceiver.h"
#include "tests/emulator/PlainClient.h"
#include "tests/support/ScratchFolder.h"
#include "tests/support/WaitFor.h"
#include "tools/emulator/GenDCScan.h"
#include "tools/emulator/LoopbackAddress.h"
#include "tools/emulator/SensorEmulator.h"

namespace streamtest {

using namespace std::chrono_literals;

// Sets how long the process's container reserve keeps an ended stream's containers, for a test's life:
// 0 for a test that counts the process's threads or memory around connections (the reserve then keeps
// nothing and runs no thread), a long time for one that must see a reconnect find them however slowly
// the machine goes.
class ReserveHold {
public:
    explicit ReserveHold(std::chrono::milliseconds hold) { ContainerReserve::Shared()->SetHold(hold); }
    ~ReserveHold() { ContainerReserve::Shared()->SetHold(ContainerReserve::kHold); }
    ReserveHold(const ReserveHold&) = delete;
    ReserveHold& operator=(const ReserveHold&) = delete;
};

// Waits for `done` through the shared wait helper; the timeout is scaled for slow builds and never
// shorter than the default deadline.
inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    return testwait::WaitFor(done, std::max(testwait::Scaled(timeout), testwait::kDeadline));
}

class RecordingReceiver : public ScanDataReceiver<GenDCScan> {
public:
    bool Receive(std::shared_ptr<GenDCScan> scan) override
    {
        if (delay.count() > 0)
            std::this_thread::sleep_for(delay);
        std::lock_guard<std::mutex> lock(mutex_);
        ids_.push_back(scan->GetId());
        last_ = std::move(scan);
        return true;
    }
    std::vector<uint64_t> Ids() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return ids_;
    }
    size_t Count() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return ids_.size();
    }
    std::shared_ptr<GenDCScan> Last() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return last_;
    }
    std::chrono::milliseconds delay{0}; // set before scans arrive

private:
    mutable std::mutex mutex_;
    std::vector<uint64_t> ids_;
    std::shared_ptr<GenDCScan> last_;
};

// A small scan of the emulated sensor (128 x 96), made once for the tests that share it.
inline const emu::ScanTemplate& smallScanTemplate()
{
    static const emu::ScanTemplate t(128, 96);
    return t;
}

// A container holding `bytes`, as the decoder hands one on.
inline std::shared_ptr<ContainerBytes> containerOf(const std::vector<uint8_t>& bytes)
{
    return std::make_shared<ContainerBytes>(bytes.begin(), bytes.end());
}

// A container's bytes, to compare with those a test built.
inline std::vector<uint8_t> bytesOf(const ContainerBytes& container)
{
    return std::vector<uint8_t>(container.begin(), container.end());
}

// A scan as the pipeline builds it: the scan listener parses and checks the container (empty when it
// rejects it).
inline std::shared_ptr<GenDCScan> scanOf(const std::vector<uint8_t>& bytes)
{
    GenDCScanDecoderListener listener;
    auto receiver = std::make_shared<RecordingReceiver>();
    listener.SetNextReceiver(receiver);
    listener.ProcessContainer(containerOf(bytes));
    return receiver->Last();
}

// The container checks as the scan listener checks a received one.
inline bool crcHolds(std::span<const uint8_t> bytes)
{
    GenDCDecoder decoder;
    return decoder.Parse(bytes.data(), static_cast<uint32_t>(bytes.size())) &&
           GenDCScanDecoderListener::CrcMatches(decoder, bytes.data(), bytes.size());
}

// Makes a fresh directory the current one for the test's lifetime (dumps land in the current
// directory), and removes it with whatever was written there.
class TempWorkDir {
public:
    TempWorkDir()
    {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd))
            previous_ = cwd;
        path_ = folder_.Path();
        if (!path_.empty() && chdir(path_.c_str()) != 0)
            path_.clear();
    }
    ~TempWorkDir()
    {
        if (!previous_.empty() && chdir(previous_.c_str()) != 0)
            ADD_FAILURE() << "cannot go back to " << previous_;
    }
    std::vector<std::string> Files() const
    {
        std::vector<std::string> out;
        if (DIR* d = opendir(path_.c_str())) {
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.')
                    out.emplace_back(e->d_name);
            closedir(d);
        }
        return out;
    }
    const std::string& Path() const { return path_; }

private:
    std::string previous_;
    testtmp::ScratchFolder folder_{"ort_gendc_"};
    std::string path_;
};

// An emulated sensor on its own loopback address, and a plain client on its control port.
class Sensor {
public:
    explicit Sensor(uint32_t width = 64, uint32_t height = 64, double rate = 0, uint64_t firstId = 1)
    {
        config.address = emu::uniqueLoopbackAddress();
        config.width = width;
        config.height = height;
        config.frameRate = rate;
        config.firstContainerId = firstId;
        emulator = std::make_unique<emu::SensorEmulator>(config);
        emulator->start();
    }
    // Switches the sensor to GenDC and starts an acquisition of `scans` scans (0: no limit).
    bool StartAcquisition(uint64_t scans)
    {
        emulator->setScanLimit(scans);
        return OpenControl() && Command("SetGenDCDataStream=1") && Command("SetAcquisitionStart");
    }
    bool OpenControl()
    {
        if (!control) {
            control = std::make_unique<emutest::PlainClient>(config.address, config.controlPort);
            return emulator->waitForControlClient(testwait::kDeadline);
        }
        return true;
    }
    bool Command(const std::string& text)
    {
        control->send(text + "\r");
        const auto reply = control->readSensorContainer(5000ms);
        return reply &&
               std::string(reply->begin(), reply->end()).find("<return>0</return>") != std::string::npos;
    }

    emu::EmulatorConfig config;
    std::unique_ptr<emu::SensorEmulator> emulator;
    std::unique_ptr<emutest::PlainClient> control;
};

inline bool sanitized()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#else
    return false;
#endif
}

} // namespace streamtest
