#include "sdk/control/KvorCore.h"

#include <fstream>
#include <variant>

#include "platform/TcpSocket.h"
#include "sdk/control/AcquisitionPriorityHandler.h"
#include "sdk/control/KvorCommandHandler.h"
#include "sdk/control/KvorControlModule.h"
#include "sdk/control/KvorDeviceInformationInterface.h"
#include "sdk/control/TextAccess.h"
#include "sdk/stream/AcquisitionEpoch.h"
#include "sdk/stream/EpochGatedScanDataDispatcher.h"
#include "sdk/stream/GenDCProcessingAdapter.h"
#include "sdk/stream/GenDCScanBuffer.h"
#include "sdk/stream/GenDCScanDecoderListener.h"
#include "sdk/stream/LastRawContainer.h"
#include "sdk/stream/MedianFilter.h"
#include "sdk/stream/OutlierFilter.h"
#include "sdk/stream/PointCloudTransformation.h"
#include "sdk/stream/SettingsInterface.h"
#include "sdk/stream/SplitCopy.h"
#include "sdk/stream/StreamModule.h"
#include "sdk/stream/ZFilter.h"

namespace {

// "0.0.0.0" in any spelling (leading zeros name the same address): a connect there would reach this
// machine itself.
bool isOfflineAddress(const std::string& address)
{
    uint32_t any = 1;
    return address == "OfflineMode" || (ParseIPv4Address(address, any) && any == 0);
}

} // namespace

KvorCore::KvorCore()
    : lastContainer(std::make_shared<LastRawContainer>()), copier(std::make_shared<SplitCopy>())
{
    settings = std::make_shared<SettingsInterface>();
    processingEngine = std::make_shared<ProcessingEngine<PointCloud_XYZ32f>>();
    processingAdapter = std::make_shared<GenDCProcessingAdapter>();
    processingAdapter->SetPointCloudEngine(processingEngine);
    outputQueue = std::make_shared<GenDCScanBuffer>(settings);
    epoch = std::make_shared<AcquisitionEpoch>();
    dispatcher = std::make_shared<EpochGatedScanDataDispatcher>();
    dispatcher->SetEpoch(epoch);
    dispatcher->SetReceiver(outputQueue);
    processingAdapter->SetNextReceiver(dispatcher);
    deviceInformation = std::make_shared<KvorDeviceInformationInterface>(settings);
    acquisitionPriority = std::make_shared<AcquisitionPriorityHandler>(settings);
    transformation = std::make_shared<PointCloudTransformation>(settings);
    medianFilter = std::make_shared<MedianFilter>(settings);
    outlierFilter = std::make_shared<OutlierFilter>(settings);
    zFilter = std::make_shared<ZFilter>(settings, deviceInformation);
    processingEngine->AddStep(zFilter);
    processingEngine->AddStep(outlierFilter);
    processingEngine->AddStep(medianFilter);
    processingEngine->AddStep(transformation);
    routeConnection = processingEngine->ConnectActiveChanged([this](bool) { UpdateReceiverRoute(); });
    decoderListener = std::make_shared<GenDCScanDecoderListener>();
    decoderListener->SetEpoch(epoch);
    decoderListener->SetCopier(copier);
    decoderListener->SetNextReceiver(dispatcher);
    controlModule = std::make_shared<KvorControlModule>(settings);
    streamModule = std::make_shared<StreamModule>(settings, true);
    streamModule->SetListener(decoderListener);
    UpdateReceiverRoute();
    RegisterSettings();
}

KvorCore::~KvorCore()
{
    // A core is normally stopped before its last owner lets go; stopping again is harmless and keeps
    // threads from running into a core that is being taken apart.
    Disconnect();
    routeConnection.disconnect();
}

void KvorCore::RegisterSettings()
{
    using Remote = SettingsInterface::RemoteSetting;
    using Wrapper = SettingsInterface::WrapperSetting;
    settings->AddSetting(
        "SaveLastGenDCContainer",
        std::make_shared<Remote>(WRITE_ONLY, Remote::Getter{},
                                 [this](const SettingValue& value) { return SaveLastContainer(value); }));
    settings->AddSetting(
        "AcquisitionStart",
        std::make_shared<Wrapper>(
            WRITE_ONLY, Remote::Getter{}, [this](const SettingValue&) { return StartAcquisition(); }, 0));
}

void KvorCore::Connect(const std::string& text)
{
    {
        std::lock_guard<std::mutex> lock(addressMutex);
        address = text;
    }
    if (isOfflineAddress(text)) {
        offline = true;
        return;
    }
    offline = false;
    controlModule->Start(text);
    streamModule->Connect(text, kStreamPort);
    copier->Start(); // without it, scans are copied out by the caller alone
}

void KvorCore::Disconnect()
{
    std::unique_lock<std::mutex> lock(mutex, std::try_to_lock);
    if (!lock.owns_lock())
        return;
    if (offline)
        return;
    controlModule->Stop();
    streamModule->Disconnect();
    copier->Stop();
}

bool KvorCore::IsConnected() const
{
    return controlModule->IsConnected() && streamModule->IsConnected();
}

bool KvorCore::WaitConnected(int32_t timeoutMs) const
{
    return OruEthProtoDevice::ConnectionChanges().Wait([this] { return IsConnected(); },
                                                       WakeSignal::After(timeoutMs < 0 ? 0 : timeoutMs));
}

bool KvorCore::IsOffline() const
{
    return offline;
}

std::string KvorCore::GetAddress() const
{
    std::lock_guard<std::mutex> lock(addressMutex);
    return address;
}

void KvorCore::UpdateReceiverRoute()
{
    // Both targets live as long as the core, so a scan in flight reaches one of them either way.
    if (processingEngine->IsActive())
        decoderListener->SetNextReceiver(processingAdapter);
    else
        decoderListener->SetNextReceiver(dispatcher);
}

SDKError KvorCore::WriteData(const std::string& text)
{
    return writeSensorData(*settings, controlModule->GetCommandHandler().get(), text);
}

SDKError KvorCore::ReadData(const std::string& name, char* buffer, int32_t length)
{
    return readSensorData(*settings, controlModule->GetCommandHandler().get(), name, buffer, length);
}

void KvorCore::SetFrameReceiver(std::shared_ptr<ScanDataReceiver<GenDCScan>> receiver)
{
    if (!receiver)
        receiver = outputQueue;
    dispatcher->SetReceiver(std::move(receiver));
}

SDKError KvorCore::StartAcquisition()
{
    // Every byte this host holds of the stream now (in the socket, the ring, the decoder or a queue)
    // belongs to the old acquisition: the mark says where the new one begins, and each container is
    // stamped by where it began, however late the pipeline reaches it.  The epoch moves under the
    // gate's mutex, with the output queue emptied there too, so a scan of the old acquisition is either
    // delivered before this or dropped at the gate, never after.  The input queue is emptied after;
    // what it held is old and would only be dropped at the gate.
    const StreamPosition mark = streamModule->MarkPosition();
    dispatcher->AdvanceEpoch([this] { outputQueue->Clear(); }, mark);
    streamModule->FlushInputQueue();
    streamModule->ResetStatistics();
    return SDKError(SUCCESS);
}

SDKError KvorCore::SaveLastContainer(const SettingValue& value)
{
    const std::string* path = std::get_if<std::string>(&value);
    if (path == nullptr)
        return SDKError(ARGUMENT_INVALID, "");
    const std::shared_ptr<ContainerBytes> bytes = lastContainer->Get();
    // With nothing to save, the file is neither created nor truncated.
    if (!bytes)
        return SDKError(DATA_NOT_AVAILABLE, "");
    std::ofstream file(*path, std::ios::binary | std::ios::trunc);
    if (!file)
        return SDKError(FILE_WRITE_ERROR, " Couldn't create file with specified name and path.");
    file.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
    file.close();
    if (!file)
        return SDKError(FILE_WRITE_ERROR, " Couldn't write to file.");
    return SDKError(SUCCESS);
}
