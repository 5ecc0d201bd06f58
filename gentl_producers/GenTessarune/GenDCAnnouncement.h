#pragma once
// The GenDC announcement of a sensor's scans: what it is computed from and the descriptor builder.  The
// sensor interface serves it (GetGenDCDescriptor, GetFlowSizes, GetFlowMappingTable); this header holds
// the parts that need no sensor, so that a test can build a descriptor of any scan size.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace GenTLCore::Quorvel {

// What the GenDC announcement is computed from.
struct DescriptorParams {
    uint64_t width = 0;
    uint64_t height = 0;
    bool chunk_mode_active = false;
    bool chunk_enable = false;
};

// The descriptor of a scan of the given size: its byte count, and its bytes in `out` when an area of at
// least that size is given.  Without an area and without flow sizes only the size is computed (it depends
// only on the number of components).  0 when the scan size cannot be described: byte offsets or sizes
// that would not fit in 64 bits.
size_t BuildGenDCDescriptor(uint8_t* out, size_t out_size, const DescriptorParams& params,
                            uint16_t variable_fields, const std::vector<uint64_t>& flow_sizes);

} // namespace GenTLCore::Quorvel
