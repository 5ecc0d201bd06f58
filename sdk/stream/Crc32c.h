#pragma once
// CRC-32C (Castagnoli) without final inversion: the SDK's one checksum, a wire contract with the sensor.
// Register starts at 0xFFFFFFFF and is returned as it stands after the last byte.

#include <cstddef>
#include <cstdint>

// Checksum of `length` bytes at `data` (word form with the processor's instruction).
uint32_t crc32c(const void* data, uint32_t length);

// Continues a running checksum: crc32cUpdate(crc32c(a, n), b, m) == crc32c of a followed by b.
uint32_t crc32cUpdate(uint32_t crc, const void* data, size_t length);

// Checksum of a sensor container (u32 id, u32 length, content, u32 trailer) over everything but its
// trailer, the length read from the container itself (little-endian).  Table form.  A length below 4
// cannot hold a trailer and checks no bytes.
uint32_t containerCrc32c(const uint8_t* container);

// The two forms, exposed so that they can be compared; both continue `crc` over the bytes.
uint32_t crc32cTableUpdate(uint32_t crc, const void* data, size_t length);
uint32_t crc32cWordUpdate(uint32_t crc, const void* data, size_t length);
