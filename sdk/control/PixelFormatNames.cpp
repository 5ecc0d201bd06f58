/*
 * Turns a numeric pixel format code into its name as text. The names are kept in a hand-written
 * table grouped for reading; the compiler copies it into an array ordered by code and refuses to
 * build if a code occurs twice. The look-up then searches that ordered array, so a new format
 * needs only a new row, placed anywhere in the table. Nothing here changes at run time, so several
 * threads may look up names at once without a lock.
 */
#include "sdk/control/PixelFormatNames.h"

#include <algorithm>
#include <array>
#include <utility>

namespace {

struct NamedFormat {
    uint32_t code;
    // Points to a string literal, so the pointer handed out by the look-up stays valid for the
    // whole run and must not be freed.
    const char* name;
};

// Sorted by code at compile time below, so a look-up is a binary search whatever the order here.
// Grouped as the naming convention groups them.
constexpr NamedFormat kFormats[] = {
    // Monochrome
    {0x01010037, "Mono1p"},
    {0x01020038, "Mono2p"},
    {0x01040039, "Mono4p"},
    {0x01080001, "Mono8"},
    {0x01080002, "Mono8s"},
    {0x01100003, "Mono10"},
    {0x010A0046, "Mono10p"},
    {0x010C0004, "Mono10Packed"},
    {0x01100005, "Mono12"},
    {0x010C0047, "Mono12p"},
    {0x010C0006, "Mono12Packed"},
    {0x01100025, "Mono14"},
    {0x01100007, "Mono16"},
    // Bayer
    {0x01080008, "BayerGR8"},
    {0x01080009, "BayerRG8"},
    {0x0108000A, "BayerGB8"},
    {0x0108000B, "BayerBG8"},
    {0x0110000C, "BayerGR10"},
    {0x0110000D, "BayerRG10"},
    {0x0110000E, "BayerGB10"},
    {0x0110000F, "BayerBG10"},
    {0x01100010, "BayerGR12"},
    {0x01100011, "BayerRG12"},
    {0x01100012, "BayerGB12"},
    {0x01100013, "BayerBG12"},
    {0x010C0026, "BayerGR10Packed"},
    {0x010C0027, "BayerRG10Packed"},
    {0x010C0028, "BayerGB10Packed"},
    {0x010C0029, "BayerBG10Packed"},
    {0x010C002A, "BayerGR12Packed"},
    {0x010C002B, "BayerRG12Packed"},
    {0x010C002C, "BayerGB12Packed"},
    {0x010C002D, "BayerBG12Packed"},
    {0x0110002E, "BayerGR16"},
    {0x0110002F, "BayerRG16"},
    {0x01100030, "BayerGB16"},
    {0x01100031, "BayerBG16"},
    {0x010A0056, "BayerGR10p"},
    {0x010A0058, "BayerRG10p"},
    {0x010A0054, "BayerGB10p"},
    {0x010A0052, "BayerBG10p"},
    {0x010C0057, "BayerGR12p"},
    {0x010C0059, "BayerRG12p"},
    {0x010C0055, "BayerGB12p"},
    {0x010C0053, "BayerBG12p"},
    // RGB and BGR
    {0x02180014, "RGB8"},
    {0x02180015, "BGR8"},
    {0x02200016, "RGBa8"},
    {0x02200017, "BGRa8"},
    {0x02300018, "RGB10"},
    {0x02300019, "BGR10"},
    {0x0230001A, "RGB12"},
    {0x0230001B, "BGR12"},
    {0x0220001C, "RGB10V1Packed"},
    {0x0220001D, "RGB10p32"},
    {0x02180021, "RGB8_Planar"},
    {0x02300022, "RGB10_Planar"},
    {0x02300023, "RGB12_Planar"},
    {0x02300024, "RGB16_Planar"},
    {0x02300033, "RGB16"},
    {0x02240034, "RGB12V1Packed"},
    {0x02100035, "RGB565p"},
    {0x02100036, "BGR565p"},
    {0x021E0048, "BGR10p"},
    {0x02240049, "BGR12p"},
    {0x0230004B, "BGR16"},
    {0x021E005C, "RGB10p"},
    {0x0224005D, "RGB12p"},
    // YUV
    {0x020C001E, "YUV411_8_UYYVYY"},
    {0x0210001F, "YUV422_8_UYVY"},
    {0x02180020, "YUV8_UYV"},
    {0x02100032, "YUV422_8"},
    // 3D coordinates
    {0x010800AF, "Coord3D_A8"},
    {0x010800B0, "Coord3D_B8"},
    {0x010800B1, "Coord3D_C8"},
    {0x021800B2, "Coord3D_ABC8"},
    {0x021800B3, "Coord3D_ABC8_Planar"},
    {0x021000B4, "Coord3D_AC8"},
    {0x021000B5, "Coord3D_AC8_Planar"},
    {0x011000B6, "Coord3D_A16"},
    {0x011000B7, "Coord3D_B16"},
    {0x011000B8, "Coord3D_C16"},
    {0x023000B9, "Coord3D_ABC16"},
    {0x023000BA, "Coord3D_ABC16_Planar"},
    {0x022000BB, "Coord3D_AC16"},
    {0x022000BC, "Coord3D_AC16_Planar"},
    {0x012000BD, "Coord3D_A32f"},
    {0x012000BE, "Coord3D_B32f"},
    {0x012000BF, "Coord3D_C32f"},
    {0x026000C0, "Coord3D_ABC32f"},
    {0x026000C1, "Coord3D_ABC32f_Planar"},
    {0x024000C2, "Coord3D_AC32f"},
    {0x024000C3, "Coord3D_AC32f_Planar"},
    {0x010A00D5, "Coord3D_A10p"},
    {0x010A00D6, "Coord3D_B10p"},
    {0x010A00D7, "Coord3D_C10p"},
    {0x010C00D8, "Coord3D_A12p"},
    {0x010C00D9, "Coord3D_B12p"},
    {0x010C00DA, "Coord3D_C12p"},
    {0x021E00DB, "Coord3D_ABC10p"},
    {0x021E00DC, "Coord3D_ABC10p_Planar"},
    {0x022400DE, "Coord3D_ABC12p"},
    {0x022400DF, "Coord3D_ABC12p_Planar"},
    {0x021400F0, "Coord3D_AC10p"},
    {0x021400F1, "Coord3D_AC10p_Planar"},
    {0x021800F2, "Coord3D_AC12p"},
    {0x021800F3, "Coord3D_AC12p_Planar"},
    // Confidence
    {0x010100C4, "Confidence1"},
    {0x010100C5, "Confidence1p"},
    {0x010800C6, "Confidence8"},
    {0x011000C7, "Confidence16"},
    {0x012000C8, "Confidence32f"},
    // Plain data
    {0x01080116, "Data8"},
    {0x01080117, "Data8s"},
    {0x01100118, "Data16"},
    {0x01100119, "Data16s"},
    {0x0120011A, "Data32"},
    {0x0120011B, "Data32s"},
    {0x0120011C, "Data32f"},
    {0x0140011D, "Data64"},
    {0x0140011E, "Data64s"},
    {0x0140011F, "Data64f"},
};

// Derived from the table, so the sorted copy grows with it when a row is added.
constexpr size_t kFormatCount = sizeof(kFormats) / sizeof(kFormats[0]);

// Returns a std::array because a function cannot return a plain array by value.
constexpr std::array<NamedFormat, kFormatCount> sortedFormats()
{
    std::array<NamedFormat, kFormatCount> out{};
    for (size_t i = 0; i < kFormatCount; ++i)
        out[i] = kFormats[i];
    // Ascending by code, the same order the look-up's comparison relies on; change one and the
    // other must follow. Sorting in a constant expression needs C++20.
    std::sort(out.begin(), out.end(),
              [](const NamedFormat& a, const NamedFormat& b) { return a.code < b.code; });
    return out;
}

// Being constexpr, the array is complete before any code runs, so even a look-up made during
// static initialisation finds it filled.
constexpr auto kSorted = sortedFormats();

// Compares neighbours only, which is enough because sorting puts equal codes side by side.
// Starting at 1 keeps i - 1 inside the array.
constexpr bool uniqueCodes()
{
    for (size_t i = 1; i < kSorted.size(); ++i)
        if (kSorted[i - 1].code == kSorted[i].code)
            return false;
    return true;
}
// With a duplicate, the name found would depend on how the sort happened to place the equal
// entries, so the build stops instead.
static_assert(uniqueCodes(), "each pixel format code is named once");

} // namespace

// Never returns null: zero and codes missing from the table get a fixed text of their own.
const char* pixelFormatName(uint32_t code)
{
    // Zero is not in the table and would otherwise end as "UnknownPixelFormat"; testing it first
    // keeps the two cases apart.
    if (code == 0)
        return "InvalidPixelFormat";
    // Finds the first entry whose code is not below the wanted one. The comparison takes the entry
    // first and the bare code second, as std::lower_bound passes them.
    const auto found = std::lower_bound(kSorted.begin(), kSorted.end(), code,
                                        [](const NamedFormat& entry, uint32_t c) { return entry.code < c; });
    // The entry found may be only the next higher one: 0x01100006 is not listed and lands on
    // 0x01100007, "Mono16", so the codes must be compared. A code above the largest entry,
    // 0x026000C1, gives end(), which has to be ruled out before it is dereferenced.
    if (found != kSorted.end() && found->code == code)
        return found->name;
    return "UnknownPixelFormat";
}
