#pragma once
// A scan container held by one owner: a stream's pool, the decoder cutting it, the reserve.  Freeing one
// gives its pages back to the system first.  A container is tens of megabytes, and once the C library
// has freed a block that large it serves the next ones of that size from its heap and keeps their pages
// when they are freed: without this, the containers a stream lets go (a backlog's spares once it is
// idle, an ended connection's after the reserve's hold) would stay in the process.

#include <cstdint>
#include <memory>
#include <vector>

struct FreeContainer {
    void operator()(std::vector<uint8_t>* container) const noexcept;
};

using OwnedContainer = std::unique_ptr<std::vector<uint8_t>, FreeContainer>;
