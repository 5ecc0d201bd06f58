#include "vezer_izov/api/GenTLSrvDirect.h"

#include <cstring>
#include <string>

#include "vezer_izov/modules/GenTLBuffer.h"
#include "vezer_izov/modules/GenTLDataStream.h"
#include "vezer_izov/modules/GenTLInterface.h"
#include "vezer_izov/modules/GenTLLocalDevice.h"
#include "vezer_izov/modules/GenTLRemoteDevice.h"
#include "vezer_izov/modules/GenTLSystem.h"
#include "vezer_izov/runtime/ErrorHandling.h"
#include "vezer_izov/runtime/GenTLBranding.h"
#include "vezer_izov/runtime/GenTLEvent.h"
#include "vezer_izov/runtime/GenTLEventSrc.h"
#include "vezer_izov/runtime/GenTLPort.h"
#include "vezer_izov/runtime/MiscUtils.h"
#include "vezer_izov/runtime/SyncObjects.h"

namespace GenTLCore {

namespace {

// Holds an object's own lock for a scope.
class ObjectLock {
public:
    explicit ObjectLock(const GenTLHandle& object) : object_(object) { object_.Lock(); }
    ~ObjectLock() { object_.Unlock(); }
    ObjectLock(const ObjectLock&) = delete;
    ObjectLock& operator=(const ObjectLock&) = delete;

private:
    const GenTLHandle& object_;
};

// Holds the library lock for a scope.
class LibraryLock {
public:
    explicit LibraryLock(GenTLLibrary& library) : library_(library) { library_.Lock(); }
    ~LibraryLock() { library_.Unlock(); }
    LibraryLock(const LibraryLock&) = delete;
    LibraryLock& operator=(const LibraryLock&) = delete;

private:
    GenTLLibrary& library_;
};

// Holds the library lock and then a module's lock (library first, as everywhere) without ever waiting for
// the module's lock while it holds the library lock.  A register access of a device holds the device's
// lock while it waits for the sensor, up to a command time-out when the sensor stopped answering, and the
// library lock must stay free meanwhile for every other call, the device's close above all, which ends
// that wait.  So when the module's lock is taken, the library lock is let go, this thread waits for the
// module's lock alone, and both are taken again.  The caller checks afterwards whether the module was
// closed meanwhile, as under plain locks.
class LibraryThenModuleLock {
public:
    LibraryThenModuleLock(GenTLLibrary& library, CriticalSection& module) : library_(library), module_(module)
    {
        for (;;) {
            library_.Lock();
            if (module_.try_lock())
                return;
            library_.Unlock();
            const ScopedLock wait(module_);
        }
    }
    ~LibraryThenModuleLock()
    {
        module_.unlock();
        library_.Unlock();
    }
    LibraryThenModuleLock(const LibraryThenModuleLock&) = delete;
    LibraryThenModuleLock& operator=(const LibraryThenModuleLock&) = delete;

private:
    GenTLLibrary& library_;
    CriticalSection& module_;
};

void* HandleOf(GenTLHandle* object) noexcept
{
    return object;
}

// Runs `query` on the buffer of hBuffer among the stream's announced buffers, under the stream's lock, so
// that the buffer cannot be revoked or flushed out of the pool while it answers.  The handle pool is not
// consulted: a buffer of another stream, a revoked buffer or any other handle is "not announced".
template <class Query>
GC_ERROR WithAnnouncedBuffer(GenTLDataStream& stream, BUFFER_HANDLE hBuffer, const char* not_announced,
                             Query&& query)
{
    ObjectLock guard(stream);
    SmartPointer<GenTLBuffer> buffer = stream.FindAnnounced(hBuffer);
    if (!buffer)
        return ReportError(GC_ERR_INVALID_HANDLE, not_announced);
    // A close shuts the buffer without the stream's lock: seen closed under its own lock, it is gone.
    ObjectLock buffer_guard(*buffer);
    if (!GenTLDataStream::IsVisible(buffer.Get()))
        return ReportError(GC_ERR_INVALID_HANDLE, not_announced);
    return query(*buffer);
}

// A call that found its module just before another thread closed it reaches the module after the close.
// Its register accesses and list operations then answer as for a handle that is no longer valid and
// change nothing.  The caller holds the module's lock, which the close takes too, so the answer holds for
// the whole operation that follows.
bool ClosedMeanwhile(const GenTLHandle& module, const char* text)
{
    if (module.IsOpen())
        return false;
    ReportError(GC_ERR_INVALID_HANDLE, text);
    return true;
}

// An operation on a module under the module's own lock (which the operation takes anyway), refused once
// the module is closed: a port access, or a stream's start, stop or announcement, which on a closed stream
// would start an engine or keep a buffer that no close reaches any more.
template <class Operation>
GC_ERROR WhileOpen(const GenTLHandle& module, const char* closed_text, Operation&& operation)
{
    ObjectLock guard(module);
    if (ClosedMeanwhile(module, closed_text))
        return GC_ERR_INVALID_HANDLE;
    return operation();
}

} // namespace

GenTLSrvDirect::GenTLSrvDirect(const SmartPointer<GenTLLibrary>& library, bool close_on_unload)
    : library_(library), close_on_unload_(close_on_unload)
{
    GENTL_ASSERT_TEXT(static_cast<bool>(library_), "lib");
}

GenTLSrvDirect::~GenTLSrvDirect()
{
    if (!library_)
        return;
    if (!library_->IsInitialized())
        return;
    if (close_on_unload_) {
        library_->CloseLib();
        return;
    }
    // The consumer left the library initialized and it stays so: one reference that is never released
    // keeps the object alive, so its destructor (which wants a closed library) never runs.
    new (std::nothrow) SmartPointer<GenTLLibrary>(library_);
}

// ---- Library-wide operations -------------------------------------------------------------------------

GC_ERROR GenTLSrvDirect::GCGetInfo(TL_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer, size_t* piSize)
{
    return library_->GetLibInfo(iInfoCmd, piType, pBuffer, piSize);
}

GC_ERROR GenTLSrvDirect::GCGetLastError(GC_ERROR* piErrorCode, char* sErrText, size_t* piSize)
{
    if (!GetBranding().LenientParameterChecks()) {
        GENTL_ASSERT_TEXT(static_cast<bool>(library_), "lib");
        if (!library_ || !library_->IsInitialized()) {
            LogErrorReport(GC_ERR_NOT_INITIALIZED, "Library not properly initialized");
            return GC_ERR_NOT_INITIALIZED;
        }
    }
    LastErrorInfo info;
    if (!GetLastErrorInfo(info)) {
        LogErrorReport(GC_ERR_ERROR, "Internal error when querying last error info");
        return GC_ERR_ERROR;
    }
    const size_t required = info.text.size() + 1;
    if (piErrorCode == nullptr && !GetBranding().LenientParameterChecks()) {
        LogErrorReport(GC_ERR_INVALID_PARAMETER,
                       "The parameter specifying the error code value destintation was invalid.");
        return GC_ERR_INVALID_PARAMETER;
    }
    if (piSize == nullptr && (sErrText != nullptr || !GetBranding().LenientParameterChecks())) {
        LogErrorReport(GC_ERR_INVALID_PARAMETER, "The parameter specifying the error text size was invalid.");
        return GC_ERR_INVALID_PARAMETER;
    }
    if (sErrText != nullptr && piSize != nullptr && *piSize < required) {
        LogErrorReport(GC_ERR_BUFFER_TOO_SMALL,
                       "The passed buffer was too small to hold the requested information.");
        return GC_ERR_BUFFER_TOO_SMALL;
    }
    if (piErrorCode != nullptr)
        *piErrorCode = info.code;
    if (sErrText != nullptr) {
        GENTL_ASSERT_TEXT(piSize != nullptr && *piSize >= required, "piSize && *piSize >= req_size");
        std::memcpy(sErrText, info.text.c_str(), required);
    }
    if (piSize != nullptr)
        *piSize = required;
    return GC_ERR_SUCCESS;
}

GC_ERROR GenTLSrvDirect::GCInitLib()
{
    return library_->InitLib();
}

GC_ERROR GenTLSrvDirect::GCCloseLib()
{
    return library_->CloseLib();
}

// ---- Ports -----------------------------------------------------------------------------------------------
// The port's own ReadPort and WritePort check the arguments and access the register under the port's lock,
// and leave *piSize at 0 when the access fails.

GC_ERROR GenTLSrvDirect::GCReadPort(PORT_HANDLE hPort, uint64_t iAddress, void* pBuffer, size_t* piSize)
{
    return WithObject<GenTLPort>(hPort, [&](GenTLPort& port) {
        return WhileOpen(port, "ReadPort: the module was closed",
                         [&] { return port.ReadPort(iAddress, pBuffer, piSize); });
    });
}

GC_ERROR GenTLSrvDirect::GCWritePort(PORT_HANDLE hPort, uint64_t iAddress, const void* pBuffer,
                                     size_t* piSize)
{
    return WithObject<GenTLPort>(hPort, [&](GenTLPort& port) {
        return WhileOpen(port, "WritePort: the module was closed",
                         [&] { return port.WritePort(iAddress, pBuffer, piSize); });
    });
}

GC_ERROR GenTLSrvDirect::GCGetPortURL(PORT_HANDLE hPort, char* sURL, size_t* piSize)
{
    return WithObject<GenTLPort>(hPort, [&](GenTLPort& port) {
        return WhileOpen(port, "GetPortURL: the module was closed",
                         [&] { return port.GetPortURL(sURL, piSize); });
    });
}

GC_ERROR GenTLSrvDirect::GCGetPortInfo(PORT_HANDLE hPort, PORT_INFO_CMD iInfoCmd, INFO_DATATYPE* piType,
                                       void* pBuffer, size_t* piSize)
{
    return WithObject<GenTLPort>(hPort, [&](GenTLPort& port) {
        return WhileOpen(port, "GetPortInfo: the module was closed",
                         [&] { return port.GetPortInfo(iInfoCmd, piType, pBuffer, piSize); });
    });
}

GC_ERROR GenTLSrvDirect::GCGetNumPortURLs(PORT_HANDLE hPort, uint32_t* piNumURLs)
{
    return WithObject<GenTLPort>(hPort, [&](GenTLPort& port) {
        return WhileOpen(port, "GetNumPortURLs: the module was closed",
                         [&] { return port.GetNumPortURLs(piNumURLs); });
    });
}

GC_ERROR GenTLSrvDirect::GCGetPortURLInfo(PORT_HANDLE hPort, uint32_t iURLIndex, URL_INFO_CMD iInfoCmd,
                                          INFO_DATATYPE* piType, void* pBuffer, size_t* piSize)
{
    return WithObject<GenTLPort>(hPort, [&](GenTLPort& port) {
        return WhileOpen(port, "GetPortURLInfo: the module was closed",
                         [&] { return port.GetPortURLInfo(iURLIndex, iInfoCmd, piType, pBuffer, piSize); });
    });
}

GC_ERROR GenTLSrvDirect::GCReadPortStacked(PORT_HANDLE hPort, PORT_REGISTER_STACK_ENTRY* pEntries,
                                           size_t* piNumEntries)
{
    SmartPointer<GenTLPort> port;
    if (const GC_ERROR err = library_->Lookup(hPort, port); err != GC_ERR_SUCCESS) {
        // The consumer sees that no entry was processed.
        if (piNumEntries != nullptr)
            *piNumEntries = 0;
        return err;
    }
    GENTL_ASSERT_TEXT(static_cast<bool>(port), "port");
    ObjectLock guard(*port);
    if (ClosedMeanwhile(*port, "ReadPortStacked: the module was closed")) {
        if (piNumEntries != nullptr)
            *piNumEntries = 0;
        return GC_ERR_INVALID_HANDLE;
    }
    return port->ReadPortStacked(pEntries, piNumEntries);
}

GC_ERROR GenTLSrvDirect::GCWritePortStacked(PORT_HANDLE hPort, PORT_REGISTER_STACK_ENTRY* pEntries,
                                            size_t* piNumEntries)
{
    SmartPointer<GenTLPort> port;
    if (const GC_ERROR err = library_->Lookup(hPort, port); err != GC_ERR_SUCCESS) {
        if (piNumEntries != nullptr)
            *piNumEntries = 0;
        return err;
    }
    GENTL_ASSERT_TEXT(static_cast<bool>(port), "port");
    ObjectLock guard(*port);
    if (ClosedMeanwhile(*port, "WritePortStacked: the module was closed")) {
        if (piNumEntries != nullptr)
            *piNumEntries = 0;
        return GC_ERR_INVALID_HANDLE;
    }
    return port->WritePortStacked(pEntries, piNumEntries);
}

// ---- Events ----------------------------------------------------------------------------------------------
// A registration is one step for every other thread: the library lock and then the module's lock are held
// from the module's "already registered" check through the pool registration and any rollback, so of two
// registrations of one type one wins and the other is refused without touching the winner's start (a
// device's running event engine included).  Unregistration holds the same locks from the module's check
// through the removal from the pool, so of two unregistrations one cleans up and the other finds nothing.

GC_ERROR GenTLSrvDirect::GCRegisterEvent(EVENTSRC_HANDLE hEventSrc, EVENT_TYPE iEventID,
                                         EVENT_HANDLE* phEvent)
{
    return WithObject<GenTLEventSrc>(hEventSrc, [&](GenTLEventSrc& source) -> GC_ERROR {
        CriticalSection* const owner_lock = source.GetOwnerLock();
        if (owner_lock == nullptr)
            return ReportError(GC_ERR_ERROR, "RegisterEvent: the module has no lock");
        // The owner of a device's events is the device: its lock may be held by a register access.
        LibraryThenModuleLock guard(*library_, *owner_lock);
        // Closed while this call waited: no event engine is started for a device that is gone.
        if (const auto* module = dynamic_cast<const GenTLHandle*>(&source);
            module != nullptr && ClosedMeanwhile(*module, "RegisterEvent: the module was closed"))
            return GC_ERR_INVALID_HANDLE;
        SmartPointer<GenTLEvent> event;
        if (const GC_ERROR err = source.RegisterEvent(iEventID, event); err != GC_ERR_SUCCESS)
            return err;
        const GC_ERROR err = library_->Register(event, hEventSrc, reinterpret_cast<void**>(phEvent));
        if (err != GC_ERR_SUCCESS)
            source.RollbackRegistration(iEventID);
        return err;
    });
}

GC_ERROR GenTLSrvDirect::GCUnregisterEvent(EVENTSRC_HANDLE hEventSrc, EVENT_TYPE iEventID)
{
    return WithObject<GenTLEventSrc>(hEventSrc, [&](GenTLEventSrc& source) -> GC_ERROR {
        CriticalSection* const owner_lock = source.GetOwnerLock();
        if (owner_lock == nullptr)
            return ReportError(GC_ERR_ERROR, "UnregisterEvent: the module has no lock");
        LibraryThenModuleLock guard(*library_, *owner_lock);
        SmartPointer<GenTLEvent> event;
        const GC_ERROR unregister_err = source.UnregisterEvent(iEventID, event);
        if (!event) {
            GENTL_ASSERT_TEXT(unregister_err != GC_ERR_SUCCESS,
                              "evt_candidate || unregister_err!=GC_ERR_SUCCESS");
            return unregister_err;
        }
        const GC_ERROR remove_err = library_->Unregister<GenTLEvent>(HandleOf(event.Get()));
        return remove_err != GC_ERR_SUCCESS ? remove_err : unregister_err;
    });
}

GC_ERROR GenTLSrvDirect::EventGetData(EVENT_HANDLE hEvent, void* pBuffer, size_t* piSize, uint64_t iTimeout)
{
    return WithObject<GenTLEvent>(
        hEvent, [&](GenTLEvent& event) { return event.GetEventData(pBuffer, piSize, iTimeout); });
}

GC_ERROR GenTLSrvDirect::EventGetDataInfo(EVENT_HANDLE hEvent, const void* pInBuffer, size_t iInSize,
                                          EVENT_DATA_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer,
                                          size_t* piSize)
{
    return WithObject<GenTLEvent>(hEvent, [&](GenTLEvent& event) {
        return event.GetEventDataInfo(pInBuffer, iInSize, iInfoCmd, piType, pBuffer, piSize);
    });
}

GC_ERROR GenTLSrvDirect::EventGetInfo(EVENT_HANDLE hEvent, EVENT_INFO_CMD iInfoCmd, INFO_DATATYPE* piType,
                                      void* pBuffer, size_t* piSize)
{
    return WithObject<GenTLEvent>(
        hEvent, [&](GenTLEvent& event) { return event.GetEventInfo(iInfoCmd, piType, pBuffer, piSize); });
}

GC_ERROR GenTLSrvDirect::EventFlush(EVENT_HANDLE hEvent)
{
    return WithObject<GenTLEvent>(hEvent, [&](GenTLEvent& event) { return event.Flush(); });
}

GC_ERROR GenTLSrvDirect::EventKill(EVENT_HANDLE hEvent)
{
    return WithObject<GenTLEvent>(hEvent, [&](GenTLEvent& event) { return event.Kill(); });
}

// ---- System ----------------------------------------------------------------------------------------------

GC_ERROR GenTLSrvDirect::TLOpen(TL_HANDLE* phTL)
{
    SmartPointer<GenTLSystem> system;
    if (const GC_ERROR err = library_->SysOpen(system); err != GC_ERR_SUCCESS)
        return err;
    return library_->Register(system, nullptr, reinterpret_cast<void**>(phTL));
}

GC_ERROR GenTLSrvDirect::TLClose(TL_HANDLE hTL)
{
    return library_->Unregister<GenTLSystem>(hTL);
}

GC_ERROR GenTLSrvDirect::TLGetInfo(TL_HANDLE hTL, TL_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer,
                                   size_t* piSize)
{
    return WithObject<GenTLSystem>(
        hTL, [&](GenTLSystem& system) { return system.GetTLInfo(iInfoCmd, piType, pBuffer, piSize); });
}

GC_ERROR GenTLSrvDirect::TLGetNumInterfaces(TL_HANDLE hTL, uint32_t* piNumIfaces)
{
    return WithObject<GenTLSystem>(hTL,
                                   [&](GenTLSystem& system) { return system.GetNumInterfaces(piNumIfaces); });
}

GC_ERROR GenTLSrvDirect::TLGetInterfaceID(TL_HANDLE hTL, uint32_t iIndex, char* sInterfaceID, size_t* piSize)
{
    return WithObject<GenTLSystem>(
        hTL, [&](GenTLSystem& system) { return system.GetInterfaceID(iIndex, sInterfaceID, piSize); });
}

GC_ERROR GenTLSrvDirect::TLGetInterfaceInfo(TL_HANDLE hTL, const char* sIfaceID, INTERFACE_INFO_CMD iInfoCmd,
                                            INFO_DATATYPE* piType, void* pBuffer, size_t* piSize)
{
    return WithObject<GenTLSystem>(hTL, [&](GenTLSystem& system) {
        return system.GetInterfaceInfo(sIfaceID, iInfoCmd, piType, pBuffer, piSize);
    });
}

GC_ERROR GenTLSrvDirect::TLOpenInterface(TL_HANDLE hTL, const char* sIfaceID, IF_HANDLE* phIface)
{
    return WithObject<GenTLSystem>(hTL, [&](GenTLSystem& system) -> GC_ERROR {
        // Library, then system, through the selection, the registration and the interface's open.
        LibraryLock library_guard(*library_);
        ObjectLock system_guard(system);
        if (ClosedMeanwhile(system, "TLOpenInterface: the system was closed"))
            return GC_ERR_INVALID_HANDLE;
        SmartPointer<GenTLInterface> itf;
        if (const GC_ERROR err = system.ItfOpen(sIfaceID, itf); err != GC_ERR_SUCCESS)
            return err;
        return library_->Register(itf, hTL, reinterpret_cast<void**>(phIface));
    });
}

GC_ERROR GenTLSrvDirect::TLUpdateInterfaceList(TL_HANDLE hTL, bool8_t* pbChanged, uint64_t iTimeout)
{
    return WithObject<GenTLSystem>(hTL, [&](GenTLSystem& system) -> GC_ERROR {
        ObjectLock system_guard(system);
        if (ClosedMeanwhile(system, "TLUpdateInterfaceList: the system was closed"))
            return GC_ERR_INVALID_HANDLE;
        bool changed = false;
        const GC_ERROR err =
            system.UpdatePublishedInterfaceList(pbChanged != nullptr ? &changed : nullptr, iTimeout);
        if (err == GC_ERR_SUCCESS && pbChanged != nullptr)
            *pbChanged = changed ? 1 : 0;
        return err;
    });
}

// ---- Interface -------------------------------------------------------------------------------------------

GC_ERROR GenTLSrvDirect::IFClose(IF_HANDLE hIface)
{
    return library_->Unregister<GenTLInterface>(hIface);
}

GC_ERROR GenTLSrvDirect::IFGetInfo(IF_HANDLE hIface, INTERFACE_INFO_CMD iInfoCmd, INFO_DATATYPE* piType,
                                   void* pBuffer, size_t* piSize)
{
    return WithObject<GenTLInterface>(
        hIface, [&](GenTLInterface& itf) { return itf.GetInterfaceInfo(iInfoCmd, piType, pBuffer, piSize); });
}

// ---- Local device ----------------------------------------------------------------------------------------

GC_ERROR GenTLSrvDirect::DevGetPort(DEV_HANDLE hDevice, PORT_HANDLE* phRemoteDevice)
{
    return WithObject<GenTLLocalDevice>(hDevice, [&](GenTLLocalDevice& device) -> GC_ERROR {
        // Both locks from the device's open check through the registration: opens and closes run under the
        // library lock, so a close and a reopen by another thread cannot put the remote device of an
        // earlier open under the new one.
        LibraryThenModuleLock guard(*library_, *device.GetLock());
        SmartPointer<GenTLRemoteDevice> remote;
        if (const GC_ERROR err = device.DevGetPort(remote); err != GC_ERR_SUCCESS)
            return err;
        return library_->Register(remote, hDevice, reinterpret_cast<void**>(phRemoteDevice));
    });
}

GC_ERROR GenTLSrvDirect::DevGetInfo(DEV_HANDLE hDevice, DEVICE_INFO_CMD iInfoCmd, INFO_DATATYPE* piType,
                                    void* pBuffer, size_t* piSize)
{
    return WithObject<GenTLLocalDevice>(hDevice, [&](GenTLLocalDevice& device) {
        return device.GetDeviceInfo(iInfoCmd, piType, pBuffer, piSize);
    });
}

GC_ERROR GenTLSrvDirect::DevClose(DEV_HANDLE hDevice)
{
    return library_->Unregister<GenTLLocalDevice>(hDevice);
}

// ---- Parents ---------------------------------------------------------------------------------------------
// Each returns the recorded parent of any pooled handle, whatever its kind.

GC_ERROR GenTLSrvDirect::IFGetParentTL(IF_HANDLE hIface, TL_HANDLE* phSystem)
{
    return library_->GetParent(hIface, reinterpret_cast<void**>(phSystem));
}

GC_ERROR GenTLSrvDirect::DevGetParentIF(DEV_HANDLE hDevice, IF_HANDLE* phIface)
{
    return library_->GetParent(hDevice, reinterpret_cast<void**>(phIface));
}

GC_ERROR GenTLSrvDirect::DSGetParentDev(DS_HANDLE hDataStream, DEV_HANDLE* phDevice)
{
    return library_->GetParent(hDataStream, reinterpret_cast<void**>(phDevice));
}

// ---- Data stream -----------------------------------------------------------------------------------------
// An announcement holds the library lock and then the stream's lock from before the stream announces the
// buffer until it is registered or the announcement is undone: no look-up and no other call of the stream
// runs meanwhile, so the buffer is not handed to any other call before it has its handle.  The stream's
// lock is taken inside the library lock, never the other way round.

namespace {

GC_ERROR RegisterAnnounced(GenTLLibrary& library, GenTLDataStream& stream,
                           const SmartPointer<GenTLBuffer>& buffer, DS_HANDLE hDataStream,
                           BUFFER_HANDLE* phBuffer)
{
    const GC_ERROR err = library.Register(buffer, hDataStream, reinterpret_cast<void**>(phBuffer));
    if (err != GC_ERR_SUCCESS)
        stream.RemoveFromAnnouncedPool(buffer);
    return err;
}

} // namespace

GC_ERROR GenTLSrvDirect::DSAnnounceBuffer(DS_HANDLE hDataStream, void* pBuffer, size_t iSize, void* pPrivate,
                                          BUFFER_HANDLE* phBuffer)
{
    return WithObject<GenTLDataStream>(hDataStream, [&](GenTLDataStream& stream) -> GC_ERROR {
        LibraryLock library_guard(*library_);
        return WhileOpen(stream, "DSAnnounceBuffer: the data stream was closed", [&] {
            SmartPointer<GenTLBuffer> buffer;
            if (const GC_ERROR err = stream.AnnounceBuffer(pBuffer, iSize, pPrivate, buffer);
                err != GC_ERR_SUCCESS)
                return err;
            return RegisterAnnounced(*library_, stream, buffer, hDataStream, phBuffer);
        });
    });
}

GC_ERROR GenTLSrvDirect::DSAllocAndAnnounceBuffer(DS_HANDLE hDataStream, size_t iSize, void* pPrivate,
                                                  BUFFER_HANDLE* phBuffer)
{
    return WithObject<GenTLDataStream>(hDataStream, [&](GenTLDataStream& stream) -> GC_ERROR {
        LibraryLock library_guard(*library_);
        return WhileOpen(stream, "DSAllocAndAnnounceBuffer: the data stream was closed", [&] {
            SmartPointer<GenTLBuffer> buffer;
            if (const GC_ERROR err = stream.AllocAndAnnounceBuffer(iSize, pPrivate, buffer);
                err != GC_ERR_SUCCESS)
                return err;
            return RegisterAnnounced(*library_, stream, buffer, hDataStream, phBuffer);
        });
    });
}

GC_ERROR GenTLSrvDirect::DSAnnounceCompositeBuffer(DS_HANDLE hDataStream, size_t iNumSegments,
                                                   void** ppSegments, size_t* piSizes, void* pPrivate,
                                                   BUFFER_HANDLE* phBuffer)
{
    return WithObject<GenTLDataStream>(hDataStream, [&](GenTLDataStream& stream) -> GC_ERROR {
        static_assert(sizeof(size_t) == sizeof(uint64_t),
                      "segment sizes are passed through as 64-bit values");
        LibraryLock library_guard(*library_);
        return WhileOpen(stream, "DSAnnounceCompositeBuffer: the data stream was closed", [&] {
            SmartPointer<GenTLBuffer> buffer;
            const GC_ERROR err = stream.AnnounceCompositeBuffer(
                iNumSegments, ppSegments, reinterpret_cast<const uint64_t*>(piSizes), pPrivate, buffer);
            if (err != GC_ERR_SUCCESS)
                return err;
            return RegisterAnnounced(*library_, stream, buffer, hDataStream, phBuffer);
        });
    });
}

GC_ERROR GenTLSrvDirect::DSFlushQueue(DS_HANDLE hDataStream, ACQ_QUEUE_TYPE iOperation)
{
    return WithObject<GenTLDataStream>(
        hDataStream, [&](GenTLDataStream& stream) { return stream.FlushQueue(iOperation); });
}

GC_ERROR GenTLSrvDirect::DSGetBufferID(DS_HANDLE hDataStream, uint32_t iIndex, BUFFER_HANDLE* phBuffer)
{
    return WithObject<GenTLDataStream>(
        hDataStream, [&](GenTLDataStream& stream) { return stream.GetBufferID(iIndex, phBuffer); });
}

GC_ERROR GenTLSrvDirect::DSClose(DS_HANDLE hDataStream)
{
    return library_->Unregister<GenTLDataStream>(hDataStream);
}

GC_ERROR GenTLSrvDirect::DSRevokeBuffer(DS_HANDLE hDataStream, BUFFER_HANDLE hBuffer, void** pBuffer,
                                        void** pPrivate)
{
    SmartPointer<GenTLDataStream> stream;
    if (const GC_ERROR err = library_->Lookup(hDataStream, stream); err != GC_ERR_SUCCESS)
        return err;
    GENTL_ASSERT_TEXT(static_cast<bool>(stream), "stream");
    SmartPointer<GenTLBuffer> buffer;
    if (const GC_ERROR err = library_->Lookup(hBuffer, buffer); err != GC_ERR_SUCCESS)
        return err;
    GENTL_ASSERT_TEXT(static_cast<bool>(buffer), "buffer");
    if (const GC_ERROR err = stream->RevokeBuffer(buffer, pBuffer, pPrivate); err != GC_ERR_SUCCESS)
        return err;
    return library_->Unregister<GenTLBuffer>(hBuffer);
}

GC_ERROR GenTLSrvDirect::DSQueueBuffer(DS_HANDLE hDataStream, BUFFER_HANDLE hBuffer)
{
    return WithObject<GenTLDataStream>(hDataStream,
                                       [&](GenTLDataStream& stream) { return stream.QueueBuffer(hBuffer); });
}

GC_ERROR GenTLSrvDirect::DSGetBufferInfo(DS_HANDLE hDataStream, BUFFER_HANDLE hBuffer,
                                         BUFFER_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer,
                                         size_t* piSize)
{
    return WithObject<GenTLDataStream>(hDataStream, [&](GenTLDataStream& stream) {
        return stream.GetBufferInfo(hBuffer, iInfoCmd, piType, pBuffer, piSize);
    });
}

GC_ERROR GenTLSrvDirect::DSGetBufferPartInfo(DS_HANDLE hDataStream, BUFFER_HANDLE hBuffer,
                                             uint32_t iPartIndex, BUFFER_PART_INFO_CMD iInfoCmd,
                                             INFO_DATATYPE* piType, void* pBuffer, size_t* piSize)
{
    return WithObject<GenTLDataStream>(hDataStream, [&](GenTLDataStream& stream) {
        return stream.GetBufferPartInfo(hBuffer, iPartIndex, iInfoCmd, piType, pBuffer, piSize);
    });
}

GC_ERROR GenTLSrvDirect::DSGetBufferChunkData(DS_HANDLE hDataStream, BUFFER_HANDLE hBuffer,
                                              SINGLE_CHUNK_DATA* pChunkData, size_t* piNumChunks)
{
    return WithObject<GenTLDataStream>(hDataStream, [&](GenTLDataStream& stream) -> GC_ERROR {
        return WithAnnouncedBuffer(
            stream, hBuffer, "GetBufferChunkData: the required buffer was not announced in the data stream.",
            [&](GenTLBuffer& buffer) { return buffer.GetBufferChunkData(pChunkData, piNumChunks); });
    });
}

GC_ERROR GenTLSrvDirect::DSGetNumBufferParts(DS_HANDLE hDataStream, BUFFER_HANDLE hBuffer,
                                             uint32_t* piNumParts)
{
    return WithObject<GenTLDataStream>(hDataStream, [&](GenTLDataStream& stream) -> GC_ERROR {
        return WithAnnouncedBuffer(
            stream, hBuffer, "GetNumBufferParts: the required buffer was not announced in the data stream.",
            [&](GenTLBuffer& buffer) { return buffer.GetNumBufferParts(piNumParts); });
    });
}

GC_ERROR GenTLSrvDirect::DSGetBufferInfoStacked(DS_HANDLE hDataStream, BUFFER_HANDLE hBuffer,
                                                DS_BUFFER_INFO_STACKED* pInfoStacked, size_t iNumInfos)
{
    return WithObject<GenTLDataStream>(hDataStream, [&](GenTLDataStream& stream) -> GC_ERROR {
        return WithAnnouncedBuffer(
            stream, hBuffer,
            "GetBufferInfoStacked: the required buffer was not announced in the data stream.",
            [&](GenTLBuffer& buffer) { return buffer.GetBufferInfoStacked(pInfoStacked, iNumInfos); });
    });
}

GC_ERROR GenTLSrvDirect::DSGetBufferPartInfoStacked(DS_HANDLE hDataStream, BUFFER_HANDLE hBuffer,
                                                    DS_BUFFER_PART_INFO_STACKED* pInfoStacked,
                                                    size_t iNumInfos)
{
    return WithObject<GenTLDataStream>(hDataStream, [&](GenTLDataStream& stream) -> GC_ERROR {
        return WithAnnouncedBuffer(
            stream, hBuffer,
            "GetBufferPartInfoStacked: the required buffer was not announced in the data stream.",
            [&](GenTLBuffer& buffer) { return buffer.GetBufferPartInfoStacked(pInfoStacked, iNumInfos); });
    });
}

GC_ERROR GenTLSrvDirect::DSGetNumBufferSegments(DS_HANDLE hDataStream, BUFFER_HANDLE hBuffer,
                                                uint32_t* piNumSegments)
{
    return WithObject<GenTLDataStream>(hDataStream, [&](GenTLDataStream& stream) -> GC_ERROR {
        return WithAnnouncedBuffer(
            stream, hBuffer,
            "GetNumBufferSegments: the required buffer was not announced in the data stream.",
            [&](GenTLBuffer& buffer) { return buffer.GetNumBufferSegments(piNumSegments); });
    });
}

GC_ERROR GenTLSrvDirect::DSGetBufferSegmentInfo(DS_HANDLE hDataStream, BUFFER_HANDLE hBuffer,
                                                uint32_t iSegmentIndex, SEGMENT_INFO_CMD iInfoCmd,
                                                INFO_DATATYPE* piType, void* pBuffer, size_t* piSize)
{
    return WithObject<GenTLDataStream>(hDataStream, [&](GenTLDataStream& stream) -> GC_ERROR {
        return WithAnnouncedBuffer(
            stream, hBuffer,
            "GetBufferSegmentInfo: the required buffer was not announced in the data stream.",
            [&](GenTLBuffer& buffer) {
                return buffer.GetBufferSegmentInfo(iSegmentIndex, iInfoCmd, piType, pBuffer, piSize);
            });
    });
}

// ---- Interface: device list and open ---------------------------------------------------------------------

GC_ERROR GenTLSrvDirect::IFGetNumDevices(IF_HANDLE hIface, uint32_t* piNumDevices)
{
    return WithObject<GenTLInterface>(hIface,
                                      [&](GenTLInterface& itf) { return itf.GetNumDevices(piNumDevices); });
}

GC_ERROR GenTLSrvDirect::IFGetDeviceID(IF_HANDLE hIface, uint32_t iIndex, char* sIDeviceID, size_t* piSize)
{
    return WithObject<GenTLInterface>(
        hIface, [&](GenTLInterface& itf) { return itf.GetDeviceID(iIndex, sIDeviceID, piSize); });
}

GC_ERROR GenTLSrvDirect::IFUpdateDeviceList(IF_HANDLE hIface, bool8_t* pbChanged, uint64_t iTimeout)
{
    return WithObject<GenTLInterface>(hIface, [&](GenTLInterface& itf) -> GC_ERROR {
        ObjectLock interface_guard(itf);
        if (ClosedMeanwhile(itf, "IFUpdateDeviceList: the interface was closed"))
            return GC_ERR_INVALID_HANDLE;
        bool changed = false;
        const GC_ERROR err =
            itf.UpdatePublishedDeviceList(pbChanged != nullptr ? &changed : nullptr, iTimeout);
        if (err == GC_ERR_SUCCESS && pbChanged != nullptr)
            *pbChanged = changed ? 1 : 0;
        return err;
    });
}

GC_ERROR GenTLSrvDirect::IFGetDeviceInfo(IF_HANDLE hIface, const char* sDeviceID, DEVICE_INFO_CMD iInfoCmd,
                                         INFO_DATATYPE* piType, void* pBuffer, size_t* piSize)
{
    return WithObject<GenTLInterface>(hIface, [&](GenTLInterface& itf) {
        return itf.GetDeviceInfo(sDeviceID, iInfoCmd, piType, pBuffer, piSize);
    });
}

GC_ERROR GenTLSrvDirect::IFOpenDevice(IF_HANDLE hIface, const char* sDeviceID, DEVICE_ACCESS_FLAGS iOpenFlag,
                                      DEV_HANDLE* phDevice)
{
    return WithObject<GenTLInterface>(hIface, [&](GenTLInterface& itf) -> GC_ERROR {
        // Library, then interface, through the selection, any probing, the registration and the device's
        // open.
        LibraryLock library_guard(*library_);
        ObjectLock interface_guard(itf);
        if (ClosedMeanwhile(itf, "IFOpenDevice: the interface was closed"))
            return GC_ERR_INVALID_HANDLE;
        SmartPointer<GenTLLocalDevice> device;
        if (const GC_ERROR err = itf.DevOpen(sDeviceID, iOpenFlag, device); err != GC_ERR_SUCCESS)
            return err;
        return library_->Register(device, hIface, reinterpret_cast<void**>(phDevice));
    });
}

// ---- Local device: streams -------------------------------------------------------------------------------

GC_ERROR GenTLSrvDirect::DevGetNumDataStreams(DEV_HANDLE hDevice, uint32_t* piNumDataStreams)
{
    return WithObject<GenTLLocalDevice>(
        hDevice, [&](GenTLLocalDevice& device) { return device.GetNumDataStreams(piNumDataStreams); });
}

GC_ERROR GenTLSrvDirect::DevGetDataStreamID(DEV_HANDLE hDevice, uint32_t iIndex, char* sDataStreamID,
                                            size_t* piSize)
{
    return WithObject<GenTLLocalDevice>(hDevice, [&](GenTLLocalDevice& device) {
        return device.GetDataStreamID(iIndex, sDataStreamID, piSize);
    });
}

GC_ERROR GenTLSrvDirect::DevOpenDataStream(DEV_HANDLE hDevice, const char* sDataStreamID,
                                           DS_HANDLE* phDataStream)
{
    return WithObject<GenTLLocalDevice>(hDevice, [&](GenTLLocalDevice& device) -> GC_ERROR {
        // Library, then device, through the selection, the registration and the stream's open.
        LibraryThenModuleLock guard(*library_, *device.GetLock());
        if (ClosedMeanwhile(device, "DevOpenDataStream: the device was closed"))
            return GC_ERR_INVALID_HANDLE;
        SmartPointer<GenTLDataStream> stream;
        if (const GC_ERROR err = device.StmOpen(sDataStreamID, stream); err != GC_ERR_SUCCESS)
            return err;
        return library_->Register(stream, hDevice, reinterpret_cast<void**>(phDataStream));
    });
}

// ---- Data stream: acquisition, information, flows --------------------------------------------------------

GC_ERROR GenTLSrvDirect::DSStartAcquisition(DS_HANDLE hDataStream, ACQ_START_FLAGS iStartFlags,
                                            uint64_t iNumToAcquire)
{
    return WithObject<GenTLDataStream>(hDataStream, [&](GenTLDataStream& stream) {
        return WhileOpen(stream, "DSStartAcquisition: the data stream was closed",
                         [&] { return stream.StartAcquisition(iStartFlags, iNumToAcquire); });
    });
}

GC_ERROR GenTLSrvDirect::DSStopAcquisition(DS_HANDLE hDataStream, ACQ_STOP_FLAGS iStopFlags)
{
    return WithObject<GenTLDataStream>(hDataStream, [&](GenTLDataStream& stream) {
        return WhileOpen(stream, "DSStopAcquisition: the data stream was closed",
                         [&] { return stream.StopAcquisition(iStopFlags); });
    });
}

GC_ERROR GenTLSrvDirect::DSGetInfo(DS_HANDLE hDataStream, STREAM_INFO_CMD iInfoCmd, INFO_DATATYPE* piType,
                                   void* pBuffer, size_t* piSize)
{
    return WithObject<GenTLDataStream>(hDataStream, [&](GenTLDataStream& stream) {
        return stream.GetStreamInfo(iInfoCmd, piType, pBuffer, piSize);
    });
}

GC_ERROR GenTLSrvDirect::DSGetNumFlows(DS_HANDLE hDataStream, uint32_t* piNumFlows)
{
    return WithObject<GenTLDataStream>(
        hDataStream, [&](GenTLDataStream& stream) { return stream.GetNumFlows(piNumFlows); });
}

GC_ERROR GenTLSrvDirect::DSGetFlowInfo(DS_HANDLE hDataStream, uint32_t iFlowIndex, FLOW_INFO_CMD iInfoCmd,
                                       INFO_DATATYPE* piType, void* pBuffer, size_t* piSize)
{
    return WithObject<GenTLDataStream>(hDataStream, [&](GenTLDataStream& stream) {
        return stream.GetFlowInfo(iFlowIndex, iInfoCmd, piType, pBuffer, piSize);
    });
}

} // namespace GenTLCore
