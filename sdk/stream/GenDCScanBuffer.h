#pragma once
// The output queue of a sensor: the receiver of the epoch dispatcher while no frame callback is
// registered, from which polling callers take scans.  Two scans by default, the oldest dropped
// silently when full, so a caller that polls slowly gets the newest scans rather than a backlog.

#include <cstdint>
#include <memory>

#include "sdk/stream/DataBuffer.h"
#include "sdk/stream/GenDCScan.h"
#include "sdk/stream/ScanDataReceiver.h"
#include "sdk/stream/SettingsInterface.h"

class GenDCScanBuffer : public ScanDataReceiver<GenDCScan>, public DataBuffer<std::shared_ptr<GenDCScan>> {
public:
    static constexpr int32_t kDefaultCapacity = 2;

    // Registers the queue's settings when `settings` is given.  The settings refer to this queue, so
    // the owner keeps the queue as long as its settings interface.
    explicit GenDCScanBuffer(std::shared_ptr<SettingsInterface> settings = {});

    // Always takes the scan (a full queue drops its oldest); wakes one waiting poller.
    bool Receive(std::shared_ptr<GenDCScan> scan) override;

    // "ResetOutputQueue", "OutputQueueSize", "OutputQueueCounter".
    void RegisterSettings();

private:
    std::shared_ptr<SettingsInterface> settings_;
};
