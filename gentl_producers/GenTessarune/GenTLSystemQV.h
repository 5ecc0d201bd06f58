#pragma once
// The product's system module and the tag of its one interface.
//
// The framework's system keeps the interface list, answers the TL information (TL id
// "Ortivane_GenTL_1_6") and serves the system document; the product only discovers its interfaces and
// creates the interface module for a discovered one.  The product has exactly one interface: every
// discovery yields one InterfaceTagQV, every InterfaceTagQV is the same interface, so the framework
// creates the interface module at the first update and keeps it through every later one.  Its GenTL id
// is the id prefix, "_ITF_" and "Interface".
//
// Custom TL information commands (from 1000) are not overridden: the framework's answer, -1003 with
// "GetTLInfo: unknown system info command requested", reaches the consumer.

#include <cstdint>
#include <string>
#include <vector>

#include "vezer_izov/modules/DiscoveryTags.h"
#include "vezer_izov/modules/GenTLInterface.h"
#include "vezer_izov/modules/GenTLSystem.h"
#include "vezer_izov/runtime/GenTL.h"
#include "vezer_izov/runtime/SmartPointers.h"

namespace GenTLCore::Quorvel {

// Describes the product's single interface; holds nothing, every instance describes the same one.
class InterfaceTagQV : public InterfaceTag {
public:
    ~InterfaceTagQV() override;

    // "Interface".
    std::string GetID() const override;
    // "Ortivane GenTL Interface".
    std::string GetDisplayName() const override;
    // True for any InterfaceTagQV; another kind of tag is an internal error (then false).
    bool IsSameInterface(const InterfaceTag& other) const override;
    // The product has no alternative interface keys, so the framework never asks: an internal error,
    // then false.
    bool MatchesAlternativeKey(const std::string& key, const std::string& value) const override;
};

class GenTLSystemQV : public GenTLSystem {
public:
    GenTLSystemQV();
    ~GenTLSystemQV() override;

    // Appends the one interface tag to the (empty) list at once; the time-out is not needed.  Never fails.
    GC_ERROR DiscoverInterfaces(std::vector<SmartPointer<InterfaceTag>>& candidates,
                                uint64_t timeout_ms) override;
    // The product's interface module over the tag.  A tag of another kind is an internal error; the
    // interface is then built without a tag, which the framework marks as not fully constructed.
    SmartPointer<GenTLInterface> CreateInterface(const SmartPointer<InterfaceTag>& tag) override;
};

} // namespace GenTLCore::Quorvel
