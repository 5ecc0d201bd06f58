#pragma once
// Memory for scan containers: each container is a mapping of its own, taken straight from the system
// on a large-page boundary and given straight back when the container is freed.
//
// A container is tens of megabytes.  From the C library such a block is, depending on what the process
// has allocated and freed before, either mapped on its own or carved from a heap, and where it came from
// changes how fast the kernel copies a socket's bytes into it on a virtual machine: a stream's speed then
// depended on the allocation history of the process, and containers handed from one connection to the
// next carried that history with them.  Mappings of our own are one kind whatever came before, are
// aligned so that large pages can back all of them, and leave no pages in a heap once freed.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <vector>

#include "platform/LargePages.h"

template <typename T> class ContainerAllocator {
public:
    using value_type = T;

    ContainerAllocator() noexcept = default;
    template <typename U> ContainerAllocator(const ContainerAllocator<U>&) noexcept {}

    T* allocate(size_t count)
    {
        if (count > std::numeric_limits<size_t>::max() / sizeof(T))
            throw std::bad_alloc();
        void* at = platform::MapZeroedPages(count * sizeof(T));
        if (at == nullptr)
            throw std::bad_alloc();
        return static_cast<T*>(at);
    }
    void deallocate(T* at, size_t count) noexcept { platform::UnmapPages(at, count * sizeof(T)); }

    template <typename U> bool operator==(const ContainerAllocator<U>&) const noexcept { return true; }
};

// A scan container's bytes.
using ContainerBytes = std::vector<uint8_t, ContainerAllocator<uint8_t>>;
