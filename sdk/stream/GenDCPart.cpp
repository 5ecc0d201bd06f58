/*
 * Copies a part's data out and cuts a chunk region into chunks that point into the container.
 */
#include "sdk/stream/GenDCPart.h"

bool GenDCPart::CopyTo(void* buffer, uint64_t bufferSize) const
{
    if (buffer == nullptr || bufferSize < dataSize_)
        return false;
    if (dataSize_ > 0)
        std::memcpy(buffer, data_, dataSize_);
    return true;
}

bool GenDCPartChunk::SplitChunks(uint64_t* budget)
{
    chunks_.clear();
    uint64_t r = GetSize();
    if (r > dataSize_)
        return false;
    // A tag follows its data, hence the walk from the end. With 8-byte tags, r = 40 and a last
    // length of 8, the data starts at 24 and the next tag at 16. A rest shorter than a tag ends
    // the walk.
    while (r >= gendc::kChunkTagSize) {
        r -= gendc::kChunkTagSize;
        const uint32_t id = gendc::ChunkTagId(data_ + r);
        const uint32_t length = gendc::ChunkTagLength(data_ + r);
        // Checked before the subtraction, which would wrap below zero.
        if (length > r)
            return false;
        r -= length;
        if (chunks_.size() >= kMaxChunks)
            return false;
        if (budget != nullptr) {
            if (*budget == 0)
                return false;
            --*budget;
        }
        chunks_.push_back(std::make_shared<GenDCChunk>(id, length, data_ + r));
    }
    return true;
}

std::shared_ptr<GenDCChunk> GenDCPartChunk::FindChunk(uint32_t id) const
{
    for (const auto& c : chunks_)
        if (c->GetId() == id)
            return c;
    return {};
}
