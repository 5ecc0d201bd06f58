#pragma once
// The object behind one connected sensor: owns every part of the SDK that serves it, wires them into one
// pipeline from the stream connection to the caller (stream engine, scan listener, processing while a
// step is enabled, epoch gate, then the output queue or a frame callback), keeps the sensor's settings
// and offers connect, disconnect, connection state and text access.  A sensor handle is its address.
//
// Calls on one core are serialised by its wrapper's mutex (SensorWrapper); the core's own mutex only
// keeps two disconnects from stopping the engines at once.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/stream/GenDCScan.h"
#include "sdk/stream/PointCloud_XYZ32f.h"
#include "sdk/stream/ProcessingEngine.h"
#include "sdk/stream/SDKError.h"
#include "sdk/stream/ScanDataReceiver.h"
#include "sdk/stream/SettingValue.h"

class PointCloudTransformation;
class MedianFilter;
class OutlierFilter;
class ZFilter;
class KvorControlModule;
class StreamModule;
class GenDCScanDecoderListener;
class GenDCProcessingAdapter;
class GenDCScanBuffer;
class SettingsInterface;
class AcquisitionPriorityHandler;
class KvorDeviceInformationInterface;
class EpochGatedScanDataDispatcher;
class AcquisitionEpoch;
class LastRawContainer;
class SplitCopy;

class KvorCore {
public:
    static constexpr uint16_t kStreamPort = 32001;

    KvorCore();
    ~KvorCore();
    KvorCore(const KvorCore&) = delete;
    KvorCore& operator=(const KvorCore&) = delete;

    // Stores the address and starts both connections in the background; "OfflineMode" and "0.0.0.0"
    // only mark the core offline.
    void Connect(const std::string& address);
    // Stops both connections; returns at once when another disconnect of this core is running.
    void Disconnect();
    // The control and the stream connection are both up.
    bool IsConnected() const;
    // Sleeps until both connections are up or `timeoutMs` passes; IsConnected at the end.
    bool WaitConnected(int32_t timeoutMs) const;
    bool IsOffline() const;
    std::string GetAddress() const;

    // Routes the scan listener's output through processing while any step is enabled, else straight
    // to the epoch gate.
    void UpdateReceiverRoute();

    SDKError WriteData(const std::string& text);
    SDKError ReadData(const std::string& name, char* buffer, int32_t length);

    // What the dispatcher hands scans to: the output queue (null) or a frame callback's receiver.
    // Runs under the dispatcher mutex, so once it returns the previous receiver gets no further scan.
    void SetFrameReceiver(std::shared_ptr<ScanDataReceiver<GenDCScan>> receiver);
    // Where the container of each scan handed to the caller is recorded: by a poll, and by the frame
    // callback's receiver once the callback has returned.
    std::shared_ptr<LastRawContainer> GetLastContainer() const { return lastContainer; }

    // The acquisition-start action: a new epoch (the output queue emptied under the gate's mutex), the
    // input queue emptied, the stream statistics restarted.
    SDKError StartAcquisition();
    // "SaveLastGenDCContainer": the container of the last scan delivered to the caller, into a file.
    SDKError SaveLastContainer(const SettingValue& path);

    std::shared_ptr<KvorControlModule> GetControlModule() const { return controlModule; }
    std::shared_ptr<StreamModule> GetStreamModule() const { return streamModule; }
    std::shared_ptr<GenDCScanBuffer> GetOutputQueue() const { return outputQueue; }
    std::shared_ptr<EpochGatedScanDataDispatcher> GetDispatcher() const { return dispatcher; }
    std::shared_ptr<SettingsInterface> GetSettings() const { return settings; }
    std::shared_ptr<AcquisitionEpoch> GetEpoch() const { return epoch; }
    std::shared_ptr<ZFilter> GetZFilter() const { return zFilter; }

private:
    void RegisterSettings();

    // Fields in this order; the destructor releases them in reverse.
    std::shared_ptr<PointCloudTransformation> transformation;
    std::shared_ptr<MedianFilter> medianFilter;
    std::shared_ptr<OutlierFilter> outlierFilter;
    std::shared_ptr<ZFilter> zFilter;
    std::shared_ptr<KvorControlModule> controlModule;
    std::shared_ptr<ProcessingEngine<PointCloud_XYZ32f>> processingEngine;
    std::shared_ptr<StreamModule> streamModule;
    std::shared_ptr<GenDCScanDecoderListener> decoderListener;
    std::shared_ptr<GenDCProcessingAdapter> processingAdapter;
    std::shared_ptr<GenDCScanBuffer> outputQueue;
    std::shared_ptr<SettingsInterface> settings;
    std::shared_ptr<AcquisitionPriorityHandler> acquisitionPriority;
    std::shared_ptr<KvorDeviceInformationInterface> deviceInformation;
    std::shared_ptr<EpochGatedScanDataDispatcher> dispatcher;
    std::shared_ptr<AcquisitionEpoch> epoch;
    std::atomic<bool> offline{false};
    std::string address;
    mutable std::mutex addressMutex; // the registry reads the address while a reconnect may write it
    std::mutex mutex;                // taken only by Disconnect, by a try
    std::shared_ptr<LastRawContainer> lastContainer;
    // The connection's copy helper, running while the core is connected; scans share it.
    std::shared_ptr<SplitCopy> copier;
    boost::signals2::scoped_connection routeConnection;
};
