#pragma once
// The event-source part of every module: it owns the module's event objects, at most one per event type,
// and serves GCRegisterEvent and GCUnregisterEvent.  A module fills it once, at the end of its
// construction (AddEvent for its own kinds, then CreateStandardEvents, then Finalize); the set of types
// never changes afterwards, so the map is read without a lock from then on.
//
// Registration and unregistration run under the owner's lock (GetOwnerLock) with the type-specific hooks
// inside it; opening and closing the event is the handle pool's work.  The fire operations take no module
// lock (the event's own lock suffices), so a module may fire from any thread.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "vezer_izov/runtime/GenTL.h"
#include "vezer_izov/runtime/GenTLEvent.h"
#include "vezer_izov/runtime/SmartPointers.h"
#include "vezer_izov/runtime/SyncObjects.h"

namespace GenTLCore {

class GenTLEventSrc {
public:
    GenTLEventSrc();
    // Releases the module event, the error event, then the map.  The events must be closed by then.
    virtual ~GenTLEventSrc();
    GenTLEventSrc(const GenTLEventSrc&) = delete;
    GenTLEventSrc& operator=(const GenTLEventSrc&) = delete;

    // Adds a finished event under its type.  An empty event, a finalized source or a second event of one
    // type is an internal error (the event is then not added).
    void AddEvent(const SmartPointer<GenTLEvent>& event);
    // Creates the error event and, when forced or when GetModuleEventDataSize asks for one, the module
    // event with a payload of the larger of the two sizes.
    void CreateStandardEvents(bool force_module_event, uint64_t module_event_size);
    // Fixes the set of events.
    void Finalize();

    // Under the owner's lock: finds the event of the type, refuses one that is registered already (-1004),
    // runs OnRegisterEvent and on success hands the event out in evt_candidate (which must be empty).
    // -1003 for a type the module does not have; the hook's own code when it refuses.
    GC_ERROR RegisterEvent(EVENT_TYPE type, SmartPointer<GenTLEvent>& evt_candidate);
    // Under the owner's lock: finds the event of the type (-1003 when absent), refuses one that is not
    // registered (-1006, nothing handed out, no clean-up), hands it out and runs OnUnregisterEvent; a failed
    // clean-up gives -1001 with the event still handed out, so that the caller closes it anyway.
    GC_ERROR UnregisterEvent(EVENT_TYPE type, SmartPointer<GenTLEvent>& event);
    // Undoes the type-specific start of a registration that failed later: OnUnregisterEvent under the
    // owner's lock, its answer ignored.
    void RollbackRegistration(EVENT_TYPE type);

    // False when the module has no such event, the event is not registered or memory ran out.
    bool FireErrorEvent(const std::string& text);
    bool FireModuleEvent(uint32_t event_id, const void* data, size_t size);

    // Type-specific start, under the owner's lock; a non-zero result refuses the registration (the hook
    // reports its own message).  Default: accept.
    virtual GC_ERROR OnRegisterEvent(EVENT_TYPE type);
    // Type-specific clean-up, under the owner's lock; false when it failed.  Default: true.
    virtual bool OnUnregisterEvent(EVENT_TYPE type);
    // The lock under which registrations run: the owning module's own handle lock.
    virtual CriticalSection* GetOwnerLock() = 0;
    // Whether the module wants a module event, and the largest payload it will fire.  Default: no, 0.
    virtual bool GetModuleEventDataSize(uint64_t& size);
    // Called once at the start of CreateStandardEvents; the answer is not used.  Default: false.
    virtual bool PrepareStandardEvents();

private:
    std::map<EVENT_TYPE, SmartPointer<GenTLEvent>> events_;
    SmartPointer<GenTLErrorEvent> err_evt;
    SmartPointer<GenTLModuleEvent> mod_evt;
    bool finalized = false;
};

} // namespace GenTLCore
