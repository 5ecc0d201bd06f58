#pragma once
// Decoder of the sensor's own containers (u32 id, u32 length, content; the top-level wrapper ends in a
// CRC-32C trailer): finds each container in the byte ring and writes a ChunkDescriptor for it.

#include <map>

#include "sdk/stream/BaseDataDecoder.h"
#include "sdk/stream/SensorContainerWire.h"

class OruDataDecoder : public BaseDataDecoder {
public:
    OruDataDecoder(std::string name, std::shared_ptr<RingBufferRegistry> registry, uint32_t chunkSize,
                   uint32_t capacity, bool crcCheck);
    ~OruDataDecoder() override;

    // Adds a marker (its bytes are the value in little-endian order, `length` of them, 1 to 4) unless
    // the value is there.  Only while the thread is stopped.
    void AddMarker(uint32_t value, uint32_t length);

    // The thread's body in pieces, so that it can also be driven step by step.
    // Attaches the input ring and skips what it already holds; false when nothing can be decoded.
    bool BeginDecoding();
    // One pass over the unread bytes; false when it has to wait for more bytes or for room.
    bool DecodeStep();
    void EndDecoding();

    // Header and CRC trailer: nothing shorter can be a container.
    static constexpr uint32_t kMinContainerLength =
        sensor_container::kHeaderSize + sensor_container::kTrailerSize;

protected:
    void Run() override;
    // Also wakes when the consumer finishes a descriptor: the bytes it held may go back to the receiver.
    // The output ring shares the input ring's signal (the engine wires them so).
    void WaitForInput() override;

private:
    // The oldest descriptor the consumer has not finished with keeps its bytes from the writer.
    void HoldOutstanding();

    std::map<uint32_t, uint32_t> markers_;
    bool crcCheck_;
    uint32_t minNeeded_ = 8;
    uint32_t needed_ = 8;
    uint32_t consumed_ = 0;
    uint32_t seenOutputReleases_ = 0;
};
