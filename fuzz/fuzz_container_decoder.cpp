// Arbitrary bytes through the sensor-container decoder and consumer, split into receives as the input
// says, with every handler copying what it gets (so out-of-range pointers are touched).
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "sdk/stream/DataListenerQelt_G4.h"
#include "sdk/stream/OruDataConsumer.h"
#include "sdk/stream/OruDataDecoder.h"
#include "sdk/stream/RingBuffer.h"
#include "sdk/stream/SensorContainerWire.h"

namespace {
size_t sink = 0;
void take(const uint8_t* d, uint32_t n)
{
    std::string copy(reinterpret_cast<const char*>(d), n);
    sink += copy.size() + (copy.empty() ? 0 : static_cast<uint8_t>(copy.back()));
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    // First byte: the CRC check and how receives are cut; the rest is the stream.
    const bool crcCheck = data[0] & 1;
    const unsigned cut = 1 + (data[0] >> 1);
    data += 1;
    size -= 1;

    auto registry = std::make_shared<RingBufferRegistry>();
    RingBufferRAW ring("Qelt_fuzz", registry);
    if (ring.Create(64 * 1024, 1) != 0)
        return 0;
    OruDataDecoder decoder("DECD_Qelt", registry, 16, 0x8000, crcCheck);
    decoder.AddMarker(sensor_container::kWrapperId, 4);
    OruDataConsumer consumer(registry);
    consumer.AddWrapperId(sensor_container::kWrapperId);
    consumer.AddWrapperId(sensor_container::kSecondWrapperId);
    auto listener = std::make_shared<DataListenerQelt_G4>();
    listener->SetCommandReplyHandler(take);
    listener->SetDescriptorHandler(take);
    listener->SetDatabaseHandler(take);
    listener->SetIdHandler(sensor_container::kUserSetFileId, take);
    consumer.SetListener(listener);
    decoder.SetInputRing(ring.GetName());
    consumer.SetInputRing(decoder.GetOutputRing()->GetName());
    if (!consumer.BeginConsuming() || !decoder.BeginDecoding())
        return 0;
    uint8_t* wpos;
    uint32_t wcount;
    ring.BeginWrite(wpos, wcount);

    auto pump = [&] {
        for (int guard = 0; guard < 1000000; ++guard) {
            bool progress = decoder.DecodeStep();
            while (consumer.ConsumeStep())
                progress = true;
            if (!progress)
                return;
        }
        __builtin_trap(); // the decoder must not spin
    };
    size_t at = 0;
    while (at < size) {
        uint32_t room = 0;
        ring.GetWritable(wpos, room);
        if (room == 0) {
            pump();
            ring.GetWritable(wpos, room);
            if (room == 0)
                break; // nothing can drain: the rest of the stream cannot arrive
        }
        uint32_t n = static_cast<uint32_t>(std::min<size_t>({room, size - at, cut}));
        std::memcpy(wpos, data + at, n);
        ring.CommitWrite(wpos, n);
        at += n;
        pump();
    }
    decoder.EndDecoding();
    consumer.EndConsuming();
    return 0;
}
