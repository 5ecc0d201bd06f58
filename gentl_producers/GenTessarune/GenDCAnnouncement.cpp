// The GenDC announcement of a sensor's scans: the descriptor, the flow sizes and the flow table that a
// consumer reads before any scan arrives, computed from the sensor interface's scan size and chunk
// flags.  The scans themselves are the sensor's own GenDC containers, copied whole.

#include "gentl_producers/GenTessarune/GenDCAnnouncement.h"

#include <limits>

#include "gentl_producers/GenTessarune/AnswerText.h"
#include "gentl_producers/GenTessarune/SensorInterface.h"
#include "vezer_izov/modules/GenDCProtocolSupport.h"
#include "vezer_izov/runtime/Logger.h"
#include "vezer_izov/runtime/MiscUtils.h"
#include "wire/GenDCWire.h"

namespace GenTLCore::Quorvel {

namespace {

// The announced container's chunk component.
constexpr uint64_t kChunkLength = 56;
// The maximum data size keeps this much after the image data for the chunk component.
constexpr uint64_t kChunkReserve = 64;

// Byte figures of a scan of N = W x H pixels; `ok` false when one of them would not fit in 64 bits.
struct ScanBytes {
    uint64_t n = 0;
    bool ok = false;
};

ScanBytes CountScanBytes(uint64_t w, uint64_t h) noexcept
{
    ScanBytes bytes;
    uint64_t with_reserve = 0;
    bytes.ok = !__builtin_mul_overflow(w, h, &bytes.n) &&
               !__builtin_mul_overflow(bytes.n, uint64_t{16}, &with_reserve) &&
               !__builtin_add_overflow(with_reserve, kChunkReserve, &with_reserve);
    return bytes;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// GenDC descriptor

size_t BuildGenDCDescriptor(uint8_t* out, size_t out_size, const DescriptorParams& params,
                            uint16_t variable_fields, const std::vector<uint64_t>& flow_sizes)
{
    GenDCDescriptorBuilder builder;
    builder.SetVariableFields(variable_fields);
    const bool sizing_only = out == nullptr && flow_sizes.empty();
    if (!sizing_only && !builder.SetFlowTable(flow_sizes))
        return 0;
    if (!builder.SelectFlow(1))
        return 0;

    ScanBytes bytes = CountScanBytes(params.width, params.height);
    if (!bytes.ok) {
        // The byte count depends only on the components, so a size can still be given; a descriptor of
        // such a scan cannot.
        if (!sizing_only)
            return 0;
        bytes.n = 0;
    }
    const uint64_t n = bytes.n;
    const auto size_x = static_cast<uint32_t>(params.width);
    const auto size_y = static_cast<uint32_t>(params.height);
    builder.AddImageComponent(0, 2 * n, gendc::kTypeIntensity, size_x, size_y, gendc::kPfncMono12);
    builder.AddImageComponent(2 * n, 2 * n, gendc::kTypeConfidence, size_x, size_y, gendc::kPfncConfidence16);
    builder.AddImageComponent(4 * n, 12 * n, gendc::kTypeRange, size_x, size_y, gendc::kPfncCoord3D_ABC32f);
    if (params.chunk_mode_active && params.chunk_enable)
        builder.AddChunkComponent(16 * n, kChunkLength);

    const size_t size = builder.WriteDescriptor(nullptr);
    if (out != nullptr && size != 0 && out_size >= size)
        builder.WriteDescriptor(out);
    return size;
}

// ---------------------------------------------------------------------------------------------------------
// GenDC announcement

void SensorInterface::RefreshScanSize()
{
    GetHeight();
    GetWidth();
}

DescriptorParams SensorInterface::GetDescriptorParams() const
{
    Lock lock(command_lock);
    DescriptorParams params;
    params.width = static_cast<uint64_t>(width);
    params.height = static_cast<uint64_t>(height);
    params.chunk_mode_active = chunk_mode_active;
    params.chunk_enable = chunk_enable;
    return params;
}

std::vector<uint64_t> SensorInterface::ComputeFlowSizes(const DescriptorParams& params) const
{
    const uint64_t descriptor_size = BuildGenDCDescriptor(nullptr, 0, params, 0, {});
    const ScanBytes bytes = CountScanBytes(params.width, params.height);
    // A size that cannot be counted is announced as the largest one rather than as a wrapped small one.
    uint64_t max_data_size = std::numeric_limits<uint64_t>::max();
    if (bytes.ok)
        max_data_size = 16 * bytes.n + (params.chunk_mode_active ? kChunkReserve : 0);
    GENTL_LOG(kLogTag, kLogLevelAlways,
              "[BDataStream] Compute Max Data Size:" << FormatUnsigned(max_data_size));
    return {descriptor_size, max_data_size};
}

std::vector<uint64_t> SensorInterface::GetFlowSizes()
{
    Lock lock(command_lock);
    RefreshScanSize();
    return ComputeFlowSizes(GetDescriptorParams());
}

std::vector<uint8_t> SensorInterface::GetFlowMappingTable()
{
    return BuildFlowMappingTable(GetFlowSizes());
}

std::vector<uint8_t> SensorInterface::GetGenDCDescriptor(DescriptorParams* described)
{
    Lock lock(command_lock);
    RefreshScanSize();
    const DescriptorParams params = GetDescriptorParams();
    if (described != nullptr)
        *described = params;
    const std::vector<uint64_t> flow_sizes = ComputeFlowSizes(params);
    const size_t expected = BuildGenDCDescriptor(nullptr, 0, params, kServedVariableFields, flow_sizes);
    std::vector<uint8_t> descriptor(expected, 0);
    const size_t actual =
        BuildGenDCDescriptor(descriptor.data(), descriptor.size(), params, kServedVariableFields, flow_sizes);
    GENTL_ASSERT_TEXT(actual == expected, "act_descr_size == exp_descr_size");
    return descriptor;
}

uint64_t SensorInterface::GetDescriptorSize() const
{
    return BuildGenDCDescriptor(nullptr, 0, GetDescriptorParams(), 0, {});
}

uint64_t SensorInterface::GetFlowMappingTableSize() const
{
    return gendc::kFlowTableHeaderSize + gendc::kOffsetEntrySize * 2;
}

uint64_t SensorInterface::GetMaxDataSize()
{
    return GetFlowSizes()[1];
}

} // namespace GenTLCore::Quorvel
