#pragma once
// The discovery update of a published child list: the one procedure that brings the system's interface
// list and an interface's device list up to date from the product's discovery engine, and the change
// report around it.
//
// A list holds the owning references of its children, published ones first: the first `published`
// entries are what the consumer sees (counts, ids by index, info by id, selector registers); entries
// behind them were found by a run without publication or are kept because they are open.  The published
// count never exceeds the list's length.
//
// A run asks the engine (or, for devices, a direct probe by key and value) for candidate tags; when it
// publishes, it first drops children that are inaccessible and closed; it matches each candidate against
// the whole list (the first child whose tag claims it), refreshes a matched device from the candidate,
// creates a child for each new candidate with an identity; then it marks the children found again
// accessible and deals with the others (interfaces: removed when publishing and closed, else marked
// inaccessible; devices: an open one is left alone, a closed one removed when publishing, else marked
// inaccessible); a publishing run ends with exactly the children it found at the front, in their earlier
// order followed by the new ones in the engine's order.
//
// The two lists differ in a policy class:
//   using Owner, Child, Tag;                  Child derives from GenTLHandle; Tag has GetID()
//   static constexpr bool kDevices;           device rules (probe, tag refresh, open children kept)
//   static constexpr const char* kNoun;       "interface" / "device" in the log lines
//   static constexpr const char* kArticle;    "An" / "A"
//   static GC_ERROR Discover(Owner&, std::vector<SmartPointer<Tag>>&, uint64_t timeout_ms);
//   static GC_ERROR Probe(Owner&, const std::string& key, const std::string& value, SmartPointer<Tag>&);
//                                             (devices only)
//   static SmartPointer<Child> Create(Owner&, const SmartPointer<Tag>&);   null: out of memory
//   static bool IsSame(Child&, const SmartPointer<Tag>&);
//   static void TakeOver(Child&, const SmartPointer<Tag>&);               (devices only)
//
// Callers hold the owner's lock for the whole run; each child's lock is taken briefly to read or change
// its flags, inside the owner's.

#include <cstddef>
#include <cstdint>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "vezer_izov/runtime/GenTL.h"
#include "vezer_izov/runtime/GenTLBranding.h"
#include "vezer_izov/runtime/GenTLHandle.h"
#include "vezer_izov/runtime/Logger.h"
#include "vezer_izov/runtime/SmartPointers.h"
#include "vezer_izov/runtime/SyncObjects.h"

namespace GenTLCore {

inline constexpr const char* kDiscoveryLogTag = "DevDisc";

// The value of an update time-out register as a discovery time-out: all ones means no limit, 0 the
// branding's default, anything else milliseconds.
inline uint64_t DiscoveryTimeoutOfRegister(uint32_t register_value)
{
    if (register_value == 0xFFFFFFFFu)
        return GENTL_INFINITE;
    if (register_value == 0)
        return GetBranding().DefaultDiscoveryTimeout();
    return register_value;
}

template <class Policy> class DiscoveryUpdate {
public:
    using Owner = typename Policy::Owner;
    using Child = typename Policy::Child;
    using Tag = typename Policy::Tag;
    using ChildList = std::vector<SmartPointer<Child>>;

    // One run.  A non-empty probe key (devices only) asks the probe for the single candidate instead of
    // the engine.  The engine's or the probe's error is returned before anything changes; a child that
    // cannot be created ends the run with GC_ERR_OUT_OF_MEMORY, the children added before it unpublished.
    static GC_ERROR Run(Owner& owner, ChildList& children, uint32_t& published, bool update_published,
                        uint64_t timeout_ms, const std::string& probe_key = std::string(),
                        const std::string& probe_value = std::string())
    {
        try {
            return RunSteps(owner, children, published, update_published, timeout_ms, probe_key, probe_value);
        } catch (const std::bad_alloc&) {
            // Whatever step ran out of memory, readers of the count never index past the list.
            if (published > children.size())
                published = static_cast<uint32_t>(children.size());
            return GC_ERR_OUT_OF_MEMORY;
        }
    }

    // A publishing run that tells whether the published list changed: false only when it holds the same
    // objects at the same positions as before.  The previous children are held while the run compares,
    // so a new child can never take a freed child's address and pass for it.  On failure the flag is left
    // untouched.
    static GC_ERROR RunAndReportChange(Owner& owner, ChildList& children, uint32_t& published, bool* changed,
                                       uint64_t timeout_ms)
    {
        ChildList before;
        try {
            const size_t count = published < children.size() ? published : children.size();
            before.assign(children.begin(), children.begin() + static_cast<std::ptrdiff_t>(count));
        } catch (const std::bad_alloc&) {
            return GC_ERR_OUT_OF_MEMORY;
        }
        const GC_ERROR result = Run(owner, children, published, true, timeout_ms);
        if (result != GC_ERR_SUCCESS)
            return result;
        if (changed != nullptr) {
            bool same = published == before.size();
            for (size_t i = 0; same && i < before.size(); ++i)
                same = children[i].Get() == before[i].Get();
            *changed = !same;
        }
        return GC_ERR_SUCCESS;
    }

private:
    using TagList = std::vector<SmartPointer<Tag>>;

    static GC_ERROR RunSteps(Owner& owner, ChildList& children, uint32_t& published, bool update_published,
                             uint64_t timeout_ms, const std::string& probe_key,
                             const std::string& probe_value)
    {
        const char* noun = Policy::kNoun;
        GENTL_LOG(kDiscoveryLogTag, kLogLevelInfo,
                  "Started new " << noun << " discovery procedure"
                                 << (update_published ? " including" : " without")
                                 << " update of the published " << noun << " list");
        GENTL_LOG(kDiscoveryLogTag, kLogLevelInfo,
                  "Asking the discovery engine for updated " << noun << " list");

        TagList candidates;
        bool probed = false;
        if constexpr (Policy::kDevices) {
            if (!probe_key.empty()) {
                probed = true;
                GENTL_LOG(kDiscoveryLogTag, kLogLevelInfo,
                          "Direct discovery with device probe key/value " << probe_key << "/" << probe_value);
                SmartPointer<Tag> probed_tag;
                const GC_ERROR result = Policy::Probe(owner, probe_key, probe_value, probed_tag);
                if (result != GC_ERR_SUCCESS)
                    return result;
                if (probed_tag)
                    candidates.push_back(probed_tag);
            }
        }
        if (!probed) {
            const GC_ERROR result = Policy::Discover(owner, candidates, timeout_ms);
            if (result != GC_ERR_SUCCESS)
                return result;
        }

        if (published > children.size())
            published = static_cast<uint32_t>(children.size());
        if (update_published) {
            GENTL_LOG(kDiscoveryLogTag, kLogLevelInfo,
                      "Checking for dead " << noun << " objects to be destroyed");
            RemoveDeadChildren(children, published);
        }

        GENTL_LOG(kDiscoveryLogTag, kLogLevelInfo, "Inspecting candidates reported by discovery engine");
        std::set<std::string> rediscovered_ids;
        for (const SmartPointer<Tag>& candidate : candidates) {
            if (!candidate)
                continue;
            const std::string tag_id = candidate->GetID();
            GENTL_LOG(kDiscoveryLogTag, kLogLevelInfo, "Considering candidate tagged as " << tag_id);

            Child* known = nullptr;
            for (const SmartPointer<Child>& child : children) {
                if (Policy::IsSame(*child, candidate)) {
                    known = child.Get();
                    break;
                }
            }
            if (known != nullptr) {
                const std::string child_id = known->GetID();
                GENTL_LOG(kDiscoveryLogTag, kLogLevelInfo,
                          "The " << noun << " is already in the list as " << child_id << ", skipping.");
                rediscovered_ids.insert(child_id);
                if constexpr (Policy::kDevices)
                    Policy::TakeOver(*known, candidate);
                continue;
            }
            if (tag_id.empty()) {
                GENTL_LOG(kDiscoveryLogTag, kLogLevelError,
                          Policy::kArticle
                              << " " << noun
                              << " could not be added to the list due to missing identity (unique string).");
                continue;
            }
            std::string added_id;
            {
                // A child that cannot be made or finished is released here, before the run ends.
                SmartPointer<Child> child =
                    FinishCreatedHandle([&] { return Policy::Create(owner, candidate); });
                if (!child)
                    return GC_ERR_OUT_OF_MEMORY;
                added_id = child->GetID();
                children.push_back(child);
            }
            rediscovered_ids.insert(added_id);
            GENTL_LOG(kDiscoveryLogTag, kLogLevelInfo,
                      "Added the " << noun << " to the list as " << added_id);
        }

        GENTL_LOG(kDiscoveryLogTag, kLogLevelInfo,
                  "Checking for existing " << noun << " objects that were not rediscovered");
        // Everything that may run out of memory happens before the list changes again.
        std::vector<char> found(children.size(), 0);
        for (size_t i = 0; i < children.size(); ++i)
            found[i] = rediscovered_ids.count(children[i]->GetID()) != 0;
        ChildList ordered;
        if (update_published)
            ordered.reserve(children.size());

        size_t kept = 0;
        for (size_t i = 0; i < children.size(); ++i) {
            Child& child = *children[i];
            bool keep = true;
            if (found[i]) {
                child.MarkAccessible();
            } else {
                ScopedLock guard(*child.GetLock());
                const bool open = child.IsOpen();
                if (Policy::kDevices && open) {
                    // An open device stays usable; it only leaves the published part below.
                } else if (update_published && !open) {
                    keep = false;
                } else {
                    child.MarkInaccessible();
                }
            }
            if (!keep)
                continue;
            if (kept != i) {
                children[kept] = children[i];
                found[kept] = found[i];
            }
            ++kept;
        }
        children.erase(children.begin() + static_cast<std::ptrdiff_t>(kept), children.end());
        found.resize(kept);
        if (published > children.size())
            published = static_cast<uint32_t>(children.size());

        if (update_published) {
            // Stable partition: the children found in this run first, each group in its order.
            uint32_t count = 0;
            for (size_t i = 0; i < children.size(); ++i) {
                if (!found[i])
                    continue;
                ordered.push_back(children[i]);
                ++count;
            }
            for (size_t i = 0; i < children.size(); ++i)
                if (!found[i])
                    ordered.push_back(children[i]);
            children.swap(ordered);
            published = count;
        }
        return GC_ERR_SUCCESS;
    }

    // Drops the children that are inaccessible and closed, keeping the others in order.  The published
    // count loses the published ones removed, so the published part holds exactly what it held before,
    // less those: should the run stop early, no unpublished child has slid into it.
    static void RemoveDeadChildren(ChildList& children, uint32_t& published)
    {
        size_t kept = 0;
        uint32_t removed_published = 0;
        for (size_t i = 0; i < children.size(); ++i) {
            bool dead;
            {
                Child& child = *children[i];
                ScopedLock guard(*child.GetLock());
                dead = child.IsInaccessible() && !child.IsOpen();
            }
            if (dead) {
                if (i < published)
                    ++removed_published;
                continue;
            }
            if (kept != i)
                children[kept] = children[i];
            ++kept;
        }
        children.erase(children.begin() + static_cast<std::ptrdiff_t>(kept), children.end());
        published -= removed_published;
    }
};

} // namespace GenTLCore
