/*
 * Lays out a GenDC container in one byte vector from plain specs, and reports where every header
 * and data block landed. A test fills PartSpec and ComponentSpec values, often through chunkPart()
 * or imagePart(), and hands them to build(). That function first walks the specs to fix all
 * offsets, then writes the fields at those offsets with the put helpers. Declared sizes are
 * written as given and never checked against the data, so a spec can contradict itself on purpose.
 */
#pragma once
// Builds GenDC containers field by field for the parser's tests, with the offsets of every header so
// that a case can break exactly one field.

#include <cstdint>
#include <cstring>
#include <vector>

namespace gendctest {

// The put helpers overwrite bytes already in the vector, in the host's byte order, and do not grow
// or check it: `at` plus the field's width must lie within b.size(). Going through memcpy keeps
// odd offsets legal.
inline void put16(std::vector<uint8_t>& b, uint64_t at, uint16_t v)
{
    std::memcpy(b.data() + at, &v, 2);
}
inline void put32(std::vector<uint8_t>& b, uint64_t at, uint32_t v)
{
    std::memcpy(b.data() + at, &v, 4);
}
inline void put64(std::vector<uint8_t>& b, uint64_t at, uint64_t v)
{
    std::memcpy(b.data() + at, &v, 8);
}

struct PartSpec {
    uint16_t headerType = 0x4200;
    uint32_t headerSize = 56;
    uint32_t format = 0x01100005;
    std::vector<uint8_t> data;
    // Independent of data.size(), so a header can promise more than the part holds.
    uint64_t size = 0;  // 1-D Size field (chunk region length); SizeX for 2-D
    uint32_t sizeY = 1; // 2-D only
};

struct ComponentSpec {
    uint64_t typeId = 1;
    uint32_t format = 0x01100005;
    std::vector<PartSpec> parts;
};

struct Built {
    std::vector<uint8_t> bytes;
    std::vector<uint64_t> componentOffsets;
    std::vector<std::vector<uint64_t>> partOffsets; // per component
    std::vector<std::vector<uint64_t>> dataOffsets; // per component, per part
};

// Container header, then each component header followed by its part headers, then all data.
inline Built build(const std::vector<ComponentSpec>& components, uint64_t id = 42)
{
    Built out;
    // First pass, offsets only. With one component and one part of header size 56, the component
    // header lands at 64, the part header at 120 and the data at 176.
    uint64_t at = 56 + 8 * components.size();
    for (const auto& c : components) {
        out.componentOffsets.push_back(at);
        at += 48 + 8 * c.parts.size();
        std::vector<uint64_t> parts;
        for (const auto& p : c.parts) {
            parts.push_back(at);
            // The fields written for every part reach byte 40, so that much room is kept even when
            // the spec declares a smaller header; the declared size is still what gets written.
            at += p.headerSize < 40 ? 40 : p.headerSize;
        }
        out.partOffsets.push_back(parts);
    }
    const uint64_t descriptorSize = at;
    for (const auto& c : components) {
        std::vector<uint64_t> data;
        for (const auto& p : c.parts) {
            data.push_back(at);
            at += p.data.size();
        }
        out.dataOffsets.push_back(data);
    }
    auto& b = out.bytes;
    // Zero fill: any field not written below reads as 0.
    b.assign(at, 0);
    put32(b, 0, 0x43444E47);
    b[4] = 1;
    put16(b, 8, 0x1000);
    put32(b, 12, static_cast<uint32_t>(56 + 8 * components.size()));
    put64(b, 16, id);
    put64(b, 32, at - descriptorSize);
    put64(b, 40, descriptorSize);
    put32(b, 48, static_cast<uint32_t>(descriptorSize));
    put32(b, 52, static_cast<uint32_t>(components.size()));
    for (size_t i = 0; i < components.size(); ++i) {
        const auto& c = components[i];
        const uint64_t co = out.componentOffsets[i];
        put64(b, 56 + 8 * i, co);
        put16(b, co, 0x2000);
        put32(b, co + 4, static_cast<uint32_t>(48 + 8 * c.parts.size()));
        put16(b, co + 10, static_cast<uint16_t>(i));
        put16(b, co + 12, 7);
        put64(b, co + 24, 123456789);
        put64(b, co + 32, c.typeId);
        put32(b, co + 40, c.format);
        put16(b, co + 46, static_cast<uint16_t>(c.parts.size()));
        for (size_t j = 0; j < c.parts.size(); ++j) {
            const auto& p = c.parts[j];
            const uint64_t po = out.partOffsets[i][j];
            put64(b, co + 48 + 8 * j, po);
            put16(b, po, p.headerType);
            put32(b, po + 4, p.headerSize);
            put32(b, po + 8, p.format);
            put64(b, po + 24, p.data.size());
            put64(b, po + 32, out.dataOffsets[i][j]);
            // A header declared shorter than 48 bytes gets no size field. Otherwise the same eight
            // bytes hold one 64-bit size, or two 32-bit sizes when the type's high byte is 0x42.
            if (p.headerSize >= 48 && (p.headerType & 0xFF00) != 0x4200)
                put64(b, po + 40, p.size);
            else if (p.headerSize >= 48) {
                put32(b, po + 40, static_cast<uint32_t>(p.size));
                put32(b, po + 44, p.sizeY);
            }
            if (!p.data.empty())
                std::memcpy(b.data() + out.dataOffsets[i][j], p.data.data(), p.data.size());
        }
    }
    return out;
}

// Chunk region: each chunk's data followed by its id and length, in the order given.
struct ChunkSpec {
    uint32_t id;
    std::vector<uint8_t> data;
};
inline std::vector<uint8_t> chunkRegion(const std::vector<ChunkSpec>& chunks)
{
    std::vector<uint8_t> r;
    for (const auto& c : chunks) {
        r.insert(r.end(), c.data.begin(), c.data.end());
        // The id and length come after the data, so a chunk of 3 bytes takes 11 in the region.
        const uint32_t trailer[2] = {c.id, static_cast<uint32_t>(c.data.size())};
        const auto* t = reinterpret_cast<const uint8_t*>(trailer);
        r.insert(r.end(), t, t + 8);
    }
    return r;
}

inline PartSpec chunkPart(std::vector<uint8_t> region)
{
    PartSpec p;
    p.headerType = 0x4000;
    p.headerSize = 64;
    p.format = 0x01080116;
    // Must be read before the move below empties `region`.
    p.size = region.size();
    p.data = std::move(region);
    return p;
}

inline PartSpec imagePart(uint32_t w, uint32_t h, uint32_t format = 0x01100005)
{
    PartSpec p;
    p.headerType = 0x4200;
    p.headerSize = 56;
    p.format = format;
    p.size = w;
    p.sizeY = h;
    // Two bytes a pixel whatever `format` says; the widening cast keeps w * h from wrapping at 32
    // bits.
    p.data.assign(static_cast<size_t>(w) * h * 2, 0x5A);
    return p;
}

} // namespace gendctest
