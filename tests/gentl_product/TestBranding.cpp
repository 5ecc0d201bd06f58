/*
 * Builds the texts and digests behind the branding's answers and counts its destruction. The
 * display name methods pass a field and the tag id through ReplaceId, while Sha1Of and
 * TinyDocument are free functions that the header's inline code uses too.
 */
#include "tests/gentl_product/TestBranding.h"

#include <openssl/sha.h>

namespace gentl_test {

namespace {

std::string ReplaceId(std::string text, const std::string& id)
{
    const std::string marker = "{id}";
    // Searching resumes after the inserted id, so an id that itself contains "{id}" cannot loop
    // forever. With id "AB", "{id}{id}" becomes "AB{id}", the search goes on from 2, and the
    // result is "ABAB".
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + id.size()))
        text.replace(at, marker.size(), id);
    return text;
}

} // namespace

std::vector<uint8_t> Sha1Of(const std::string& text)
{
    // SHA1 writes into this buffer without resizing it, so it must have its full length first.
    std::vector<uint8_t> digest(SHA_DIGEST_LENGTH);
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
    return digest;
}

std::string TinyDocument(const std::string& model_name)
{
    // The model name goes in unescaped, so it must hold no quote, ampersand or angle bracket.
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
           "<RegisterDescription ModelName=\"" +
           model_name +
           "\" VendorName=\"TestVendor\" StandardNameSpace=\"None\" SchemaMajorVersion=\"1\" "
           "SchemaMinorVersion=\"1\" SchemaSubMinorVersion=\"0\" MajorVersion=\"1\" MinorVersion=\"0\" "
           "SubMinorVersion=\"0\" ProductGuid=\"00000000-0000-0000-0000-000000000001\" "
           "VersionGuid=\"00000000-0000-0000-0000-000000000002\" "
           "xmlns=\"http://www.genicam.org/GenApi/Version_1_1\">\n"
           "  <Category Name=\"Root\" NameSpace=\"Standard\"/>\n"
           "</RegisterDescription>\n";
}

TestBranding::TestBranding(std::atomic<int>* deletions) : deletions_(deletions) {}

TestBranding::~TestBranding()
{
    // A null counter means nobody is counting.
    if (deletions_ != nullptr)
        deletions_->fetch_add(1);
}

std::string TestBranding::InterfaceDisplayName(const std::string& interface_tag_id, const std::string&)
{
    return ReplaceId(interface_display_name, interface_tag_id);
}

std::string TestBranding::DeviceDisplayName(const std::string& device_tag_id, const std::string&,
                                            const std::string&)
{
    return ReplaceId(device_display_name, device_tag_id);
}

} // namespace gentl_test
