// Arbitrary bytes as one GenDC container: the in-place parse, the CRC-32C chunk check, and every
// accessor the scan pipeline uses, with each part's and chunk's data touched at both ends so that a
// pointer outside the container is caught.
#include <cstdint>
#include <vector>

#include "sdk/stream/GenDCDecoder.h"
#include "sdk/stream/GenDCScanDecoderListener.h"

namespace {
volatile uint64_t sink = 0;
void touch(const uint8_t* p, uint64_t n)
{
    if (n > 0)
        sink = sink + p[0] + p[n - 1];
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > UINT32_MAX)
        return 0;
    // An exact-size copy, so reading one byte past the container is an overflow the sanitizer sees.
    const std::vector<uint8_t> container(data, data + size);
    GenDCDecoder decoder;
    const bool ok = decoder.Parse(container.data(), static_cast<uint32_t>(container.size()));
    sink = sink + decoder.GetId();
    for (const auto& component : decoder.GetComponents()) {
        sink = sink + component->GetTypeId() + component->GetFormat() + component->GetTimestamp();
        for (const auto& part : component->GetParts()) {
            sink = sink + part->GetSize() + part->GetFormat() + part->GetHeaderType();
            touch(part->GetData(), part->GetDataSize());
            if (auto* chunks = dynamic_cast<GenDCPartChunk*>(part.get()))
                for (const auto& chunk : chunks->GetChunks())
                    touch(chunk->GetData(), chunk->GetLength());
        }
    }
    if (ok)
        sink = sink + GenDCScanDecoderListener::CrcMatches(decoder, container.data(), container.size());
    return 0;
}
