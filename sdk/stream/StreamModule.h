#pragma once
// The stream side of a sensor: owns the stream connection's engine (GenDC unless switched by
// "toggle_stream_engine") and publishes the stream statistics and the input-queue size as settings.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "sdk/stream/DataListener.h"
#include "sdk/stream/NetworkEngine.h"
#include "sdk/stream/SDKLogger.h"
#include "sdk/stream/SettingsInterface.h"
#include "sdk/stream/StreamStatistics.h"

class StreamModule {
public:
    // Makes a GenDC engine when `genDC` is set, the sensor-format engine otherwise, and registers the
    // stream settings in `settings` (when present).
    StreamModule(std::shared_ptr<SettingsInterface> settings, bool genDC);
    ~StreamModule();
    StreamModule(const StreamModule&) = delete;
    StreamModule& operator=(const StreamModule&) = delete;

    void Connect(const std::string& address, uint16_t port);
    void Disconnect();
    // The current engine's receiver: true only while its connection is really up.
    bool IsConnected() const;
    // Attaches the listener to the current engine; it also moves to every engine a switch makes.
    void SetListener(std::shared_ptr<DataListener> listener);
    bool GetStatistics(StreamStatistics& out) const;
    void ResetStatistics();
    void FlushInputQueue();
    // Where the next byte of the current engine's connection will stand.
    StreamPosition MarkPosition();
    // Disconnects the current engine, replaces it by one of the other format, moves the listener to
    // it and connects it to the remembered address and port.
    void ToggleEngine();

    std::shared_ptr<NetworkEngine> GetEngine() const;
    bool IsSwitched() const;

    // Loss counts as the int settings answer them: 2147483647 from 2^31 on.
    static int32_t ClampCount(uint64_t count);

private:
    void RegisterSettings();
    static std::shared_ptr<NetworkEngine> MakeEngine(bool genDC);
    StreamStatistics ReadStatistics() const;

    SDKLogger& logger_;
    mutable std::mutex mutex_; // guards the engine pointer, the listener, switched, address and port
    std::shared_ptr<NetworkEngine> engine_;
    std::shared_ptr<SettingsInterface> settings_;
    std::shared_ptr<DataListener> listener_;
    bool switched_ = false;
    std::string address_;
    uint16_t port_ = 0;
};
