#pragma once
// The sensor's own container format on the control connection: an 8-byte header (id, total length),
// nested containers of the same form, and for the top-level wrapper a CRC-32C trailer.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace emu {

constexpr uint32_t kWrapperId = 0x0410FFFF;
constexpr uint32_t kCommandReplyId = 0x042A1001;
constexpr uint32_t kDescriptorId = 0x042A0201;
constexpr uint32_t kUserSetFileId = 0x043A1101;
constexpr uint32_t kLinearisationTableId = 0x04FA0101;

// Header (8) plus trailer (4): the smallest wrapper.
constexpr size_t kWrapperOverhead = 12;

struct NestedContainer {
    uint32_t id;
    std::span<const uint8_t> payload;
};

// A wrapper holding the given nested containers in order, its last 4 bytes the CRC-32C (register
// started at all ones, no final inversion) of every byte before them.
std::vector<uint8_t> buildWrapper(std::span<const NestedContainer> nested);
std::vector<uint8_t> buildWrapper(uint32_t id, std::span<const uint8_t> payload);
std::vector<uint8_t> buildWrapper(uint32_t id, std::string_view payload);

struct ParsedWrapper {
    bool crcOk = false;
    std::vector<NestedContainer> nested; // views into the parsed bytes
};

// Reads a complete wrapper; nothing when the header or the nesting does not hold together.
std::optional<ParsedWrapper> parseWrapper(std::span<const uint8_t> bytes);

// Escapes the five XML special characters so that echoed command text can never change the reply's
// structure.
std::string xmlEscape(std::string_view text);

struct ReplyFields {
    int returnCode = 0;
    std::string command;
    std::optional<std::string> current;
    std::optional<std::string> min;
    std::optional<std::string> max;
};

// Reply XML: top-level elements without an enclosing root, return first.
std::string buildReplyXml(const ReplyFields& fields);

} // namespace emu
