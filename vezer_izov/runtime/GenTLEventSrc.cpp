#include "vezer_izov/runtime/GenTLEventSrc.h"

#include <algorithm>
#include <mutex>

#include "vezer_izov/runtime/ErrorHandling.h"
#include "vezer_izov/runtime/MiscUtils.h"

namespace GenTLCore {

namespace {

// Holds the owner's lock for a registration; a module that gives none is an internal error, and the
// registration then runs unlocked rather than not at all.
class OwnerLockGuard {
public:
    explicit OwnerLockGuard(CriticalSection* lock) : lock_(lock)
    {
        GENTL_ASSERT_TEXT(lock_ != nullptr, "owner lock");
        if (lock_ != nullptr)
            lock_->lock();
    }
    ~OwnerLockGuard()
    {
        if (lock_ != nullptr)
            lock_->unlock();
    }
    OwnerLockGuard(const OwnerLockGuard&) = delete;
    OwnerLockGuard& operator=(const OwnerLockGuard&) = delete;

private:
    CriticalSection* lock_;
};

} // namespace

GenTLEventSrc::GenTLEventSrc() = default;

GenTLEventSrc::~GenTLEventSrc()
{
    mod_evt.Reset();
    err_evt.Reset();
    events_.clear();
}

GC_ERROR GenTLEventSrc::OnRegisterEvent(EVENT_TYPE)
{
    return GC_ERR_SUCCESS;
}
bool GenTLEventSrc::OnUnregisterEvent(EVENT_TYPE)
{
    return true;
}

bool GenTLEventSrc::GetModuleEventDataSize(uint64_t& size)
{
    size = 0;
    return false;
}

bool GenTLEventSrc::PrepareStandardEvents()
{
    return false;
}

void GenTLEventSrc::AddEvent(const SmartPointer<GenTLEvent>& event)
{
    GENTL_ASSERT_TEXT(static_cast<bool>(event), "event");
    GENTL_ASSERT_TEXT(!finalized, "!finalized");
    // After Finalize the map is read without a lock, so it is never changed then.
    if (!event || finalized)
        return;
    const auto inserted_element = events_.emplace(event->GetEventType(), event);
    GENTL_ASSERT_TEXT(inserted_element.second == true,
                      "inserted_element.second == true && \"Event type not unique\"");
}

void GenTLEventSrc::CreateStandardEvents(bool force_module_event, uint64_t module_event_size)
{
    GENTL_ASSERT_TEXT(!finalized, "!finalized");
    GENTL_ASSERT_TEXT(!err_evt && !mod_evt, "!err_evt && !mod_evt");
    if (finalized || err_evt || mod_evt)
        return;

    PrepareStandardEvents();

    SmartPointer<GenTLErrorEvent> error_event = MakeFinishedHandle<GenTLErrorEvent>();
    err_evt = error_event;
    AddEvent(err_evt);

    uint64_t wanted_size = 0;
    const bool wanted = GetModuleEventDataSize(wanted_size);
    if (!force_module_event && !wanted)
        return;
    const uint64_t max_payload = std::max(wanted_size, force_module_event ? module_event_size : uint64_t{0});

    SmartPointer<GenTLModuleEvent> module_event = MakeFinishedHandle<GenTLModuleEvent>(max_payload);
    mod_evt = module_event;
    AddEvent(mod_evt);
}

void GenTLEventSrc::Finalize()
{
    GENTL_ASSERT_TEXT(!finalized, "!finalized");
    finalized = true;
}

GC_ERROR GenTLEventSrc::RegisterEvent(EVENT_TYPE type, SmartPointer<GenTLEvent>& evt_candidate)
{
    OwnerLockGuard guard(GetOwnerLock());
    GENTL_ASSERT_TEXT(finalized, "finalized");
    GENTL_ASSERT_TEXT(!evt_candidate, "!evt_candidate");

    const auto it_event = events_.find(type);
    if (it_event == events_.end())
        return ReportError(GC_ERR_NOT_IMPLEMENTED,
                           "RegisterEvent: requested event type not implemented for given module.");
    GENTL_ASSERT_TEXT(static_cast<bool>(it_event->second), "it_event->second");

    // A second registration must not run the type-specific start again: its rollback would then undo
    // what the first registration started.
    if (it_event->second->IsOpen())
        return ReportError(GC_ERR_RESOURCE_IN_USE, "Open/Register: requested object is already in use");

    const GC_ERROR result = OnRegisterEvent(type);
    if (result != GC_ERR_SUCCESS)
        return result;
    evt_candidate = it_event->second;
    return GC_ERR_SUCCESS;
}

GC_ERROR GenTLEventSrc::UnregisterEvent(EVENT_TYPE type, SmartPointer<GenTLEvent>& event)
{
    OwnerLockGuard guard(GetOwnerLock());

    const auto it_event = events_.find(type);
    if (it_event == events_.end())
        return ReportError(GC_ERR_NOT_IMPLEMENTED,
                           "UnregisterEvent: requested event type not implemented for given module.");
    GENTL_ASSERT_TEXT(static_cast<bool>(it_event->second), "it_event->second");

    // The clean-up belongs to a registration; without one it would stop what nobody started.
    if (!it_event->second->IsOpen())
        return ReportError(GC_ERR_INVALID_HANDLE, "Close/Unregister: requested handle not found in the pool");

    // Handed out whatever the clean-up answers, so that the caller closes the event in any case.
    event = it_event->second;
    if (!OnUnregisterEvent(type))
        return ReportError(GC_ERR_ERROR, "UnregisterEvent: the event type specific cleanup failed.");
    return GC_ERR_SUCCESS;
}

void GenTLEventSrc::RollbackRegistration(EVENT_TYPE type)
{
    OwnerLockGuard guard(GetOwnerLock());
    (void)OnUnregisterEvent(type);
}

bool GenTLEventSrc::FireErrorEvent(const std::string& text)
{
    if (!err_evt)
        return false;
    return err_evt->FireEvent(text);
}

bool GenTLEventSrc::FireModuleEvent(uint32_t event_id, const void* data, size_t size)
{
    if (!mod_evt)
        return false;
    return mod_evt->FireEvent(event_id, data, size);
}

} // namespace GenTLCore
