/*
 * Serves reads and writes of byte ranges over a set of typed registers by turning them into calls
 * of the owner's typed operations. Registers are added first, the custom ones inside
 * DefineCustomRegisters; FinalizeRegMap then fills the gaps and builds flat_, the sorted list that
 * accesses search. An access passes a bounds check, FindSpan, a pass that checks each register
 * touched, and a pass that moves the bytes. Ids from CUSTOM_REGID_BASE up go to the Custom
 * operations, lower ones to the standard operations. Nothing here takes a lock, so callers must
 * hold the one that guards the object.
 */
#include "vezer_izov/runtime/GenTLRegisterMap.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <utility>

#include "platform/ByteOrder.h"
#include "vezer_izov/runtime/ErrorHandling.h"
#include "vezer_izov/runtime/MiscUtils.h"

namespace GenTLCore {

namespace {

// Closes a gap between registers, and the byte after the last one, so that every address of
// [start, end] belongs to exactly one register.
class DummyRegister : public Register {
public:
    // The access mode, type and id are placeholders: both access paths test IsValid first and
    // refuse the request before they look at them.
    DummyRegister(uint64_t reg_address, uint64_t reg_size)
        : Register(reg_address, reg_size, kRegAccessNI, kRegTypeNone, 0, false)
    {
    }
    bool IsValid() const override { return false; }
};

// The search key for "the register that holds this address"; never stored.
class TestRegister : public Register {
public:
    // One byte long, so that it overlaps exactly one register of a finalized map. The set's
    // ordering has to treat such an overlap as equality for find to work.
    explicit TestRegister(uint64_t reg_address)
        : Register(reg_address, 1, kRegAccessNI, kRegTypeNone, 0, false)
    {
    }
    bool IsValid() const override { return false; }
};

constexpr const char* kInternalAccessError = "Internal register access error";

// Ends a call that should not have happened. The error is returned after the assertion so that the
// access still fails if the assertion lets execution go on.
GC_ERROR UnexpectedAccess(const char* message)
{
    GENTL_ASSERT_TEXT(false, "false && \"Unexpected register access\"");
    return ReportError(GC_ERR_ERROR, message);
}

GC_ERROR UnexpectedCustomAccess(const char* message)
{
    GENTL_ASSERT_TEXT(false, "false && \"Unexpected custom register access\"");
    return ReportError(GC_ERR_ERROR, message);
}

// The typed operations of one number type, standard and custom.
template <class T> struct NumberOps;

// Maps a C++ number type to its four member functions, so that ReadNumberPart and WriteNumberPart
// can be written once as templates. The primary template has no definition, so using a type
// without an entry below fails to compile.
#define GENTL_NUMBER_OPS(T, Name)                                                                            \
    template <> struct NumberOps<T> {                                                                        \
        static constexpr GC_ERROR (GenTLRegisterMap::*read)(uint32_t, T&) = &GenTLRegisterMap::Read##Name;   \
        static constexpr GC_ERROR (GenTLRegisterMap::*write)(uint32_t, T) = &GenTLRegisterMap::Write##Name;  \
        static constexpr GC_ERROR (GenTLRegisterMap::*read_custom)(uint32_t,                                 \
                                                                   T&) = &GenTLRegisterMap::ReadCustom       \
                                                                         ##Name;                             \
        static constexpr GC_ERROR (GenTLRegisterMap::*write_custom)(uint32_t,                                \
                                                                    T) = &GenTLRegisterMap::WriteCustom      \
                                                                         ##Name;                             \
    };
GENTL_NUMBER_OPS(uint64_t, UInt64)
GENTL_NUMBER_OPS(int64_t, Int64)
GENTL_NUMBER_OPS(uint32_t, UInt32)
GENTL_NUMBER_OPS(int32_t, Int32)
GENTL_NUMBER_OPS(double, Float64)
GENTL_NUMBER_OPS(float, Float32)
#undef GENTL_NUMBER_OPS

bool IsCustom(uint32_t id)
{
    // The base itself is already custom. AddRegister asserts the same split when a register is
    // defined, so the id alone is enough to choose the operation family later.
    return id >= CUSTOM_REGID_BASE;
}

} // namespace

GenTLRegisterMap::GenTLRegisterMap() = default;

GenTLRegisterMap::~GenTLRegisterMap()
{
    // The set owns the registers and flat_ merely points at them, so the pointers in flat_ must
    // not be followed after this.
    registers_.clear();
}

// Asked for registers declared with kRegAccessCustom, so an owner that declares one must override
// it. The kRegAccessNI answer passes neither the read check nor the write check, and the request
// is denied.
int32_t GenTLRegisterMap::GetCustomAccessMode(uint32_t)
{
    GENTL_ASSERT_TEXT(false, "false && \"Unexpected register access mode query\"");
    return kRegAccessNI;
}

// Defaults of the typed operations: one per value type and direction, standard and custom.
#define GENTL_DEFAULT_TYPED_OPS(Name, ReadT, WriteT, word)                                                   \
    GC_ERROR GenTLRegisterMap::Read##Name(uint32_t, ReadT)                                                   \
    {                                                                                                        \
        return UnexpectedAccess("Internal error: unexpected " word " register read access");                 \
    }                                                                                                        \
    GC_ERROR GenTLRegisterMap::Write##Name(uint32_t, WriteT)                                                 \
    {                                                                                                        \
        return UnexpectedAccess("Internal error: unexpected " word " register write access");                \
    }                                                                                                        \
    GC_ERROR GenTLRegisterMap::ReadCustom##Name(uint32_t, ReadT)                                             \
    {                                                                                                        \
        return UnexpectedCustomAccess("Internal error: unexpected " word " custom register read access");    \
    }                                                                                                        \
    GC_ERROR GenTLRegisterMap::WriteCustom##Name(uint32_t, WriteT)                                           \
    {                                                                                                        \
        return UnexpectedCustomAccess("Internal error: unexpected " word " custom register write access");   \
    }
// An owner must override the operations that match the types and id ranges of the registers it
// adds; otherwise an access to them ends here with GC_ERR_ERROR. A register that accepts partial
// writes needs its read operation as well, because the merge starts from the current value.
GENTL_DEFAULT_TYPED_OPS(Raw, std::vector<uint8_t>&, const std::vector<uint8_t>&, "raw")
GENTL_DEFAULT_TYPED_OPS(Float32, float&, float, "float32")
GENTL_DEFAULT_TYPED_OPS(Float64, double&, double, "float64")
GENTL_DEFAULT_TYPED_OPS(Int32, int32_t&, int32_t, "int32")
GENTL_DEFAULT_TYPED_OPS(UInt32, uint32_t&, uint32_t, "uint32")
GENTL_DEFAULT_TYPED_OPS(Int64, int64_t&, int64_t, "int64")
GENTL_DEFAULT_TYPED_OPS(UInt64, uint64_t&, uint64_t, "uint64")
GENTL_DEFAULT_TYPED_OPS(String, std::string&, const std::string&, "string")
#undef GENTL_DEFAULT_TYPED_OPS

GC_ERROR GenTLRegisterMap::GetVariableSize(uint32_t, uint64_t&)
{
    // Asked during a write to a register added with variable_size set, so an owner of such a
    // register must override it, or the Custom variant for custom ids. Reads do not ask for the
    // size.
    return UnexpectedAccess("Internal error: unexpected variable sized register size query");
}

GC_ERROR GenTLRegisterMap::GetCustomVariableSize(uint32_t, uint64_t&)
{
    return UnexpectedCustomAccess("Internal error: unexpected variable sized custom register size query");
}

// An empty default, so a map without custom registers needs no override.
void GenTLRegisterMap::DefineTLRegisters() {}

// ---------------------------------------------------------------------------------------------------
// Building the map

void GenTLRegisterMap::AddRegister(uint64_t address, uint64_t size, int32_t access_mode, int32_t type,
                                   uint32_t id, bool variable_size)
{
    // A register whose end wraps would break the order of the set: checked before it goes in.
    GENTL_ASSERT_TEXT(UINT64_MAX - address > size, "UINT64_MAX - address > size");
    // Tested again because the assertion may let execution go on. The strict comparison keeps
    // address + size below UINT64_MAX, which leaves room for the one-byte filler that
    // FinalizeRegMap puts at end_.
    if (!(UINT64_MAX - address > size))
        return;
    // A register of no bytes can never be reached by an access (a document that is still empty, for
    // instance); keeping it out leaves the map's cover of [start, end) intact.
    if (size == 0)
        return;

    // The set takes ownership. If it already holds an equal element, the new register is discarded
    // and the earlier one stays in force.
    const auto inserted_element =
        registers_.insert(std::make_unique<Register>(address, size, access_mode, type, id, variable_size));
    GENTL_ASSERT_TEXT(inserted_element.second == true,
                      "inserted_element.second == true && \"Register not unique\"");
    // Standard registers must lie outside the custom address window and custom ones inside it.
    // Ends are exclusive, so a standard register may end exactly at CUSTOM_REGADDR_BASE and a
    // custom one exactly at SPECIAL_REGADDR_BASE.
    if (accept_custom_regs_) {
        GENTL_ASSERT_TEXT(address >= CUSTOM_REGADDR_BASE && address + size <= SPECIAL_REGADDR_BASE,
                          "address >= CUSTOM_REGADDR_BASE && address + size <= SPECIAL_REGADDR_BASE");
        GENTL_ASSERT_TEXT(id >= CUSTOM_REGID_BASE, "id >= CUSTOM_REGID_BASE");
    } else {
        GENTL_ASSERT_TEXT(address >= SPECIAL_REGADDR_BASE || address + size <= CUSTOM_REGADDR_BASE,
                          "address >= SPECIAL_REGADDR_BASE || address + size <= CUSTOM_REGADDR_BASE");
        GENTL_ASSERT_TEXT(id < CUSTOM_REGID_BASE, "id < CUSTOM_REGID_BASE");
    }
    if (access_mode < 0 || access_mode > kRegAccessCustom)
        GENTL_ASSERT_TEXT(false, "false && \"Invalid register access mode\"");
    if (type < 0 || type > kRegTypeRaw)
        GENTL_ASSERT_TEXT(false, "false && \"Invalid register type mode\"");
}

void GenTLRegisterMap::AddStringRegister(uint64_t address, uint64_t size, int32_t access_mode, uint32_t id)
{
    AddRegister(address, size, access_mode, kRegTypeString, id, false);
}
void GenTLRegisterMap::AddUInt64Register(uint64_t address, int32_t access_mode, uint32_t id)
{
    AddRegister(address, sizeof(uint64_t), access_mode, kRegTypeUInt64, id, false);
}
void GenTLRegisterMap::AddInt64Register(uint64_t address, int32_t access_mode, uint32_t id)
{
    AddRegister(address, sizeof(int64_t), access_mode, kRegTypeInt64, id, false);
}
void GenTLRegisterMap::AddUInt32Register(uint64_t address, int32_t access_mode, uint32_t id)
{
    AddRegister(address, sizeof(uint32_t), access_mode, kRegTypeUInt32, id, false);
}
void GenTLRegisterMap::AddInt32Register(uint64_t address, int32_t access_mode, uint32_t id)
{
    AddRegister(address, sizeof(int32_t), access_mode, kRegTypeInt32, id, false);
}
void GenTLRegisterMap::AddFloat64Register(uint64_t address, int32_t access_mode, uint32_t id)
{
    AddRegister(address, sizeof(double), access_mode, kRegTypeFloat64, id, false);
}
void GenTLRegisterMap::AddFloat32Register(uint64_t address, int32_t access_mode, uint32_t id)
{
    AddRegister(address, sizeof(float), access_mode, kRegTypeFloat32, id, false);
}
void GenTLRegisterMap::AddRawRegister(uint64_t address, uint64_t size, int32_t access_mode, uint32_t id,
                                      bool variable_size)
{
    AddRegister(address, size, access_mode, kRegTypeRaw, id, variable_size);
}

// Adds the registers of a table in table order. For number types the size comes from the C++ type
// and def.size is not used, and def.variable_size counts for raw registers alone, so setting it on
// another type has no effect.
void GenTLRegisterMap::AddRegisters(const std::vector<RegisterDef>& defs)
{
    for (const RegisterDef& def : defs) {
        switch (def.type) {
        case kRegTypeString:
            AddStringRegister(def.address, def.size, def.access_mode, def.id);
            break;
        case kRegTypeUInt64:
            AddUInt64Register(def.address, def.access_mode, def.id);
            break;
        case kRegTypeInt64:
            AddInt64Register(def.address, def.access_mode, def.id);
            break;
        case kRegTypeUInt32:
            AddUInt32Register(def.address, def.access_mode, def.id);
            break;
        case kRegTypeInt32:
            AddInt32Register(def.address, def.access_mode, def.id);
            break;
        case kRegTypeFloat64:
            AddFloat64Register(def.address, def.access_mode, def.id);
            break;
        case kRegTypeFloat32:
            AddFloat32Register(def.address, def.access_mode, def.id);
            break;
        case kRegTypeRaw:
            AddRawRegister(def.address, def.size, def.access_mode, def.id, def.variable_size);
            break;
        default:
            GENTL_ASSERT_TEXT(false, "false && \"Attempt to add register of unknown type\"");
            break;
        }
    }
}

// Runs the owner's DefineTLRegisters with accept_custom_regs_ set, which switches the range checks
// of AddRegister to the custom window. Must not be nested, and belongs before FinalizeRegMap,
// because flat_ does not pick up later additions.
void GenTLRegisterMap::DefineCustomRegisters()
{
    GENTL_ASSERT_TEXT(!accept_custom_regs_, "!accept_custom_regs");
    accept_custom_regs_ = true;
    try {
        DefineTLRegisters();
    } catch (...) {
        // Without this reset, an exception would leave the map in custom mode, and standard
        // registers added later would be checked against the wrong window.
        accept_custom_regs_ = false;
        throw;
    }
    accept_custom_regs_ = false;
}

// Completes the map: fills the gaps, sets the bounds and takes the snapshot used by accesses.
// Meant to run once, after the last AddRegister. An empty map gets no fillers and its bounds are
// left as they were.
void GenTLRegisterMap::FinalizeRegMap()
{
    GENTL_ASSERT_TEXT(!finalized_, "!finalized");
    if (!registers_.empty()) {
        // Collected first, inserted afterwards, so the walk never meets its own fillers.
        std::vector<std::pair<uint64_t, uint64_t>> gaps;
        for (auto it = registers_.begin(), it_next = std::next(it); it_next != registers_.end();
             ++it, ++it_next) {
            // The end is exclusive. With registers at 0x100 (8 bytes) and 0x110 (4 bytes), cur_end
            // is 0x108 and the filler recorded is 0x108 with 8 bytes; registers that touch leave
            // no gap.
            const uint64_t cur_end = (*it)->address + (*it)->size;
            GENTL_ASSERT_TEXT(cur_end <= (*it_next)->address, "cur_end <= it_next->address");
            if (cur_end < (*it_next)->address)
                gaps.emplace_back(cur_end, (*it_next)->address - cur_end);
        }
        for (const auto& [address, size] : gaps) {
            const bool inserted = registers_.insert(std::make_unique<DummyRegister>(address, size)).second;
            GENTL_ASSERT_TEXT(inserted, "Register not unique");
        }
        // The bounds are taken before the last filler goes in, so end_ is one past the last real
        // register: 0x114 in the example above. The filler at end_ itself therefore lies outside
        // the range that accesses accept.
        start_ = (*registers_.begin())->address;
        end_ = (*registers_.rbegin())->address + (*registers_.rbegin())->size;
        const bool inserted = registers_.insert(std::make_unique<DummyRegister>(end_, 1)).second;
        GENTL_ASSERT_TEXT(inserted, "Register not unique");
    }
    // The set iterates in address order, so flat_ comes out sorted, as the binary search in
    // FindSpan requires. It includes the fillers and does not own what it points to.
    flat_.clear();
    flat_.reserve(registers_.size());
    for (const auto& reg : registers_)
        flat_.push_back(reg.get());
    finalized_ = true;
}

// Searches the set rather than flat_, so it also works before finalization. In a finalized map the
// result can be a filler, so a caller that needs a real register has to test IsValid.
const Register* GenTLRegisterMap::FindRegister(uint64_t address) const
{
    if (address == UINT64_MAX)
        return nullptr; // the probe's end would wrap; no register reaches it
    const auto it = registers_.find(TestRegister(address));
    return it == registers_.end() ? nullptr : it->get();
}

// Finds the registers touched by [address, address + size) as the index range [first, stop) of
// flat_. With registers at 0x100 (8 bytes), a filler at 0x108 (8) and one at 0x110 (4), a request
// for 8 bytes at 0x104 ends at 0x10C and gives first 0 and stop 2. The filler is part of the
// result, and it is the caller that refuses it.
bool GenTLRegisterMap::FindSpan(uint64_t address, uint64_t size, size_t& first, size_t& stop) const
{
    // The last register that starts at or before address; it must also hold it.
    const auto after = std::upper_bound(flat_.begin(), flat_.end(), address,
                                        [](uint64_t a, const Register* reg) { return a < reg->address; });
    // upper_bound returns the first register that starts beyond address. If that is the very first
    // one, no register starts at or before address, and the subtraction of 1 below would wrap.
    if (after == flat_.begin())
        return false;
    first = static_cast<size_t>(after - flat_.begin()) - 1;
    if (address - flat_[first]->address >= flat_[first]->size)
        return false;
    // The request ends at or before end_, so this sum cannot wrap.
    const uint64_t request_end = address + size;
    stop = first + 1;
    // Strictly less, so a register that starts exactly where the request ends is not included.
    while (stop < flat_.size() && flat_[stop]->address < request_end)
        ++stop;
    return true;
}

int32_t GenTLRegisterMap::ResolveAccessMode(const Register& reg)
{
    // Custom mode is resolved anew for each access, so the owner can change its answer between two
    // requests.
    return reg.access_mode == kRegAccessCustom ? GetCustomAccessMode(reg.id) : reg.access_mode;
}

// ---------------------------------------------------------------------------------------------------
// Reading

int GenTLRegisterMap::ReadFromRegMap(uint64_t address, void* buffer, uint64_t& size)
{
    GENTL_ASSERT_TEXT(finalized_, "finalized");
    // Written so that no sum can wrap: a request near 2^64 is out of bounds, never a short one.
    if (address < start_ || address > end_ || size > end_ - address)
        return ReportError(GC_ERR_INVALID_ADDRESS, "The read request exceeds bounds of the register map.");
    // Comes after the bounds check, so a zero-size request outside the map is reported as an
    // invalid address instead.
    if (size == 0)
        return ReportError(GC_ERR_INVALID_PARAMETER, "The read request of zero size required.");

    size_t first = 0, stop = 0;
    if (!FindSpan(address, size, first, stop))
        return ReportError(GC_ERR_INVALID_ADDRESS, "The read request contains invalid addresses.");

    // Every register is checked before a byte is read, so a refused request reads nothing.
    for (size_t i = first; i < stop; ++i) {
        const Register& reg = *flat_[i];
        if (!reg.IsValid())
            return ReportError(GC_ERR_INVALID_ADDRESS, "The read request contains invalid addresses.");
        const int32_t mode = ResolveAccessMode(reg);
        if (mode != kRegAccessRO && mode != kRegAccessRW)
            return ReportError(GC_ERR_ACCESS_DENIED, "The read request contains unreadable register(s).");
    }

    uint8_t* out = static_cast<uint8_t*>(buffer);
    uint64_t read_address = address;
    uint64_t remaining = size;
    for (size_t i = first; i < stop && remaining > 0; ++i) {
        const Register& reg = *flat_[i];
        GENTL_ASSERT_TEXT(read_address >= reg.address, "read_address >= it->address");
        // Can be nonzero for the first register alone, since the next ones follow without a gap.
        // Reading 12 bytes at 0x104 from 8-byte registers at 0x100 and 0x108 takes 4 bytes at
        // offset 4, then 8 bytes at offset 0.
        const uint64_t read_offset = read_address - reg.address;
        GENTL_ASSERT_TEXT(reg.size > read_offset, "it->size > read_offset");
        if (read_address < reg.address || reg.size <= read_offset)
            return ReportError(GC_ERR_ERROR, kInternalAccessError);
        const uint64_t length = std::min(remaining, reg.size - read_offset);
        const GC_ERROR result = ReadRegisterPart(read_offset, length, out, reg.type, reg.id);
        if (result != GC_ERR_SUCCESS)
            return result;
        out += length;
        read_address += length;
        remaining -= length;
    }
    return GC_ERR_SUCCESS;
}

// Fetches the whole number from the owner and copies the requested slice of its little-endian
// bytes. For the uint32_t 0x11223344 the bytes are 44 33 22 11, so offset 1 with length 2 gives 33
// 22. Reading a number in two requests asks the owner twice, and the halves may then come from
// different values.
template <class T>
GC_ERROR GenTLRegisterMap::ReadNumberPart(uint64_t offset, uint64_t length, uint8_t* buffer, uint32_t id)
{
    GENTL_ASSERT_TEXT(offset + length <= sizeof(T), "offset + size <= sizeof(T)");
    // A number register declared with another size is the owner's error: copy nothing outside the value.
    if (offset + length > sizeof(T))
        return ReportError(GC_ERR_ERROR, kInternalAccessError);
    T value{};
    const GC_ERROR result =
        IsCustom(id) ? (this->*NumberOps<T>::read_custom)(id, value) : (this->*NumberOps<T>::read)(id, value);
    if (result != GC_ERR_SUCCESS)
        return result;
    uint8_t bytes[sizeof(T)];
    platform::StoreLE(bytes, value);
    std::memcpy(buffer, bytes + offset, length);
    return GC_ERR_SUCCESS;
}

GC_ERROR GenTLRegisterMap::ReadRegisterPart(uint64_t offset, uint64_t length, uint8_t* buffer, int32_t type,
                                            uint32_t id)
{
    const bool custom = IsCustom(id);
    switch (type) {
    case kRegTypeString: {
        std::string value;
        const GC_ERROR result = custom ? ReadCustomString(id, value) : ReadString(id, value);
        if (result != GC_ERR_SUCCESS)
            return result;
        // Cleared first, so the part of the request past the end of the text reads as zeros. For
        // the value "abc", 4 bytes from offset 1 give b, c and two zeros; an offset beyond the
        // text gives zeros alone.
        std::memset(buffer, 0, length);
        if (offset < value.size())
            std::memcpy(buffer, value.data() + offset, std::min<uint64_t>(length, value.size() - offset));
        return GC_ERR_SUCCESS;
    }
    case kRegTypeUInt64:
        return ReadNumberPart<uint64_t>(offset, length, buffer, id);
    case kRegTypeInt64:
        return ReadNumberPart<int64_t>(offset, length, buffer, id);
    case kRegTypeUInt32:
        return ReadNumberPart<uint32_t>(offset, length, buffer, id);
    case kRegTypeInt32:
        return ReadNumberPart<int32_t>(offset, length, buffer, id);
    case kRegTypeFloat64:
        return ReadNumberPart<double>(offset, length, buffer, id);
    case kRegTypeFloat32:
        return ReadNumberPart<float>(offset, length, buffer, id);
    case kRegTypeRaw: {
        std::vector<uint8_t> value;
        const GC_ERROR result = custom ? ReadCustomRaw(id, value) : ReadRaw(id, value);
        if (result != GC_ERR_SUCCESS)
            return result;
        // Raw data is not padded as strings are: a value too short for the request is an error.
        // The first test keeps the subtraction from wrapping; with 6 bytes, offset 4 and length 4,
        // the second finds 2 < 4.
        if (value.size() < offset || value.size() - offset < length)
            return ReportError(GC_ERR_IO, "Failed to read all requested data from raw register");
        std::memcpy(buffer, value.data() + offset, length);
        return GC_ERR_SUCCESS;
    }
    default:
        GENTL_ASSERT_TEXT(false, "false && \"Unknown register type\"");
        return ReportError(GC_ERR_ERROR, kInternalAccessError);
    }
}

// ---------------------------------------------------------------------------------------------------
// Writing

int GenTLRegisterMap::WriteToRegMap(uint64_t address, const void* buffer, uint64_t& size)
{
    GENTL_ASSERT_TEXT(finalized_, "finalized");
    if (address < start_ || address > end_ || size > end_ - address)
        return ReportError(GC_ERR_INVALID_ADDRESS, "The write request exceeds bounds of the register map.");
    if (size == 0)
        return ReportError(GC_ERR_INVALID_PARAMETER, "The write request of zero size required.");

    size_t first = 0, stop = 0;
    if (!FindSpan(address, size, first, stop))
        return ReportError(GC_ERR_INVALID_ADDRESS, "The write request contains invalid addresses.");

    for (size_t i = first; i < stop; ++i) {
        const Register& reg = *flat_[i];
        if (!reg.IsValid())
            return ReportError(GC_ERR_INVALID_ADDRESS, "The write request contains invalid addresses.");
        const int32_t mode = ResolveAccessMode(reg);
        if (mode != kRegAccessWO && mode != kRegAccessRW)
            return ReportError(GC_ERR_ACCESS_DENIED, "The write request contains unwritable register(s).");
    }

    const uint8_t* data = static_cast<const uint8_t*>(buffer);
    uint64_t write_address = address;
    uint64_t remaining = size;
    for (size_t i = first; i < stop && remaining > 0; ++i) {
        const Register& reg = *flat_[i];
        // The declared size holds unless the register is variable; then the owner supplies the
        // size that is valid now.
        uint64_t actual_reg_size = reg.size;
        if (reg.variable_size) {
            const GC_ERROR result = IsCustom(reg.id) ? GetCustomVariableSize(reg.id, actual_reg_size)
                                                     : GetVariableSize(reg.id, actual_reg_size);
            if (result != GC_ERR_SUCCESS)
                return result;
        }
        if (write_address < reg.address) {
            GENTL_ASSERT_TEXT(write_address >= reg.address, "write_address >= it->address");
            return ReportError(GC_ERR_ERROR, kInternalAccessError);
        }
        const uint64_t write_offset = write_address - reg.address;
        // The bytes this register takes from the request lie inside its declared span.  A variable-size
        // register accepts them only inside its actual size too: a write that starts at or beyond it, or
        // would carry on past it into the next register, is refused rather than shifted.
        const uint64_t length = std::min(remaining, reg.size - write_offset);
        if (actual_reg_size <= write_offset || actual_reg_size - write_offset < length)
            return ReportError(GC_ERR_INVALID_ADDRESS,
                               "The write request exceeds the current size of a variable sized register.");
        // Measured against the actual size, not the declared one. If a register declared with 64
        // bytes currently has 16, a write of 16 bytes at offset 0 is whole, 8 bytes at offset 0 is
        // partial, and 32 bytes has been refused above.
        const bool whole = write_offset == 0 && length == actual_reg_size;
        const bool readable = reg.access_mode == kRegAccessRW;
        const GC_ERROR result =
            WriteRegisterPart(write_offset, length, data, reg.type, reg.id, whole, readable);
        if (result != GC_ERR_SUCCESS)
            return result;
        data += length;
        write_address += length;
        remaining -= length;
    }
    return GC_ERR_SUCCESS;
}

// Writes a number in full, or merges part of it into the current value. The merge is done on
// little-endian bytes: 0x11223344 is 44 33 22 11, and writing AA at offset 1 gives 44 AA 22 11,
// which is 0x1122AA44. The owner's write operation receives a complete number in both cases.
template <class T>
GC_ERROR GenTLRegisterMap::WriteNumberPart(uint64_t offset, uint64_t length, const uint8_t* data, uint32_t id,
                                           bool whole, bool readable)
{
    GENTL_ASSERT_TEXT(offset + length <= sizeof(T), "offset + size <= sizeof(T)");
    if (offset + length > sizeof(T))
        return ReportError(GC_ERR_ERROR, kInternalAccessError);
    const bool custom = IsCustom(id);
    const auto write = custom ? NumberOps<T>::write_custom : NumberOps<T>::write;
    uint8_t bytes[sizeof(T)];
    if (whole) {
        // A register declared smaller than its type can be covered whole by fewer than sizeof(T)
        // bytes; it is refused here, because the memcpy below reads sizeof(T) bytes from data.
        GENTL_ASSERT_TEXT(length == sizeof(T), "size == sizeof(T)");
        if (length != sizeof(T))
            return ReportError(GC_ERR_ERROR, kInternalAccessError);
        std::memcpy(bytes, data, sizeof(T));
        return (this->*write)(id, platform::LoadLE<T>(bytes));
    }
    // A merge needs the current value, so a write-only number register accepts whole writes alone.
    if (!readable)
        return ReportError(
            GC_ERR_ACCESS_DENIED,
            "The partial write request not possible on unreadable  numeric register (read-modify-write "
            "needed).");
    T value{};
    const GC_ERROR result =
        custom ? (this->*NumberOps<T>::read_custom)(id, value) : (this->*NumberOps<T>::read)(id, value);
    if (result != GC_ERR_SUCCESS)
        return result;
    platform::StoreLE(bytes, value);
    std::memcpy(bytes + offset, data, length);
    return (this->*write)(id, platform::LoadLE<T>(bytes));
}

// Hands one register its share of a write as a single typed value. length is at least 1 and offset
// + length stays within the register; WriteToRegMap ensures both.
GC_ERROR GenTLRegisterMap::WriteRegisterPart(uint64_t offset, uint64_t length, const uint8_t* data,
                                             int32_t type, uint32_t id, bool whole, bool readable)
{
    const bool custom = IsCustom(id);
    switch (type) {
    case kRegTypeString: {
        const char* text = reinterpret_cast<const char*>(data);
        // The owner receives all length bytes, including any zeros after the text.
        if (whole) {
            const std::string value(text, length);
            return custom ? WriteCustomString(id, value) : WriteString(id, value);
        }
        // This shortcut also serves registers that cannot be read, as no old value is needed. The
        // bytes a, b, 0 at offset 0 of a 16-byte register set the value to "ab"; the text ends at
        // the first zero, even if more bytes follow it.
        if (offset == 0 && data[length - 1] == 0) {
            // A zero-terminated text from the register's start replaces the value; nothing to merge.
            const std::string value(text, ::strnlen(text, length));
            return custom ? WriteCustomString(id, value) : WriteString(id, value);
        }
        if (!readable)
            return ReportError(
                GC_ERR_ACCESS_DENIED,
                "The partial write request not possible on unreadable  string register (read-modify-write "
                "needed).");
        std::string value;
        const GC_ERROR result = custom ? ReadCustomString(id, value) : ReadString(id, value);
        if (result != GC_ERR_SUCCESS)
            return result;
        try {
            // The value must reach the end of the written part, because replace throws when offset
            // lies beyond the string. Writing "XYZ" at offset 2 over "abcd" grows it to 5 bytes
            // and gives "abXYZ"; over "a" the skipped position is filled with a zero.
            if (value.size() < offset + length)
                value.resize(offset + length, '\0');
        } catch (const std::bad_alloc&) {
            return ReportError(GC_ERR_OUT_OF_MEMORY,
                               "Failed to allocated space for the string register data");
        }
        value.replace(offset, length, text, length);
        return custom ? WriteCustomString(id, value) : WriteString(id, value);
    }
    case kRegTypeUInt64:
        return WriteNumberPart<uint64_t>(offset, length, data, id, whole, readable);
    case kRegTypeInt64:
        return WriteNumberPart<int64_t>(offset, length, data, id, whole, readable);
    case kRegTypeUInt32:
        return WriteNumberPart<uint32_t>(offset, length, data, id, whole, readable);
    case kRegTypeInt32:
        return WriteNumberPart<int32_t>(offset, length, data, id, whole, readable);
    case kRegTypeFloat64:
        return WriteNumberPart<double>(offset, length, data, id, whole, readable);
    case kRegTypeFloat32:
        return WriteNumberPart<float>(offset, length, data, id, whole, readable);
    case kRegTypeRaw: {
        if (whole) {
            const std::vector<uint8_t> value(data, data + length);
            return custom ? WriteCustomRaw(id, value) : WriteRaw(id, value);
        }
        if (!readable)
            return ReportError(
                GC_ERR_ACCESS_DENIED,
                "The partial write request not possible on unreadable  raw register (read-modify-write "
                "needed).");
        std::vector<uint8_t> value;
        const GC_ERROR result = custom ? ReadCustomRaw(id, value) : ReadRaw(id, value);
        if (result != GC_ERR_SUCCESS)
            return result;
        // Unlike a string, a raw value is not extended: the bytes to be replaced must already
        // exist in what the owner returned, or the write fails before anything reaches the owner.
        if (value.size() < offset || value.size() - offset < length)
            return ReportError(GC_ERR_IO, "Failed to read-modify-write all requested data to raw register");
        std::memcpy(value.data() + offset, data, length);
        return custom ? WriteCustomRaw(id, value) : WriteRaw(id, value);
    }
    // AddRegister asserts the type range when a register is defined; this catches a type that got
    // through, and fails the write instead of dropping it silently.
    default:
        GENTL_ASSERT_TEXT(false, "false && \"Unknown register type\"");
        return ReportError(GC_ERR_ERROR, kInternalAccessError);
    }
}

} // namespace GenTLCore
