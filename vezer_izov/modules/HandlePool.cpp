#include "vezer_izov/modules/HandlePool.h"

namespace GenTLCore {

void HandlePool::Insert(void* handle, void* hparent, const SmartPointer<GenTLHandle>& object)
{
    // Everything that can run out of memory comes first; the insertions below then cannot fail.
    std::unique_ptr<Entry> entry(new Entry());
    handles_.reserve(handles_.size() + 1);
    entries_.reserve(entries_.size() + 1);
    entry->ptr = object;
    entry->hparent = hparent;
    const size_t at = LowerBound(handle);
    handles_.insert(handles_.begin() + static_cast<std::ptrdiff_t>(at), handle);
    entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(at), std::move(entry));
}

void HandlePool::Erase(void* handle)
{
    const size_t at = LowerBound(handle);
    if (at >= handles_.size() || handles_[at] != handle)
        return;
    // The entry (and with it the pool's reference) goes after the table is consistent again, so that an
    // object destroyed here never sees itself half removed.
    std::unique_ptr<Entry> entry = std::move(entries_[at]);
    handles_.erase(handles_.begin() + static_cast<std::ptrdiff_t>(at));
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(at));
    entry.reset();
}

std::vector<void*> HandlePool::ChildrenOf(void* hparent) const
{
    std::vector<void*> children;
    for (size_t i = 0; i < handles_.size(); ++i) {
        if (entries_[i]->hparent == hparent)
            children.push_back(handles_[i]);
    }
    return children;
}

void HandlePool::Clear()
{
    // Taken out first: objects destroyed with their entries find an empty table.
    std::vector<std::unique_ptr<Entry>> entries;
    entries.swap(entries_);
    handles_.clear();
    entries.clear();
}

} // namespace GenTLCore
