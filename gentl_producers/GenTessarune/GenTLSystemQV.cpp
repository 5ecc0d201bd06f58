/*
 * Supplies the framework with one fixed interface: discovery hands out a fresh tag, and creation
 * casts such a tag back to its concrete type to build the module. No state is kept between these
 * calls, so tags are matched by type and not by address.
 */
#include "gentl_producers/GenTessarune/GenTLSystemQV.h"

#include "gentl_producers/GenTessarune/GenTLInterfaceQV.h"
#include "vezer_izov/runtime/MiscUtils.h"

namespace GenTLCore::Quorvel {

InterfaceTagQV::~InterfaceTagQV() = default;

std::string InterfaceTagQV::GetID() const
{
    return "Interface";
}

std::string InterfaceTagQV::GetDisplayName() const
{
    return "Ortivane GenTL Interface";
}

bool InterfaceTagQV::IsSameInterface(const InterfaceTag& other) const
{
    // The pointer form of the cast yields null for a foreign tag instead of throwing, so the
    // mismatch becomes a plain false.
    const bool same_kind = dynamic_cast<const InterfaceTagQV*>(&other) != nullptr;
    GENTL_ASSERT_TEXT(same_kind, "Comparing interfaces using invalid interface tag");
    return same_kind;
}

bool InterfaceTagQV::MatchesAlternativeKey(const std::string&, const std::string&) const
{
    GENTL_ASSERT_TEXT(false, "Unexpected interface alternative ID key");
    return false;
}

GenTLSystemQV::GenTLSystemQV() = default;

GenTLSystemQV::~GenTLSystemQV() = default;

GC_ERROR GenTLSystemQV::DiscoverInterfaces(std::vector<SmartPointer<InterfaceTag>>& candidates, uint64_t)
{
    // Leftover entries are dropped so the result holds exactly one tag: a list arriving with two
    // leaves with one, not three.
    if (!candidates.empty()) {
        GENTL_ASSERT_TEXT(false, "cur_itfs.empty()");
        candidates.clear();
    }
    candidates.push_back(SmartPointer<InterfaceTag>(new InterfaceTagQV()));
    return GC_ERR_SUCCESS;
}

SmartPointer<GenTLInterface> GenTLSystemQV::CreateInterface(const SmartPointer<InterfaceTag>& tag)
{
    // The cast gives an empty pointer for a null tag too, and the constructor below still runs
    // with it.
    SmartPointer<InterfaceTagQV> own_tag = DynamicPointerCast<InterfaceTagQV>(tag);
    GENTL_ASSERT_TEXT(static_cast<bool>(own_tag), "DynamicPointerCast<InterfaceTagQV>(tag)");
    return SmartPointer<GenTLInterface>(new GenTLInterfaceQV(own_tag));
}

} // namespace GenTLCore::Quorvel
