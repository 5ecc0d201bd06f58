#pragma once
// The five GenApi documents that the producer serves, one per kind of GenTL module: their exact bytes,
// their file names and the SHA-1 digests of those bytes.  The bytes are constant data of the library,
// built from the document files at build time; nothing is generated at run time, so every process
// serves the same texts.  All answers live until the process exits and may be read by any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace GenTLCore::Quorvel {

enum class GenApiDocumentKind { kSystem, kInterface, kLocalDevice, kDataStream, kRemoteDevice };

inline constexpr std::array<GenApiDocumentKind, 5> kGenApiDocumentKinds = {
    GenApiDocumentKind::kSystem, GenApiDocumentKind::kInterface, GenApiDocumentKind::kLocalDevice,
    GenApiDocumentKind::kDataStream, GenApiDocumentKind::kRemoteDevice};

inline constexpr std::size_t kGenApiDigestSize = 20;
using GenApiDigest = std::array<uint8_t, kGenApiDigestSize>;

// The file name announced in the module's URL, e.g. "Zentrov_Quorvel_System_1_0_0_261002141028.xml".
std::string_view GenApiDocumentFileName(GenApiDocumentKind kind);

// The document exactly as served: no terminating zero byte, its size is its length.
std::string_view GenApiDocumentText(GenApiDocumentKind kind);

// SHA-1 of GenApiDocumentText(kind), computed once on first use.
const GenApiDigest& GenApiDocumentSha1(GenApiDocumentKind kind);

// The remote device file name up to and including the underscore after the module word.
inline constexpr std::string_view kRemoteDeviceXmlFilePrefix = "Zentrov_Quorvel_Remotedevice_";

// The document version that every file name and every root element carries.
inline constexpr int32_t kGenApiXmlFileVersionMajor = 1;
inline constexpr int32_t kGenApiXmlFileVersionMinor = 0;
inline constexpr int32_t kGenApiXmlFileVersionSubMinor = 0;

} // namespace GenTLCore::Quorvel
