#pragma once
// SmartPointer: the framework's shared owner.  Every instance, an empty one included, owns or shares a
// separately allocated reference count; copies share it, and the last release deletes the object and
// then the count.  Counts change by single atomic read-modify-write operations, so copies of one pointer
// may be made and dropped from any threads without a lock.  One instance is not itself thread-safe: an
// instance one thread assigns must not be read by another at the same time.

#include <atomic>
#include <cstdint>
#include <new>
#include <type_traits>

#include "vezer_izov/runtime/MiscUtils.h"

namespace GenTLCore {

template <class T> class SmartPointer {
public:
    using element_type = T;

    // An empty pointer with a count of its own.
    SmartPointer() : object_(nullptr), count_(new Count(1)) {}

    // Takes ownership of p.  If the count cannot be allocated, p is deleted before the failure leaves.
    explicit SmartPointer(T* p) : object_(p), count_(nullptr)
    {
        try {
            count_ = new Count(1);
        } catch (...) {
            delete p;
            throw;
        }
    }

    SmartPointer(const SmartPointer& other) noexcept : object_(other.object_), count_(other.count_)
    {
        count_->fetch_add(1, std::memory_order_seq_cst);
    }

    // Sharing a pointer to a derived object as a pointer to its base.
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    SmartPointer(const SmartPointer<U>& other) noexcept : object_(other.object_), count_(other.count_)
    {
        count_->fetch_add(1, std::memory_order_seq_cst);
    }

    ~SmartPointer() { Release(object_, count_); }

    // The source's count goes up first, so assigning a pointer to itself (or to a copy sharing its count)
    // never frees the object.
    SmartPointer& operator=(const SmartPointer& other) noexcept
    {
        other.count_->fetch_add(1, std::memory_order_seq_cst);
        T* old_object = object_;
        Count* old_count = count_;
        object_ = other.object_;
        count_ = other.count_;
        Release(old_object, old_count);
        return *this;
    }

    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    SmartPointer& operator=(const SmartPointer<U>& other) noexcept
    {
        return *this = SmartPointer(other);
    }

    // Makes the pointer empty (with a new count of its own) and releases what it held.
    void Reset() { *this = SmartPointer(); }

    // Exchanges object and count with other; no count changes.
    void Swap(SmartPointer& other) noexcept
    {
        T* object = object_;
        Count* count = count_;
        object_ = other.object_;
        count_ = other.count_;
        other.object_ = object;
        other.count_ = count;
    }

    T* operator->() const { return Checked(); }
    T& operator*() const { return *Checked(); }

    // The object without the check; null for an empty pointer.
    T* Get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }

    // Number of instances sharing this pointer's count (diagnostics and tests).
    int32_t UseCount() const noexcept { return count_->load(std::memory_order_seq_cst); }

private:
    using Count = std::atomic<int32_t>;
    static_assert(sizeof(Count) == 4, "the shared count is a 4-byte block");

    template <class U> friend class SmartPointer;
    template <class U, class V> friend SmartPointer<U> DynamicPointerCast(const SmartPointer<V>& p);
    template <class U, class V>
    friend SmartPointer<U> SharedAlias(const SmartPointer<V>& owner, U* object) noexcept;

    // Shares an existing count (used by the cast); the caller has already counted this instance.
    SmartPointer(T* p, Count* shared) noexcept : object_(p), count_(shared) {}

    T* Checked() const
    {
        GENTL_ASSERT_TEXT(object_ != nullptr, "pointer != NULL");
        return object_;
    }

    static void Release(T* object, Count* count) noexcept
    {
        if (count != nullptr && count->fetch_sub(1, std::memory_order_seq_cst) == 1) {
            delete object;
            delete count;
        }
    }

    T* object_;
    Count* count_;
};

// A pointer to the same object as U when the object is a U, sharing p's count; otherwise (or when p is
// empty) an empty pointer with a count of its own.  p is unchanged either way.
template <class U, class T> SmartPointer<U> DynamicPointerCast(const SmartPointer<T>& p)
{
    U* cast = dynamic_cast<U*>(p.object_);
    if (cast == nullptr)
        return SmartPointer<U>();
    p.count_->fetch_add(1, std::memory_order_seq_cst);
    return SmartPointer<U>(cast, p.count_);
}

// A pointer to `object`, which must be owner's object itself or a part of it (a base class or member),
// sharing owner's count: the object lives as long as any sharer.  For casts whose outcome is already
// known, so that no dynamic cast is paid again.
template <class U, class T> SmartPointer<U> SharedAlias(const SmartPointer<T>& owner, U* object) noexcept
{
    owner.count_->fetch_add(1, std::memory_order_seq_cst);
    return SmartPointer<U>(object, owner.count_);
}

} // namespace GenTLCore
