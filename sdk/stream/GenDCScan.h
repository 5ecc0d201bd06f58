#pragma once
// One received scan: the whole GenDC container as it arrived, its parsed components (pointing into
// that container) and the acquisition it belongs to.  Always held through a shared pointer; its
// address is the frame handle callers get.

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "sdk/stream/ContainerAllocator.h"
#include "sdk/stream/GenDCComponent.h"

class SplitCopy;

struct GenDCScan {
    std::shared_ptr<ContainerBytes> rawContainer;
    std::vector<std::shared_ptr<GenDCComponent>> components;
    const uint8_t* data = nullptr; // the container's first byte
    uint64_t epoch = 0;            // 0 when the listener had no epoch
    // Shares large copies out of the scan with its connection's copy helper; none: the caller copies
    // alone.
    std::shared_ptr<SplitCopy> copier;

    // The container id (bytes 16 to 23); 0 for a container too short to hold it.
    uint64_t GetId() const
    {
        if (data == nullptr || !rawContainer || rawContainer->size() < 24)
            return 0;
        uint64_t id;
        std::memcpy(&id, data + 16, 8);
        return id;
    }
};
