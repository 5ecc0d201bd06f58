/*
 * Searches the parts in list order and shares ownership of the match.
 */
#include "sdk/stream/GenDCComponent.h"

std::shared_ptr<GenDCPart> GenDCComponent::GetPartByFormat(uint32_t format) const
{
    for (const auto& p : parts_)
        if (p->GetFormat() == format)
            return p;
    return {};
}
