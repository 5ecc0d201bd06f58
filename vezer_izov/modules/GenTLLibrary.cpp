#include "vezer_izov/modules/GenTLLibrary.h"

#include <new>

#include "vezer_izov/modules/GenTLRemoteDevice.h"
#include "vezer_izov/runtime/GenTLBranding.h"
#include "vezer_izov/runtime/Logger.h"

namespace GenTLCore {

namespace {

// Version of this framework, shown in the initialisation line.
constexpr int kCoreVersionMajor = 3;
constexpr int kCoreVersionMinor = 2;

constexpr const char* kPoolLogTag = "HPool";

std::atomic<uint32_t> g_library_instances{0};

} // namespace

GenTLLibrary::GenTLLibrary()
{
    const uint32_t before = g_library_instances.fetch_add(1);
    GENTL_ASSERT_TEXT(before == 0, "false && \"GenTL library object instantiated more than once\"");
}

GenTLLibrary::~GenTLLibrary()
{
    GENTL_ASSERT_TEXT(!initialized_, "!initialized");
    system_.Reset();
    pool_.Clear();
    g_library_instances.fetch_sub(1);
}

bool GenTLLibrary::IsInitialized()
{
    ScopedLock guard(lock_);
    return initialized_;
}

size_t GenTLLibrary::PoolSize()
{
    ScopedLock guard(lock_);
    return pool_.Size();
}

GC_ERROR GenTLLibrary::InitLib()
{
    ScopedLock guard(lock_);
    if (initialized_)
        return ReportError(GC_ERR_RESOURCE_IN_USE,
                           "InitLib: attempt to initialize library, that is already initialized.");
    // A call of another thread still in flight holds the system of the previous initialisation; there is
    // one system at a time, so the new one waits until that call has let go of the old.
    if (GenTLSystem::InstanceCount() != 0)
        return ReportError(GC_ERR_RESOURCE_IN_USE,
                           "InitLib: the system of the previous initialization is still in use by a call in "
                           "progress.");

    global_lock_applied_ = false;
    if (UsesGlobalLock()) {
        global_lock_.SetName(GetBranding().GlobalLockName());
        if (!global_lock_.Apply())
            return ReportError(GC_ERR_RESOURCE_IN_USE,
                               "InitLib: the library is already in use in another process.");
        global_lock_applied_ = true;
    }

    if (IsLogLevelEnabled(kLogLevelInfo)) {
        GenTLBranding& branding = GetBranding();
        GENTL_LOG("Library", kLogLevelInfo,
                  "Initializing the GenTL Producer: " << branding.VendorName() << " " << branding.ModelName()
                                                      << " " << branding.ProducerVersion()
                                                      << " (GenTL Core version " << kCoreVersionMajor << "."
                                                      << kCoreVersionMinor << ")");
    }
    OnInitialized();
    ResetAllLastErrors();

    if (!InitTLSpecific()) {
        if (global_lock_applied_)
            global_lock_.Release();
        global_lock_applied_ = false;
        return ReportError(GC_ERR_ERROR,
                           "InitLib: Initialization of TL-specific library infrastructure failed.");
    }

    if (!pool_.Empty()) {
        GENTL_ASSERT_TEXT(false, "false && \"Handle pool contains rubbish upon initialization\"");
        pool_.Clear();
    }
    GENTL_ASSERT_TEXT(!system_, "!system");
    try {
        system_ = FinishCreatedHandle([this] { return CreateSystem(); });
    } catch (const std::bad_alloc&) {
        // The half-made system has been released; the initialisation fails below.
    }
    if (!system_) {
        CloseTLSpecific();
        if (global_lock_applied_)
            global_lock_.Release();
        global_lock_applied_ = false;
        return GC_ERR_OUT_OF_MEMORY;
    }
    initialized_ = true;
    return GC_ERR_SUCCESS;
}

GC_ERROR GenTLLibrary::CloseLib()
{
    ScopedLock guard(lock_);
    if (!initialized_)
        return ReportError(GC_ERR_NOT_INITIALIZED,
                           "CloseLib: attempt to close library, that is not initialized.");

    GENTL_ASSERT_TEXT(static_cast<bool>(system_), "system");
    if (system_ && system_->IsOpen())
        Unregister<GenTLSystem>(system_.Get());
    system_.Reset();
    GENTL_ASSERT_TEXT(pool_.Empty(), "pool.empty ()");
    pool_.Clear();

    const bool closed_cleanly = CloseTLSpecific();
    if (UsesGlobalLock() || global_lock_applied_)
        global_lock_.Release();
    global_lock_applied_ = false;
    initialized_ = false;
    if (!closed_cleanly)
        return ReportError(GC_ERR_ERROR,
                           "CloseLib: Uninitialization of TL-specific library infrastructure failed.");
    return GC_ERR_SUCCESS;
}

GC_ERROR GenTLLibrary::GetLibInfo(TL_INFO_CMD cmd, INFO_DATATYPE* type, void* buffer, size_t* size)
{
    ScopedLock guard(lock_);
    if (!initialized_)
        return ReportError(GC_ERR_NOT_INITIALIZED, "GetLibInfo: the library is not initialized.");
    GENTL_ASSERT_TEXT(static_cast<bool>(system_), "system");
    return system_->GetTLInfo(cmd, type, buffer, size);
}

GC_ERROR GenTLLibrary::SysOpen(SmartPointer<GenTLSystem>& sys_candidate)
{
    ScopedLock guard(lock_);
    GENTL_ASSERT_TEXT(!sys_candidate, "!sys_candidate");
    if (!initialized_)
        return ReportError(GC_ERR_NOT_INITIALIZED,
                           "SysOpen: attempt to open a system handle with uninitialized library.");
    GENTL_ASSERT_TEXT(static_cast<bool>(system_), "system");
    sys_candidate = system_;
    return GC_ERR_SUCCESS;
}

GC_ERROR GenTLLibrary::Register(const SmartPointer<GenTLHandle>& candidate, void* hparent, void** out)
{
    ScopedLock guard(lock_);
    // A call that looked its object up before another thread closed the library arrives here: an answer,
    // not an internal error.
    if (!initialized_)
        return ReportError(
            GC_ERR_NOT_INITIALIZED,
            "Open/Register: attempt to use an open handle operation with uninitialized library.");
    if (out == nullptr)
        return ReportError(GC_ERR_INVALID_PARAMETER, "Open/Register: invalid output handle pointer.");
    GENTL_ASSERT_TEXT(static_cast<bool>(candidate), "candidate");
    if (!candidate)
        return ReportError(GC_ERR_ERROR,
                           "Open/Register: internal failure when looking up the opened object instance.");
    // A parent closed meanwhile (a port request racing the device's close) must not leave an orphan that
    // no close would ever reach.
    if (hparent != GENTL_INVALID_HANDLE && !pool_.Contains(hparent))
        return ReportError(GC_ERR_INVALID_HANDLE, "Open/Register: parent handle not found in the pool");

    void* const handle = candidate.Get();
    if (pool_.Contains(handle)) {
        // A device hands out one remote port for its life: a second DevGetPort gets the same handle,
        // with the object neither opened again nor moved to another parent.
        // A pooled object is open under this lock; asking the object would take its lock, which a
        // register access waiting for the sensor may hold.
        if (dynamic_cast<GenTLRemoteDevice*>(candidate.Get()) != nullptr) {
            GENTL_LOG(kPoolLogTag, kLogLevelInfo,
                      "Reopened remote device handle: " << candidate->GetUniqueID());
            *out = handle;
            return GC_ERR_SUCCESS;
        }
        return ReportError(GC_ERR_RESOURCE_IN_USE, "Open/Register: requested object is already in use");
    }

    GENTL_ASSERT_TEXT(!candidate->IsOpen(), "!candidate->IsOpen ()");
    // The entry first, the open after it: an object is open only once its registration can no longer
    // fail, so no other thread (which sees an object as soon as it is open) ever meets one whose
    // registration is then undone.  No look-up finds the entry before the open, as this lock is held.
    try {
        pool_.Insert(handle, hparent, candidate);
    } catch (const std::bad_alloc&) {
        return ReportError(GC_ERR_OUT_OF_MEMORY,
                           "Open/Register: out of memory when adding the handle to the pool");
    }
    const GC_ERROR opened = candidate->Open();
    if (opened != GC_ERR_SUCCESS) {
        pool_.Erase(handle);
        return opened;
    }
    GENTL_LOG(kPoolLogTag, kLogLevelInfo, "Handle added to the pool: " << candidate->GetUniqueID());
    *out = handle;
    return GC_ERR_SUCCESS;
}

GC_ERROR GenTLLibrary::UnregisterTree(void* handle)
{
    // Before any child's close takes the child's lock, which work waiting for the device may hold.
    pool_.Find(handle)->ptr->EndPendingWork();
    for (void* child : pool_.ChildrenOf(handle)) {
        // A child may be gone already with an earlier sibling's subtree only if the tree were malformed;
        // the look-up keeps that harmless.
        if (pool_.Contains(child))
            UnregisterTree(child);
    }
    HandlePool::Entry* const entry = pool_.Find(handle);
    // Held here so that the object outlives its own removal from the pool until this function is done.
    const SmartPointer<GenTLHandle> object = entry->ptr;
    const GC_ERROR closed = object->Close();
    GENTL_LOG(kPoolLogTag, kLogLevelInfo, "Handle to be removed from the pool: " << object->GetUniqueID());
    pool_.Erase(handle);
    return closed;
}

GC_ERROR GenTLLibrary::ReportUnexpectedKindOnClose()
{
    return ReportError(GC_ERR_INVALID_HANDLE, "Close/Unregister: requested handle is of unexpected type");
}

GC_ERROR GenTLLibrary::ReportLookupFailure(LookupFailure failure)
{
    switch (failure) {
    case LookupFailure::kNotInitialized:
        return ReportError(GC_ERR_NOT_INITIALIZED,
                           "Attempt to perform operations on an uninitialized library.");
    case LookupFailure::kNotFound:
        return ReportError(GC_ERR_INVALID_HANDLE, "Requested handle not found in the pool");
    case LookupFailure::kUnexpectedKind:
        break;
    }
    return ReportError(GC_ERR_INVALID_HANDLE, "Requested handle is of unexpected type");
}

GC_ERROR GenTLLibrary::GetParent(void* handle, void** out)
{
    ScopedLock guard(lock_);
    if (!initialized_)
        return ReportError(GC_ERR_NOT_INITIALIZED,
                           "GetParent: attempt to use a get-parent opreration with uninitialized library.");
    if (out == nullptr)
        return ReportError(GC_ERR_INVALID_PARAMETER, "GetParent: invalid parent handle pointer");
    const HandlePool::Entry* const entry = pool_.Find(handle);
    if (entry == nullptr)
        return ReportError(GC_ERR_INVALID_HANDLE, "GetParent: requested handle not found in the pool");
    if (entry->hparent == GENTL_INVALID_HANDLE)
        return ReportError(GC_ERR_INVALID_HANDLE, "GetParent: requested handle has no parent");
    GENTL_ASSERT_TEXT(pool_.Contains(entry->hparent),
                      "pool.end () != pool.find (pool_entry->second.hparent)");
    *out = entry->hparent;
    return GC_ERR_SUCCESS;
}

} // namespace GenTLCore
