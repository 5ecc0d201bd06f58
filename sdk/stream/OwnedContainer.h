#pragma once
// A scan container held by one owner: a stream's pool, the decoder cutting it, the reserve.  Its memory
// is a mapping of its own (ContainerAllocator), so freeing it gives every page back to the system.

#include <memory>

#include "sdk/stream/ContainerAllocator.h"

using OwnedContainer = std::unique_ptr<ContainerBytes>;
