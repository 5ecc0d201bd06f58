#pragma once
// CRC-32C (Castagnoli) without final inversion: the SDK's one checksum, a wire contract with the sensor.

#include <cstddef>
#include <cstdint>

// Checksum of `length` bytes at `data`, register started at 0xFFFFFFFF and returned as it stands.
uint32_t crc32c(const void* data, uint32_t length);

// Continues a running checksum: crc32cUpdate(crc32c(a, n), b, m) == crc32c of a followed by b.
uint32_t crc32cUpdate(uint32_t crc, const void* data, size_t length);
