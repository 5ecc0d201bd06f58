// GenApi documents as the library embeds them: the bytes equal the document files, the digests equal
// SHA-1 of those bytes as an outside tool computes it, the file names are the announced ones, and no
// document changes without a new VersionGuid.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "gentl_producers/GenTessarune/genapi/GenApiDocuments.h"

namespace {

using GenTLCore::Quorvel::GenApiDocumentFileName;
using GenTLCore::Quorvel::GenApiDocumentKind;
using GenTLCore::Quorvel::GenApiDocumentSha1;
using GenTLCore::Quorvel::GenApiDocumentText;
using GenTLCore::Quorvel::kGenApiDocumentKinds;
using GenTLCore::Quorvel::kRemoteDeviceXmlFilePrefix;

struct NameCase {
    GenApiDocumentKind kind;
    const char* file_name;
    std::size_t length;
};

constexpr std::array<NameCase, 5> kNames = {{
    {GenApiDocumentKind::kSystem, "Zentrov_Quorvel_System_1_0_0_261002141028.xml", 45},
    {GenApiDocumentKind::kInterface, "Zentrov_Quorvel_Interface_1_0_0_261002141028.xml", 48},
    {GenApiDocumentKind::kLocalDevice, "Zentrov_Quorvel_Localdevice_1_0_0_261002141028.xml", 50},
    {GenApiDocumentKind::kDataStream, "Zentrov_Quorvel_Datastream_1_0_0_261002141028.xml", 49},
    {GenApiDocumentKind::kRemoteDevice, "Zentrov_Quorvel_Remotedevice_1_0_0_261002141028.xml", 51},
}};

// Every released version of every document: its VersionGuid and the SHA-1 of its bytes.  A changed
// document must carry a VersionGuid of its own, and its pair is added here; rows are never removed, so
// no VersionGuid can come back with other bytes.
struct ReleasedVersion {
    GenApiDocumentKind kind;
    const char* version_guid;
    const char* sha1;
};

constexpr ReleasedVersion kReleased[] = {
    {GenApiDocumentKind::kSystem, "203D4257-1C23-4DA2-B42C-F6F10C0CB180",
     "836cd0ee2ce8d506ad5c7a51ffd3fe48152dfdc4"},
    {GenApiDocumentKind::kInterface, "A7109E7C-A45E-4E39-AC24-5FD51DE6C0D2",
     "5fb0ff49ad90483030bf89a26b5f3f592d900cc6"},
    {GenApiDocumentKind::kLocalDevice, "B3304736-9674-4C38-92B9-24F873D372DE",
     "591b89030b409ccac83d1dbf3f96850dfc845512"},
    {GenApiDocumentKind::kDataStream, "1FB6C896-0F6B-417F-9EE4-BA3AF42E7B48",
     "b5f65964a7a1ae775fffb8582bd97033af60f713"},
    {GenApiDocumentKind::kRemoteDevice, "EA441010-1AAC-42EE-8D92-C4FE9C0D3CA4",
     "577c2906dfb08f876ffff98b33a1bf7a58d447d1"},
    {GenApiDocumentKind::kDataStream, "4E2E5CE8-BAB3-4112-AD99-8B92CCB9B886",
     "fd675709990a4c784e7e5fe8009bfb6b8aec5aa8"},
    {GenApiDocumentKind::kInterface, "9357B399-3F02-4807-836A-FFFCD01ABA6B",
     "27ae87308887f95b511ba5702b30761b26b53aea"},
    {GenApiDocumentKind::kLocalDevice, "F1D86CAA-1E27-4F0D-92BA-D8572530A99D",
     "1dfd30e0d6daeb3704ff2891ba37059bd1e129da"},
    {GenApiDocumentKind::kRemoteDevice, "FFABD8E9-0D66-4A42-B9D1-3C927A355AF7",
     "5419c14b475258fd692e4960d6285f72b2524310"},
    {GenApiDocumentKind::kRemoteDevice, "145BD5C0-783E-4BF8-8426-DF0560DA4993",
     "007653a574782bb1d4d51cf9f0cc126ddb5071b0"},
    {GenApiDocumentKind::kRemoteDevice, "D8FFAD07-4FF1-4041-9DA4-EF1BCA34E2B1",
     "0d17476a97bebf04a0e99cde4f1479fbb29428be"},
    {GenApiDocumentKind::kRemoteDevice, "6FF1C9A5-8288-43A6-9201-2365DAFD2197",
     "071df6b641c8fb0d59f8f917d5ddfc9857b8e611"},
};

std::string DocumentPath(GenApiDocumentKind kind)
{
    return std::string(GENAPI_DOCUMENT_DIR) + "/" + std::string(GenApiDocumentFileName(kind));
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << "cannot open " << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The digest as the system's sha1sum tool prints it, so the check does not share code with the library.
std::string Sha1sumOf(const std::string& path)
{
    const std::string command = "sha1sum '" + path + "'";
    FILE* pipe = popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    if (pipe == nullptr)
        return {};
    std::array<char, 41> hex{};
    const std::size_t got = fread(hex.data(), 1, 40, pipe);
    pclose(pipe);
    EXPECT_EQ(got, 40u) << command;
    return std::string(hex.data(), got);
}

std::string Hex(const GenTLCore::Quorvel::GenApiDigest& digest)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : digest) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

std::string VersionGuidOf(std::string_view text)
{
    constexpr std::string_view kKey = "VersionGuid=\"";
    const std::size_t start = text.find(kKey);
    if (start == std::string_view::npos)
        return {};
    const std::size_t end = text.find('"', start + kKey.size());
    return std::string(text.substr(start + kKey.size(), end - start - kKey.size()));
}

TEST(GenApiDocuments, FileNamesAreTheAnnouncedOnes)
{
    for (const NameCase& c : kNames) {
        SCOPED_TRACE(c.file_name);
        EXPECT_EQ(GenApiDocumentFileName(c.kind), c.file_name);
        EXPECT_EQ(GenApiDocumentFileName(c.kind).size(), c.length);
    }
    EXPECT_EQ(kRemoteDeviceXmlFilePrefix.size(), 29u);
    EXPECT_TRUE(
        GenApiDocumentFileName(GenApiDocumentKind::kRemoteDevice).starts_with(kRemoteDeviceXmlFilePrefix));
}

TEST(GenApiDocuments, EmbeddedBytesEqualTheFilesAndDigestsEqualSha1sum)
{
    for (GenApiDocumentKind kind : kGenApiDocumentKinds) {
        const std::string path = DocumentPath(kind);
        SCOPED_TRACE(path);
        const std::string file = ReadFile(path);
        const std::string_view text = GenApiDocumentText(kind);
        ASSERT_FALSE(file.empty());
        // Compared as whole texts so that a difference in the last byte or in the length is caught too.
        EXPECT_EQ(text.size(), file.size());
        EXPECT_TRUE(text == file) << "the library serves other bytes than the document file";
        EXPECT_EQ(text.find('\0'), std::string_view::npos);
        EXPECT_EQ(Hex(GenApiDocumentSha1(kind)), Sha1sumOf(path));
        // Computed once: the same digest object answers every call.
        EXPECT_EQ(&GenApiDocumentSha1(kind), &GenApiDocumentSha1(kind));
    }
}

TEST(GenApiDocuments, NoDocumentChangesWithoutANewVersionGuid)
{
    std::set<std::string> guids;
    for (const ReleasedVersion& r : kReleased)
        EXPECT_TRUE(guids.insert(r.version_guid).second) << "VersionGuid recorded twice: " << r.version_guid;

    for (GenApiDocumentKind kind : kGenApiDocumentKinds) {
        SCOPED_TRACE(std::string(GenApiDocumentFileName(kind)));
        const std::string guid = VersionGuidOf(GenApiDocumentText(kind));
        const std::string digest = Hex(GenApiDocumentSha1(kind));
        const ReleasedVersion* recorded = nullptr;
        for (const ReleasedVersion& r : kReleased)
            if (r.kind == kind && guid == r.version_guid)
                recorded = &r;
        ASSERT_NE(recorded, nullptr) << "VersionGuid " << guid << " is not recorded: add {" << guid << ", "
                                     << digest << "} to the released versions";
        EXPECT_EQ(digest, recorded->sha1) << "the document changed but kept VersionGuid " << guid
                                          << ": give it a new VersionGuid and record the new pair";
    }
}

} // namespace
