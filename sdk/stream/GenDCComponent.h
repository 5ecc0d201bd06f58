/*
 * Decodes a component's fields from its header bytes on each call, while the parts come as a list
 * the constructor's caller has already built.
 */
#pragma once
// One component of a GenDC container, laid over the container's bytes, with its parts.

#include <cstdint>
#include <memory>
#include <vector>

#include "sdk/stream/GenDCPart.h"
#include "wire/GenDCWire.h"

class GenDCComponent {
public:
    static constexpr uint64_t kTypeMetadata = gendc::kTypeMetadata;

    GenDCComponent(const uint8_t* header, std::vector<std::shared_ptr<GenDCPart>> parts)
        : header_(header), parts_(std::move(parts))
    {
    }

    const uint8_t* GetHeader() const { return header_; }
    // A copy of the list: changing it leaves the component's own untouched, but the parts in it
    // are the same shared objects.
    std::vector<std::shared_ptr<GenDCPart>> GetParts() const { return parts_; }
    // The first part whose header Format equals `format`, or empty.
    std::shared_ptr<GenDCPart> GetPartByFormat(uint32_t format) const;

    uint16_t GetGroupId() const { return gendc::ComponentGroupId(header_); }
    uint16_t GetSourceId() const { return gendc::ComponentSourceId(header_); }
    uint16_t GetRegionId() const { return gendc::ComponentRegionId(header_); }
    uint32_t GetRegionOffsetX() const { return gendc::ComponentRegionOffsetX(header_); }
    uint32_t GetRegionOffsetY() const { return gendc::ComponentRegionOffsetY(header_); }
    uint64_t GetTimestamp() const { return gendc::ComponentTimestamp(header_); }
    uint64_t GetTypeId() const { return gendc::ComponentTypeId(header_); }
    uint32_t GetFormat() const { return gendc::ComponentFormat(header_); }
    // Read from the header, not counted from `parts_`: the two agree only if the constructor's
    // caller made them.
    uint16_t GetPartCount() const { return gendc::ComponentPartCount(header_); }
    bool IsMetadata() const { return GetTypeId() == kTypeMetadata; }

private:
    // Not owned: the bytes must outlive every getter call that reads them.
    const uint8_t* header_;
    std::vector<std::shared_ptr<GenDCPart>> parts_;
};
