#include "gentl_producers/GenTessarune/GenTLRemoteDeviceQV.h"

#include <new>
#include <string>

#include "gentl_producers/GenTessarune/CommandResult.h"
#include "vezer_izov/runtime/ErrorHandling.h"
#include "vezer_izov/runtime/MiscUtils.h"

namespace GenTLCore::Quorvel {

namespace {

// Register ids, named after the document's register nodes.
enum RegId : uint32_t {
    kROIWidth = 15001,
    kROIHeight,
    kAcquisitionFrameRate,
    kAcquisitionFrameRateMin,
    kAcquisitionFrameRateMax,
    kPayloadSize,
    kTriggerSelector,
    kTriggerSoftware,
    kTriggerSource,
    kTriggerMode,
    kLineSelector,
    kLineMode,
    kLineSource,
    kLine1TriggerSourceAvail,
    kLine2TriggerSourceAvail,
    kLine3TriggerSourceAvail,
    kLine4TriggerSourceAvail,
    kLineOutputAvail,
    kTimerDuration,
    kTimerDurationMin,
    kTimerDurationMax,
    kTimerDelay,
    kTimerDelayMin,
    kTimerDelayMax,
    kTimerTriggerSource,
    kAcquisitionMode,
    kHDREnable,
    kAcquisitionStart,
    kAcquisitionStop,
    kChunkModeActive,
    kChunkScan3dOutputMode,
    kAcquisitionPriority,
    kGenDCFlowMappingTableLen,
    kGenDCDescriptorLen,
    kLightBrightness,
    kExposureTime,
    kExposureTimeMin,
    kExposureTimeMax,
    kAutoAdjustAOIWidth,
    kAutoAdjustAOIWidthMax,
    kAutoAdjustAOIOffsetX,
    kAutoAdjustAOIOffsetXMax,
    kAutoAdjustAOIHeight,
    kAutoAdjustAOIHeightMax,
    kAutoAdjustAOIOffsetY,
    kAutoAdjustAOIOffsetYMax,
    kDecimation,
    kAutoAdjust,
    kGain,
    kDeviceModelName,
    kDeviceVendorName,
    kDeviceVersion,
    kDeviceFirmwareVersion,
    kDeviceSerialNumber,
    kDeviceTemperatureCPU,
    kDeviceTemperatureLightEngine,
    kDeviceTemperatureImageSensor,
    kDeviceTemperatureLED,
    kDeviceTemperatureInternalHousing,
    kEngine3D,
    kStackSize,
    kProjection2D,
    kMedianFilterEnable,
    kOutlierFilterEnable,
    kOutlierFilterSigma,
    kOutlierFilterSigmaMin,
    kOutlierFilterSigmaMax,
    kOutlierFilterMinClusterSize,
    kOutlierFilterMinClusterSizeMin,
    kOutlierFilterMinClusterSizeMax,
    kExtendedWorkingArea,
    kComponentEnableIntensity,
    kComponentEnableConfidence,
    kComponentEnableRange,
    kSmoothingFilterEnable,
    kSmoothingFilterKernel,
    kSmoothingFilterKernelMin,
    kSmoothingFilterKernelMax,
    kWorkingAreaCFilter,
    kWorkingAreaCMin,
    kWorkingAreaCMinMin,
    kWorkingAreaCMinMax,
    kWorkingAreaCMax,
    kWorkingAreaCMaxMin,
    kWorkingAreaCMaxMax,
    kConfidenceThreshold,
    kConfidenceThresholdMax,
    kConfidenceThresholdMin,
    kConfidenceFilterEnable,
    kTimer0Assigned,
    kPixelFormat,
    kAcquisitionEngine,
    kScan3dCoordinateScale,
    kScan3dCoordinateOffset,
    kScan3dAxisMin,
    kScan3dAxisMax,
    kScan3dAxisMinStart,
    kScan3dAxisMaxStart,
    kScan3dCoordinateSelector,
    kGenDCFlowMappingTable,
    kGenDCDescriptor,
    kUserSetSelector,
    kUserSetCurrent,
    kUserSetLoad,
    kUserSetSave,
    kUserSetDefault,
    kDeviceReset,
    kSettingsRead,
    kSettingsReadContent,
    kSettingsWrite,
};
static_assert(kSettingsWrite ==
              GenTLRemoteDeviceQV::kFirstCustomRegisterId + GenTLRemoteDeviceQV::kCustomRegisterCount - 1);

constexpr int32_t kUInt = kRegTypeUInt32;
constexpr int32_t kFloat = kRegTypeFloat32;
constexpr int32_t kText = kRegTypeString;
constexpr int32_t kRaw = kRegTypeRaw;
constexpr int32_t RO = kRegAccessRO;
constexpr int32_t WO = kRegAccessWO;
constexpr int32_t RW = kRegAccessRW;

// The one register table: id, value type, address, length, access, variable size.
// clang-format off
const RegisterDef kRegisters[] = {
    {kROIWidth,                         kUInt,  0x50000000, 4,    RO, false},
    {kROIHeight,                        kUInt,  0x50000004, 4,    RO, false},
    {kAcquisitionFrameRate,             kFloat, 0x50000008, 4,    RW, false},
    {kAcquisitionFrameRateMin,          kFloat, 0x5000000C, 4,    RO, false},
    {kAcquisitionFrameRateMax,          kFloat, 0x50000010, 4,    RO, false},
    {kPayloadSize,                      kUInt,  0x50000014, 4,    RO, false},
    {kTriggerSelector,                  kUInt,  0x50000F30, 4,    RW, false},
    {kTriggerSoftware,                  kUInt,  0x50000F34, 4,    WO, false},
    {kTriggerSource,                    kUInt,  0x50000F38, 4,    RW, false},
    {kTriggerMode,                      kUInt,  0x50000F3C, 4,    RW, false},
    {kLineSelector,                     kUInt,  0x50000F40, 4,    RW, false},
    {kLineMode,                         kUInt,  0x50000F44, 4,    RW, false},
    {kLineSource,                       kUInt,  0x50000F48, 4,    RW, false},
    {kLine1TriggerSourceAvail,          kUInt,  0x50000F4C, 4,    RO, false},
    {kLine2TriggerSourceAvail,          kUInt,  0x50000F50, 4,    RO, false},
    {kLine3TriggerSourceAvail,          kUInt,  0x50000F54, 4,    RO, false},
    {kLine4TriggerSourceAvail,          kUInt,  0x50000F58, 4,    RO, false},
    {kLineOutputAvail,                  kUInt,  0x50000F5C, 4,    RO, false},
    {kTimerDuration,                    kFloat, 0x50000F60, 4,    RW, false},
    {kTimerDurationMin,                 kFloat, 0x50000F64, 4,    RO, false},
    {kTimerDurationMax,                 kFloat, 0x50000F68, 4,    RO, false},
    {kTimerDelay,                       kFloat, 0x50000F6C, 4,    RW, false},
    {kTimerDelayMin,                    kFloat, 0x50000F70, 4,    RO, false},
    {kTimerDelayMax,                    kFloat, 0x50000F74, 4,    RO, false},
    {kTimerTriggerSource,               kUInt,  0x50000F78, 4,    RW, false},
    {kAcquisitionMode,                  kUInt,  0x50000F7C, 4,    RW, false},
    {kHDREnable,                        kUInt,  0x50000F80, 4,    RW, false},
    {kAcquisitionStart,                 kUInt,  0x50000018, 4,    WO, false},
    {kAcquisitionStop,                  kUInt,  0x5000001C, 4,    WO, false},
    {kChunkModeActive,                  kUInt,  0x50000020, 4,    RO, false},
    {kChunkScan3dOutputMode,            kUInt,  0x50000024, 4,    RO, false},
    {kAcquisitionPriority,              kUInt,  0x50000028, 4,    RW, false},
    {kGenDCFlowMappingTableLen,         kUInt,  0x50000048, 4,    RO, false},
    {kGenDCDescriptorLen,               kUInt,  0x5000004C, 4,    RO, false},
    {kLightBrightness,                  kUInt,  0x50000050, 4,    RW, false},
    {kExposureTime,                     kUInt,  0x50000054, 4,    RW, false},
    {kExposureTimeMin,                  kUInt,  0x5000005C, 4,    RO, false},
    {kExposureTimeMax,                  kUInt,  0x50000060, 4,    RO, false},
    {kAutoAdjustAOIWidth,               kUInt,  0x50000064, 4,    RW, false},
    {kAutoAdjustAOIWidthMax,            kUInt,  0x50000068, 4,    RO, false},
    {kAutoAdjustAOIOffsetX,             kUInt,  0x5000006C, 4,    RW, false},
    {kAutoAdjustAOIOffsetXMax,          kUInt,  0x50000070, 4,    RO, false},
    {kAutoAdjustAOIHeight,              kUInt,  0x50000074, 4,    RW, false},
    {kAutoAdjustAOIHeightMax,           kUInt,  0x50000078, 4,    RO, false},
    {kAutoAdjustAOIOffsetY,             kUInt,  0x5000007C, 4,    RW, false},
    {kAutoAdjustAOIOffsetYMax,          kUInt,  0x50000080, 4,    RO, false},
    {kDecimation,                       kUInt,  0x50000084, 4,    RW, false},
    {kAutoAdjust,                       kUInt,  0x50000088, 4,    RW, false},
    {kGain,                             kUInt,  0x5000008C, 4,    RW, false},
    {kDeviceModelName,                  kText,  0x50000090, 64,   RO, false},
    {kDeviceVendorName,                 kText,  0x500000D0, 64,   RO, false},
    {kDeviceVersion,                    kText,  0x50000110, 64,   RO, false},
    {kDeviceFirmwareVersion,            kText,  0x50000150, 64,   RO, false},
    {kDeviceSerialNumber,               kText,  0x50000190, 64,   RO, false},
    {kDeviceTemperatureCPU,             kFloat, 0x500001D0, 4,    RO, false},
    {kDeviceTemperatureLightEngine,     kFloat, 0x500001D8, 4,    RO, false},
    {kDeviceTemperatureImageSensor,     kFloat, 0x500001DC, 4,    RO, false},
    {kDeviceTemperatureLED,             kFloat, 0x500001E0, 4,    RO, false},
    {kDeviceTemperatureInternalHousing, kFloat, 0x500001E4, 4,    RO, false},
    {kEngine3D,                         kUInt,  0x500001E8, 4,    RW, false},
    {kStackSize,                        kUInt,  0x500001EC, 4,    RW, false},
    {kProjection2D,                     kUInt,  0x500001F0, 4,    RW, false},
    {kMedianFilterEnable,               kUInt,  0x500001F4, 4,    RW, false},
    {kOutlierFilterEnable,              kUInt,  0x500001F8, 4,    RW, false},
    {kOutlierFilterSigma,               kFloat, 0x500001FC, 4,    RW, false},
    {kOutlierFilterSigmaMin,            kFloat, 0x50000200, 4,    RO, false},
    {kOutlierFilterSigmaMax,            kFloat, 0x50000204, 4,    RO, false},
    {kOutlierFilterMinClusterSize,      kUInt,  0x50000208, 4,    RW, false},
    {kOutlierFilterMinClusterSizeMin,   kUInt,  0x5000020C, 4,    RO, false},
    {kOutlierFilterMinClusterSizeMax,   kUInt,  0x50000210, 4,    RO, false},
    {kExtendedWorkingArea,              kUInt,  0x50000224, 4,    RW, false},
    {kComponentEnableIntensity,         kUInt,  0x50000228, 4,    RW, false},
    {kComponentEnableConfidence,        kUInt,  0x5000022C, 4,    RW, false},
    {kComponentEnableRange,             kUInt,  0x50000230, 4,    RO, false},
    {kSmoothingFilterEnable,            kUInt,  0x50000234, 4,    RW, false},
    {kSmoothingFilterKernel,            kUInt,  0x50000238, 4,    RW, false},
    {kSmoothingFilterKernelMin,         kUInt,  0x5000023C, 4,    RO, false},
    {kSmoothingFilterKernelMax,         kUInt,  0x50000240, 4,    RO, false},
    {kWorkingAreaCFilter,               kUInt,  0x50000244, 4,    RW, false},
    {kWorkingAreaCMin,                  kUInt,  0x50000248, 4,    RW, false},
    {kWorkingAreaCMinMin,               kUInt,  0x5000024C, 4,    RO, false},
    {kWorkingAreaCMinMax,               kUInt,  0x50000250, 4,    RO, false},
    {kWorkingAreaCMax,                  kUInt,  0x50000254, 4,    RW, false},
    {kWorkingAreaCMaxMin,               kUInt,  0x50000258, 4,    RO, false},
    {kWorkingAreaCMaxMax,               kUInt,  0x5000025C, 4,    RO, false},
    {kConfidenceThreshold,              kUInt,  0x50001F30, 4,    RW, false},
    {kConfidenceThresholdMax,           kUInt,  0x50001F34, 4,    RO, false},
    {kConfidenceThresholdMin,           kUInt,  0x50001F38, 4,    RO, false},
    {kConfidenceFilterEnable,           kUInt,  0x50001F3C, 4,    RW, false},
    {kTimer0Assigned,                   kUInt,  0x50001F40, 4,    RO, false},
    {kPixelFormat,                      kUInt,  0x50000A24, 4,    RW, false},
    {kAcquisitionEngine,                kUInt,  0x50000A28, 4,    RW, false},
    {kScan3dCoordinateScale,            kFloat, 0x50000A2C, 4,    RO, false},
    {kScan3dCoordinateOffset,           kFloat, 0x50000A30, 4,    RO, false},
    {kScan3dAxisMin,                    kFloat, 0x50000A34, 4,    RO, false},
    {kScan3dAxisMax,                    kFloat, 0x50000A38, 4,    RO, false},
    {kScan3dAxisMinStart,               kFloat, 0x50000A3C, 4,    RO, false},
    {kScan3dAxisMaxStart,               kFloat, 0x50000A40, 4,    RO, false},
    {kScan3dCoordinateSelector,         kUInt,  0x50000A44, 4,    RW, false},
    {kGenDCFlowMappingTable,            kRaw,   0x50001000, 256,  RO, true},
    {kGenDCDescriptor,                  kRaw,   0x50002000, 4096, RO, true},
    {kUserSetSelector,                  kUInt,  0x50003000, 4,    RW, false},
    {kUserSetCurrent,                   kUInt,  0x50003004, 4,    RO, false},
    {kUserSetLoad,                      kUInt,  0x50003008, 4,    WO, false},
    {kUserSetSave,                      kUInt,  0x5000300C, 4,    WO, false},
    {kUserSetDefault,                   kUInt,  0x50003010, 4,    RW, false},
    {kDeviceReset,                      kUInt,  0x50003014, 4,    WO, false},
    {kSettingsRead,                     kUInt,  0x50009018, 4,    WO, false},
    {kSettingsReadContent,              kText,  0x50007018, 4096, RO, false},
    {kSettingsWrite,                    kText,  0x50008018, 4096, WO, false},
};
// clang-format on
static_assert(std::size(kRegisters) == GenTLRemoteDeviceQV::kCustomRegisterCount);

// Entries of the selector tables: trigger 0 (FrameStart) and 1 (acquisition active), lines 1 to 4,
// coordinates 0 to 2 (A, B, C).
constexpr int64_t kFirstTrigger = 0;
constexpr int64_t kLastTrigger = 1;
constexpr int64_t kFirstLine = 1;
constexpr int64_t kLastLine = 4;
constexpr int64_t kFirstCoordinate = 0;
constexpr int64_t kLastCoordinate = 2;

GC_ERROR RefuseSelector(const char* selector, int32_t value, int64_t first, int64_t last)
{
    // The register reads the selector back as unsigned; the text names it the same way.
    try {
        return ReportError(GC_ERR_INVALID_PARAMETER,
                           std::string("Register access refused: ") + selector + " holds " +
                               std::to_string(static_cast<uint32_t>(value)) + ", which selects no entry (" +
                               std::to_string(first) + " to " + std::to_string(last) + ")");
    } catch (const std::bad_alloc&) {
        return ReportError(GC_ERR_INVALID_PARAMETER, "Register access refused: selector out of range");
    }
}

GC_ERROR CheckSelector(const char* selector, int32_t value, int64_t first, int64_t last)
{
    return value >= first && value <= last ? GC_ERR_SUCCESS : RefuseSelector(selector, value, first, last);
}

GC_ERROR Unidentified(const char* type, const char* direction)
{
    return ReportError(GC_ERR_ERROR,
                       std::string("Internal error: cannot identify the remote device custom ") + type +
                           " register to be " + direction);
}

GC_ERROR MissingSensor()
{
    return ReportError(GC_ERR_ERROR, "Internal error: the remote device has no sensor interface");
}

// A command-backed read: the command runs, then the cache is answered whatever the code (a failed read
// keeps the last known value), a 64-bit cache as its low 32 bits.
template <typename Cache, typename Out>
GC_ERROR ReadThrough(SensorInterface& s, CommandResult (SensorInterface::*get)(),
                     Cache (SensorInterface::*cache)() const, Out& value)
{
    const CommandResult result = (s.*get)();
    value = static_cast<Out>((s.*cache)());
    return CommandResultToError(result);
}

GC_ERROR Answer(uint32_t answer, uint32_t& value)
{
    value = answer;
    return GC_ERR_SUCCESS;
}

} // namespace

GenTLRemoteDeviceQV::GenTLRemoteDeviceQV(const SmartPointer<DeviceTag>& tag,
                                         const SmartPointer<SensorInterface>& sensor)
    : GenTLVirtualRemoteDevice(tag), shared_state(sensor)
{
    GENTL_ASSERT_TEXT(static_cast<bool>(shared_state), "shared_state");
}

GenTLRemoteDeviceQV::~GenTLRemoteDeviceQV()
{
    shared_state.Reset();
}

const std::vector<RegisterDef>& GenTLRemoteDeviceQV::RegisterTable()
{
    static const std::vector<RegisterDef> table(std::begin(kRegisters), std::end(kRegisters));
    return table;
}

void GenTLRemoteDeviceQV::DefineTLRegisters()
{
    AddRegisters(RegisterTable());
}

GC_ERROR GenTLRemoteDeviceQV::CheckTriggerSelector()
{
    return CheckSelector("TriggerSelector", shared_state->GetTriggerSelector(), kFirstTrigger, kLastTrigger);
}

GC_ERROR GenTLRemoteDeviceQV::CheckLineSelector()
{
    return CheckSelector("LineSelector", shared_state->GetLineSelector(), kFirstLine, kLastLine);
}

GC_ERROR GenTLRemoteDeviceQV::CheckCoordinateSelector()
{
    return CheckSelector("Scan3dCoordinateSelector", shared_state->GetScan3dCoordinateSelector(),
                         kFirstCoordinate, kLastCoordinate);
}

GC_ERROR GenTLRemoteDeviceQV::ReadCustomUInt32(uint32_t id, uint32_t& value)
{
    if (!shared_state)
        return MissingSensor();
    SensorInterface& s = *shared_state;
    using S = SensorInterface;
    switch (id) {
    case kROIWidth:
        return ReadThrough(s, &S::GetWidth, &S::Width, value);
    case kROIHeight:
        return ReadThrough(s, &S::GetHeight, &S::Height, value);
    case kPayloadSize:
        return ReadThrough(s, &S::GetPayloadSize, &S::PayloadSize, value);
    case kTriggerSelector:
        return Answer(static_cast<uint32_t>(s.GetTriggerSelector()), value);
    case kTriggerSource:
    case kTriggerMode: {
        if (const GC_ERROR refused = CheckTriggerSelector(); refused != GC_ERR_SUCCESS)
            return refused;
        const CommandResult result = s.ReadTriggerState();
        value = id == kTriggerSource ? static_cast<uint32_t>(s.TriggerSource()) : s.TriggerMode();
        return CommandResultToError(result);
    }
    case kLineSelector:
        return Answer(static_cast<uint32_t>(s.GetLineSelector()), value);
    case kLineMode:
        if (const GC_ERROR refused = CheckLineSelector(); refused != GC_ERR_SUCCESS)
            return refused;
        return ReadThrough(s, &S::GetLineMode, &S::LineMode, value);
    case kLineSource:
        if (const GC_ERROR refused = CheckLineSelector(); refused != GC_ERR_SUCCESS)
            return refused;
        return ReadThrough(s, &S::GetLineSource, &S::LineSource, value);
    case kLine1TriggerSourceAvail:
    case kLine2TriggerSourceAvail:
    case kLine3TriggerSourceAvail:
    case kLine4TriggerSourceAvail:
        return Answer(s.IsLineTriggerSourceAvailable(static_cast<int32_t>(id - kLine1TriggerSourceAvail) + 1),
                      value);
    case kLineOutputAvail:
        return Answer(s.IsLineOutputAvailable(), value);
    case kTimerTriggerSource:
        return ReadThrough(s, &S::GetTimer0Source, &S::Timer0Source, value);
    case kAcquisitionMode:
        return ReadThrough(s, &S::GetAcquisitionMode, &S::AcquisitionMode, value);
    case kHDREnable:
        return ReadThrough(s, &S::GetHDREnable, &S::HDREnable, value);
    case kChunkModeActive:
        return Answer(s.GetChunkModeActive() ? 1 : 0, value);
    case kChunkScan3dOutputMode:
        return Answer(1, value);
    case kAcquisitionPriority:
        return ReadThrough(s, &S::GetAcquisitionPriority, &S::AcquisitionPriority, value);
    case kGenDCFlowMappingTableLen:
        return Answer(static_cast<uint32_t>(s.GetFlowMappingTableSize()), value);
    case kGenDCDescriptorLen:
        return Answer(static_cast<uint32_t>(s.GetDescriptorSize()), value);
    case kLightBrightness:
        return ReadThrough(s, &S::GetLightBrightness, &S::LightBrightness, value);
    case kExposureTime:
        return ReadThrough(s, &S::GetExposureTime, &S::ExposureTime, value);
    case kExposureTimeMin:
        return ReadThrough(s, &S::GetExposureTimeMin, &S::ExposureTimeMin, value);
    case kExposureTimeMax:
        return ReadThrough(s, &S::GetExposureTimeMax, &S::ExposureTimeMax, value);
    case kAutoAdjustAOIWidth:
        return ReadThrough(s, &S::GetAutoAdjustAOIWidth, &S::AutoAdjustAOIWidth, value);
    case kAutoAdjustAOIWidthMax:
        return ReadThrough(s, &S::GetAutoAdjustAOIWidthMax, &S::AutoAdjustAOIWidthMax, value);
    case kAutoAdjustAOIOffsetX:
        return ReadThrough(s, &S::GetAutoAdjustAOIOffsetX, &S::AutoAdjustAOIOffsetX, value);
    case kAutoAdjustAOIOffsetXMax:
        return ReadThrough(s, &S::GetAutoAdjustAOIOffsetXMax, &S::AutoAdjustAOIOffsetXMax, value);
    case kAutoAdjustAOIHeight:
        return ReadThrough(s, &S::GetAutoAdjustAOIHeight, &S::AutoAdjustAOIHeight, value);
    case kAutoAdjustAOIHeightMax:
        return ReadThrough(s, &S::GetAutoAdjustAOIHeightMax, &S::AutoAdjustAOIHeightMax, value);
    case kAutoAdjustAOIOffsetY:
        return ReadThrough(s, &S::GetAutoAdjustAOIOffsetY, &S::AutoAdjustAOIOffsetY, value);
    case kAutoAdjustAOIOffsetYMax:
        return ReadThrough(s, &S::GetAutoAdjustAOIOffsetYMax, &S::AutoAdjustAOIOffsetYMax, value);
    case kDecimation:
        return ReadThrough(s, &S::GetDecimation, &S::Decimation, value);
    case kAutoAdjust:
        // The adjustment is a command: by the time a read can come, it is done.
        return Answer(0, value);
    case kGain:
        return ReadThrough(s, &S::GetGain, &S::Gain, value);
    case kEngine3D:
        return ReadThrough(s, &S::GetEngine3D, &S::Engine3D, value);
    case kStackSize:
        return ReadThrough(s, &S::GetStackSize, &S::StackSize, value);
    case kProjection2D:
        return ReadThrough(s, &S::GetProjection2D, &S::Projection2D, value);
    case kMedianFilterEnable:
        return ReadThrough(s, &S::GetMedianFilter, &S::MedianFilter, value);
    case kOutlierFilterEnable:
        return ReadThrough(s, &S::GetOutlierFilter, &S::OutlierFilter, value);
    case kOutlierFilterMinClusterSize:
        return ReadThrough(s, &S::GetOutlierFilterMinCluster, &S::OutlierFilterMinCluster, value);
    case kOutlierFilterMinClusterSizeMin:
        return ReadThrough(s, &S::GetOutlierFilterMinClusterMin, &S::OutlierFilterMinClusterMin, value);
    case kOutlierFilterMinClusterSizeMax:
        return ReadThrough(s, &S::GetOutlierFilterMinClusterMax, &S::OutlierFilterMinClusterMax, value);
    case kExtendedWorkingArea:
        return ReadThrough(s, &S::GetExtendedWorkingArea, &S::ExtendedWorkingArea, value);
    case kComponentEnableIntensity:
        return ReadThrough(s, &S::GetComponentEnableIntensity, &S::ComponentEnableIntensity, value);
    case kComponentEnableConfidence:
        return ReadThrough(s, &S::GetComponentEnableConfidence, &S::ComponentEnableConfidence, value);
    case kComponentEnableRange:
        return ReadThrough(s, &S::GetComponentEnableRange, &S::ComponentEnableRange, value);
    case kSmoothingFilterEnable:
        return ReadThrough(s, &S::GetSmoothingFilter, &S::SmoothingFilter, value);
    case kSmoothingFilterKernel:
        return ReadThrough(s, &S::GetSmoothingFilterKernel, &S::SmoothingFilterKernel, value);
    case kSmoothingFilterKernelMin:
        return ReadThrough(s, &S::GetSmoothingFilterKernelMin, &S::SmoothingFilterKernelMin, value);
    case kSmoothingFilterKernelMax:
        return ReadThrough(s, &S::GetSmoothingFilterKernelMax, &S::SmoothingFilterKernelMax, value);
    case kWorkingAreaCFilter:
        return ReadThrough(s, &S::GetWorkingAreaCFilter, &S::WorkingAreaCFilter, value);
    case kWorkingAreaCMin:
        return ReadThrough(s, &S::GetWorkingAreaCMin, &S::WorkingAreaCMin, value);
    case kWorkingAreaCMinMin:
        return ReadThrough(s, &S::GetWorkingAreaCMinMin, &S::WorkingAreaCMinMin, value);
    case kWorkingAreaCMinMax:
        return ReadThrough(s, &S::GetWorkingAreaCMinMax, &S::WorkingAreaCMinMax, value);
    case kWorkingAreaCMax:
        return ReadThrough(s, &S::GetWorkingAreaCMax, &S::WorkingAreaCMax, value);
    case kWorkingAreaCMaxMin:
        return ReadThrough(s, &S::GetWorkingAreaCMaxMin, &S::WorkingAreaCMaxMin, value);
    case kWorkingAreaCMaxMax:
        return ReadThrough(s, &S::GetWorkingAreaCMaxMax, &S::WorkingAreaCMaxMax, value);
    case kConfidenceThreshold:
        return ReadThrough(s, &S::GetConfidenceThreshold, &S::ConfidenceThreshold, value);
    case kConfidenceThresholdMax:
        return ReadThrough(s, &S::GetConfidenceThresholdMax, &S::ConfidenceThresholdMax, value);
    case kConfidenceThresholdMin:
        return ReadThrough(s, &S::GetConfidenceThresholdMin, &S::ConfidenceThresholdMin, value);
    case kConfidenceFilterEnable:
        return ReadThrough(s, &S::GetConfidenceFilter, &S::ConfidenceFilter, value);
    case kTimer0Assigned:
        return Answer(s.IsTimer0Assigned(), value);
    case kAcquisitionEngine:
        return ReadThrough(s, &S::GetAcquisitionEngine, &S::AcquisitionEngine, value);
    case kScan3dCoordinateSelector:
        return Answer(static_cast<uint32_t>(s.GetScan3dCoordinateSelector()), value);
    case kUserSetSelector:
        return Answer(s.UserSetSelector(), value);
    case kUserSetCurrent:
        return ReadThrough(s, &S::GetUserSetCurrent, &S::UserSetCurrent, value);
    case kUserSetDefault:
        return ReadThrough(s, &S::GetUserSetDefault, &S::UserSetDefault, value);
    default:
        // PixelFormat among them: the document answers it without the register.
        return Unidentified("uint32", "read");
    }
}

GC_ERROR GenTLRemoteDeviceQV::ReadCustomFloat32(uint32_t id, float& value)
{
    if (!shared_state)
        return MissingSensor();
    SensorInterface& s = *shared_state;
    using S = SensorInterface;
    switch (id) {
    case kAcquisitionFrameRate:
        return ReadThrough(s, &S::GetAcquisitionFrameRate, &S::AcquisitionFrameRate, value);
    case kAcquisitionFrameRateMin:
        return ReadThrough(s, &S::GetAcquisitionFrameRateMin, &S::AcquisitionFrameRateMin, value);
    case kAcquisitionFrameRateMax:
        return ReadThrough(s, &S::GetAcquisitionFrameRateMax, &S::AcquisitionFrameRateMax, value);
    case kTimerDuration:
        return ReadThrough(s, &S::GetTimer0Duration, &S::Timer0Duration, value);
    case kTimerDelay:
        return ReadThrough(s, &S::GetTimer0Delay, &S::Timer0Delay, value);
    // The limits are read fresh and never fail: a failed query answers the last value read.
    case kTimerDurationMin:
        value = s.GetTimer0DurationMin();
        return GC_ERR_SUCCESS;
    case kTimerDurationMax:
        value = s.GetTimer0DurationMax();
        return GC_ERR_SUCCESS;
    case kTimerDelayMin:
        value = s.GetTimer0DelayMin();
        return GC_ERR_SUCCESS;
    case kTimerDelayMax:
        value = s.GetTimer0DelayMax();
        return GC_ERR_SUCCESS;
    case kDeviceTemperatureCPU:
        return ReadThrough(s, &S::GetTemperatureCPU, &S::TemperatureCPU, value);
    case kDeviceTemperatureLightEngine:
        return ReadThrough(s, &S::GetTemperatureLightEngine, &S::TemperatureLightEngine, value);
    case kDeviceTemperatureImageSensor:
        return ReadThrough(s, &S::GetTemperatureImageSensor, &S::TemperatureImageSensor, value);
    case kDeviceTemperatureLED:
        return ReadThrough(s, &S::GetTemperatureLED, &S::TemperatureLED, value);
    case kDeviceTemperatureInternalHousing:
        return ReadThrough(s, &S::GetTemperatureInternalHousing, &S::TemperatureInternalHousing, value);
    case kOutlierFilterSigma:
        return ReadThrough(s, &S::GetOutlierFilterSigma, &S::OutlierFilterSigma, value);
    case kOutlierFilterSigmaMin:
        return ReadThrough(s, &S::GetOutlierFilterSigmaMin, &S::OutlierFilterSigmaMin, value);
    case kOutlierFilterSigmaMax:
        return ReadThrough(s, &S::GetOutlierFilterSigmaMax, &S::OutlierFilterSigmaMax, value);
    case kScan3dCoordinateScale:
    case kScan3dCoordinateOffset:
    case kScan3dAxisMin:
    case kScan3dAxisMax:
    case kScan3dAxisMinStart:
    case kScan3dAxisMaxStart: {
        if (const GC_ERROR refused = CheckCoordinateSelector(); refused != GC_ERR_SUCCESS)
            return refused;
        static constexpr float (S::*kAxisValues[])() const = {
            &S::GetScan3dCoordinateScale, &S::GetScan3dCoordinateOffset, &S::Scan3dAxisMin, &S::Scan3dAxisMax,
            &S::Scan3dAxisMinStart,       &S::Scan3dAxisMaxStart,
        };
        value = (s.*kAxisValues[id - kScan3dCoordinateScale])();
        return GC_ERR_SUCCESS;
    }
    default:
        return Unidentified("float", "read");
    }
}

GC_ERROR GenTLRemoteDeviceQV::ReadCustomString(uint32_t id, std::string& value)
{
    if (!shared_state)
        return MissingSensor();
    SensorInterface& s = *shared_state;
    using S = SensorInterface;
    switch (id) {
    case kDeviceModelName:
        return ReadThrough(s, &S::GetDeviceModelName, &S::DeviceModelName, value);
    case kDeviceVendorName:
        return ReadThrough(s, &S::GetDeviceVendorName, &S::DeviceVendorName, value);
    case kDeviceVersion:
        return ReadThrough(s, &S::GetDeviceVersion, &S::DeviceVersion, value);
    case kDeviceFirmwareVersion:
        return ReadThrough(s, &S::GetDeviceFirmwareVersion, &S::DeviceFirmwareVersion, value);
    case kDeviceSerialNumber:
        return ReadThrough(s, &S::GetDeviceSerialNumber, &S::DeviceSerialNumber, value);
    case kSettingsReadContent:
        value = s.SettingsText();
        return GC_ERR_SUCCESS;
    default:
        return Unidentified("string", "read");
    }
}

GC_ERROR GenTLRemoteDeviceQV::ReadCustomRaw(uint32_t id, std::vector<uint8_t>& value)
{
    if (!shared_state)
        return MissingSensor();
    switch (id) {
    case kGenDCFlowMappingTable:
        value = shared_state->GetFlowMappingTable();
        return GC_ERR_SUCCESS;
    case kGenDCDescriptor: {
        DescriptorParams described;
        value = shared_state->GetGenDCDescriptor(&described);
        if (value.empty()) {
            // The sensor answered a scan size whose byte counts overflow: say so, rather than leave the
            // register map to report a short read.  (The caches are signed: a negative answer shows as one.)
            return ReportError(GC_ERR_IO, "GenDC descriptor: a scan of " +
                                              std::to_string(static_cast<int64_t>(described.width)) + " x " +
                                              std::to_string(static_cast<int64_t>(described.height)) +
                                              " cannot be described");
        }
        return GC_ERR_SUCCESS;
    }
    default:
        return Unidentified("raw", "read");
    }
}

GC_ERROR GenTLRemoteDeviceQV::GetCustomVariableSize(uint32_t id, uint64_t& size)
{
    if (!shared_state)
        return MissingSensor();
    switch (id) {
    case kGenDCFlowMappingTable:
        size = shared_state->GetFlowMappingTableSize();
        return GC_ERR_SUCCESS;
    case kGenDCDescriptor:
        size = shared_state->GetDescriptorSize();
        return GC_ERR_SUCCESS;
    default:
        return ReportError(GC_ERR_ERROR,
                           "Internal error: unexpected variable sized custom register size query");
    }
}

GC_ERROR GenTLRemoteDeviceQV::WriteCustomUInt32(uint32_t id, uint32_t value)
{
    if (!shared_state)
        return MissingSensor();
    SensorInterface& s = *shared_state;
    // The selectors keep the register's bits; a value outside a table is refused where it is used.
    const auto selector = static_cast<int32_t>(value);
    switch (id) {
    case kTriggerSelector:
        s.SetTriggerSelector(selector);
        return GC_ERR_SUCCESS;
    case kTriggerSoftware:
        if (const GC_ERROR refused = CheckTriggerSelector(); refused != GC_ERR_SUCCESS)
            return refused;
        return CommandResultToError(s.SetTriggerSoftware());
    case kTriggerSource:
        if (const GC_ERROR refused = CheckTriggerSelector(); refused != GC_ERR_SUCCESS)
            return refused;
        return CommandResultToError(s.WriteTriggerSource(value));
    case kTriggerMode:
        if (const GC_ERROR refused = CheckTriggerSelector(); refused != GC_ERR_SUCCESS)
            return refused;
        return CommandResultToError(s.WriteTriggerMode(value != 0));
    case kLineSelector:
        s.SetLineSelector(selector);
        return GC_ERR_SUCCESS;
    case kLineMode:
        if (const GC_ERROR refused = CheckLineSelector(); refused != GC_ERR_SUCCESS)
            return refused;
        return CommandResultToError(s.SetLineMode(value));
    case kLineSource:
        if (const GC_ERROR refused = CheckLineSelector(); refused != GC_ERR_SUCCESS)
            return refused;
        return CommandResultToError(s.SetLineSource(value));
    case kTimerTriggerSource:
        return CommandResultToError(s.SetTimer0Source(value));
    case kAcquisitionMode:
        return CommandResultToError(s.SetAcquisitionMode(value));
    case kHDREnable:
        return CommandResultToError(s.SetHDREnable(value));
    case kAcquisitionStart:
        return CommandResultToError(s.SetAcquisitionStart());
    case kAcquisitionStop:
        return CommandResultToError(s.SetAcquisitionStop());
    case kAcquisitionPriority:
        return CommandResultToError(s.SetAcquisitionPriority(value));
    case kLightBrightness:
        return CommandResultToError(s.SetLightBrightness(value));
    case kExposureTime:
        return CommandResultToError(s.SetExposureTime(value));
    case kAutoAdjustAOIWidth:
        return CommandResultToError(s.SetAutoAdjustAOIWidth(value));
    case kAutoAdjustAOIOffsetX:
        return CommandResultToError(s.SetAutoAdjustAOIOffsetX(value));
    case kAutoAdjustAOIHeight:
        return CommandResultToError(s.SetAutoAdjustAOIHeight(value));
    case kAutoAdjustAOIOffsetY:
        return CommandResultToError(s.SetAutoAdjustAOIOffsetY(value));
    case kDecimation:
        return CommandResultToError(s.SetDecimation(value));
    case kAutoAdjust:
        return CommandResultToError(s.SetAutoAdjust());
    case kGain:
        return CommandResultToError(s.SetGain(value));
    case kEngine3D:
        return CommandResultToError(s.SetEngine3D(value));
    case kStackSize:
        return CommandResultToError(s.SetStackSize(value));
    case kProjection2D:
        return CommandResultToError(s.SetProjection2D(value));
    case kMedianFilterEnable:
        return CommandResultToError(s.SetMedianFilter(value));
    case kOutlierFilterEnable:
        return CommandResultToError(s.SetOutlierFilter(value));
    case kOutlierFilterMinClusterSize:
        return CommandResultToError(s.SetOutlierFilterMinCluster(value));
    case kExtendedWorkingArea:
        return CommandResultToError(s.SetExtendedWorkingArea(value));
    case kComponentEnableIntensity:
        return CommandResultToError(s.SetComponentEnableIntensity(value));
    case kComponentEnableConfidence:
        return CommandResultToError(s.SetComponentEnableConfidence(value));
    case kSmoothingFilterEnable:
        return CommandResultToError(s.SetSmoothingFilter(value));
    case kSmoothingFilterKernel:
        return CommandResultToError(s.SetSmoothingFilterKernel(value));
    case kWorkingAreaCFilter:
        return CommandResultToError(s.SetWorkingAreaCFilter(value));
    case kWorkingAreaCMin:
        return CommandResultToError(s.SetWorkingAreaCMin(value));
    case kWorkingAreaCMax:
        return CommandResultToError(s.SetWorkingAreaCMax(value));
    case kConfidenceThreshold:
        return CommandResultToError(s.SetConfidenceThreshold(value));
    case kConfidenceFilterEnable:
        return CommandResultToError(s.SetConfidenceFilter(value));
    case kAcquisitionEngine:
        return CommandResultToError(s.SetAcquisitionEngine(value));
    case kScan3dCoordinateSelector:
        s.SetScan3dCoordinateSelector(selector);
        return GC_ERR_SUCCESS;
    case kUserSetSelector:
        s.SetUserSetSelector(value);
        return GC_ERR_SUCCESS;
    case kUserSetLoad:
        return CommandResultToError(s.UserSetLoad());
    case kUserSetSave:
        return CommandResultToError(s.UserSetSave());
    case kUserSetDefault:
        return CommandResultToError(s.SetUserSetDefault(value));
    case kDeviceReset:
        return CommandResultToError(s.SetDeviceReset());
    case kSettingsRead:
        return CommandResultToError(s.SaveUserSetToString());
    default:
        return Unidentified("uint32", "written");
    }
}

GC_ERROR GenTLRemoteDeviceQV::WriteCustomFloat32(uint32_t id, float value)
{
    if (!shared_state)
        return MissingSensor();
    SensorInterface& s = *shared_state;
    switch (id) {
    case kAcquisitionFrameRate:
        return CommandResultToError(s.SetAcquisitionFrameRate(value));
    case kTimerDuration:
        return CommandResultToError(s.SetTimer0Duration(value));
    case kTimerDelay:
        return CommandResultToError(s.SetTimer0Delay(value));
    case kOutlierFilterSigma:
        return CommandResultToError(s.SetOutlierFilterSigma(value));
    default:
        return Unidentified("float", "written");
    }
}

GC_ERROR GenTLRemoteDeviceQV::WriteCustomString(uint32_t id, const std::string& value)
{
    if (!shared_state)
        return MissingSensor();
    if (id == kSettingsWrite) {
        // The text ends at its first zero byte, for a whole write of the zero-padded register as for a
        // partial one: the padding is no part of the settings, and in an error text it would hide the
        // sensor's reason.
        return CommandResultToError(shared_state->LoadUserSetFromString(value.substr(0, value.find('\0'))));
    }
    return Unidentified("string", "written");
}

} // namespace GenTLCore::Quorvel
