/*
 * Deletes a heap-allocated byte vector after discarding its buffer's pages.
 */
#include "sdk/stream/OwnedContainer.h"

#include "platform/LargePages.h"

void FreeContainer::operator()(std::vector<uint8_t>* container) const noexcept
{
    if (container == nullptr)
        return;
    // Before the delete, while the buffer exists; capacity also covers the unused tail.
    platform::DiscardPages(container->data(), container->capacity());
    delete container;
}
