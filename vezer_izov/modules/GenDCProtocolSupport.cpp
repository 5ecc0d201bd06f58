/*
 * Builds GenDC descriptors and flow mapping tables as little-endian bytes. SetFlowTable turns flow
 * sizes into start offsets, SelectFlow picks the flow that later parts belong to, and the Add
 * methods describe components through Append, which keeps a running descriptor size within 32
 * bits. The WriteDescriptor methods then walk the stored components, first with a null destination
 * to measure and again to write, so both passes share one layout. A refused addition is remembered
 * in status_ and stops any descriptor from being written.
 */
#include "vezer_izov/modules/GenDCProtocolSupport.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <map>

#include "platform/ByteOrder.h"
#include "vezer_izov/runtime/MiscUtils.h"

namespace GenTLCore {

namespace {

// The descriptor's own size and every header size are 32-bit fields.
constexpr uint64_t kMaxDescriptorSize = std::numeric_limits<uint32_t>::max();
// PartCount is a 16-bit field.
constexpr size_t kMaxPartsPerComponent = std::numeric_limits<uint16_t>::max();

using gendc::ComponentHeader;
using gendc::ContainerHeader;
using gendc::FlowTableHeader;
using gendc::Part1DHeader;
using gendc::Part2DHeader;
using gendc::PartHeader;

// Callers name T explicitly, because it decides how many bytes the field takes, whatever the type
// of the value passed. There is no bounds check: the buffer must already have been sized for the
// field.
template <typename T> void Put(uint8_t* base, uint64_t offset, T value)
{
    platform::StoreLE<T>(base + offset, value);
}

// Used both to count a descriptor's size and to write it, so the two agree for every header type.
// An unrecognised type counts as the common part header alone, which is also what WritePartHeader
// writes for it.
uint64_t PartHeaderSize(uint16_t header_type)
{
    switch (header_type) {
    case gendc::kPartMetadataChunk:
    case gendc::kPart1D:
        return gendc::kPart1DHeaderSize;
    case gendc::kPart2D:
        return gendc::kPart2DHeaderSize;
    default:
        return gendc::kPartHeaderCommonSize;
    }
}

// Counts the fixed header, one 8-byte offset per part and the part headers. Two 2D parts give
// kComponentHeaderSize + 16 + 2 * kPart2DHeaderSize. A field added to the write methods must be
// counted here too, or the size check in WriteDescriptor fails.
uint64_t ComponentDescriptorSize(const GenDCComponentDesc& component)
{
    uint64_t size = gendc::kComponentHeaderSize + 8 * component.parts.size();
    for (const GenDCPartDesc& part : component.parts) {
        size += PartHeaderSize(part.HeaderType);
    }
    return size;
}

} // namespace

// Looks up the combined format for an exact sequence of plane formats, with 0 meaning no match.
// Order and count both matter: {0x010800AF, 0x010800B1} gives 0x021000B5, while the same two
// formats swapped give 0.
uint32_t PlanarFormatOf(const std::vector<uint32_t>& plane_formats)
{
    // Never destroyed: at process exit consumer threads may still be inside the library.
    static const auto* const planar_formats = new std::map<std::vector<uint32_t>, uint32_t>{
        {{0x010800C9, 0x010800CD, 0x010800D1}, 0x02180021}, // RGB8_Planar
        {{0x010A00CA, 0x010A00CE, 0x010A00D2}, 0x02300022}, // RGB10_Planar
        {{0x010C00CB, 0x010C00CF, 0x010C00D3}, 0x02300023}, // RGB12_Planar
        {{0x011000CC, 0x011000D0, 0x011000D4}, 0x02300024}, // RGB16_Planar
        {{0x010800AF, 0x010800B0, 0x010800B1}, 0x021800B3}, // Coord3D_ABC8_Planar
        {{0x010A00D5, 0x010A00D6, 0x010A00D7}, 0x021E00DC}, // Coord3D_ABC10p_Planar
        {{0x010C00D8, 0x010C00D9, 0x010C00DA}, 0x022400DF}, // Coord3D_ABC12p_Planar
        {{0x011000B6, 0x011000B7, 0x011000B8}, 0x023000BA}, // Coord3D_ABC16_Planar
        {{0x012000BD, 0x012000BE, 0x012000BF}, 0x026000C1}, // Coord3D_ABC32f_Planar
        {{0x010800AF, 0x010800B1}, 0x021000B5},             // Coord3D_AC8_Planar
        {{0x010A00D5, 0x010A00D7}, 0x021400F1},             // Coord3D_AC10p_Planar
        {{0x010C00D8, 0x010C00DA}, 0x021800F3},             // Coord3D_AC12p_Planar
        {{0x011000B6, 0x011000B8}, 0x022000BC},             // Coord3D_AC16_Planar
        {{0x012000BD, 0x012000BF}, 0x024000C3},             // Coord3D_AC32f_Planar
    };
    const auto found = planar_formats->find(plane_formats);
    return found == planar_formats->end() ? 0 : found->second;
}

// Lays out a header followed by one 64-bit size per flow, so three flows take the header plus 24
// bytes. An empty input yields a bare header with a flow count of 0; an empty result means the
// table would not fit its 32-bit size field.
std::vector<uint8_t> BuildFlowMappingTable(const std::vector<uint64_t>& flow_sizes)
{
    // Dividing the limit instead of multiplying the count keeps the test itself from overflowing.
    if (flow_sizes.size() > (kMaxDescriptorSize - gendc::kFlowTableHeaderSize) / 8) {
        return {};
    }
    const uint64_t size = gendc::kFlowTableHeaderSize + 8 * flow_sizes.size();
    std::vector<uint8_t> table(size);
    Put<uint32_t>(table.data(), offsetof(FlowTableHeader, HeaderType),
                  gendc::kFlowTableHeaderType); // flags 0
    Put<uint32_t>(table.data(), offsetof(FlowTableHeader, HeaderSize), static_cast<uint32_t>(size));
    Put<uint32_t>(table.data(), offsetof(FlowTableHeader, Version), 1);
    Put<uint32_t>(table.data(), offsetof(FlowTableHeader, FlowCount),
                  static_cast<uint32_t>(flow_sizes.size()));
    for (size_t i = 0; i < flow_sizes.size(); ++i) {
        Put<uint64_t>(table.data(), gendc::kFlowTableHeaderSize + 8 * i, flow_sizes[i]);
    }
    return table;
}

// Leaves a lasting failure: once status_ is set, the write methods produce nothing, even for
// components accepted earlier. The returns that only assert, such as an unknown flow id, do not
// pass through here and leave the builder usable.
bool GenDCDescriptorBuilder::Refuse()
{
    status_ = GC_ERR_INVALID_PARAMETER;
    return false;
}

// Stores where each flow begins, as a running sum of the sizes before it: sizes {100, 50, 30}
// become offsets {0, 100, 150}. The sums are built in a local vector, so a failure keeps the
// previous table. The current selection is not recomputed; call SelectFlow afterwards to pick up
// the new start.
bool GenDCDescriptorBuilder::SetFlowTable(const std::vector<uint64_t>& flow_sizes)
{
    if (flow_sizes.empty()) {
        GENTL_ASSERT_TEXT(false, "Empty flow mapping table specified");
        return false;
    }
    const size_t num_flows = flow_sizes.size();
    std::vector<uint64_t> offsets;
    offsets.reserve(num_flows);
    uint64_t start = 0;
    offsets.push_back(start);
    // The last flow's size only ends the buffer; no flow starts after it.
    for (size_t i = 0; i + 1 < num_flows; ++i) {
        // Compared by subtraction because the sum itself could wrap and look small.
        if (flow_sizes[i] > std::numeric_limits<uint64_t>::max() - start) {
            return Refuse();
        }
        start += flow_sizes[i];
        offsets.push_back(start);
    }
    GENTL_ASSERT(offsets.size() == num_flows);
    flow_offsets_ = std::move(offsets);
    flow_table_set_ = true;
    return true;
}

// Sets the flow id and start used by the parts added from now on; parts already added keep theirs.
// With a flow table set, an id beyond it is rejected unless the check is skipped.
bool GenDCDescriptorBuilder::SelectFlow(uint16_t flow_id)
{
    if (flow_id >= flow_offsets_.size()) {
        if (flow_table_set_ && !skip_flow_table_check_) {
            GENTL_ASSERT_TEXT(false, "Specified flow ID does not match the current flow table");
            return false;
        }
        // Without a table entry a flow starts at 0, so its flow offsets are also its data offsets.
        // Selecting flow 2 on an empty list creates three zero entries.
        flow_offsets_.resize(static_cast<size_t>(flow_id) + 1, 0);
    }
    flow_id_ = flow_id;
    flow_start_ = flow_offsets_[flow_id];
    return true;
}

// Converts an offset within the selected flow to one within the whole data: flow start 100 and
// offset 20 give 120. It also checks that offset plus size cannot wrap, which GetDataEnd relies
// on. `data_offset` may already be set when the size test fails, so use it only after a true
// return.
bool GenDCDescriptorBuilder::PlaceInFlow(uint64_t flow_offset, uint64_t size, uint64_t& data_offset) const
{
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    if (flow_offset > kMax - flow_start_) {
        return false;
    }
    data_offset = flow_start_ + flow_offset;
    return size <= kMax - data_offset;
}

// Every component enters the list here, which is where the limits behind the later narrowing casts
// are enforced: the part count fits 16 bits and the whole descriptor 32 bits.
bool GenDCDescriptorBuilder::Append(GenDCComponentDesc&& component)
{
    if (component.parts.size() > kMaxPartsPerComponent) {
        return Refuse();
    }
    // Its component offset entry, its header and its part headers.
    const uint64_t added = 8 + ComponentDescriptorSize(component);
    // The subtraction cannot go negative as long as descriptor_size_ stays within the limit, which
    // this test preserves for each addition.
    if (added > kMaxDescriptorSize - descriptor_size_) {
        return Refuse();
    }
    // The size grows only after the push succeeds, so an exception from push_back leaves the total
    // matching the list.
    components_.push_back(std::move(component));
    descriptor_size_ += added;
    return true;
}

// Describes one image as a component with a 2D part per plane, all of the same dimensions and data
// size. The group, source, region and timestamp members are copied at the time of the call, so set
// them beforehand. Empty plane lists with an explicit format add a component without parts.
bool GenDCDescriptorBuilder::AddPlanarImageComponent(const std::vector<uint64_t>& plane_offsets,
                                                     uint64_t plane_data_size, uint64_t type_id,
                                                     uint32_t size_x, uint32_t size_y,
                                                     const std::vector<uint32_t>& plane_formats,
                                                     uint32_t component_format)
{
    if (plane_offsets.size() != plane_formats.size()) {
        GENTL_ASSERT_TEXT(false, "Inconsistent planar image description");
        return false;
    }
    // Zero asks for the format to be derived from the planes. A combination without a planar
    // format returns false but leaves status_ alone, so the caller may try another description.
    if (component_format == 0) {
        component_format = PlanarFormatOf(plane_formats);
        if (component_format == 0) {
            return false;
        }
    }
    if (plane_offsets.size() > kMaxPartsPerComponent) {
        return Refuse();
    }
    GenDCComponentDesc component;
    component.TypeId = type_id;
    component.Format = component_format;
    component.GroupId = group_id;
    component.SourceId = source_id;
    component.RegionId = region_id;
    component.Timestamp = timestamp;
    component.parts.reserve(plane_offsets.size());
    for (size_t i = 0; i < plane_offsets.size(); ++i) {
        GenDCPartDesc part;
        // One plane that does not fit discards the whole component, since nothing is stored before
        // Append.
        if (!PlaceInFlow(plane_offsets[i], plane_data_size, part.DataOffset)) {
            return Refuse();
        }
        part.DataSize = plane_data_size;
        part.HeaderType = gendc::kPart2D;
        part.FlowId = flow_id_;
        // FlowOffset stays relative to the flow, while DataOffset, filled by PlaceInFlow, includes
        // the flow's start.
        part.FlowOffset = plane_offsets[i];
        part.Format = plane_formats[i];
        part.size_x = size_x;
        part.size_y = size_y;
        component.parts.push_back(part);
    }
    return Append(std::move(component));
}

// A single-plane image whose format serves both the part and the component. A format of 0 would
// trigger the planar lookup, match nothing and return false.
bool GenDCDescriptorBuilder::AddImageComponent(uint64_t flow_offset, uint64_t data_size, uint64_t type_id,
                                               uint32_t size_x, uint32_t size_y, uint32_t format)
{
    return AddPlanarImageComponent({flow_offset}, data_size, type_id, size_x, size_y, {format}, format);
}

// Describes chunk data as a metadata component with a single one-dimensional part.
bool GenDCDescriptorBuilder::AddChunkComponent(uint64_t flow_offset, uint64_t length)
{
    GenDCPartDesc part;
    // The part's Size field carries the length as a 32-bit value: a longer chunk would be described
    // shorter than its data.
    if (length > std::numeric_limits<uint32_t>::max() || !PlaceInFlow(flow_offset, length, part.DataOffset)) {
        return Refuse();
    }
    part.DataSize = length;
    part.HeaderType = gendc::kPartMetadataChunk;
    part.FlowId = flow_id_;
    part.FlowOffset = flow_offset;
    part.Format = gendc::kPfncData8;
    // A one-dimensional part keeps its length in size_y and must have size_x 1, which
    // WritePartHeader asserts. A chunk of 4096 bytes is stored as 1 by 4096.
    part.size_x = 1;
    part.size_y = static_cast<uint32_t>(length);

    GenDCComponentDesc component;
    component.TypeId = gendc::kTypeMetadata;
    component.Format = gendc::kPfncData8;
    component.GroupId = group_id;
    component.SourceId = source_id;
    component.RegionId = region_id;
    component.Timestamp = timestamp;
    component.parts.push_back(part);
    return Append(std::move(component));
}

// Finds the lowest data offset of all parts, or 0 when there are none. The `any` flag is needed
// because 0 is also a valid offset and cannot mark "nothing seen yet".
uint64_t GenDCDescriptorBuilder::GetDataStart() const
{
    bool any = false;
    uint64_t start = 0;
    for (const GenDCComponentDesc& component : components_) {
        for (const GenDCPartDesc& part : component.parts) {
            start = any ? std::min(start, part.DataOffset) : part.DataOffset;
            any = true;
        }
    }
    return start;
}

// Finds the highest end of all parts, regardless of the order they were added in; 0 when there are
// none.
uint64_t GenDCDescriptorBuilder::GetDataEnd() const
{
    uint64_t end = 0;
    for (const GenDCComponentDesc& component : components_) {
        for (const GenDCPartDesc& part : component.parts) {
            end = std::max(end, part.DataOffset + part.DataSize); // cannot wrap: checked when added
        }
    }
    return end;
}

// Writes the fields specific to the part type, then the common ones, and returns the header's
// size. With a null destination it writes nothing but returns the same size, so the measuring pass
// follows the same path.
uint64_t GenDCDescriptorBuilder::WritePartHeader(void* dest, uint64_t offset, const GenDCPartDesc& part) const
{
    uint8_t* d = static_cast<uint8_t*>(dest);
    const uint64_t size = PartHeaderSize(part.HeaderType);
    switch (part.HeaderType) {
    case gendc::kPartMetadataChunk:
    case gendc::kPart1D:
        GENTL_ASSERT(part.size_x == 1);
        if (d != nullptr) {
            Put<uint64_t>(d, offset + offsetof(Part1DHeader, Size), part.size_y); // Size: the data length
            Put<uint16_t>(d, offset + offsetof(Part1DHeader, Padding), 0);
        }
        break;
    case gendc::kPart2D:
        if (d != nullptr) {
            Put<uint32_t>(d, offset + offsetof(Part2DHeader, SizeX), part.size_x);
            Put<uint32_t>(d, offset + offsetof(Part2DHeader, SizeY), part.size_y);
            Put<uint16_t>(d, offset + offsetof(Part2DHeader, PaddingX), part.padding);
            Put<uint16_t>(d, offset + offsetof(Part2DHeader, PaddingY), 0);
        }
        break;
    default:
        GENTL_ASSERT_TEXT(false, "Non-recognized part type while building descriptor");
        break;
    }
    if (d != nullptr) {
        Put<uint16_t>(d, offset + offsetof(PartHeader, HeaderType), part.HeaderType);
        Put<uint16_t>(d, offset + offsetof(PartHeader, Flags), 0);
        Put<uint32_t>(d, offset + offsetof(PartHeader, HeaderSize), static_cast<uint32_t>(size));
        Put<uint32_t>(d, offset + offsetof(PartHeader, Format), part.Format);
        Put<uint16_t>(d, offset + offsetof(PartHeader, FlowId), part.FlowId);
        Put<uint64_t>(d, offset + offsetof(PartHeader, FlowOffset), part.FlowOffset);
        Put<uint64_t>(d, offset + offsetof(PartHeader, DataSize), part.DataSize);
        Put<uint64_t>(d, offset + offsetof(PartHeader, DataOffset), part.DataOffset);
    }
    return size;
}

// Writes the component header, its table of part offsets and the part headers behind it, returning
// the bytes taken by all three. The recorded HeaderSize covers only the header and the table. Part
// offsets count from the start of the descriptor, not of the component.
uint64_t GenDCDescriptorBuilder::WriteComponentHeader(void* dest, uint64_t offset,
                                                      const GenDCComponentDesc& component) const
{
    uint8_t* d = static_cast<uint8_t*>(dest);
    const uint64_t header_size = gendc::kComponentHeaderSize + 8 * component.parts.size();
    uint64_t part_offset = offset + header_size;
    for (size_t k = 0; k < component.parts.size(); ++k) {
        if (d != nullptr) {
            Put<uint64_t>(d, offset + gendc::kComponentHeaderSize + 8 * k, part_offset);
        }
        // Each part's returned size places the next one, so the offset table is filled while
        // walking.
        part_offset += WritePartHeader(dest, part_offset, component.parts[k]);
    }
    if (d != nullptr) {
        Put<uint16_t>(d, offset + offsetof(ComponentHeader, HeaderType), gendc::kComponentHeaderType);
        Put<uint16_t>(d, offset + offsetof(ComponentHeader, Flags), 0);
        Put<uint32_t>(d, offset + offsetof(ComponentHeader, HeaderSize), static_cast<uint32_t>(header_size));
        Put<uint16_t>(d, offset + offsetof(ComponentHeader, GroupId), component.GroupId);
        Put<uint16_t>(d, offset + offsetof(ComponentHeader, SourceId), component.SourceId);
        Put<uint16_t>(d, offset + offsetof(ComponentHeader, RegionId), component.RegionId);
        Put<uint32_t>(d, offset + offsetof(ComponentHeader, RegionOffsetX), component.RegionOffsetX);
        Put<uint32_t>(d, offset + offsetof(ComponentHeader, RegionOffsetY), component.RegionOffsetY);
        Put<uint64_t>(d, offset + offsetof(ComponentHeader, Timestamp), component.Timestamp);
        Put<uint64_t>(d, offset + offsetof(ComponentHeader, TypeId), component.TypeId);
        Put<uint32_t>(d, offset + offsetof(ComponentHeader, Format), component.Format);
        Put<uint16_t>(d, offset + offsetof(ComponentHeader, PartCount),
                      static_cast<uint16_t>(component.parts.size()));
    }
    return part_offset - offset;
}

// Returns the descriptor's size, or 0 after a refused addition. A null destination only measures.
// There is no capacity argument, so a caller passing a buffer must have made it at least the
// measured size.
size_t GenDCDescriptorBuilder::WriteDescriptor(void* dest) const
{
    if (status_ != GC_ERR_SUCCESS) {
        return 0;
    }
    uint8_t* d = static_cast<uint8_t*>(dest);
    const uint64_t header_size = gendc::kContainerHeaderSize + 8 * components_.size();
    // The first component follows the container header and its table of 8-byte component offsets.
    uint64_t offset = header_size;
    for (size_t i = 0; i < components_.size(); ++i) {
        if (d != nullptr) {
            Put<uint64_t>(d, gendc::kContainerHeaderSize + 8 * i, offset);
        }
        offset += WriteComponentHeader(dest, offset, components_[i]);
    }
    // Checks the size just walked against the total Append accumulated, catching a layout change
    // made in only one of the two.
    GENTL_ASSERT(offset == descriptor_size_);
    if (d != nullptr) {
        const uint64_t data_start = GetDataStart();
        Put<uint32_t>(d, offsetof(ContainerHeader, Signature), gendc::kSignature);
        Put<uint8_t>(d, offsetof(ContainerHeader, Version[0]), 1); // Version 1.0.0
        Put<uint8_t>(d, offsetof(ContainerHeader, Version[1]), 0);
        Put<uint8_t>(d, offsetof(ContainerHeader, Version[2]), 0);
        Put<uint16_t>(d, offsetof(ContainerHeader, HeaderType), gendc::kContainerHeaderType);
        Put<uint16_t>(d, offsetof(ContainerHeader, Flags), flags != 0 ? 1 : 0);
        Put<uint32_t>(d, offsetof(ContainerHeader, HeaderSize), static_cast<uint32_t>(header_size));
        Put<uint64_t>(d, offsetof(ContainerHeader, Id), id);
        Put<uint16_t>(d, offsetof(ContainerHeader, VariableFields), variable_fields);
        // The span from the first to the last byte described, gaps included: parts at 100 with 50
        // bytes and at 200 with 30 give offset 100 and size 130.
        Put<uint64_t>(d, offsetof(ContainerHeader, DataSize), GetDataEnd() - data_start);
        Put<uint64_t>(d, offsetof(ContainerHeader, DataOffset), data_start);
        Put<uint32_t>(d, offsetof(ContainerHeader, DescriptorSize), static_cast<uint32_t>(offset));
        Put<uint32_t>(d, offsetof(ContainerHeader, ComponentCount),
                      static_cast<uint32_t>(components_.size()));
    }
    return static_cast<size_t>(offset);
}

// The checked form for a caller's buffer. A null destination asks for the size alone and ignores
// the capacity. `size` is also set when the buffer is too small, so the caller can allocate and
// retry; after a refused addition it is left untouched.
GC_ERROR GenDCDescriptorBuilder::WriteDescriptor(void* dest, size_t capacity, size_t& size) const
{
    if (status_ != GC_ERR_SUCCESS) {
        return status_;
    }
    size = WriteDescriptor(nullptr);
    if (dest == nullptr) {
        return GC_ERR_SUCCESS;
    }
    if (capacity < size) {
        return GC_ERR_BUFFER_TOO_SMALL;
    }
    WriteDescriptor(dest);
    return GC_ERR_SUCCESS;
}

// Measures, allocates exactly that much and writes. An empty vector means an earlier addition was
// refused, as an accepted descriptor has at least its container header.
std::vector<uint8_t> GenDCDescriptorBuilder::BuildDescriptor() const
{
    const size_t size = WriteDescriptor(nullptr);
    std::vector<uint8_t> descriptor(size);
    if (size != 0) {
        WriteDescriptor(descriptor.data());
    }
    return descriptor;
}

} // namespace GenTLCore
