#pragma once
// One component of a GenDC container, laid over the container's bytes, with its parts.

#include <cstdint>
#include <memory>
#include <vector>

#include "sdk/stream/GenDCPart.h"

class GenDCComponent {
public:
    static constexpr uint64_t kTypeMetadata = 0x8001; // the chunk (metadata) component

    GenDCComponent(const uint8_t* header, std::vector<std::shared_ptr<GenDCPart>> parts)
        : header_(header), parts_(std::move(parts))
    {
    }

    const uint8_t* GetHeader() const { return header_; }
    std::vector<std::shared_ptr<GenDCPart>> GetParts() const { return parts_; }
    // The first part whose header Format equals `format`, or empty.
    std::shared_ptr<GenDCPart> GetPartByFormat(uint32_t format) const;

    uint16_t GetGroupId() const { return gendc_field::u16(header_ + 10); }
    uint16_t GetSourceId() const { return gendc_field::u16(header_ + 12); }
    uint16_t GetRegionId() const { return gendc_field::u16(header_ + 14); }
    uint32_t GetRegionOffsetX() const { return gendc_field::u32(header_ + 16); }
    uint32_t GetRegionOffsetY() const { return gendc_field::u32(header_ + 20); }
    uint64_t GetTimestamp() const { return gendc_field::u64(header_ + 24); }
    uint64_t GetTypeId() const { return gendc_field::u64(header_ + 32); }
    uint32_t GetFormat() const { return gendc_field::u32(header_ + 40); }
    uint16_t GetPartCount() const { return gendc_field::u16(header_ + 46); }
    bool IsMetadata() const { return GetTypeId() == kTypeMetadata; }

private:
    const uint8_t* header_;
    std::vector<std::shared_ptr<GenDCPart>> parts_;
};
