#pragma once
// GenDC container descriptors and flow mapping tables, built for a producer that announces how its
// buffers will be laid out before any data arrives.
//
// A GenDCDescriptorBuilder collects component and part descriptions and writes the descriptor of a GenDC
// 1.0 container: the container header, then each component header followed at once by its part headers.
// It never touches buffers or payload data; it only says where the data lies (flow start plus offset
// within the flow).  Every multi-byte field is little-endian.
//
// The descriptions may come from a consumer's or an engine's figures, so a description the container
// format cannot carry (an offset or end past 2^64, more than 65535 parts in a component, a chunk longer
// than its 32-bit size, a descriptor of 4 GiB or more, flow sizes whose sums wrap) is refused: the call
// answers false, records nothing and leaves the builder failed with GC_ERR_INVALID_PARAMETER, so a
// caller that missed the false still gets no descriptor rather than a wrong one.  Programming errors
// (an empty flow table, an unknown flow, planar lists of different lengths, a part of unknown type) are
// internal-error assertions, after which the operation answers false or writes what it can.
//
// A builder is a plain value used by one thread.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vezer_izov/runtime/GenTL.h"
#include "wire/GenDCWire.h"

namespace GenTLCore {

struct GenDCPartDesc {
    uint64_t DataSize = 0;
    uint64_t DataOffset = 0; // from the start of the buffer: flow start plus FlowOffset
    uint16_t HeaderType = 0;
    uint16_t FlowId = 0;
    uint64_t FlowOffset = 0; // within the flow
    uint32_t Format = 0;     // PFNC
    uint32_t size_x = 0;
    uint32_t size_y = 0;
    uint16_t padding = 0;
    // Carried for the header layouts that have them; always zero and never written.
    uint64_t reserved_a = 0;
    uint64_t reserved_b = 0;
    uint8_t reserved_c = 0;
};

struct GenDCComponentDesc {
    uint64_t TypeId = 0;
    uint32_t Format = 0; // PFNC
    uint32_t RegionOffsetX = 0;
    uint32_t RegionOffsetY = 0;
    uint16_t GroupId = 0;
    uint16_t SourceId = 0;
    uint16_t RegionId = 0;
    uint64_t Timestamp = 0;
    std::vector<GenDCPartDesc> parts;
};

// The PFNC planar format whose planes are exactly these formats in this order; 0 when there is none.
// The table is built once per process on first use.
uint32_t PlanarFormatOf(const std::vector<uint32_t>& plane_formats);

// The GenDC flow mapping table of these flow sizes: 16 + 8 n bytes.  Empty when the table's 32-bit size
// field cannot hold its length.
std::vector<uint8_t> BuildFlowMappingTable(const std::vector<uint64_t>& flow_sizes);

class GenDCDescriptorBuilder {
public:
    GenDCDescriptorBuilder() = default;

    // Flow offsets become the running sums {0, s0, s0 + s1, ...}, one per flow.  An empty list is an
    // internal error and leaves the table as it was; sums that wrap are refused.  False either way.
    bool SetFlowTable(const std::vector<uint64_t>& flow_sizes);
    // For descriptors built without a flow table: SelectFlow then accepts any flow id.
    void SkipFlowTableCheck() { skip_flow_table_check_ = true; }
    // Makes the flow current for the parts added after it.  Without a flow table (never set, or the
    // check skipped) a missing flow is added with start offset 0; with a table an unknown flow is an
    // internal error and answers false, the current flow unchanged.
    bool SelectFlow(uint16_t flow_id);

    // One component with one 2D part per plane, in plane order; plane i at plane_offsets[i] within the
    // current flow.  A component format of 0 is looked up from the plane formats (false when there is
    // no such planar format).  Lists of different lengths are an internal error (false).
    bool AddPlanarImageComponent(const std::vector<uint64_t>& plane_offsets, uint64_t plane_data_size,
                                 uint64_t type_id, uint32_t size_x, uint32_t size_y,
                                 const std::vector<uint32_t>& plane_formats, uint32_t component_format);
    // One component with one 2D part.
    bool AddImageComponent(uint64_t flow_offset, uint64_t data_size, uint64_t type_id, uint32_t size_x,
                           uint32_t size_y, uint32_t format);
    // A chunk component (TypeId 0x8001, Data8) with one metadata part of that length.
    bool AddChunkComponent(uint64_t flow_offset, uint64_t length);

    void SetVariableFields(uint16_t value) { variable_fields = value; }
    void ClearId() { id = 0; }
    void ClearTimestamp() { timestamp = 0; }
    void ClearIds() { group_id = source_id = region_id = 0; }

    // The descriptor in a zero-filled vector of exactly its size; empty when the builder failed.
    std::vector<uint8_t> BuildDescriptor() const;
    // Writes the descriptor's fields into dest (bytes the layout leaves unwritten keep their value) and
    // returns its size; with a null dest only the size.  dest must hold that size.  0 when the builder
    // failed (nothing written).
    size_t WriteDescriptor(void* dest) const;
    // The same into an area of `capacity` bytes; `size` receives the descriptor size in every case but
    // a failed builder.  GC_ERR_BUFFER_TOO_SMALL (nothing written) when the area is shorter,
    // GC_ERR_INVALID_PARAMETER when the builder failed.  A null dest only sizes.
    GC_ERROR WriteDescriptor(void* dest, size_t capacity, size_t& size) const;
    // The steps of WriteDescriptor: a component header with its part headers at `offset` (the size they
    // cover), and one part header (its size).  Null dest: sizes only.
    uint64_t WriteComponentHeader(void* dest, uint64_t offset, const GenDCComponentDesc& component) const;
    uint64_t WritePartHeader(void* dest, uint64_t offset, const GenDCPartDesc& part) const;

    // Smallest part DataOffset, and largest part DataOffset + DataSize; 0 without parts.
    uint64_t GetDataStart() const;
    uint64_t GetDataEnd() const;

    // GC_ERR_SUCCESS, or GC_ERR_INVALID_PARAMETER once a description was refused.
    GC_ERROR GetStatus() const { return status_; }
    const std::vector<GenDCComponentDesc>& GetComponents() const { return components_; }
    const std::vector<uint64_t>& GetFlowOffsets() const { return flow_offsets_; }
    uint16_t GetFlowId() const { return flow_id_; }
    uint64_t GetFlowStart() const { return flow_start_; }

    // Header values: the ids and timestamp are copied into each new component, the rest go to the
    // container header (Flags is written as 1 when set).
    uint16_t group_id = 0;
    uint16_t source_id = 0;
    uint16_t region_id = 0;
    uint64_t timestamp = 0;
    uint8_t flags = 0;
    uint16_t variable_fields = 0;
    uint64_t id = 0;

private:
    // Appends the component when the container can carry it; otherwise fails the builder.
    bool Append(GenDCComponentDesc&& component);
    bool Refuse();
    // flow start + offset, and that plus size, both without wrapping.
    bool PlaceInFlow(uint64_t flow_offset, uint64_t size, uint64_t& data_offset) const;

    std::vector<GenDCComponentDesc> components_;
    uint16_t flow_id_ = 0;
    uint64_t flow_start_ = 0;
    std::vector<uint64_t> flow_offsets_{0};
    bool flow_table_set_ = false;
    bool skip_flow_table_check_ = false;
    // Size of the descriptor of the components so far; kept below 4 GiB by Append.
    uint64_t descriptor_size_ = gendc::kContainerHeaderSize;
    GC_ERROR status_ = GC_ERR_SUCCESS;
};

} // namespace GenTLCore
