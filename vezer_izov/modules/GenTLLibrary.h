#pragma once
// The library object: the one per process that carries out GCInitLib and GCCloseLib, owns the system
// module, answers GCGetInfo and keeps the handle pool, the table of every object a consumer holds a handle
// to, with the parent of each.  Every GenTL call resolves its handle here (Lookup), every object the call
// layer opens is registered here (Register, which opens it), and closing a handle through the pool
// (Unregister) closes its children first.  A handle is the address of the object's GenTLHandle part.
//
// The product derives its library from this class to say whether a process-wide named lock is wanted,
// to set up and tear down its own infrastructure and to create its system.
//
// Every operation takes the library lock for its whole duration, the open and close hooks the pool runs
// included.  Lock order: the library lock, then an object's own lock; the thread-local error control's
// lock last, when a failure is reported.  A reference handed out by Lookup keeps the object alive after
// the lock is released, even when another thread closes its handle meanwhile.

#include <atomic>
#include <cstddef>
#include <mutex>
#include <typeinfo>
#include <vector>

#include "vezer_izov/modules/GenTLSystem.h"
#include "vezer_izov/modules/HandlePool.h"
#include "vezer_izov/runtime/ErrorHandling.h"
#include "vezer_izov/runtime/GenTL.h"
#include "vezer_izov/runtime/GenTLHandle.h"
#include "vezer_izov/runtime/MiscUtils.h"
#include "vezer_izov/runtime/SmartPointers.h"
#include "vezer_izov/runtime/SyncObjects.h"

namespace GenTLCore {

class GenTLLibrary {
public:
    // One library object per process (internal error for a second live one).
    GenTLLibrary();
    // The library must be closed by then (internal error otherwise).
    virtual ~GenTLLibrary();
    GenTLLibrary(const GenTLLibrary&) = delete;
    GenTLLibrary& operator=(const GenTLLibrary&) = delete;

    // The product's part.  UsesGlobalLock must answer the same at initialisation and at close.
    virtual bool UsesGlobalLock() = 0;
    // Own set-up; false fails the initialisation.
    virtual bool InitTLSpecific() = 0;
    // Own tear-down; false is reported by CloseLib (which closes all the same).
    virtual bool CloseTLSpecific() = 0;
    // Called right after the initialisation log line, before InitTLSpecific.
    virtual void OnInitialized() = 0;
    // A new, not yet finished system; null fails the initialisation with GC_ERR_OUT_OF_MEMORY.
    virtual SmartPointer<GenTLSystem> CreateSystem() = 0;

    // GCInitLib and GCCloseLib.
    GC_ERROR InitLib();
    GC_ERROR CloseLib();
    // GCGetInfo: the system's TL information.
    GC_ERROR GetLibInfo(TL_INFO_CMD cmd, INFO_DATATYPE* type, void* buffer, size_t* size);
    // The library's system for TLOpen (the same object every time); sys_candidate must be empty.
    GC_ERROR SysOpen(SmartPointer<GenTLSystem>& sys_candidate);

    // Opens the candidate and adds it to the pool under its address with the given parent (null for the
    // system).  A parent that is not pooled (closed meanwhile) fails with GC_ERR_INVALID_HANDLE and adds
    // nothing; a refused open returns the hook's code and adds nothing.  A pooled remote device is handed
    // out again as it is (same handle, same parent, not opened again); any other pooled object is in use.
    GC_ERROR Register(const SmartPointer<GenTLHandle>& candidate, void* hparent, void** out);
    // Closes the handle's children (depth first, siblings in ascending handle order), then the object, and
    // removes them from the pool.  T is the kind the caller expects.
    template <class T> GC_ERROR Unregister(void* handle);
    // Finds a pooled object of kind T; the caller's reference keeps it alive from then on.  out must be
    // empty.
    template <class T> GC_ERROR Lookup(void* handle, SmartPointer<T>& out);
    // The parent handle of a pooled handle; the system's handle has none (GC_ERR_INVALID_HANDLE).
    GC_ERROR GetParent(void* handle, void** out);
    bool IsInitialized();

    // For callers that must hold the pool across several steps (recursive).
    void Lock() { lock_.lock(); }
    void Unlock() { lock_.unlock(); }

    // Number of pooled handles (diagnostics and tests).
    size_t PoolSize();

private:
    // The entry's object as kind T, or null when it is not a T: each kind is checked by one dynamic cast
    // per object, later look-ups by that kind compare one pointer.  Under the library lock.
    template <class T> static T* AsKind(HandlePool::Entry& entry);

    // Unregister after the kind check.
    GC_ERROR UnregisterTree(void* handle);
    enum class LookupFailure { kNotInitialized, kNotFound, kUnexpectedKind };
    static GC_ERROR ReportUnexpectedKindOnClose();
    static GC_ERROR ReportLookupFailure(LookupFailure failure);

    bool initialized_ = false;
    CriticalSection lock_;
    GlobalLock global_lock_{""};
    // Whether this initialisation applied the named lock.
    bool global_lock_applied_ = false;
    HandlePool pool_;
    SmartPointer<GenTLSystem> system_;
};

template <class T> GC_ERROR GenTLLibrary::Unregister(void* handle)
{
    ScopedLock guard(lock_);
    if (!initialized_)
        return ReportError(
            GC_ERR_NOT_INITIALIZED,
            "Close/Unregister: attempt to use a close handle operation with uninitialized library.");
    HandlePool::Entry* const entry = pool_.Find(handle);
    if (entry == nullptr)
        return ReportError(GC_ERR_INVALID_HANDLE, "Close/Unregister: requested handle not found in the pool");
    if (AsKind<T>(*entry) == nullptr)
        return ReportUnexpectedKindOnClose();
    return UnregisterTree(handle);
}

template <class T> T* GenTLLibrary::AsKind(HandlePool::Entry& entry)
{
    const std::type_info* const kind = &typeid(T);
    for (const HandlePool::KindAnswer& answer : entry.kinds) {
        if (answer.kind == kind)
            return static_cast<T*>(answer.object);
    }
    T* const object = dynamic_cast<T*>(entry.ptr.Get());
    HandlePool::KindAnswer& slot = entry.kinds[entry.next_kind];
    entry.next_kind = (entry.next_kind + 1) % HandlePool::kKindAnswers;
    slot.kind = kind;
    slot.object = object;
    return object;
}

template <class T> GC_ERROR GenTLLibrary::Lookup(void* handle, SmartPointer<T>& out)
{
    GENTL_ASSERT_TEXT(!out, "!instance");
    std::unique_lock<CriticalSection> guard(lock_);
    if (!initialized_)
        return ReportLookupFailure(LookupFailure::kNotInitialized);
    HandlePool::Entry* const entry = pool_.Find(handle);
    if (entry == nullptr)
        return ReportLookupFailure(LookupFailure::kNotFound);
    GENTL_ASSERT_TEXT(static_cast<bool>(entry->ptr), "pool_entry->second.ptr");
    T* const object = AsKind<T>(*entry);
    if (object == nullptr)
        return ReportLookupFailure(LookupFailure::kUnexpectedKind);
    // The reference is taken while the pool still holds the object; it shares the pool entry's count.
    SmartPointer<T> found = SharedAlias(entry->ptr, object);
    guard.unlock();
    // The caller's empty count leaves with `found`, after the lock.
    out.Swap(found);
    return GC_ERR_SUCCESS;
}

} // namespace GenTLCore
