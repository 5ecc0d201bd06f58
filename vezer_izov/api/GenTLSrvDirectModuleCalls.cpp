// The direct service's calls whose module operations are not in the tree yet: the interface's device
// list and device open, the local device's stream list and stream open, and the stream's acquisition,
// stream information and flows.  Each resolves its handle as every other call does (so a bad handle and an
// uninitialized library are answered as usual) and then answers GC_ERR_NOT_IMPLEMENTED; the module call
// that belongs in its place is written next to it.

#include "vezer_izov/api/GenTLSrvDirect.h"
#include "vezer_izov/modules/GenTLDataStream.h"
#include "vezer_izov/modules/GenTLInterface.h"
#include "vezer_izov/modules/GenTLLocalDevice.h"
#include "vezer_izov/runtime/ErrorHandling.h"
#include "vezer_izov/runtime/MiscUtils.h"

namespace GenTLCore {

namespace {

GC_ERROR NotWired(const char* text)
{
    return ReportError(GC_ERR_NOT_IMPLEMENTED, text);
}

} // namespace

// ---- Interface: device list and open ---------------------------------------------------------------------

GC_ERROR GenTLSrvDirect::IFGetNumDevices(IF_HANDLE hIface, uint32_t* piNumDevices)
{
    SmartPointer<GenTLInterface> itf;
    if (const GC_ERROR err = library_->Lookup(hIface, itf); err != GC_ERR_SUCCESS)
        return err;
    GENTL_ASSERT_TEXT(static_cast<bool>(itf), "iface");
    // return itf->GetNumDevices(piNumDevices);
    (void)piNumDevices;
    return NotWired("GetNumDevices: not available");
}

GC_ERROR GenTLSrvDirect::IFGetDeviceID(IF_HANDLE hIface, uint32_t iIndex, char* sIDeviceID, size_t* piSize)
{
    SmartPointer<GenTLInterface> itf;
    if (const GC_ERROR err = library_->Lookup(hIface, itf); err != GC_ERR_SUCCESS)
        return err;
    GENTL_ASSERT_TEXT(static_cast<bool>(itf), "iface");
    // return itf->GetDeviceID(iIndex, sIDeviceID, piSize);
    (void)iIndex, (void)sIDeviceID, (void)piSize;
    return NotWired("GetDeviceID: not available");
}

GC_ERROR GenTLSrvDirect::IFUpdateDeviceList(IF_HANDLE hIface, bool8_t* pbChanged, uint64_t iTimeout)
{
    SmartPointer<GenTLInterface> itf;
    if (const GC_ERROR err = library_->Lookup(hIface, itf); err != GC_ERR_SUCCESS)
        return err;
    GENTL_ASSERT_TEXT(static_cast<bool>(itf), "iface");
    // bool changed = false;
    // const GC_ERROR err = itf->UpdatePublishedDeviceList(pbChanged != nullptr ? &changed : nullptr,
    // iTimeout); if (err == GC_ERR_SUCCESS && pbChanged != nullptr) *pbChanged = changed ? 1 : 0; return err;
    (void)pbChanged, (void)iTimeout;
    return NotWired("UpdateDeviceList: not available");
}

GC_ERROR GenTLSrvDirect::IFGetDeviceInfo(IF_HANDLE hIface, const char* sDeviceID, DEVICE_INFO_CMD iInfoCmd,
                                         INFO_DATATYPE* piType, void* pBuffer, size_t* piSize)
{
    SmartPointer<GenTLInterface> itf;
    if (const GC_ERROR err = library_->Lookup(hIface, itf); err != GC_ERR_SUCCESS)
        return err;
    GENTL_ASSERT_TEXT(static_cast<bool>(itf), "iface");
    // return itf->GetDeviceInfo(sDeviceID, iInfoCmd, piType, pBuffer, piSize);
    (void)sDeviceID, (void)iInfoCmd, (void)piType, (void)pBuffer, (void)piSize;
    return NotWired("GetDeviceInfo: not available");
}

GC_ERROR GenTLSrvDirect::IFOpenDevice(IF_HANDLE hIface, const char* sDeviceID, DEVICE_ACCESS_FLAGS iOpenFlag,
                                      DEV_HANDLE* phDevice)
{
    SmartPointer<GenTLInterface> itf;
    if (const GC_ERROR err = library_->Lookup(hIface, itf); err != GC_ERR_SUCCESS)
        return err;
    GENTL_ASSERT_TEXT(static_cast<bool>(itf), "iface");
    // Library, then interface, through the selection, any probing, the registration and the device's open:
    //   library_->Lock(); itf->Lock();
    //   SmartPointer<GenTLLocalDevice> device;
    //   err = itf->DevOpen(sDeviceID, iOpenFlag, device);
    //   if (!err) err = library_->Register(device, hIface, reinterpret_cast<void**>(phDevice));
    //   itf->Unlock(); library_->Unlock(); return err;
    (void)sDeviceID, (void)iOpenFlag, (void)phDevice;
    return NotWired("DevOpen: not available");
}

// ---- Local device: streams -------------------------------------------------------------------------------

GC_ERROR GenTLSrvDirect::DevGetNumDataStreams(DEV_HANDLE hDevice, uint32_t* piNumDataStreams)
{
    SmartPointer<GenTLLocalDevice> device;
    if (const GC_ERROR err = library_->Lookup(hDevice, device); err != GC_ERR_SUCCESS)
        return err;
    GENTL_ASSERT_TEXT(static_cast<bool>(device), "device");
    // return device->GetNumDataStreams(piNumDataStreams);
    (void)piNumDataStreams;
    return NotWired("GetNumDataStreams: not available");
}

GC_ERROR GenTLSrvDirect::DevGetDataStreamID(DEV_HANDLE hDevice, uint32_t iIndex, char* sDataStreamID,
                                            size_t* piSize)
{
    SmartPointer<GenTLLocalDevice> device;
    if (const GC_ERROR err = library_->Lookup(hDevice, device); err != GC_ERR_SUCCESS)
        return err;
    GENTL_ASSERT_TEXT(static_cast<bool>(device), "device");
    // return device->GetDataStreamID(iIndex, sDataStreamID, piSize);
    (void)iIndex, (void)sDataStreamID, (void)piSize;
    return NotWired("GetDataStreamID: not available");
}

GC_ERROR GenTLSrvDirect::DevOpenDataStream(DEV_HANDLE hDevice, const char* sDataStreamID,
                                           DS_HANDLE* phDataStream)
{
    SmartPointer<GenTLLocalDevice> device;
    if (const GC_ERROR err = library_->Lookup(hDevice, device); err != GC_ERR_SUCCESS)
        return err;
    GENTL_ASSERT_TEXT(static_cast<bool>(device), "device");
    // SmartPointer<GenTLDataStream> stream;
    // if (const GC_ERROR err = device->StmOpen(sDataStreamID, stream); err != GC_ERR_SUCCESS) return err;
    // return library_->Register(stream, hDevice, reinterpret_cast<void**>(phDataStream));
    (void)sDataStreamID, (void)phDataStream;
    return NotWired("StmOpen: not available");
}

// ---- Data stream: acquisition, information, flows --------------------------------------------------------

GC_ERROR GenTLSrvDirect::DSStartAcquisition(DS_HANDLE hDataStream, ACQ_START_FLAGS iStartFlags,
                                            uint64_t iNumToAcquire)
{
    SmartPointer<GenTLDataStream> stream;
    if (const GC_ERROR err = library_->Lookup(hDataStream, stream); err != GC_ERR_SUCCESS)
        return err;
    GENTL_ASSERT_TEXT(static_cast<bool>(stream), "stream");
    // return stream->StartAcquisition(iStartFlags, iNumToAcquire);
    (void)iStartFlags, (void)iNumToAcquire;
    return NotWired("StartAcquisition: not available");
}

GC_ERROR GenTLSrvDirect::DSStopAcquisition(DS_HANDLE hDataStream, ACQ_STOP_FLAGS iStopFlags)
{
    SmartPointer<GenTLDataStream> stream;
    if (const GC_ERROR err = library_->Lookup(hDataStream, stream); err != GC_ERR_SUCCESS)
        return err;
    GENTL_ASSERT_TEXT(static_cast<bool>(stream), "stream");
    // return stream->StopAcquisition(iStopFlags);
    (void)iStopFlags;
    return NotWired("StopAcquisition: not available");
}

GC_ERROR GenTLSrvDirect::DSGetInfo(DS_HANDLE hDataStream, STREAM_INFO_CMD iInfoCmd, INFO_DATATYPE* piType,
                                   void* pBuffer, size_t* piSize)
{
    SmartPointer<GenTLDataStream> stream;
    if (const GC_ERROR err = library_->Lookup(hDataStream, stream); err != GC_ERR_SUCCESS)
        return err;
    GENTL_ASSERT_TEXT(static_cast<bool>(stream), "stream");
    // return stream->GetStreamInfo(iInfoCmd, piType, pBuffer, piSize);
    (void)iInfoCmd, (void)piType, (void)pBuffer, (void)piSize;
    return NotWired("GetStreamInfo: not available");
}

GC_ERROR GenTLSrvDirect::DSGetNumFlows(DS_HANDLE hDataStream, uint32_t* piNumFlows)
{
    SmartPointer<GenTLDataStream> stream;
    if (const GC_ERROR err = library_->Lookup(hDataStream, stream); err != GC_ERR_SUCCESS)
        return err;
    GENTL_ASSERT_TEXT(static_cast<bool>(stream), "stream");
    // return stream->GetNumFlows(piNumFlows);
    (void)piNumFlows;
    return NotWired("GetNumFlows: not available");
}

GC_ERROR GenTLSrvDirect::DSGetFlowInfo(DS_HANDLE hDataStream, uint32_t iFlowIndex, FLOW_INFO_CMD iInfoCmd,
                                       INFO_DATATYPE* piType, void* pBuffer, size_t* piSize)
{
    SmartPointer<GenTLDataStream> stream;
    if (const GC_ERROR err = library_->Lookup(hDataStream, stream); err != GC_ERR_SUCCESS)
        return err;
    GENTL_ASSERT_TEXT(static_cast<bool>(stream), "stream");
    // return stream->GetFlowInfo(iFlowIndex, iInfoCmd, piType, pBuffer, piSize);
    (void)iFlowIndex, (void)iInfoCmd, (void)piType, (void)pBuffer, (void)piSize;
    return NotWired("GetFlowInfo: not available");
}

} // namespace GenTLCore
