#pragma once
// Receives the containers of the ids it accepts.

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "sdk/stream/ContainerAllocator.h"
#include "sdk/stream/SDKLogger.h"
#include "sdk/stream/StreamPosition.h"

class DataListener {
public:
    DataListener();
    virtual ~DataListener();

    // Calls OnData with the container when the id is accepted and the container is present.  The
    // consumer passes on what it knows of the container: where it began in the stream and the checksum
    // computed while it was copied (both unknown when left out); a listener that does not check or
    // stamp containers ignores them.
    virtual void OnContainer(uint32_t id, std::shared_ptr<ContainerBytes> container,
                             StreamPosition position = {}, ContainerChecksum checksum = {});
    // `container` points at the container's first byte (its header); `length` bytes are readable.
    virtual void OnData(const uint8_t* container, uint32_t length) = 0;

    // Ids may be added while containers are delivered.
    void AddId(uint32_t id);
    bool Accepts(uint32_t id) const;

protected:
    mutable std::shared_mutex idsMutex_;
    std::vector<uint32_t> acceptedIds_;
    SDKLogger& logger_;
};
