#pragma once
// One chunk of a GenDC chunk part: its id, its length and where its data lies in the container.

#include <cstdint>
#include <cstring>

class GenDCChunk {
public:
    GenDCChunk(uint32_t id, uint32_t length, const uint8_t* data) : id_(id), length_(length), data_(data) {}

    uint32_t GetId() const { return id_; }
    uint32_t GetLength() const { return length_; }
    const uint8_t* GetData() const { return data_; }

    // Copies the chunk's data; nothing (and false) when the buffer is smaller than the length.
    bool CopyTo(void* buffer, uint64_t bufferSize) const
    {
        if (buffer == nullptr || bufferSize < length_)
            return false;
        if (length_ > 0)
            std::memcpy(buffer, data_, length_);
        return true;
    }

private:
    uint32_t id_;
    uint32_t length_;
    const uint8_t* data_;
};
