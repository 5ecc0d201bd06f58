#include "vezer_izov/runtime/GenTLHandle.h"

#include <exception>
#include <new>

#include "vezer_izov/runtime/MiscUtils.h"

namespace GenTLCore {

namespace {

// Helper calls open on this thread, and the unfinished handles destroyed while an exception unwinds
// inside them (plain counters: no destructor runs at thread exit).
thread_local int t_construction_scopes = 0;
thread_local int t_unfinished_unwound = 0;

// True while the owner frees the object in its handler for an allocation failure (a SmartPointer whose
// count block could not be allocated deletes the object it was given).
bool FreedForLackOfMemory() noexcept
{
    if (std::uncaught_exceptions() > 0)
        return false;
    if (std::exception_ptr current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::bad_alloc&) {
            return true;
        } catch (...) {
            return false;
        }
    }
    return false;
}

} // namespace

namespace handle_detail {

ConstructionScope::ConstructionScope() noexcept : pending_at_start_(t_unfinished_unwound)
{
    ++t_construction_scopes;
}

ConstructionScope::~ConstructionScope()
{
    --t_construction_scopes;
    t_unfinished_unwound = pending_at_start_;
}

void ConstructionScope::Judge(bool out_of_memory)
{
    const bool abandoned = t_unfinished_unwound > pending_at_start_;
    t_unfinished_unwound = pending_at_start_;
    if (abandoned && !out_of_memory)
        AssertionFailed("fully_constructed", __FILE__, __LINE__, __func__);
}

} // namespace handle_detail

GenTLHandle::GenTLHandle() : lock_(std::make_unique<CriticalSection>()) {}

GenTLHandle::~GenTLHandle()
{
    if (fully_constructed_ || FreedForLackOfMemory())
        return;
    // The kind of an unwinding exception is known only where it is caught: inside the helper the verdict
    // waits for its handler.
    if (std::uncaught_exceptions() > 0 && t_construction_scopes > 0) {
        ++t_unfinished_unwound;
        return;
    }
    // Logged by the assertion itself; a handler that throws (as tests install) cannot leave a destructor,
    // least of all while another exception unwinds.
    try {
        AssertionFailed("fully_constructed", __FILE__, __LINE__, __func__);
    } catch (...) {
    }
}

std::string GenTLHandle::GetUniqueID() const
{
    return GetID();
}

GC_ERROR GenTLHandle::OnOpen()
{
    return GC_ERR_SUCCESS;
}
GC_ERROR GenTLHandle::OnClose()
{
    return GC_ERR_SUCCESS;
}
void GenTLHandle::OnMarkedInaccessible() {}
void GenTLHandle::OnFinishConstruction() {}

void GenTLHandle::FinishConstruction()
{
    ScopedLock guard(*lock_);
    GENTL_ASSERT_TEXT(!fully_constructed_, "!fully_constructed");
    if (!fully_constructed_) {
        OnFinishConstruction();
        fully_constructed_ = true;
    }
}

GC_ERROR GenTLHandle::Open()
{
    ScopedLock guard(*lock_);
    GENTL_ASSERT_TEXT(fully_constructed_, "fully_constructed");
    const GC_ERROR result = OnOpen();
    if (result == GC_ERR_SUCCESS)
        is_open_ = true;
    return result;
}

GC_ERROR GenTLHandle::Close()
{
    ScopedLock guard(*lock_);
    is_open_ = false;
    const GC_ERROR result = OnClose();
    if (restore_access_on_close_)
        inaccessible_ = false;
    restore_access_on_close_ = false;
    return result;
}

bool GenTLHandle::IsOpen() const
{
    ScopedLock guard(*lock_);
    return is_open_;
}

bool GenTLHandle::IsInaccessible() const
{
    ScopedLock guard(*lock_);
    return inaccessible_;
}

void GenTLHandle::MarkInaccessible()
{
    ScopedLock guard(*lock_);
    inaccessible_ = true;
    // The latest verdict stands: an object that vanished again after it was found while open stays
    // inaccessible past its close, until a later run finds it.
    restore_access_on_close_ = false;
    OnMarkedInaccessible();
}

void GenTLHandle::MarkAccessible()
{
    ScopedLock guard(*lock_);
    if (!inaccessible_)
        return;
    if (is_open_)
        restore_access_on_close_ = true;
    else
        inaccessible_ = false;
}

} // namespace GenTLCore
