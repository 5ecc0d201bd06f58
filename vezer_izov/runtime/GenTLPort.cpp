/*
 * Answers a module's port queries: which description URLs it offers, the details of each, and
 * register reads and writes, single or stacked. SetURLs fills the list once, and the URL queries
 * then read it. Register access goes through argument checks here and on to the subclass hooks
 * OnReadPort and OnWritePort, which do the transfer. Each query and access holds the lock from
 * GetLock for its whole duration, hooks included, so a hook runs with that lock already taken.
 */
#include "vezer_izov/runtime/GenTLPort.h"

#include <cstring>

#include "vezer_izov/runtime/ErrorHandling.h"
#include "vezer_izov/runtime/GenTLRegisterMap.h"
#include "vezer_izov/runtime/InfoCommandHandling.h"
#include "vezer_izov/runtime/MiscUtils.h"
#include "vezer_izov/runtime/SyncObjects.h"

namespace GenTLCore {

// Builds an entry for a description document held in the port's own registers: the scheme is
// local, the address is DOCUMENT_REGADDR and the schema version is fixed at 1.1. All three has_
// flags are set, so GetPortURLInfo refuses none of its known commands for such an entry. The hash
// must have exactly SHA1_HASH_SIZE bytes.
PortURLInfo::PortURLInfo(const std::string& url_, int32_t file_ver_major_, int32_t file_ver_minor_,
                         int32_t file_ver_subminor_, const std::vector<uint8_t>& sha1_hash_,
                         uint64_t reg_size_, const std::string& filename_)
    : url(url_), file_ver_major(file_ver_major_), file_ver_minor(file_ver_minor_),
      file_ver_subminor(file_ver_subminor_), schema_ver_major(1), schema_ver_minor(1), sha1_hash(sha1_hash_),
      scheme(kURLSchemeLocal), reg_address(DOCUMENT_REGADDR), reg_size(reg_size_), filename(filename_),
      has_file_ver(true), has_schema_ver(true), has_sha1_hash(true)
{
    GENTL_ASSERT_TEXT(sha1_hash.size() == SHA1_HASH_SIZE, "sha1_hash.size () == SHA1_HASH_SIZE");
}

GenTLPort::GenTLPort() = default;

GenTLPort::~GenTLPort()
{
    urls_.clear();
}

// One-time set-up that copies the list. It takes no lock itself, so it belongs before the port is
// queried from other threads.
void GenTLPort::SetURLs(const std::vector<PortURLInfo>& urls)
{
    GENTL_ASSERT_TEXT(!configured_ && urls_.empty(), "!configured && urls.empty ()");
    urls_ = urls;
    // Set even for an empty list: GetNumPortURLs then succeeds with 0 instead of answering that
    // the module has no port.
    configured_ = true;
}

GC_ERROR GenTLPort::GetNumPortURLs(uint32_t* num_urls)
{
    ScopedLock guard(*GetLock());
    if (!configured_)
        return ReportError(GC_ERR_NOT_IMPLEMENTED, "GetNumPortURLs: this module does not implement a port");
    if (num_urls == nullptr)
        return ReportError(GC_ERR_INVALID_PARAMETER, "GetNumPortURLs: invalid num_urls pointer");
    *num_urls = static_cast<uint32_t>(urls_.size());
    return GC_ERR_SUCCESS;
}

// Works in two passes over the command: the first decides whether this entry has the requested
// item, the second writes it through the WriteInfo helper for its data type. A refusal in the
// first pass leaves type, buffer and size untouched.
GC_ERROR GenTLPort::GetPortURLInfo(uint32_t index, URL_INFO_CMD cmd, INFO_DATATYPE* type, void* buffer,
                                   size_t* size)
{
    ScopedLock guard(*GetLock());
    if (!configured_)
        return ReportError(GC_ERR_NOT_IMPLEMENTED, "GetPortURLInfo: this module does not implement a port");
    if (index >= urls_.size())
        return ReportError(GC_ERR_INVALID_INDEX,
                           "GetPortURLInfo: invalid URL index, not that many URLs available");
    const PortURLInfo& info = urls_[index];

    // Commands without a precondition, and unknown ones, fall through to the second switch, whose
    // default rejects the unknown ones.
    switch (cmd) {
    case URL_INFO_SCHEMA_VER_MAJOR:
    case URL_INFO_SCHEMA_VER_MINOR:
        if (!info.has_schema_ver)
            return ReportError(GC_ERR_NOT_AVAILABLE, "GetPortURLInfo: schema version not available");
        break;
    case URL_INFO_FILE_VER_MAJOR:
    case URL_INFO_FILE_VER_MINOR:
    case URL_INFO_FILE_VER_SUBMINOR:
        if (!info.has_file_ver)
            return ReportError(GC_ERR_NOT_AVAILABLE, "GetPortURLInfo: XML version not available");
        break;
    case URL_INFO_FILE_SHA1_HASH:
        if (!info.has_sha1_hash)
            return ReportError(GC_ERR_NOT_AVAILABLE, "GetPortURLInfo: SHA1 hash not available");
        break;
    case URL_INFO_FILE_REGISTER_ADDRESS:
    case URL_INFO_FILE_SIZE:
        // Only a local document lies in the port's registers, so an address and a size mean
        // nothing for other schemes.
        if (info.scheme != kURLSchemeLocal)
            return ReportError(
                GC_ERR_NOT_AVAILABLE,
                "GetPortURLInfo: XML file register address/size  available only for local URL scheme");
        break;
    case URL_INFO_FILENAME:
        if (info.scheme != kURLSchemeLocal && info.scheme != kURLSchemeFile)
            return ReportError(GC_ERR_NOT_AVAILABLE,
                               "GetPortURLInfo: XML file name available only for local or file URL scheme");
        break;
    default:
        break;
    }

    switch (cmd) {
    case URL_INFO_URL:
        GENTL_ASSERT_TEXT(!info.url.empty(), "!urls[index].url.empty ()");
        return WriteInfoString(type, buffer, size, info.url);
    case URL_INFO_SCHEMA_VER_MAJOR:
        return WriteInfoInt32(type, buffer, size, info.schema_ver_major);
    case URL_INFO_SCHEMA_VER_MINOR:
        return WriteInfoInt32(type, buffer, size, info.schema_ver_minor);
    case URL_INFO_FILE_VER_MAJOR:
        return WriteInfoInt32(type, buffer, size, info.file_ver_major);
    case URL_INFO_FILE_VER_MINOR:
        return WriteInfoInt32(type, buffer, size, info.file_ver_minor);
    case URL_INFO_FILE_VER_SUBMINOR:
        return WriteInfoInt32(type, buffer, size, info.file_ver_subminor);
    case URL_INFO_FILE_SHA1_HASH:
        GENTL_ASSERT_TEXT(info.sha1_hash.size() == SHA1_HASH_SIZE,
                          "urls[index].sha1_hash.size() == SHA1_HASH_SIZE");
        return WriteInfoBuffer(type, buffer, size, info.sha1_hash.data(), info.sha1_hash.size());
    case URL_INFO_FILE_REGISTER_ADDRESS:
        return WriteInfoUInt64(type, buffer, size, info.reg_address);
    case URL_INFO_FILE_SIZE:
        GENTL_ASSERT_TEXT(info.reg_size != 0, "urls[index].reg_size != 0");
        return WriteInfoUInt64(type, buffer, size, info.reg_size);
    case URL_INFO_SCHEME:
        return WriteInfoInt32(type, buffer, size, info.scheme);
    case URL_INFO_FILENAME:
        GENTL_ASSERT_TEXT(!info.filename.empty(), "!urls[index].filename.empty ()");
        return WriteInfoString(type, buffer, size, info.filename);
    default:
        return ReportError(GC_ERR_NOT_IMPLEMENTED, "GetPortURLInfo: unknown URL info command requested");
    }
}

// Returns all URLs as one block: each is followed by its schema version and a NUL, and one more
// NUL ends the list. A single URL "local:a" with schema 1.1 gives "local:a?SchemaVersion=1.1.0",
// 27 characters, so the reported size is 29.
GC_ERROR GenTLPort::GetPortURL(char* url, size_t* size)
{
    ScopedLock guard(*GetLock());
    if (size == nullptr)
        return ReportError(GC_ERR_INVALID_PARAMETER, "GetPortURL: invalid buffer size pointer");
    // Tests the list and not configured_, so a port that was never set up and one set up with no
    // URLs both answer GC_ERR_NO_DATA.
    if (urls_.empty())
        return ReportError(GC_ERR_NO_DATA, "GetPortURL: no URL's available for this port");

    std::string answer;
    for (const PortURLInfo& info : urls_) {
        answer += info.url;
        answer += "?SchemaVersion=";
        answer += std::to_string(info.schema_ver_major);
        answer += '.';
        answer += std::to_string(info.schema_ver_minor);
        answer += ".0";
        // Appended as a single character; the string counts embedded NULs in its size, which the
        // length check and the copy below rely on.
        answer += '\0';
    }
    answer += '\0';

    // A null url is a size query: the caller learns the needed bytes, terminators included, and
    // calls again with a buffer.
    if (url == nullptr) {
        *size = answer.size();
        return GC_ERR_SUCCESS;
    }
    // The caller's size is left as it was here; the needed size comes from the null-url call.
    if (*size < answer.size())
        return ReportError(GC_ERR_BUFFER_TOO_SMALL,
                           "GetPortURL: the buffer is not sufficient for the URL string.");
    std::memcpy(url, answer.data(), answer.size());
    *size = answer.size();
    return GC_ERR_SUCCESS;
}

// On entry *size is the number of bytes wanted; the hook gets the same pointer and may change it.
GC_ERROR GenTLPort::ReadPort(uint64_t address, void* buffer, size_t* size)
{
    ScopedLock guard(*GetLock());
    if (buffer == nullptr || size == nullptr || *size == 0)
        return ReportError(GC_ERR_INVALID_PARAMETER, "ReadPort: invalid buffer/size pointer");
    const GC_ERROR result = OnReadPort(address, buffer, size);
    // Whatever the hook left in *size, a failed access reports zero bytes.
    if (result != GC_ERR_SUCCESS)
        *size = 0;
    return result;
}

GC_ERROR GenTLPort::WritePort(uint64_t address, const void* buffer, size_t* size)
{
    ScopedLock guard(*GetLock());
    if (buffer == nullptr || size == nullptr || *size == 0)
        return ReportError(GC_ERR_INVALID_PARAMETER, "WritePort: invalid buffer/size pointer");
    const GC_ERROR result = OnWritePort(address, buffer, size);
    if (result != GC_ERR_SUCCESS)
        *size = 0;
    return result;
}

namespace {

// The loop both stacked accesses share; `access` is the subclass's read or write of one entry.
template <class Access>
GC_ERROR ServeStacked(PORT_REGISTER_STACK_ENTRY* entries, size_t* num_entries, const char* null_text,
                      const char* entry_text, Access access)
{
    // A null entry array is refused even when the count is 0; a count of 0 with a valid array
    // succeeds without any access.
    if (entries == nullptr || num_entries == nullptr) {
        if (num_entries != nullptr)
            *num_entries = 0;
        return ReportError(GC_ERR_INVALID_PARAMETER, null_text);
    }
    const size_t count = *num_entries;
    for (size_t i = 0; i < count; ++i) {
        PORT_REGISTER_STACK_ENTRY& entry = entries[i];
        // Every entry is checked as a single access would be: an entry without a buffer or without bytes
        // never reaches the subclass.
        if (entry.pBuffer == nullptr || entry.Size == 0) {
            *num_entries = i;
            return ReportError(GC_ERR_INVALID_PARAMETER, entry_text);
        }
        // The hook works on a copy, so a failing access leaves the entry's own Size as the caller
        // set it.
        size_t entry_size = entry.Size;
        const GC_ERROR result = access(entry.Address, entry.pBuffer, &entry_size);
        // Stops at the first failure and reports how many entries succeeded before it: if the
        // second of three fails, *num_entries becomes 1, the third is not tried and the first is
        // not undone. On full success the count stays unchanged.
        if (result != GC_ERR_SUCCESS) {
            *num_entries = i;
            return result;
        }
        entry.Size = entry_size;
    }
    return GC_ERR_SUCCESS;
}

} // namespace

// The lock is held across the whole list, so no other access through this port comes between two
// entries.
GC_ERROR GenTLPort::ReadPortStacked(PORT_REGISTER_STACK_ENTRY* entries, size_t* num_entries)
{
    ScopedLock guard(*GetLock());
    return ServeStacked(
        entries, num_entries, "ReadPortStacked: invalid pointer to register entries or their size",
        "ReadPortStacked: invalid buffer or zero size in a register entry",
        [this](uint64_t address, void* buffer, size_t* size) { return OnReadPort(address, buffer, size); });
}

// Entries are written in array order, and those written before a failure stay written.
GC_ERROR GenTLPort::WritePortStacked(PORT_REGISTER_STACK_ENTRY* entries, size_t* num_entries)
{
    ScopedLock guard(*GetLock());
    return ServeStacked(
        entries, num_entries, "WritePortStacked: invalid pointer to register entries or their size",
        "WritePortStacked: invalid buffer or zero size in a register entry",
        [this](uint64_t address, void* buffer, size_t* size) { return OnWritePort(address, buffer, size); });
}

} // namespace GenTLCore
