#pragma once
// Shared memory of `size` bytes mapped twice, back to back, inside one address reservation: the byte at
// base + i and the byte at base + size + i are the same byte, so a block that runs across the end of the
// storage can be read or written as one contiguous block.

#include <cstddef>
#include <cstdint>

class DoubleMappedMemory {
public:
    DoubleMappedMemory() = default;
    ~DoubleMappedMemory();
    DoubleMappedMemory(const DoubleMappedMemory&) = delete;
    DoubleMappedMemory& operator=(const DoubleMappedMemory&) = delete;

    // The system's granularity for the storage size (its page size).
    static size_t Granularity();

    // Maps `size` bytes (a multiple of Granularity()) twice.  On failure returns false, holds nothing,
    // and errno tells why.
    bool Create(size_t size);
    // Unmaps both views and closes the memory; harmless when nothing is held.
    void Release();

    // Gives the pages wholly inside [offset, offset + length) of the storage back to the system; they
    // read as zero bytes afterwards.  The range must lie within the storage; no caller may be using it.
    bool Discard(size_t offset, size_t length);

    // Makes the pages of [offset, offset + length) present and writable in the first view ahead of use,
    // in one call instead of one fault per page.  Contents are unchanged.  False when the system cannot.
    bool Populate(size_t offset, size_t length);

    uint8_t* Base() const { return base_; }
    size_t Size() const { return size_; }
    bool IsValid() const { return base_ != nullptr; }

private:
    uint8_t* base_ = nullptr;
    size_t size_ = 0;
    int fd_ = -1;
};
