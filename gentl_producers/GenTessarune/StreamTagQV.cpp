/*
 * Answers alternative-key queries on the stream tag: whatever the key or value, it asserts and
 * matches nothing.
 */
#include "gentl_producers/GenTessarune/StreamTagQV.h"

#include "vezer_izov/runtime/MiscUtils.h"

namespace GenTLCore::Quorvel {

bool StreamTagQV::MatchesAlternativeKey(const std::string&, const std::string&) const
{
    GENTL_ASSERT_TEXT(false, "Unexpected data stream alternative ID key");
    return false;
}

} // namespace GenTLCore::Quorvel
