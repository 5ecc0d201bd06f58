/*
 * Serves embedded GenApi documents from one constant table of file name, bytes and size. Name,
 * text and digest queries all go through Entry, which turns the kind into a checked table index.
 * The first digest query hashes the whole table at once; later ones only read the stored result.
 */
#include "gentl_producers/GenTessarune/genapi/GenApiDocuments.h"

#include <openssl/sha.h>

#include <cstdlib>

namespace GenTLCore::Quorvel {

namespace embedded {
extern const unsigned char kSystemXml[];
extern const std::size_t kSystemXmlSize;
extern const unsigned char kInterfaceXml[];
extern const std::size_t kInterfaceXmlSize;
extern const unsigned char kLocaldeviceXml[];
extern const std::size_t kLocaldeviceXmlSize;
extern const unsigned char kDatastreamXml[];
extern const std::size_t kDatastreamXmlSize;
extern const unsigned char kRemotedeviceXml[];
extern const std::size_t kRemotedeviceXmlSize;
} // namespace embedded

namespace {

struct DocumentEntry {
    std::string_view file_name;
    const unsigned char* bytes;
    // A pointer, because the size is defined elsewhere and its value is no constant expression
    // here, while its address can go into a constexpr table.
    const std::size_t* size;
};

// In the order of GenApiDocumentKind.
constexpr std::array<DocumentEntry, 5> kDocuments = {{
    {"Zentrov_Quorvel_System_1_0_0_261002141028.xml", embedded::kSystemXml, &embedded::kSystemXmlSize},
    {"Zentrov_Quorvel_Interface_1_0_0_261002141028.xml", embedded::kInterfaceXml,
     &embedded::kInterfaceXmlSize},
    {"Zentrov_Quorvel_Localdevice_1_0_0_261002141028.xml", embedded::kLocaldeviceXml,
     &embedded::kLocaldeviceXmlSize},
    {"Zentrov_Quorvel_Datastream_1_0_0_261002141028.xml", embedded::kDatastreamXml,
     &embedded::kDatastreamXmlSize},
    {"Zentrov_Quorvel_Remotedevice_1_0_0_261002141028.xml", embedded::kRemotedeviceXml,
     &embedded::kRemotedeviceXmlSize},
}};

const DocumentEntry& Entry(GenApiDocumentKind kind)
{
    // Unsigned conversion turns a negative kind into a huge index, so the single comparison below
    // covers both ends: 0 to 4 pass.
    const auto index = static_cast<std::size_t>(kind);
    if (index >= kDocuments.size())
        std::abort(); // only a cast from an invalid number gets here
    return kDocuments[index];
}

} // namespace

std::string_view GenApiDocumentFileName(GenApiDocumentKind kind)
{
    return Entry(kind).file_name;
}

std::string_view GenApiDocumentText(GenApiDocumentKind kind)
{
    const DocumentEntry& entry = Entry(kind);
    return {reinterpret_cast<const char*>(entry.bytes), *entry.size};
}

const GenApiDigest& GenApiDocumentSha1(GenApiDocumentKind kind)
{
    // A function-local static is initialised exactly once, also when several threads ask first.
    static const std::array<GenApiDigest, kDocuments.size()> digests = [] {
        std::array<GenApiDigest, kDocuments.size()> all{};
        // SHA1 writes 20 bytes, exactly one GenApiDigest; digest i must stay at its document's
        // table position.
        for (std::size_t i = 0; i < kDocuments.size(); ++i)
            SHA1(kDocuments[i].bytes, *kDocuments[i].size, all[i].data());
        return all;
    }();
    // Entry returns a reference into kDocuments, so subtracting the table's start recovers the
    // checked index: kDataStream gives 3.
    return digests[static_cast<std::size_t>(&Entry(kind) - kDocuments.data())];
}

} // namespace GenTLCore::Quorvel
