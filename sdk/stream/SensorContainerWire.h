#pragma once
// The sensor's own container format, spoken on the control connection: its container ids, the packed
// layout of its header and inline accessors.  A container is a u32 id and a u32 length (the whole
// container, this header included) and then its content.  A top-level container is a wrapper: its
// content is nested containers one after the other, and its last 4 bytes a trailer holding the
// CRC-32C of every byte before it; nested containers carry no trailer.  Every number is
// little-endian.  (The sensor emulator keeps its own copy on purpose: it checks this side.)

#include <cstddef>
#include <cstdint>

#include "platform/ByteOrder.h"

namespace sensor_container {

// Container ids.
inline constexpr uint32_t kWrapperId = 0x0410FFFF;
inline constexpr uint32_t kSecondWrapperId = 0x032A01FF;
inline constexpr uint32_t kCommandReplyId = 0x042A1001;
inline constexpr uint32_t kDescriptorId = 0x042A0201;
inline constexpr uint32_t kUserSetFileId = 0x043A1101;
inline constexpr uint32_t kDatabaseId = 0x04FA0101; // the linearisation table
inline constexpr uint32_t kFractionalDataId = 0x041A0301;
inline constexpr uint32_t kPointCloudIdA = 0x041A0401;
inline constexpr uint32_t kPointCloudIdB = 0x041A0402;

// The ids the control connection's listener accepts, in the order it accepts them.
inline constexpr uint32_t kControlIds[] = {
    kWrapperId, 0x041A05FF,    0x041A0801, 0x041A0901,        0x041A0B01,       0x041A0701,
    0x041A0C01, 0x041A0601,    0x041A0611, 0x041A0621,        kPointCloudIdA,   kPointCloudIdB,
    0x040A0D01, kDescriptorId, 0x041A0D01, kFractionalDataId, kSecondWrapperId, kCommandReplyId,
};

struct [[gnu::packed]] Header {
    uint32_t Id;
    uint32_t Length;
};
static_assert(sizeof(Header) == 8);

inline constexpr uint32_t kHeaderSize = sizeof(Header);
inline constexpr uint32_t kTrailerSize = 4;

// Header fields, `c` at the container's first byte.
inline uint32_t Id(const uint8_t* c)
{
    return platform::LoadLE32(c + offsetof(Header, Id));
}
inline uint32_t Length(const uint8_t* c)
{
    return platform::LoadLE32(c + offsetof(Header, Length));
}
inline void StoreHeader(uint8_t* c, uint32_t id, uint32_t length)
{
    platform::StoreLE32(c + offsetof(Header, Id), id);
    platform::StoreLE32(c + offsetof(Header, Length), length);
}

} // namespace sensor_container
