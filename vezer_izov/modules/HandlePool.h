#pragma once
// The handle pool's table: every object a consumer holds a handle to, by handle value, with its parent
// handle, in ascending handle order.  Handles are kept in one sorted array searched by halving, so a
// look-up reads a few cache lines of contiguous handle values and then the one entry it found; each
// entry sits in a cache line of its own.  No lock: the library guards it with its own.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <typeinfo>
#include <vector>

#include "vezer_izov/runtime/GenTLHandle.h"
#include "vezer_izov/runtime/SmartPointers.h"

namespace GenTLCore {

class HandlePool {
public:
    // The answer of an earlier kind check of the entry's object: the kind asked for and the object as
    // that kind (null: not of that kind).  An object's kinds never change.
    struct KindAnswer {
        const std::type_info* kind = nullptr;
        void* object = nullptr;
    };
    static constexpr size_t kKindAnswers = 2;

    struct alignas(64) Entry {
        // Kept by look-ups; the older answer gives way when both are taken.
        KindAnswer kinds[kKindAnswers] = {};
        // The pool's owning reference to the object.
        SmartPointer<GenTLHandle> ptr;
        // The parent's handle; null for the system.
        void* hparent = nullptr;
        uint32_t next_kind = 0;
    };

    // The entry of a handle, or null.  Inline: every GenTL call pays one.
    Entry* Find(void* handle)
    {
        const size_t at = LowerBound(handle);
        return at < handles_.size() && handles_[at] == handle ? entries_[at].get() : nullptr;
    }
    bool Contains(void* handle) const
    {
        const size_t at = LowerBound(handle);
        return at < handles_.size() && handles_[at] == handle;
    }
    // Adds an entry for a handle that is not pooled yet.  Runs out of memory (std::bad_alloc) before
    // anything changes, or not at all.
    void Insert(void* handle, void* hparent, const SmartPointer<GenTLHandle>& object);
    // Removes the entry of a pooled handle (dropping the pool's reference).
    void Erase(void* handle);
    // The handles whose parent is the given one, in ascending order.
    std::vector<void*> ChildrenOf(void* hparent) const;
    size_t Size() const noexcept { return handles_.size(); }
    bool Empty() const noexcept { return handles_.empty(); }
    void Clear();

private:
    // Position of the first handle not below the given one; handles compare as addresses in one total
    // order.
    size_t LowerBound(void* handle) const
    {
        return static_cast<size_t>(
            std::lower_bound(handles_.begin(), handles_.end(), handle, std::less<void*>()) -
            handles_.begin());
    }

    // Ascending handle values, and their entries at the same positions.
    std::vector<void*> handles_;
    std::vector<std::unique_ptr<Entry>> entries_;
};

} // namespace GenTLCore
