#pragma once
// The scan listener of the GenDC stream: parses each container in place, checks its CRC-32C chunk,
// builds a GenDCScan stamped with the acquisition epoch its place in the stream falls in and passes it
// to the next stage.
// Rejected containers are dumped to "corruptedData_<time>.gendc" files in the current directory.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "sdk/stream/AcquisitionEpoch.h"
#include "sdk/stream/DataListener.h"
#include "sdk/stream/GenDCDecoder.h"
#include "sdk/stream/GenDCScan.h"
#include "sdk/stream/ScanDataReceiver.h"
#include "wire/GenDCWire.h"

class GenDCScanDecoderListener : public DataListener {
public:
    static constexpr uint32_t kSignature = gendc::kSignature;
    static constexpr uint32_t kCrcChunkId = gendc::kCrcChunkId;

    GenDCScanDecoderListener();
    ~GenDCScanDecoderListener() override;

    // ProcessContainer on the container itself (no copy) when the id is accepted.
    void OnContainer(uint32_t id, std::shared_ptr<ContainerBytes> container, StreamPosition position = {},
                     ContainerChecksum checksum = {}) override;
    void OnData(const uint8_t* container, uint32_t length) override;

    // May be replaced while scans arrive; a scan in delivery keeps the receiver it started with.
    void SetNextReceiver(std::shared_ptr<ScanDataReceiver<GenDCScan>> receiver);
    void SetEpoch(std::shared_ptr<AcquisitionEpoch> epoch);
    // The copy helper every scan from now on carries (none: callers copy out of scans alone).
    void SetCopier(std::shared_ptr<SplitCopy> copier);

    // Parses, checks and forwards one container (the consumer thread), stamped with the acquisition
    // that `position` falls in (the current one when unknown).
    // A known `checksum` spares the pass over the container when the CRC chunk's value is its last 8
    // bytes.
    void ProcessContainer(std::shared_ptr<ContainerBytes> container, StreamPosition position = {},
                          ContainerChecksum checksum = {});

    // The check of a parsed container: a "CR32" chunk of exactly 8 bytes whose little-endian u64 is the
    // CRC-32C of every byte before the chunk's data.
    static bool CrcMatches(const GenDCDecoder& decoder, const uint8_t* container, uint64_t size,
                           ContainerChecksum checksum = {});

private:
    GenDCDecoder decoder_;
    std::mutex routeMutex_; // guards nextReceiver_, epoch_ and copier_
    std::shared_ptr<ScanDataReceiver<GenDCScan>> nextReceiver_;
    std::shared_ptr<AcquisitionEpoch> epoch_;
    std::shared_ptr<SplitCopy> copier_;
    bool crcCheck_ = true;
    bool dumpCorrupted_ = true;
};

// Writes the container to "corruptedData_YYYYmmdd_HHMMSS_mmm.gendc" in the current directory (a name
// that is taken gets "_1", "_2", ... before ".gendc", so no dump replaces another).  At most
// kMaxCorruptedDumps files per process; the first dump refused after that logs one WARN line.
// True when a file was written.
bool dumpCorruptedContainer(const uint8_t* bytes, uint32_t length);
inline constexpr uint32_t kMaxCorruptedDumps = 10;
// The process's dump count back to 0 (tests only).
void resetCorruptedDumpCount();
