#pragma once
// The consumer's view of a published child list, shared by the system (its interfaces) and an interface
// (its devices): the count, the id at an index, the info of a child by id, the search by id or by
// alternative key, and the resolution of an id at open.  The list itself and its discovery update are
// described in DiscoveryUpdate.h.
//
// Child has GetID(), MatchesAlternativeKey(key, value) and IsInaccessible().  The caller holds the owner's
// lock for every operation.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vezer_izov/runtime/ErrorHandling.h"
#include "vezer_izov/runtime/GenTL.h"
#include "vezer_izov/runtime/InfoCommandHandling.h"
#include "vezer_izov/runtime/MiscUtils.h"
#include "vezer_izov/runtime/SmartPointers.h"

namespace GenTLCore {

// The error texts of one list, each naming the GenTL function that fails.
struct ChildListTexts {
    const char* null_count;        // a null count pointer
    const char* index_out_of_list; // an index not below the published count
    const char* null_info_id;      // a null id asked for info
    const char* unknown_info_id;   // an id no published child has
    const char* null_open_id;      // a null id to open
    const char* unknown_open_id;   // an id no child has, even after the update
    const char* inaccessible;      // the child to open is inaccessible
};

template <typename Child> class ChildList {
public:
    ChildList(const std::vector<SmartPointer<Child>>& children, uint32_t published_count,
              const ChildListTexts& error_texts)
        : all(children), published(published_count), texts(error_texts)
    {
    }

    GC_ERROR GetNum(uint32_t* num) const
    {
        if (num == nullptr)
            return ReportError(GC_ERR_INVALID_PARAMETER, texts.null_count);
        *num = published;
        return GC_ERR_SUCCESS;
    }

    GC_ERROR GetID(uint32_t index, char* buffer, size_t* size) const
    {
        if (index >= published)
            return ReportError(GC_ERR_INVALID_INDEX, texts.index_out_of_list);
        return CopyStringToBuffer(buffer, size, all[index]->GetID());
    }

    // `ask(child)` answers for the published child with the id.
    template <typename Ask> GC_ERROR GetInfo(const char* id, Ask ask) const
    {
        if (id == nullptr)
            return ReportError(GC_ERR_INVALID_PARAMETER, texts.null_info_id);
        for (uint32_t i = 0; i < published; ++i) {
            if (all[i]->GetID() == id)
                return ask(*all[i]);
        }
        return ReportError(GC_ERR_INVALID_ID, texts.unknown_info_id);
    }

    // The first child of the whole list, published or not, that the id names: by its alternative key for a
    // key-value id, by its GenTL id byte for byte otherwise.  Null when none does.
    SmartPointer<Child> Find(const std::string& id, bool key_value, const std::string& key,
                             const std::string& value) const
    {
        for (const SmartPointer<Child>& child : all) {
            if (key_value ? child->MatchesAlternativeKey(key, value) : child->GetID() == id)
                return child;
        }
        return SmartPointer<Child>();
    }

    // The child to open for `id`.  When no child matches, or the one that does is inaccessible,
    // `update(key_value, key, value)` runs once (a discovery without publication, which may find it or make
    // it accessible again) and the search is repeated; a failure it returns is the open's.
    template <typename Update> GC_ERROR Open(const char* id, Update update, SmartPointer<Child>& out) const
    {
        if (id == nullptr)
            return ReportError(GC_ERR_INVALID_PARAMETER, texts.null_open_id);
        const std::string wanted(id);
        const bool key_value = IsKeyValueID(wanted);
        std::string key;
        std::string value;
        if (key_value)
            SplitKeyValueID(wanted, key, value);

        SmartPointer<Child> found = Find(wanted, key_value, key, value);
        if (!found || found->IsInaccessible()) {
            if (const GC_ERROR updated = update(key_value, key, value); updated != GC_ERR_SUCCESS)
                return updated;
            found = Find(wanted, key_value, key, value);
            if (!found)
                return ReportError(GC_ERR_INVALID_ID, texts.unknown_open_id);
        }
        if (found->IsInaccessible())
            return ReportError(GC_ERR_ACCESS_DENIED, texts.inaccessible);
        out = found;
        return GC_ERR_SUCCESS;
    }

private:
    const std::vector<SmartPointer<Child>>& all;
    uint32_t published;
    const ChildListTexts& texts;
};

} // namespace GenTLCore
