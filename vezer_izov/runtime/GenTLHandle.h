#pragma once
// Base of every object a GenTL handle designates (system, interfaces, devices, ports, streams, buffers,
// events).  The handle value is the object's address.  Each object has its own recursive lock, an open
// state and an accessibility state, and is built in two phases: constructed, then finished by one call
// (FinishConstruction) that runs the subclass's set-up.  Only a finished object may be opened.
//
// Every operation below takes the object's lock for its whole duration, hooks included, so hooks are
// serialised with every other locked operation of the object.  Lock order: the library lock before an
// object's lock.

#include <memory>
#include <new>
#include <string>
#include <utility>

#include "vezer_izov/runtime/GenTL.h"
#include "vezer_izov/runtime/SmartPointers.h"
#include "vezer_izov/runtime/SyncObjects.h"

namespace GenTLCore {

class GenTLHandle {
public:
    GenTLHandle();
    // An object must be finished before it is destroyed (internal error otherwise), except one whose
    // construction was abandoned because memory ran out: that one goes quietly.  While an exception
    // unwinds, its kind cannot be seen here; inside MakeFinishedHandle the verdict waits for the helper to
    // catch it, elsewhere an unfinished object is an internal error.
    virtual ~GenTLHandle() = 0;
    GenTLHandle(const GenTLHandle&) = delete;
    GenTLHandle& operator=(const GenTLHandle&) = delete;

    // The object's GenTL id; constant over its life.
    virtual std::string GetID() const = 0;
    // A text that tells the object apart in log lines; the id by default.
    virtual std::string GetUniqueID() const;

    // Second construction phase: runs OnFinishConstruction once, under the lock.
    void FinishConstruction();
    // Runs OnOpen; the object is open when it returned 0.  Returns the hook's result.
    GC_ERROR Open();
    // Closes the object whatever OnClose answers, and returns that answer.
    GC_ERROR Close();

    bool IsOpen() const;
    bool IsInaccessible() const;
    // Marks the object unusable and runs OnMarkedInaccessible.
    void MarkInaccessible();
    // Usable again at once when closed; an open object stays inaccessible until it is closed.
    void MarkAccessible();

    // Asked by the handle pool before it closes the object's children and then the object, with the
    // library lock held and not the object's own lock: ends at once what the object's work under way is
    // waiting for (a command waiting for a sensor that stopped answering), so that the close, which waits
    // for that work's locks while it holds the library lock, never waits for it.  Takes no lock of the
    // object's and waits for nothing.  Default: nothing.
    virtual void EndPendingWork() noexcept {}

    // For callers that hold the object across several operations (recursive).
    void Lock() const { lock_->lock(); }
    void Unlock() const { lock_->unlock(); }
    // The object's own lock, for parts of the object (its event source) that share it.
    CriticalSection* GetLock() const noexcept { return lock_.get(); }

protected:
    // Runs under the lock when the object is opened: 0 accepts; an error refuses (after the hook recorded
    // its own last error) and the object stays closed.
    virtual GC_ERROR OnOpen();
    // Runs under the lock after the object was marked closed; releases what the open acquired.
    virtual GC_ERROR OnClose();
    // Runs under the lock after the object was marked inaccessible.
    virtual void OnMarkedInaccessible();
    // Runs once, under the lock, after the most derived constructor has finished.
    virtual void OnFinishConstruction();

private:
    // Held by pointer: a module's event-source part reaches its owner's lock through this address.
    std::unique_ptr<CriticalSection> lock_;
    bool is_open_ = false;
    bool inaccessible_ = false;
    bool restore_access_on_close_ = false;
    bool fully_constructed_ = false;
};

namespace handle_detail {

// Marks a MakeFinishedHandle call on this thread: unfinished handles destroyed while an exception
// leaves it are counted, and the helper judges them once it has caught the exception and knows its kind.
class ConstructionScope {
public:
    ConstructionScope() noexcept;
    ~ConstructionScope();
    ConstructionScope(const ConstructionScope&) = delete;
    ConstructionScope& operator=(const ConstructionScope&) = delete;

    // Called in the helper's handler: an unfinished object destroyed by this exception is an internal
    // error unless memory ran out.
    void Judge(bool out_of_memory);

private:
    int pending_at_start_;
};

} // namespace handle_detail

// Runs a factory that makes a handle (null allowed) and finishes the handle's construction.  An
// exception from the factory or from the set-up leaves no object behind and goes on to the caller; unless
// it is std::bad_alloc, the unfinished object it left is also reported as an internal error.
template <class Factory> auto FinishCreatedHandle(Factory&& make) -> decltype(make())
{
    handle_detail::ConstructionScope scope;
    try {
        auto handle = make();
        if (handle)
            handle->FinishConstruction();
        return handle;
    } catch (const std::bad_alloc&) {
        scope.Judge(true);
        throw;
    } catch (...) {
        scope.Judge(false);
        throw;
    }
}

// Makes a T (a GenTLHandle) and finishes its construction, as FinishCreatedHandle does.
template <class T, class... Args> SmartPointer<T> MakeFinishedHandle(Args&&... args)
{
    return FinishCreatedHandle([&] { return SmartPointer<T>(new T(std::forward<Args>(args)...)); });
}

} // namespace GenTLCore
