#pragma once
// Parses one GenDC container in place: checks the container header, builds its components with their
// parts and splits chunk parts into chunks.  Every header field is untrusted: all range checks are
// made in 64-bit arithmetic that cannot wrap, and nothing is read outside the container.  Only a part
// whose data lies outside the container, or whose type is unknown, prints a line (standard error).

#include <cstdint>
#include <memory>
#include <vector>

#include "sdk/stream/GenDCComponent.h"
#include "wire/GenDCWire.h"

class GenDCDecoder {
public:
    static constexpr uint32_t kSignature = gendc::kSignature;

    // Forgets the previous container, then parses this one.  True when the header and every
    // component passed; a component that fails is left out, the others are still parsed.
    bool Parse(const uint8_t* data, uint32_t size);
    // Container id of the last parse; 0 when its header failed.
    uint64_t GetId() const { return id_; }
    std::vector<std::shared_ptr<GenDCComponent>> GetComponents() const { return components_; }
    // First chunk with this id in the chunk parts of the metadata components, in component and part
    // order; within a part the one nearest the end of its region.
    std::shared_ptr<GenDCChunk> FindChunk(uint32_t chunkId) const;

private:
    std::shared_ptr<GenDCComponent> ParseComponent(int64_t offset);
    std::shared_ptr<GenDCPart> ParsePart(int64_t offset);
    // n bytes at `offset` lie inside the container.
    bool Inside(uint64_t offset, uint64_t n) const { return offset <= size_ && n <= size_ - offset; }

    const uint8_t* data_ = nullptr;
    uint64_t size_ = 0;
    uint64_t id_ = 0;
    // Objects a container may still make.  A well-formed container spends at least 8 of its own bytes
    // on every part (its offset entry) and every chunk (its trailer); a hostile one that points many
    // components at the same parts, or many chunk parts at the same region, must not make a
    // container of a few kilobytes build billions of objects.
    uint64_t budget_ = 0;
    std::vector<std::shared_ptr<GenDCComponent>> components_;
};
