#pragma once
// Shared memory of `size` bytes mapped twice, back to back, inside one address reservation: the byte at
// base + i and the byte at base + size + i are the same byte, so a block that runs across the end of the
// storage can be read or written as one contiguous block.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/SystemError.h"

class DoubleMappedMemory {
public:
    DoubleMappedMemory() = default;
    ~DoubleMappedMemory();
    DoubleMappedMemory(const DoubleMappedMemory&) = delete;
    DoubleMappedMemory& operator=(const DoubleMappedMemory&) = delete;

    // The system's granularity for the storage size (its page size).
    static size_t Granularity();

    // Maps `size` bytes (a multiple of Granularity()) twice.  0, or on failure a negative error
    // (platform/SystemError.h; kErrorInvalidArgument for a size that is not whole pages) with nothing
    // held.
    int Create(size_t size);
    // Unmaps both views and closes the memory; harmless when nothing is held.
    void Release();

    // Gives the pages wholly inside [offset, offset + length) of the storage back to the system; they
    // read as zero bytes afterwards.  The range must lie within the storage; no caller may be using it.
    bool Discard(size_t offset, size_t length);

    // Splits the storage into blocks of `blockSize` bytes (a multiple of Granularity() that divides
    // Size()) whose pages can be exchanged.  A ring can then hand the pages of a block its reader has
    // finished with to the block its writer fills next, instead of freeing them and having fresh zeroed
    // pages faulted in there.  False when the sizes do not fit.
    bool EnableExchange(size_t blockSize);
    size_t ExchangeBlockSize() const { return blockSize_; }
    // Blocks `a` and `b` trade their pages in both views: afterwards block a shows what block b held and
    // block b what a held.  Present pages move with their page tables where the system can, so block b
    // needs no faults afterwards.  Nobody may be using either block.  On failure nothing has changed.
    bool Exchange(size_t a, size_t b);

    // Makes the pages of [offset, offset + length) present and writable in the first view ahead of use,
    // in one call instead of one fault per page.  Contents are unchanged.  False when the system cannot.
    bool Populate(size_t offset, size_t length);

    uint8_t* Base() const { return base_; }
    size_t Size() const { return size_; }
    bool IsValid() const { return base_ != nullptr; }

private:
    // Offset in the memory object of the pages behind ring offset `offset` (blocks may be exchanged).
    size_t BackingOffset(size_t offset) const;
    bool MapBlock(size_t block, size_t backingBlock);

    uint8_t* base_ = nullptr;
    size_t size_ = 0;
    int fd_ = -1;
    size_t blockSize_ = 0;
    std::vector<uint32_t> backing_; // memory-object block behind each ring block
    bool movePageTables_ = true;    // cleared once the system refuses to move them
};
