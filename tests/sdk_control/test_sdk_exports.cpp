// The producer library exports exactly the 64 GenTL functions, the 28 SDK functions and the five portable
// event functions, with C linkage: each is found by its plain name through the dynamic loader, and the
// library's dynamic symbol table names no other function.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "vezer_izov/api/PortableEvents.h"
#include "vezer_izov/runtime/GenTL.h"

namespace {

const std::set<std::string> kSdkFunctions = {
    "Ortivane_Connect",
    "Ortivane_Disconnect",
    "Ortivane_GetSensorStatus",
    "Ortivane_GetVersion",
    "Ortivane_WriteData",
    "Ortivane_ReadData",
    "Ortivane_UpdateDeviceList",
    "Ortivane_GetDeviceInfo",
    "Ortivane_SetupDeviceNetwork",
    "Ortivane_GetFrame",
    "Ortivane_ReleaseFrame",
    "Ortivane_RegisterFrameCallback",
    "Ortivane_UnregisterFrameCallback",
    "Ortivane_FrameGetID",
    "Ortivane_FrameGetDataSizeBytes",
    "Ortivane_FrameGetRawData",
    "Ortivane_FrameGetNrComponents",
    "Ortivane_FrameGetComponentInfo",
    "Ortivane_FrameGetComponentInfoByIndex",
    "Ortivane_FrameGetComponentData",
    "Ortivane_FrameGetComponentDataByIndex",
    "Ortivane_FrameGetNrChunks",
    "Ortivane_FrameGetChunkInfo",
    "Ortivane_FrameGetChunkInfoByIndex",
    "Ortivane_FrameGetChunkData",
    "Ortivane_FrameGetChunkDataByIndex",
    "Ortivane_FrameGetIntensity",
    "Ortivane_FrameGetRange",
};

// The 64 GenTL functions of our header (whose table the header test checks name by name).
const std::set<std::string> kGenTLFunctions = {
#define ORT_FUNCTION_NAME(name, params, args) #name,
    GENTL_FUNCTION_TABLE(ORT_FUNCTION_NAME)
#undef ORT_FUNCTION_NAME
};

const std::set<std::string> kEventFunctions = {"CreateEvent", "DestroyEvent", "WaitForEvent", "SetEvent",
                                               "ResetEvent"};

// Names of the defined global function symbols in the file's dynamic symbol table.
std::vector<std::string> exportedFunctions(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> names;
    if (file.size() < sizeof(Elf64_Ehdr))
        return names;
    Elf64_Ehdr header;
    std::memcpy(&header, file.data(), sizeof(header));
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64)
        return names;
    auto section = [&](size_t i) {
        Elf64_Shdr s;
        std::memcpy(&s, file.data() + header.e_shoff + i * header.e_shentsize, sizeof(s));
        return s;
    };
    for (size_t i = 0; i < header.e_shnum; ++i) {
        const Elf64_Shdr dynsym = section(i);
        if (dynsym.sh_type != SHT_DYNSYM)
            continue;
        const Elf64_Shdr strtab = section(dynsym.sh_link);
        for (size_t off = 0; off + sizeof(Elf64_Sym) <= dynsym.sh_size; off += sizeof(Elf64_Sym)) {
            Elf64_Sym sym;
            std::memcpy(&sym, file.data() + dynsym.sh_offset + off, sizeof(sym));
            if (sym.st_shndx == SHN_UNDEF || ELF64_ST_TYPE(sym.st_info) != STT_FUNC ||
                ELF64_ST_BIND(sym.st_info) == STB_LOCAL)
                continue;
            names.emplace_back(file.data() + strtab.sh_offset + sym.st_name);
        }
    }
    return names;
}

TEST(SdkExports, ExactlyTheGenTLSdkAndEventFunctionsAreExportedWithCLinkage)
{
    ASSERT_EQ(kGenTLFunctions.size(), 64u);
    ASSERT_EQ(kSdkFunctions.size(), 28u);
    ASSERT_EQ(kEventFunctions.size(), 5u);
    void* library = dlopen(ORT_CTI_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    std::set<std::string> expected = kSdkFunctions;
    expected.insert(kEventFunctions.begin(), kEventFunctions.end());
    expected.insert(kGenTLFunctions.begin(), kGenTLFunctions.end());
    for (const std::string& name : expected)
        EXPECT_NE(dlsym(library, name.c_str()), nullptr) << name;

    const std::vector<std::string> names = exportedFunctions(ORT_CTI_PATH);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
    // No C++ name of the SDK leaks out either.
    for (const std::string& name : names) {
        EXPECT_EQ(name.find("KvorCore"), std::string::npos) << name;
        EXPECT_EQ(name.find("GenTLCore"), std::string::npos) << name;
    }
}

// The event functions found by their plain names are the working ones, called as a C user calls them.
TEST(SdkExports, ExportedEventFunctionsWork)
{
    void* library = dlopen(ORT_CTI_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    // Called through pointers of the functions' own types: a call through any other type is undefined.
    const auto create = reinterpret_cast<decltype(&CreateEvent)>(dlsym(library, "CreateEvent"));
    const auto destroy = reinterpret_cast<decltype(&DestroyEvent)>(dlsym(library, "DestroyEvent"));
    const auto wait = reinterpret_cast<decltype(&WaitForEvent)>(dlsym(library, "WaitForEvent"));
    const auto set = reinterpret_cast<decltype(&SetEvent)>(dlsym(library, "SetEvent"));
    const auto reset = reinterpret_cast<decltype(&ResetEvent)>(dlsym(library, "ResetEvent"));
    ASSERT_TRUE(create && destroy && wait && set && reset);

    PortableEvent* event = create(false, false);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(wait(event, 0), ETIMEDOUT);
    EXPECT_EQ(set(event), 0);
    EXPECT_EQ(wait(event, 0), 0);
    EXPECT_EQ(wait(event, 0), ETIMEDOUT); // auto reset
    EXPECT_EQ(set(event), 0);
    EXPECT_EQ(reset(event), 0);
    EXPECT_EQ(wait(event, 0), ETIMEDOUT);
    EXPECT_EQ(destroy(event), 0);
}

} // namespace
