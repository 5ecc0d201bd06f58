// A consumer drives a module's port with any address, size and stacked entries.  None of it may reach an
// internal error (the default handler aborts), touch a byte outside the buffer it passed (the sanitizers
// watch), or break the port's promises: a failed access leaves size 0, a stacked access reports no more
// entries than it was given, and what a successful write put into plain read-write registers reads back.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "tests/gentl/RegisterStore.h"
#include "vezer_izov/runtime/GenTLRegMapPort.h"

namespace {

using namespace GenTLCore;

// No request larger than this can pass the map's checks: no register, and no run of adjacent registers,
// is this long.  Larger requests get a buffer of this size, and must be refused without touching it.
constexpr size_t kBufferCap = 8192;

class FuzzModule : public gentl_test::RegisterStore<GenTLModule> {
public:
    FuzzModule()
    {
        log_calls = false;
        FinishConstruction();
    }
    ~FuzzModule() override = default;
    std::string GetID() const override { return "FUZZ_MODULE"; }
    std::string GetModuleName() override { return "TLFuzz"; }
    std::string GetPortName() override { return "FuzzPort"; }

    GC_ERROR WriteUInt32(uint32_t id, uint32_t value) override
    {
        if (id == 30)
            return StartFeaturePersistence();
        if (id == 31) {
            EndFeaturePersistence();
            return GC_ERR_SUCCESS;
        }
        return RegisterStore::WriteUInt32(id, value);
    }

    // True when every byte of [address, address + n) lies in a read-write register whose value is kept
    // exactly as written (numbers and fixed-size raw blocks).
    bool PlainReadWrite(uint64_t address, uint64_t n) const
    {
        for (uint64_t a = address; a < address + n;) {
            const Register* reg = FindRegister(a);
            if (reg == nullptr || !reg->IsValid() || reg->access_mode != kRegAccessRW || reg->variable_size ||
                reg->type == kRegTypeString)
                return false;
            a = reg->address + reg->size;
        }
        return true;
    }

protected:
    void OnFinishConstruction() override
    {
        std::string doc(4000, 'd');
        str[100] = doc;
        var_size[7] = 12;
        raw[7] = std::vector<uint8_t>(12, 7);
        raw[8] = std::vector<uint8_t>(16, 8);
        custom_mode[10003] = kRegAccessRW;
        custom_mode[10004] = kRegAccessRO;

        AddUInt32Register(0x00, kRegAccessRW, 1);
        AddInt32Register(0x04, kRegAccessRO, 2);
        AddUInt64Register(0x08, kRegAccessRW, 3);
        AddInt64Register(0x10, kRegAccessWO, 4);
        AddFloat32Register(0x18, kRegAccessRW, 5);
        AddFloat64Register(0x1C, kRegAccessRW, 6);
        AddRawRegister(0x24, 32, kRegAccessRW, 7, true);
        AddRawRegister(0x44, 16, kRegAccessRW, 8, false);
        AddStringRegister(0x54, 32, kRegAccessRW, 9);
        AddStringRegister(0x74, 16, kRegAccessWO, 10);
        AddUInt32Register(0x90, kRegAccessNA, 11); // after a gap
        AddUInt32Register(0x1000, kRegAccessWO, 30);
        AddUInt32Register(0x1004, kRegAccessWO, 31);
        AddStringRegister(DOCUMENT_REGADDR, doc.size(), kRegAccessRO, 100);
        define_custom = [](RegisterStore& m) {
            m.AddUInt32Register(CUSTOM_REGADDR_BASE, kRegAccessRW, 10001);
            m.AddStringRegister(CUSTOM_REGADDR_BASE + 4, 12, kRegAccessRW, 10002);
            m.AddRegister(CUSTOM_REGADDR_BASE + 16, 8, kRegAccessCustom, kRegTypeUInt64, 10003, false);
            m.AddRegister(CUSTOM_REGADDR_BASE + 24, 4, kRegAccessCustom, kRegTypeInt32, 10004, false);
            m.AddRawRegister(SPECIAL_REGADDR_BASE - 8, 8, kRegAccessRW, 10005, true);
        };
        var_size[10005] = 4;
        raw[10005] = std::vector<uint8_t>(4, 5);
        DefineCustomRegisters();
        FinalizeRegMap();
        SetURLs({MakeModuleURLInfo(doc, std::vector<uint8_t>(SHA1_HASH_SIZE, 1), "Fuzz.xml")});
        CreateStandardEvents(false, 0);
        Finalize();
    }
};

// Reads the fuzz input front to back; past its end every value is 0.
class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool More() const { return pos_ < size_; }
    uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint64_t Word()
    {
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i)
            v = (v << 8) | Byte();
        return v;
    }
    // Mostly near the places where registers and edges are, sometimes anywhere.
    uint64_t Address()
    {
        static const uint64_t kBases[] = {0,
                                          0x50,
                                          0x1000,
                                          CUSTOM_REGADDR_BASE,
                                          SPECIAL_REGADDR_BASE - 8,
                                          DOCUMENT_REGADDR,
                                          DOCUMENT_REGADDR + 3990,
                                          std::numeric_limits<uint64_t>::max() - 16};
        const uint8_t selector = Byte();
        if (selector >= 0xF0)
            return Word();
        return kBases[selector % 8] + Byte() - 16 * (selector & 0x10 ? 1 : 0);
    }
    uint64_t Size()
    {
        const uint8_t selector = Byte();
        if (selector >= 0xF8)
            return Word();
        if (selector >= 0xE0)
            return (uint64_t{Byte()} << 8) | Byte();
        return selector % 48;
    }
    std::vector<uint8_t> Bytes(size_t n)
    {
        std::vector<uint8_t> out(n);
        for (auto& b : out)
            b = Byte();
        return out;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

std::vector<uint8_t> BufferFor(uint64_t size, Input& in)
{
    return in.Bytes(static_cast<size_t>(std::min<uint64_t>(size, kBufferCap)));
}

void SingleAccess(FuzzModule& module, Input& in, bool write)
{
    const uint64_t address = in.Address();
    const uint64_t request = in.Size();
    std::vector<uint8_t> buffer = BufferFor(request, in);
    size_t size = request;
    void* p = buffer.empty() ? nullptr : buffer.data();
    const GC_ERROR result = write ? module.WritePort(address, p, &size) : module.ReadPort(address, p, &size);
    if (result != GC_ERR_SUCCESS) {
        if (request != 0 && p != nullptr && size != 0)
            __builtin_trap();
        return;
    }
    if (request > kBufferCap || size != request)
        __builtin_trap();
    if (write && module.PlainReadWrite(address, request)) {
        std::vector<uint8_t> back(buffer.size());
        size_t n = back.size();
        if (module.ReadPort(address, back.data(), &n) != GC_ERR_SUCCESS || back != buffer)
            __builtin_trap();
    }
}

void StackedAccess(FuzzModule& module, Input& in, bool write)
{
    const size_t count = in.Byte() % 6;
    std::vector<std::vector<uint8_t>> buffers(count);
    std::vector<PORT_REGISTER_STACK_ENTRY> entries(count);
    for (size_t i = 0; i < count; ++i) {
        entries[i].Address = in.Address();
        const uint64_t request = in.Size();
        buffers[i] = BufferFor(request, in);
        entries[i].pBuffer = (buffers[i].empty() || (in.Byte() & 0x1F) == 0) ? nullptr : buffers[i].data();
        entries[i].Size = request;
    }
    size_t n = count;
    PORT_REGISTER_STACK_ENTRY* p = count == 0 && (in.Byte() & 1) ? nullptr : entries.data();
    const GC_ERROR result = write ? module.WritePortStacked(p, &n) : module.ReadPortStacked(p, &n);
    if (n > count)
        __builtin_trap();
    if (result == GC_ERR_SUCCESS && n != count)
        __builtin_trap();
    for (size_t i = 0; i < n; ++i)
        if (entries[i].Size > kBufferCap)
            __builtin_trap();
}

void InfoQueries(FuzzModule& module, Input& in)
{
    char buffer[64];
    size_t size = in.Byte() % (sizeof buffer + 1);
    INFO_DATATYPE type;
    const int32_t cmd = static_cast<int32_t>(in.Word());
    const size_t before = size;
    module.GetPortInfo(cmd, &type, buffer, &size);
    size = before;
    module.GetPortURLInfo(static_cast<uint32_t>(in.Byte()) - 1, cmd % 16, &type, buffer, &size);
    size = in.Byte() % (sizeof buffer + 1);
    module.GetPortURL(in.Byte() & 1 ? buffer : nullptr, &size);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static FuzzModule* module = new FuzzModule; // one module for the process, as a consumer keeps it open
    Input in(data, size);
    while (in.More()) {
        switch (in.Byte() % 5) {
        case 0:
            SingleAccess(*module, in, false);
            break;
        case 1:
            SingleAccess(*module, in, true);
            break;
        case 2:
            StackedAccess(*module, in, false);
            break;
        case 3:
            StackedAccess(*module, in, true);
            break;
        default:
            InfoQueries(*module, in);
            break;
        }
    }
    return 0;
}
