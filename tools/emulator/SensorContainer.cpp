/*
 * Builds and reads the byte form of the control connection's containers, and writes the XML text
 * that goes into command replies. The two convenience forms of buildWrapper end in the one that
 * takes a list, so lengths and checksum are laid down in one place. parseWrapper reverses it and
 * hands back views, so the parsed bytes must outlive the result.
 */
#include "tools/emulator/SensorContainer.h"

#include "sdk/stream/Crc32c.h"
#include "tools/emulator/ByteOrder.h"

#include <stdexcept>

namespace emu {

// Adds up the size first, then fills the buffer in one pass. A single payload of 5 bytes gives 12
// + 8 + 5 = 25 bytes, with 13 in the nested length field and the checksum over the first 21.
std::vector<uint8_t> buildWrapper(std::span<const NestedContainer> nested)
{
    size_t total = kWrapperOverhead;
    for (const auto& n : nested)
        total += 8 + n.payload.size();
    // Nested lengths are smaller than the total, so this one test covers their 32-bit fields too.
    if (total > UINT32_MAX)
        throw std::length_error("sensor container larger than its length field");
    std::vector<uint8_t> out(total);
    uint8_t* p = out.data();
    putLe32(p, kWrapperId);
    putLe32(p + 4, static_cast<uint32_t>(total));
    p += 8;
    for (const auto& n : nested) {
        putLe32(p, n.id);
        putLe32(p + 4, static_cast<uint32_t>(8 + n.payload.size()));
        if (!n.payload.empty())
            std::memcpy(p + 8, n.payload.data(), n.payload.size());
        p += 8 + n.payload.size();
    }
    putLe32(p, crc32c(out.data(), static_cast<uint32_t>(total - 4)));
    return out;
}

std::vector<uint8_t> buildWrapper(uint32_t id, std::span<const uint8_t> payload)
{
    const NestedContainer one{id, payload};
    return buildWrapper(std::span<const NestedContainer>(&one, 1));
}

std::vector<uint8_t> buildWrapper(uint32_t id, std::string_view payload)
{
    return buildWrapper(
        id, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
}

std::optional<ParsedWrapper> parseWrapper(std::span<const uint8_t> bytes)
{
    if (bytes.size() < kWrapperOverhead || getLe32(bytes.data()) != kWrapperId)
        return std::nullopt;
    const uint32_t length = getLe32(bytes.data() + 4);
    if (length != bytes.size())
        return std::nullopt;
    ParsedWrapper result;
    // A bad checksum does not make the parse fail; the caller has to look at crcOk.
    result.crcOk = crc32c(bytes.data(), length - 4) == getLe32(bytes.data() + length - 4);
    size_t pos = 8;
    const size_t end = length - 4;
    while (pos < end) {
        if (end - pos < 8)
            return std::nullopt;
        const uint32_t id = getLe32(bytes.data() + pos);
        const uint32_t n = getLe32(bytes.data() + pos + 4);
        // A length counts its own 8-byte header: below 8 the payload size would wrap round, and
        // above the rest it would reach into the trailer.
        if (n < 8 || n > end - pos)
            return std::nullopt;
        result.nested.push_back({id, bytes.subspan(pos + 8, n - 8)});
        pos += n;
    }
    return result;
}

std::string xmlEscape(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string buildReplyXml(const ReplyFields& fields)
{
    std::string xml = "<return>" + std::to_string(fields.returnCode) + "</return>";
    xml += "<command>" + xmlEscape(fields.command) + "</command>";
    auto add = [&xml](const char* name, const std::optional<std::string>& value) {
        if (value)
            xml += std::string("<") + name + ">" + xmlEscape(*value) + "</" + name + ">";
    };
    add("current", fields.current);
    add("min", fields.min);
    add("max", fields.max);
    return xml;
}

} // namespace emu
