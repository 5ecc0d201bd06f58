#pragma once
// The register map: a virtual register space that a consumer reads and writes through its owner's port
// at byte addresses.  The map stores no values: every access is split over the registers it covers and
// each part becomes a call of a typed virtual operation of the owner (read or write a uint32, a string,
// a block of raw bytes ...) keyed by the register's id.  A request that covers part of a register is
// served from the whole value; a partial write is read, modify, write.
//
// Ids below CUSTOM_REGID_BASE are the framework's own registers (served by the standard typed
// operations); ids from CUSTOM_REGID_BASE up are the product's custom registers, added only while
// DefineTLRegisters runs and served by the custom typed operations.  Numbers are held little-endian.
//
// The map has no lock: its owner builds it during construction and serves accesses under its own object
// lock, so the owner's typed operations run under that lock too.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "vezer_izov/runtime/GenTL.h"

namespace GenTLCore {

inline constexpr uint32_t CUSTOM_REGID_BASE = 10000;
inline constexpr uint64_t CUSTOM_REGADDR_BASE = 0x50000000u;
// End (exclusive) of the custom range; standard registers may lie from here up.
inline constexpr uint64_t SPECIAL_REGADDR_BASE = 0xA0000000u;
// Where every port keeps its GenApi document (the address in its local URL).
inline constexpr uint64_t DOCUMENT_REGADDR = 0xF0000000u;

// Value types of registers.
inline constexpr int32_t kRegTypeString = 0;
inline constexpr int32_t kRegTypeUInt64 = 1;
inline constexpr int32_t kRegTypeInt64 = 2;
inline constexpr int32_t kRegTypeUInt32 = 3;
inline constexpr int32_t kRegTypeInt32 = 4;
inline constexpr int32_t kRegTypeFloat64 = 5;
inline constexpr int32_t kRegTypeFloat32 = 6;
inline constexpr int32_t kRegTypeRaw = 7;
// Filler registers only.
inline constexpr int32_t kRegTypeNone = 8;

// Access modes.  A request may read modes RO and RW and write modes WO and RW; kRegAccessCustom asks the
// owner (GetCustomAccessMode) at each access.
inline constexpr int32_t kRegAccessRO = 0;
inline constexpr int32_t kRegAccessWO = 1;
inline constexpr int32_t kRegAccessRW = 2;
inline constexpr int32_t kRegAccessNA = 3;
inline constexpr int32_t kRegAccessNI = 4;
inline constexpr int32_t kRegAccessCustom = 5;

// One register of a map.
class Register {
public:
    Register(uint64_t address_, uint64_t size_, int32_t access_mode_, int32_t type_, uint32_t id_,
             bool variable_size_)
        : address(address_), size(size_), access_mode(access_mode_), type(type_), id(id_),
          variable_size(variable_size_)
    {
    }
    virtual ~Register() = default;
    // False for the fillers that close the gaps of a finalized map (and for the look-up probe).
    virtual bool IsValid() const { return true; }

    uint64_t address;
    uint64_t size;
    int32_t access_mode;
    int32_t type;
    uint32_t id;
    // The current size is asked of the owner when the register is written.
    bool variable_size;
};

// One entry of the register tables that modules and the product hand to the map.
struct RegisterDef {
    uint32_t id;
    int32_t type;
    uint64_t address;
    uint64_t size; // used only for the string and raw types
    int32_t access_mode;
    bool variable_size; // honoured only for the raw type
};

class GenTLRegisterMap {
public:
    GenTLRegisterMap();
    virtual ~GenTLRegisterMap();
    GenTLRegisterMap(const GenTLRegisterMap&) = delete;
    GenTLRegisterMap& operator=(const GenTLRegisterMap&) = delete;

    // The access mode of a register declared with kRegAccessCustom.
    virtual int32_t GetCustomAccessMode(uint32_t id);

    // Typed operations of the standard registers.  The defaults answer an access the owner's table made
    // possible but the owner does not serve: an internal error, then GC_ERR_ERROR.
    virtual GC_ERROR ReadRaw(uint32_t id, std::vector<uint8_t>& value);
    virtual GC_ERROR ReadFloat32(uint32_t id, float& value);
    virtual GC_ERROR ReadFloat64(uint32_t id, double& value);
    virtual GC_ERROR ReadInt32(uint32_t id, int32_t& value);
    virtual GC_ERROR ReadUInt32(uint32_t id, uint32_t& value);
    virtual GC_ERROR ReadInt64(uint32_t id, int64_t& value);
    virtual GC_ERROR ReadUInt64(uint32_t id, uint64_t& value);
    virtual GC_ERROR ReadString(uint32_t id, std::string& value);
    virtual GC_ERROR WriteRaw(uint32_t id, const std::vector<uint8_t>& value);
    virtual GC_ERROR WriteFloat32(uint32_t id, float value);
    virtual GC_ERROR WriteFloat64(uint32_t id, double value);
    virtual GC_ERROR WriteInt32(uint32_t id, int32_t value);
    virtual GC_ERROR WriteUInt32(uint32_t id, uint32_t value);
    virtual GC_ERROR WriteInt64(uint32_t id, int64_t value);
    virtual GC_ERROR WriteUInt64(uint32_t id, uint64_t value);
    virtual GC_ERROR WriteString(uint32_t id, const std::string& value);
    // Current size of a standard variable-size register.
    virtual GC_ERROR GetVariableSize(uint32_t id, uint64_t& size);

    // Adds the product's custom registers; the only moment they are accepted.  Does nothing by default.
    virtual void DefineTLRegisters();

    // Typed operations of the custom registers (ids from CUSTOM_REGID_BASE).
    virtual GC_ERROR ReadCustomRaw(uint32_t id, std::vector<uint8_t>& value);
    virtual GC_ERROR ReadCustomFloat32(uint32_t id, float& value);
    virtual GC_ERROR ReadCustomFloat64(uint32_t id, double& value);
    virtual GC_ERROR ReadCustomInt32(uint32_t id, int32_t& value);
    virtual GC_ERROR ReadCustomUInt32(uint32_t id, uint32_t& value);
    virtual GC_ERROR ReadCustomInt64(uint32_t id, int64_t& value);
    virtual GC_ERROR ReadCustomUInt64(uint32_t id, uint64_t& value);
    virtual GC_ERROR ReadCustomString(uint32_t id, std::string& value);
    virtual GC_ERROR WriteCustomRaw(uint32_t id, const std::vector<uint8_t>& value);
    virtual GC_ERROR WriteCustomFloat32(uint32_t id, float value);
    virtual GC_ERROR WriteCustomFloat64(uint32_t id, double value);
    virtual GC_ERROR WriteCustomInt32(uint32_t id, int32_t value);
    virtual GC_ERROR WriteCustomUInt32(uint32_t id, uint32_t value);
    virtual GC_ERROR WriteCustomInt64(uint32_t id, int64_t value);
    virtual GC_ERROR WriteCustomUInt64(uint32_t id, uint64_t value);
    virtual GC_ERROR WriteCustomString(uint32_t id, const std::string& value);
    virtual GC_ERROR GetCustomVariableSize(uint32_t id, uint64_t& size);

protected:
    // Building the map (owner's construction, under its lock).  Every check here guards the owner's own
    // tables: a failure is an internal error.
    void AddRegister(uint64_t address, uint64_t size, int32_t access_mode, int32_t type, uint32_t id,
                     bool variable_size);
    void AddStringRegister(uint64_t address, uint64_t size, int32_t access_mode, uint32_t id);
    void AddUInt64Register(uint64_t address, int32_t access_mode, uint32_t id);
    void AddInt64Register(uint64_t address, int32_t access_mode, uint32_t id);
    void AddUInt32Register(uint64_t address, int32_t access_mode, uint32_t id);
    void AddInt32Register(uint64_t address, int32_t access_mode, uint32_t id);
    void AddFloat64Register(uint64_t address, int32_t access_mode, uint32_t id);
    void AddFloat32Register(uint64_t address, int32_t access_mode, uint32_t id);
    void AddRawRegister(uint64_t address, uint64_t size, int32_t access_mode, uint32_t id,
                        bool variable_size);
    void AddRegisters(const std::vector<RegisterDef>& defs);
    template <size_t N> void AddRegisterTable(const RegisterDef (&table)[N])
    {
        AddRegisters(std::vector<RegisterDef>(table, table + N));
    }
    // Lets the product add its custom registers (DefineTLRegisters).  Called once, after the standard ones.
    void DefineCustomRegisters();
    // Closes the map: fillers go into every gap and after the last register.  Called once, last.
    void FinalizeRegMap();

    // Serving the port.  Both leave `size` as passed; failures are reported.
    int ReadFromRegMap(uint64_t address, void* buffer, uint64_t& size);
    int WriteToRegMap(uint64_t address, const void* buffer, uint64_t& size);

    // State, for the owner's diagnostics.
    uint64_t RegMapStart() const noexcept { return start_; }
    uint64_t RegMapEnd() const noexcept { return end_; }
    bool IsRegMapFinalized() const noexcept { return finalized_; }
    // The register (real or filler) that holds address, or null.
    const Register* FindRegister(uint64_t address) const;

private:
    // Register a comes before b when a ends at or before b's start: overlapping registers compare equal,
    // and a one-byte probe finds the register that holds its address.
    struct RegisterOrder {
        using is_transparent = void;
        bool operator()(const std::unique_ptr<Register>& a, const std::unique_ptr<Register>& b) const noexcept
        {
            return Before(*a, *b);
        }
        bool operator()(const std::unique_ptr<Register>& a, const Register& b) const noexcept
        {
            return Before(*a, b);
        }
        bool operator()(const Register& a, const std::unique_ptr<Register>& b) const noexcept
        {
            return Before(a, *b);
        }
        static bool Before(const Register& a, const Register& b) noexcept
        {
            return a.address + a.size <= b.address;
        }
    };
    using RegisterSet = std::set<std::unique_ptr<Register>, RegisterOrder>;

    int32_t ResolveAccessMode(const Register& reg);
    GC_ERROR ReadRegisterPart(uint64_t offset, uint64_t length, uint8_t* buffer, int32_t type, uint32_t id);
    GC_ERROR WriteRegisterPart(uint64_t offset, uint64_t length, const uint8_t* data, int32_t type,
                               uint32_t id, bool whole, bool readable);
    template <class T>
    GC_ERROR ReadNumberPart(uint64_t offset, uint64_t length, uint8_t* buffer, uint32_t id);
    template <class T>
    GC_ERROR WriteNumberPart(uint64_t offset, uint64_t length, const uint8_t* data, uint32_t id, bool whole,
                             bool readable);
    // Finds the first and one past the last register (positions in flat_) of a request already checked
    // against [start, end).
    bool FindSpan(uint64_t address, uint64_t size, size_t& first, size_t& stop) const;

    RegisterSet registers_;
    // The finalized map in address order, fillers included: accesses search this array, which stays in a
    // few cache lines, instead of walking the set's nodes.
    std::vector<const Register*> flat_;
    uint64_t start_ = 0;
    uint64_t end_ = 0;
    bool finalized_ = false;
    bool accept_custom_regs_ = false;
};

} // namespace GenTLCore
