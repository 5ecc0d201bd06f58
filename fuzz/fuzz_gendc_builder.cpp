// Arbitrary bytes as a sequence of GenDC descriptor builder calls (flow tables, flow selection, image,
// planar and chunk components with any offsets and sizes).  Whatever the figures, the builder either
// refuses them or writes a descriptor of exactly the size it announced; a descriptor whose data fits a
// small container is then read back by the SDK's container parser, part by part.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/DebugOutput.h"
#include "sdk/stream/GenDCDecoder.h"
#include "vezer_izov/modules/GenDCProtocolSupport.h"
#include "vezer_izov/runtime/MiscUtils.h"

using namespace GenTLCore;

namespace {

class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool More() const { return pos_ < size_; }
    uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint64_t Raw(size_t n)
    {
        uint64_t v = 0;
        for (size_t i = 0; i < n; ++i)
            v |= static_cast<uint64_t>(Byte()) << (8 * i);
        return v;
    }
    // Mostly small figures, so that descriptors are parsed; sometimes any 64-bit value.
    uint64_t Figure() { return (Byte() & 3) == 0 ? Raw(8) : Raw(2); }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

// Inconsistent calls (an unknown flow with a table set, planar lists of different lengths) are internal
// errors that answer false; here they only need to come back.
void IgnoreAssertion(const char*, const char*, int) {}

constexpr uint32_t kPlaneFormats[] = {0x012000BD, 0x012000BE, 0x012000BF, 0x010800C9, 0x010800CD, 0x010800D1};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = [] {
        platform::SetDebugOutputSink([](std::string_view) {});
        SetAssertionHandler(&IgnoreAssertion);
        return true;
    }();
    (void)quiet;

    Input in(data, size);
    GenDCDescriptorBuilder builder;
    for (int ops = 0; in.More() && ops < 64; ++ops) {
        switch (in.Byte() % 6) {
        case 0: {
            std::vector<uint64_t> sizes(in.Byte() % 4);
            for (auto& s : sizes)
                s = in.Figure();
            builder.SetFlowTable(sizes);
            break;
        }
        case 1:
            if (in.Byte() & 1)
                builder.SkipFlowTableCheck();
            builder.SelectFlow(in.Byte() % 8);
            break;
        case 2: {
            const uint64_t offset = in.Figure(), length = in.Figure();
            builder.AddImageComponent(offset, length, in.Raw(2), static_cast<uint32_t>(in.Raw(2)),
                                      static_cast<uint32_t>(in.Raw(2)), static_cast<uint32_t>(in.Raw(4)));
            break;
        }
        case 3: {
            const uint64_t offset = in.Figure(), length = in.Figure();
            builder.AddChunkComponent(offset, length);
            break;
        }
        case 4: {
            std::vector<uint64_t> offsets(in.Byte() % 4);
            std::vector<uint32_t> formats(offsets.size() + (in.Byte() % 8 == 0 ? 1 : 0));
            for (auto& o : offsets)
                o = in.Figure();
            for (auto& f : formats)
                f = kPlaneFormats[in.Byte() % 6];
            const uint64_t plane_size = in.Figure();
            builder.AddPlanarImageComponent(offsets, plane_size, 4, 2, 2, formats,
                                            in.Byte() & 1 ? 0 : 0x02180021);
            break;
        }
        default:
            builder.id = in.Raw(8);
            builder.flags = in.Byte();
            builder.SetVariableFields(static_cast<uint16_t>(in.Raw(2)));
            break;
        }
    }

    const size_t announced = builder.WriteDescriptor(nullptr);
    const std::vector<uint8_t> descriptor = builder.BuildDescriptor();
    Check(descriptor.size() == announced);
    if (builder.GetStatus() != GC_ERR_SUCCESS) {
        Check(announced == 0);
        return 0;
    }
    const auto& components = builder.GetComponents();
    Check(announced >= gendc::kContainerHeaderSize &&
          gendc::ContainerDescriptorSize(descriptor.data()) == announced);
    Check(gendc::ContainerComponentCount(descriptor.data()) == components.size());
    size_t written = 0;
    Check(builder.WriteDescriptor(nullptr, 0, written) == GC_ERR_SUCCESS && written == announced);
    std::vector<uint8_t> short_area(announced - 1, 0x5A);
    Check(builder.WriteDescriptor(short_area.data(), short_area.size(), written) == GC_ERR_BUFFER_TOO_SMALL);

    // Parse back when the data lies in a small container, every chunk region lies in the zeros after the
    // descriptor (the parser reads chunk trailers from the data), and the parser's object budget (one
    // per part and one per 8 bytes of a chunk region) cannot run out.
    const uint64_t end = builder.GetDataEnd();
    const uint64_t container_size = end > announced ? end : announced;
    if (container_size > (1u << 20))
        return 0;
    uint64_t objects = 0;
    for (const auto& component : components)
        for (const auto& part : component.parts) {
            objects += 1;
            if (part.HeaderType == gendc::kPartMetadataChunk) {
                if (part.DataOffset < announced || part.DataSize / 8 > GenDCPartChunk::kMaxChunks)
                    return 0;
                objects += part.DataSize / 8;
            }
        }
    if (objects > container_size / 8)
        return 0;
    std::vector<uint8_t> container(container_size, 0);
    std::memcpy(container.data(), descriptor.data(), descriptor.size());
    GenDCDecoder decoder;
    Check(decoder.Parse(container.data(), static_cast<uint32_t>(container.size())));
    const auto parsed = decoder.GetComponents();
    Check(parsed.size() == components.size());
    for (size_t i = 0; i < parsed.size(); ++i) {
        Check(parsed[i]->GetTypeId() == components[i].TypeId &&
              parsed[i]->GetFormat() == components[i].Format);
        const auto parts = parsed[i]->GetParts();
        Check(parts.size() == components[i].parts.size());
        for (size_t k = 0; k < parts.size(); ++k) {
            const GenDCPartDesc& want = components[i].parts[k];
            Check(parts[k]->GetHeaderType() == want.HeaderType);
            Check(parts[k]->GetData() == container.data() + want.DataOffset);
            Check(parts[k]->GetDataSize() == want.DataSize);
        }
    }
    return 0;
}
