#pragma once
// A GenTL port: the handle class of everything a consumer addresses with GCReadPort and its relatives
// (every module, the remote device ports).  It holds the port's URL table, which tells the consumer where
// the GenApi document of the port's registers is found, and the public entry points of port access,
// which take the object's lock, check the caller's pointers and hand the access to the subclass's
// OnReadPort / OnWritePort.  Those and GetPortInfo always run with the object's lock held.
//
// Every port is little-endian and keeps its document as a read-only string register at 0xF0000000,
// listed in its table as one "local:" URL with schema version 1.1.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vezer_izov/runtime/GenTL.h"
#include "vezer_izov/runtime/GenTLBranding.h"
#include "vezer_izov/runtime/GenTLHandle.h"

namespace GenTLCore {

inline constexpr size_t SHA1_HASH_SIZE = kXmlSha1Size;

// GenTL URL scheme ids.
inline constexpr int32_t kURLSchemeLocal = 0;
inline constexpr int32_t kURLSchemeFile = 2;

// One entry of a URL table.
struct PortURLInfo {
    // Schema version 1.1, local scheme, document at 0xF0000000, every field valid.  The digest must hold
    // exactly SHA1_HASH_SIZE bytes (internal error otherwise).
    PortURLInfo(const std::string& url, int32_t file_ver_major, int32_t file_ver_minor,
                int32_t file_ver_subminor, const std::vector<uint8_t>& sha1_hash, uint64_t reg_size,
                const std::string& filename);

    std::string url;
    int32_t file_ver_major;
    int32_t file_ver_minor;
    int32_t file_ver_subminor;
    int32_t schema_ver_major;
    int32_t schema_ver_minor;
    std::vector<uint8_t> sha1_hash;
    int32_t scheme;
    uint64_t reg_address;
    uint64_t reg_size;
    std::string filename;
    bool has_file_ver;
    bool has_schema_ver;
    bool has_sha1_hash;
};

class GenTLPort : public GenTLHandle {
public:
    GenTLPort();
    ~GenTLPort() override;

    // One read of *size bytes from address; on success *size holds the bytes read.  Runs under the lock.
    virtual GC_ERROR OnReadPort(uint64_t address, void* buffer, size_t* size) = 0;
    // The same for a write.
    virtual GC_ERROR OnWritePort(uint64_t address, const void* buffer, size_t* size) = 0;
    // One PORT_INFO_ query.  Called under the lock (the caller takes it).
    virtual GC_ERROR GetPortInfo(PORT_INFO_CMD cmd, INFO_DATATYPE* type, void* buffer, size_t* size) = 0;

    // URL queries.  A port that was never configured "does not implement a port".
    GC_ERROR GetNumPortURLs(uint32_t* num_urls);
    GC_ERROR GetPortURLInfo(uint32_t index, URL_INFO_CMD cmd, INFO_DATATYPE* type, void* buffer,
                            size_t* size);
    // The legacy list: each URL with "?SchemaVersion=<major>.<minor>.0" and a zero byte, then one more zero
    // byte.  A null url asks for the length only; a too-small buffer leaves *size as it was.
    GC_ERROR GetPortURL(char* url, size_t* size);

    // Single accesses: a null buffer or size, or a zero size, is refused before the subclass is asked.  A
    // failed access leaves *size at 0.
    GC_ERROR ReadPort(uint64_t address, void* buffer, size_t* size);
    GC_ERROR WritePort(uint64_t address, const void* buffer, size_t* size);
    // Stacked accesses, all entries under one hold of the lock, in array order.  The first failing entry
    // stops the loop: *num_entries then holds the number of entries completed before it, and its code is
    // returned.  Each completed entry's Size receives the bytes accessed.
    GC_ERROR ReadPortStacked(PORT_REGISTER_STACK_ENTRY* entries, size_t* num_entries);
    GC_ERROR WritePortStacked(PORT_REGISTER_STACK_ENTRY* entries, size_t* num_entries);

protected:
    // Fills the table once, from the owner's OnFinishConstruction; it never changes afterwards.
    void SetURLs(const std::vector<PortURLInfo>& urls);
    bool IsURLTableConfigured() const noexcept { return configured_; }

private:
    std::vector<PortURLInfo> urls_;
    bool configured_ = false;
};

} // namespace GenTLCore
