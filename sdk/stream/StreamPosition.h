#pragma once
// Where a byte stands in what one connection's receiver has taken in: the ring it was written to and
// how many bytes that ring had taken before it.  Rings are numbered in the order they are made, so a
// position in a newer ring comes after every position in an older one.

#include <cstdint>

struct StreamPosition {
    uint64_t ring = 0; // 0: unknown
    uint64_t offset = 0;

    bool IsKnown() const { return ring != 0; }
    // True when this byte was taken in before `mark`.  An unknown position is never before a mark, nor
    // is anything before an unknown mark.
    bool IsBefore(const StreamPosition& mark) const
    {
        if (!IsKnown() || !mark.IsKnown())
            return false;
        return ring != mark.ring ? ring < mark.ring : offset < mark.offset;
    }
};

// What the thread that copied a container learnt of it on the way: the CRC-32C of its first `bytes`
// bytes (all but the CRC chunk's value and its tag, where the sensor puts that chunk last).
struct ContainerChecksum {
    bool known = false;
    uint64_t bytes = 0;
    uint32_t crc = 0;
};
