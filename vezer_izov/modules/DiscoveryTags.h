#pragma once
// Discovery tags: how the product's discovery engine describes what it found, without the framework ever
// learning how a device or an interface is found on the wire.
//
// InterfaceTag names one interface and DeviceTag one device; the framework keeps them, compares them to
// recognise the same interface or device in a later discovery, builds ids and display names from them,
// answers device information and interface registers from them and asks them about access.  StreamTag
// names one data stream of a device.  All three are abstract and store nothing of their own: what a tag
// keeps (addresses, serial numbers, a connection opened by a probe) is the product's.
//
// Tags are always held through a SmartPointer and deleted through their virtual destructor by the last
// holder, so a destructor is where a product frees what a candidate held.  The framework calls tags only
// with the owning module's lock held; a tag needs no lock of its own unless the product shares it with its
// own threads.

#include <cstdint>
#include <string>

namespace GenTLCore {

class DeviceTag {
public:
    virtual ~DeviceTag();

    // The device's identity within the product: non-empty and the same in every discovery of the device.
    // A candidate with an empty id never becomes a device.
    virtual std::string GetID() const = 0;
    // True exactly when both tags describe the same device, even when other data (its address) changed.
    virtual bool IsSameDevice(const DeviceTag& other) const = 0;
    virtual std::string GetVendor() const = 0;
    virtual std::string GetModel() const = 0;
    virtual std::string GetVersion() const = 0;
    virtual std::string GetSerialNumber() const = 0;
    // Must be true before the framework asks for a user-defined name.
    virtual bool SupportsUserID() const = 0;
    virtual std::string GetUserDefinedName() const = 0;
    virtual std::string GetManufacturerInfo() const = 0;
    virtual uint32_t GetTLVersionMajor() const = 0;
    virtual uint32_t GetTLVersionMinor() const = 0;
    // Access status of a closed device: no access when not accessible, else read-write when available,
    // else busy.
    virtual bool IsNotAccessible() const = 0;
    virtual bool IsAvailable() const = 0;
    // Never asked by the framework; an implementation answers it like IsAvailable.
    virtual bool IsAvailableAux() const = 0;
    // Takes over what a newer tag of the same device (same product class, never null) knows.  The listed
    // device keeps its own tag object; the newer one is dropped after the discovery run.
    virtual void Update(const DeviceTag& newer) = 0;
    // Whether this is the device a key-value id names; asked only for keys the branding lists.
    virtual bool MatchesAlternativeKey(const std::string& key, const std::string& value) const = 0;
};

class InterfaceTag {
public:
    virtual ~InterfaceTag();

    // The interface's identity: non-empty; an empty id keeps the candidate out of the list.
    virtual std::string GetID() const = 0;
    virtual std::string GetDisplayName() const = 0;
    // A matched interface keeps its old tag: interface tags are never updated.
    virtual bool IsSameInterface(const InterfaceTag& other) const = 0;
    // Asked only for keys the branding lists as alternative interface id keys.
    virtual bool MatchesAlternativeKey(const std::string& key, const std::string& value) const = 0;
};

class StreamTag {
public:
    virtual ~StreamTag();

    // The base text of the stream id.
    virtual std::string GetID() const = 0;
    // Tells the device's streams apart.
    virtual std::string GetIDSuffix() const = 0;
    virtual std::string GetDisplayName() const = 0;
    // Whether this is the stream a key-value id names; asked only for keys the branding lists.
    virtual bool MatchesAlternativeKey(const std::string& key, const std::string& value) const = 0;
};

} // namespace GenTLCore
