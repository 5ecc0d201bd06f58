#pragma once
// The tag of the product's one data stream: the device's id, the suffix "0" and a fixed display name.

#include <string>

#include "vezer_izov/modules/DiscoveryTags.h"

namespace GenTLCore::Quorvel {

class StreamTagQV : public StreamTag {
public:
    explicit StreamTagQV(std::string device_id = {}) : id(std::move(device_id)) {}
    ~StreamTagQV() override = default;

    std::string GetID() const override { return id; }
    std::string GetIDSuffix() const override { return "0"; }
    std::string GetDisplayName() const override { return "Primary data stream of the device"; }
    // The branding offers no alternative stream keys, so the framework never asks.
    bool MatchesAlternativeKey(const std::string& key, const std::string& value) const override;

    std::string id;
};

} // namespace GenTLCore::Quorvel
