/*
 * Compares test tags and answers their alternative-key questions. Sameness rests on `identity`,
 * not on `id`, and the key checks share one exact-match lookup.
 */
#include "tests/gentl_product/TestTags.h"

namespace gentl_test {

namespace {

bool KeyMatches(const std::map<std::string, std::string>& keys, const std::string& key,
                const std::string& value)
{
    const auto it = keys.find(key);
    return it != keys.end() && it->second == value;
}

} // namespace

bool TestInterfaceTag::IsSameInterface(const GenTLCore::InterfaceTag& other) const
{
    // The pointer form of dynamic_cast gives null for another tag type, which then counts as
    // different instead of throwing.
    const auto* tag = dynamic_cast<const TestInterfaceTag*>(&other);
    return tag != nullptr && tag->identity == identity;
}

bool TestInterfaceTag::MatchesAlternativeKey(const std::string& key, const std::string& value) const
{
    // Counted before the lookup, so questions without a match count too.
    ++key_questions;
    return KeyMatches(keys, key, value);
}

bool TestDeviceTag::IsSameDevice(const GenTLCore::DeviceTag& other) const
{
    const auto* tag = dynamic_cast<const TestDeviceTag*>(&other);
    return tag != nullptr && tag->identity == identity;
}

void TestDeviceTag::Update(const GenTLCore::DeviceTag& newer)
{
    const auto* tag = dynamic_cast<const TestDeviceTag*>(&newer);
    // A tag of another type changes nothing, not even `updates`.
    if (tag == nullptr)
        return;
    // `id`, `identity` and the descriptive fields such as serial_number keep their old values.
    address = tag->address;
    not_accessible = tag->not_accessible;
    available = tag->available;
    keys = tag->keys;
    ++updates;
}

bool TestDeviceTag::MatchesAlternativeKey(const std::string& key, const std::string& value) const
{
    ++key_questions;
    return KeyMatches(keys, key, value);
}

bool TestStreamTag::MatchesAlternativeKey(const std::string& key, const std::string& value) const
{
    return KeyMatches(keys, key, value);
}

} // namespace gentl_test
