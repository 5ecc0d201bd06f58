#pragma once
// What every test of the SDK's C interface needs: a private application-data folder (a connect sets up
// logging there) and an emulated sensor on a loopback address of its own.

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/ScratchFolder.h"
#include "tests/support/WaitFor.h"
#include "tools/emulator/LoopbackAddress.h"
#include "tools/emulator/SensorEmulator.h"

namespace sdktest {

// Points APPDATA at a fresh folder under the temporary folder for the whole process; the folder goes
// when the process exits, passed or failed.
inline const std::string& privateAppData()
{
    static const std::string& folder = []() -> const std::string& {
        static const std::string path = testtmp::ProcessFile("appdata");
        std::error_code ignored;
        std::filesystem::create_directories(path, ignored);
        setenv("APPDATA", path.c_str(), 1);
        return path;
    }();
    return folder;
}

inline std::unique_ptr<emu::SensorEmulator> startEmulator(const std::string& address, double frameRate,
                                                          uint32_t width = 64, uint32_t height = 64)
{
    emu::EmulatorConfig config;
    config.address = address;
    config.frameRate = frameRate;
    config.width = width;
    config.height = height;
    auto emulator = std::make_unique<emu::SensorEmulator>(config);
    emulator->start();
    return emulator;
}

// Waits for `condition` through the shared wait helper (the timeout is scaled for slow builds).
template <typename Condition> bool eventually(Condition condition, std::chrono::milliseconds timeout)
{
    return testwait::WaitFor(condition, std::max(testwait::Scaled(timeout), testwait::kDeadline));
}

} // namespace sdktest
