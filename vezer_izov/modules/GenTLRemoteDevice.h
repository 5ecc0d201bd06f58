#pragma once
// Remote devices: the port through which a consumer reads and writes the features of the device itself
// (the port DevGetPort hands out), as opposed to the local device module, the producer's own view of the
// device.  A remote device is a port but not a module: it has no events and no module registers.
//
// GenTLRemoteDevice holds the identity and answers the port information from the device's discovery tag.
// GenTLGenuineRemoteDevice takes its reads, writes and URL list from a real device through three
// operations a subclass supplies.  GenTLVirtualRemoteDevice serves a register map inside the producer:
// the remote-device GenApi document at DOCUMENT_REGADDR and the product's custom registers, which the
// product turns into sensor commands.
//
// Every port operation runs under the remote device's own lock, which is not the local device's: the
// register-map accesses of the virtual kind, and so the product's register handlers, run under it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vezer_izov/modules/DiscoveryTags.h"
#include "vezer_izov/runtime/GenTL.h"
#include "vezer_izov/runtime/GenTLPort.h"
#include "vezer_izov/runtime/GenTLRegisterMap.h"
#include "vezer_izov/runtime/SmartPointers.h"

namespace GenTLCore {

// Register id of the remote-device document in the virtual remote device's map.
inline constexpr uint32_t kRemoteDeviceXmlRegId = 5001;

class GenTLRemoteDevice : public GenTLPort {
public:
    // Shares the tag; the id is the local device's (MakeDeviceID of the tag's id, vendor and model).  A
    // null tag is an internal error: the object then has an empty id and is marked inaccessible.
    explicit GenTLRemoteDevice(const SmartPointer<DeviceTag>& tag);
    // The object must be closed by then (internal error otherwise).
    ~GenTLRemoteDevice() override;

    std::string GetID() const override { return dev_id; }
    // The branding's id prefix, "_RMT_" and the tag's id.
    std::string GetUniqueID() const override;

    // PORT_INFO_ID to PORT_INFO_PORTNAME from the tag, the branding and the object's access state; any
    // other command (negative ones included) is not implemented.
    GC_ERROR GetPortInfo(PORT_INFO_CMD cmd, INFO_DATATYPE* type, void* buffer, size_t* size) override;

    // The byte order of the device's registers.
    virtual bool IsLittleEndian() = 0;
    // Whether the port can be written at all.
    virtual bool IsWritable() = 0;

protected:
    const SmartPointer<DeviceTag>& Tag() const noexcept { return dev_tag; }

private:
    SmartPointer<DeviceTag> dev_tag;
    std::string dev_id;
};

class GenTLGenuineRemoteDevice : public GenTLRemoteDevice {
public:
    explicit GenTLGenuineRemoteDevice(const SmartPointer<DeviceTag>& tag);
    ~GenTLGenuineRemoteDevice() override;

    // The device's own URL list (its manifest); asked once, when the object is finished.
    virtual std::vector<PortURLInfo> GetRemoteURLs() = 0;
    // One access of the real device: *size bytes at address; on success *size holds the bytes moved.
    virtual GC_ERROR ReadRemote(uint64_t address, void* buffer, size_t* size) = 0;
    virtual GC_ERROR WriteRemote(uint64_t address, const void* buffer, size_t* size) = 0;

    GC_ERROR OnReadPort(uint64_t address, void* buffer, size_t* size) override;
    GC_ERROR OnWritePort(uint64_t address, const void* buffer, size_t* size) override;

protected:
    // The manifest becomes the URL table.
    void OnFinishConstruction() override;
};

class GenTLVirtualRemoteDevice : public GenTLRemoteDevice, public GenTLRegisterMap {
public:
    // Starts with an empty register map; the map is built when the object is finished.
    explicit GenTLVirtualRemoteDevice(const SmartPointer<DeviceTag>& tag);
    ~GenTLVirtualRemoteDevice() override;

    GC_ERROR OnReadPort(uint64_t address, void* buffer, size_t* size) override;
    GC_ERROR OnWritePort(uint64_t address, const void* buffer, size_t* size) override;
    bool IsLittleEndian() override { return true; }
    bool IsWritable() override { return true; }

    // The one standard register of the map: the remote-device document.
    GC_ERROR ReadString(uint32_t id, std::string& value) override;

protected:
    // The document register, the product's custom registers (DefineTLRegisters), the map closed, then
    // the URL table with the document's one local URL.
    void OnFinishConstruction() override;

private:
    // The branding's document, read once: its answers never change for the life of the process.
    std::string document_;
};

} // namespace GenTLCore
