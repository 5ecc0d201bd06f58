// Register map: layout after finalization, bound checks that cannot wrap, reads and writes that span
// registers, partial reads and read-modify-write, strings, raw and variable-size registers, custom
// registers and their access modes, the defaults of the typed operations, and the table checks.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "tests/gentl/FailingAllocation.h"
#include "tests/gentl/GenTLTestSupport.h"
#include "tests/gentl/RegisterStore.h"
#include "vezer_izov/runtime/ErrorHandling.h"
#include "vezer_izov/runtime/GenTLRegisterMap.h"

namespace {

using namespace GenTLCore;
using gentl_test::TestRegisterMap;
using Bytes = std::vector<uint8_t>;

// Largest address value. Requests built on it make address + size overflow 64 bits, and the table
// checks reuse it for a register whose end would wrap.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

using gentl_test::LastError;

// Result of one read: the returned code and the whole buffer, including bytes that were not
// delivered and so still hold the fill value.
struct Outcome {
    int code;
    Bytes bytes;
};

// Prefills the buffer with 0xEE, so a test can tell bytes the map delivered from bytes it left
// alone. The buffer is allocated at the requested size, so huge sizes must call ReadFromRegMap
// directly, as BoundsChecksCannotWrap does.
Outcome Read(TestRegisterMap& map, uint64_t address, uint64_t size)
{
    Bytes buffer(size, 0xEE);
    uint64_t n = size;
    const int code = map.ReadFromRegMap(address, buffer.data(), n);
    EXPECT_EQ(n, size) << "the size is left as passed";
    return {code, buffer};
}

// Sends all of data as one request starting at address and hands back the code. What was stored
// has to be checked on the map's own value tables.
int Write(TestRegisterMap& map, uint64_t address, const Bytes& data)
{
    uint64_t n = data.size();
    const int code = map.WriteToRegMap(address, data.data(), n);
    EXPECT_EQ(n, data.size());
    return code;
}

// ---------------------------------------------------------------------------------------------------
// Layout and bounds

TEST(RegisterMap, FinalizeFillsGapsAndClosesTheEnd)
{
    // Two 4-byte registers at 0 and 8 leave the hole 4..7, which finalization has to fill.
    TestRegisterMap map;
    map.AddUInt32Register(0, kRegAccessRO, 1);
    map.AddUInt32Register(8, kRegAccessRO, 2);
    map.FinalizeRegMap();
    EXPECT_EQ(map.RegMapStart(), 0u);
    // The end is exclusive: the last register starts at 8 and takes 4 bytes, so 8 + 4 = 12.
    EXPECT_EQ(map.RegMapEnd(), 12u);

    // A lookup inside the hole returns a filler, not null, so a non-null result alone does not
    // prove that a real register is there; IsValid() has to be asked too.
    const Register* gap = map.FindRegister(4);
    ASSERT_NE(gap, nullptr);
    EXPECT_FALSE(gap->IsValid());
    EXPECT_EQ(gap->address, 4u);
    EXPECT_EQ(gap->size, 4u);
    // One filler byte sits at the end address itself. Address 12 therefore still finds an entry,
    // while 13 finds none.
    const Register* tail = map.FindRegister(12);
    ASSERT_NE(tail, nullptr);
    EXPECT_FALSE(tail->IsValid());
    EXPECT_EQ(tail->size, 1u);
    // The lookup goes by containment, not by start address: 9 lies in the register covering 8..11.
    ASSERT_NE(map.FindRegister(9), nullptr);
    EXPECT_EQ(map.FindRegister(9)->id, 2u);
    EXPECT_EQ(map.FindRegister(13), nullptr);
    EXPECT_EQ(map.FindRegister(kMax), nullptr);

    // Bytes 0..11 stay within the bounds but cross the filler at 4, which gives the "invalid
    // addresses" text. The write of 4..9 starts in the filler. The read of 10..13 leaves the map
    // at 12, and then the bounds text is given instead.
    EXPECT_EQ(Read(map, 0, 12).code, GC_ERR_INVALID_ADDRESS);
    EXPECT_EQ(LastError().text, "The read request contains invalid addresses.");
    EXPECT_EQ(Write(map, 4, Bytes(6, 0)), GC_ERR_INVALID_ADDRESS);
    EXPECT_EQ(LastError().text, "The write request contains invalid addresses.");
    EXPECT_EQ(Read(map, 10, 4).code, GC_ERR_INVALID_ADDRESS);
    EXPECT_EQ(LastError().text, "The read request exceeds bounds of the register map.");
    EXPECT_TRUE(map.calls.empty()) << "refused requests never reach a register";
}

// Requests against a map covering [0x1000, 0x1010): the check is written so that no sum wraps.
TEST(RegisterMap, BoundsChecksCannotWrap)
{
    TestRegisterMap map;
    map.AddUInt64Register(0x1000, kRegAccessRW, 1);
    map.AddUInt64Register(0x1008, kRegAccessRW, 2);
    map.FinalizeRegMap();

    // One request, tried first as a read and then as a write; both must return the same code.
    struct Case {
        uint64_t address;
        uint64_t size;
        int code;
    };
    // Worked examples: 0x1008 + (kMax - 0x1007) is kMax + 1, which wraps to 0, and (kMax - 3) + 8
    // wraps to 4. A check that compared the wrapped sum with the end 0x1010 would let both pass.
    // Size zero has its own code, even at 0x1010 where a single byte is an address error.
    const Case cases[] = {
        {0x1000, 16, GC_ERR_SUCCESS},
        {0x100F, 1, GC_ERR_SUCCESS},
        {0x0FFF, 1, GC_ERR_INVALID_ADDRESS},             // below start
        {0x0FFF, 2, GC_ERR_INVALID_ADDRESS},             // starts below, ends inside
        {0x1010, 1, GC_ERR_INVALID_ADDRESS},             // the filler just past the end
        {0x100F, 2, GC_ERR_INVALID_ADDRESS},             // runs past the end
        {0x1000, kMax, GC_ERR_INVALID_ADDRESS},          // address + size wraps
        {0x1008, kMax - 0x1007, GC_ERR_INVALID_ADDRESS}, // address + size is exactly 0 after wrapping
        {kMax, 1, GC_ERR_INVALID_ADDRESS},               // the very last address
        {kMax - 3, 8, GC_ERR_INVALID_ADDRESS},           // wraps around to the map's start
        {kMax, kMax, GC_ERR_INVALID_ADDRESS},
        {0x1004, 0, GC_ERR_INVALID_PARAMETER}, // inside, but no bytes
        {0x1010, 0, GC_ERR_INVALID_PARAMETER}, // at the end, no bytes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "address 0x" << c.address << " size 0x" << c.size);
        // Only the bytes that can be valid are given: a refused request must not touch the buffer at all.
        Bytes buffer(16, 0xEE);
        // For most refused cases n claims more than the 16 bytes the buffer holds. That works only
        // because the refusal comes before any copying; the two accepted sizes, 16 and 1, fit.
        uint64_t n = c.size;
        EXPECT_EQ(map.ReadFromRegMap(c.address, buffer.data(), n), c.code);
        if (c.code != GC_ERR_SUCCESS) {
            EXPECT_EQ(buffer, Bytes(16, 0xEE));
        }
        // The bounds text is expected even for address 0x1010, where a filler sits: the range
        // check answers before the filler is looked at.
        if (c.code == GC_ERR_INVALID_ADDRESS) {
            EXPECT_EQ(LastError().text, "The read request exceeds bounds of the register map.");
        }
        // n is passed as a variable and not as a constant, so it is set again to keep the write
        // independent of the read before it.
        n = c.size;
        // For the accepted cases this writes back the bytes just read, so the stored values stay
        // the same.
        EXPECT_EQ(map.WriteToRegMap(c.address, buffer.data(), n), c.code);
        if (c.code == GC_ERR_INVALID_PARAMETER) {
            EXPECT_EQ(LastError().text, "The write request of zero size required.");
        }
        if (c.code == GC_ERR_INVALID_ADDRESS) {
            EXPECT_EQ(LastError().text, "The write request exceeds bounds of the register map.");
        }
    }
}

// With no registers, start and end are both 0, so address 0 already lies at the exclusive end and
// even one byte is out of bounds.
TEST(RegisterMap, EmptyMapRefusesEverything)
{
    TestRegisterMap map;
    // Finalizing is required even for an empty map, since reads and writes assert that it has
    // happened.
    map.FinalizeRegMap();
    EXPECT_EQ(map.RegMapStart(), 0u);
    EXPECT_EQ(map.RegMapEnd(), 0u);
    EXPECT_EQ(Read(map, 0, 1).code, GC_ERR_INVALID_ADDRESS);
    EXPECT_EQ(Write(map, 0, Bytes(1, 0)), GC_ERR_INVALID_ADDRESS);
}

TEST(RegisterMap, RegisterOfNoBytesIsLeftOut)
{
    // An empty document gives a register of no bytes; nothing can reach it, and the map stays sound.
    gentl_test::ScopedAssertionHandler handler(gentl_test::CountingHandler);
    TestRegisterMap map;
    map.AddUInt32Register(0, kRegAccessRO, 1);
    // The size of 0 is the point of the test: the register has an address but covers no byte.
    map.AddStringRegister(DOCUMENT_REGADDR, 0, kRegAccessRO, 2);
    map.FinalizeRegMap();
    EXPECT_EQ(gentl_test::g_assertions_seen, 0);
    // The end stays at 0 + 4. Had the empty register counted, the end would have moved up to
    // DOCUMENT_REGADDR.
    EXPECT_EQ(map.RegMapEnd(), 4u);
    EXPECT_EQ(Read(map, DOCUMENT_REGADDR, 1).code, GC_ERR_INVALID_ADDRESS);
}

// ---------------------------------------------------------------------------------------------------
// Numbers

TEST(RegisterMap, NumbersReadAsLittleEndianAcrossRegisters)
{
    // The six registers are packed without gaps: 4 + 4 + 8 + 8 + 4 + 8 = 36 bytes, or 0x24. The
    // float64 therefore starts at 0x11C, which is no multiple of 8.
    TestRegisterMap map;
    map.AddUInt32Register(0x100, kRegAccessRO, 1);
    map.AddInt32Register(0x104, kRegAccessRO, 2);
    map.AddUInt64Register(0x108, kRegAccessRO, 3);
    map.AddInt64Register(0x110, kRegAccessRO, 4);
    map.AddFloat32Register(0x118, kRegAccessRO, 5);
    map.AddFloat64Register(0x11C, kRegAccessRO, 6);
    map.FinalizeRegMap();
    map.u32[1] = 0x04030201u;
    map.i32[2] = -2;
    map.u64[3] = 0x1122334455667788ull;
    map.i64[4] = -0x0102030405060708ll;
    map.f32[5] = 1.5f;
    map.f64[6] = -2.25;

    Bytes expected;
    // Collects each value's bytes as the host holds them in memory, in address order, to form the
    // image a read of the whole map should return. On a little-endian host these are the
    // little-endian bytes.
    auto append = [&](const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        expected.insert(expected.end(), b, b + n);
    };
    append(&map.u32[1], 4);
    append(&map.i32[2], 4);
    append(&map.u64[3], 8);
    append(&map.i64[4], 8);
    append(&map.f32[5], 4);
    append(&map.f64[6], 8);

    const Outcome all = Read(map, 0x100, 0x24);
    ASSERT_EQ(all.code, GC_ERR_SUCCESS);
    EXPECT_EQ(all.bytes, expected);
    // One read over six registers makes exactly one typed call for each, in ascending address
    // order.
    EXPECT_EQ(map.calls,
              (std::vector<std::string>{"R u32 1", "R i32 2", "R u64 3", "R i64 4", "R f32 5", "R f64 6"}));

    // Starting inside one register and ending inside another.
    const Outcome middle = Read(map, 0x106, 5);
    ASSERT_EQ(middle.code, GC_ERR_SUCCESS);
    EXPECT_EQ(middle.bytes, Bytes(expected.begin() + 6, expected.begin() + 11));
}

// A write that covers only part of a number has to read the old value, merge the new bytes and
// write the whole number back, so it needs a readable register. A write of the whole number needs
// no read.
TEST(RegisterMap, PartialNumberAccess)
{
    // One write to a single uint32 register holding 0x04030201, with the value and the calls
    // expected afterwards.
    struct Case {
        const char* name;
        int32_t mode;
        uint64_t offset;
        Bytes data;
        int code;
        uint32_t value_after;
        std::vector<std::string> calls;
    };
    // The start value lies in memory as 01 02 03 04. Writing 9, 9 at offset 2 gives 01 02 09 09,
    // which is 0x09090201; writing AB at offset 1 gives 01 AB 03 04, which is 0x0403AB01.
    // Replacing all four bytes works on write-only registers too, because nothing has to be kept.
    const Case cases[] = {
        {"rmw of the upper half",
         kRegAccessRW,
         2,
         {9, 9},
         GC_ERR_SUCCESS,
         0x09090201u,
         {"R u32 1", "W u32 1"}},
        {"rmw of one middle byte",
         kRegAccessRW,
         1,
         {0xAB},
         GC_ERR_SUCCESS,
         0x0403AB01u,
         {"R u32 1", "W u32 1"}},
        {"partial on write-only", kRegAccessWO, 2, {9, 9}, GC_ERR_ACCESS_DENIED, 0x04030201u, {}},
        {"whole on write-only", kRegAccessWO, 0, {5, 6, 7, 8}, GC_ERR_SUCCESS, 0x08070605u, {"W u32 1"}},
        {"whole on read-write", kRegAccessRW, 0, {5, 6, 7, 8}, GC_ERR_SUCCESS, 0x08070605u, {"W u32 1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestRegisterMap map;
        map.AddUInt32Register(0, c.mode, 1);
        map.FinalizeRegMap();
        map.u32[1] = 0x04030201u;
        EXPECT_EQ(Write(map, c.offset, c.data), c.code);
        EXPECT_EQ(map.u32[1], c.value_after);
        // The log tells a merge from a plain write, and its being empty shows that a refused
        // partial write calls neither operation.
        EXPECT_EQ(map.calls, c.calls);
        if (c.code == GC_ERR_ACCESS_DENIED) {
            // The two spaces after "unreadable" belong to the expected text; the comparison is
            // exact.
            EXPECT_EQ(LastError().text, "The partial write request not possible on unreadable  numeric "
                                        "register (read-modify-write needed).");
        }
    }

    // A partial read only needs the register to be readable: bytes 1 and 2 of 01 02 03 04 are
    // delivered.
    TestRegisterMap map;
    map.AddUInt32Register(0, kRegAccessRO, 1);
    map.FinalizeRegMap();
    map.u32[1] = 0x04030201u;
    const Outcome part = Read(map, 1, 2);
    ASSERT_EQ(part.code, GC_ERR_SUCCESS);
    EXPECT_EQ(part.bytes, (Bytes{2, 3}));
}

// Access modes of the whole range are checked before the first register operation runs, so a
// denied register anywhere in the request stops all of it.
TEST(RegisterMap, CheckPassRefusesBeforeAnyByteMoves)
{
    TestRegisterMap map;
    map.AddUInt32Register(0, kRegAccessRO, 1);
    map.AddUInt32Register(4, kRegAccessWO, 2);
    map.AddUInt32Register(8, kRegAccessNA, 3);
    map.AddUInt32Register(12, kRegAccessRW, 4);
    map.FinalizeRegMap();

    // The first register could be read, the second is write-only. The untouched 0xEE bytes show
    // that not even the first one was delivered.
    const Outcome read = Read(map, 0, 8);
    EXPECT_EQ(read.code, GC_ERR_ACCESS_DENIED);
    EXPECT_EQ(LastError().text, "The read request contains unreadable register(s).");
    EXPECT_EQ(read.bytes, Bytes(8, 0xEE));
    // Bytes 4..15 cover a write-only, a no-access and a read-write register; the one in the middle
    // refuses the request for its neighbours as well.
    EXPECT_EQ(Write(map, 4, Bytes(12, 1)), GC_ERR_ACCESS_DENIED);
    EXPECT_EQ(LastError().text, "The write request contains unwritable register(s).");
    EXPECT_TRUE(map.calls.empty());
}

// Unlike a denied mode, a failure reported by the owner shows up only while the registers are
// being processed. The transfer stops there, and nothing already done is rolled back.
TEST(RegisterMap, WriteAcrossRegistersKeepsWhatWasWrittenBeforeAFailure)
{
    TestRegisterMap map;
    map.AddUInt32Register(0, kRegAccessWO, 1);
    map.AddUInt32Register(4, kRegAccessWO, 2);
    map.AddUInt32Register(8, kRegAccessWO, 3);
    map.FinalizeRegMap();
    // Makes operations on register 3 fail, while its declared mode still passes the access check.
    map.failing.insert(3);
    const Bytes data = {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0};
    EXPECT_EQ(Write(map, 0, data), GC_ERR_IO);
    EXPECT_EQ(LastError().text, "test register failure") << "the owner's failure comes back unchanged";
    EXPECT_EQ(map.u32[1], 1u);
    EXPECT_EQ(map.u32[2], 2u);
    // count() is used because indexing the table would itself create the entry whose absence is
    // being tested.
    EXPECT_EQ(map.u32.count(3), 0u);

    // A read that fails in its second register has already delivered the first one's bytes.
    TestRegisterMap rmap;
    rmap.AddUInt32Register(0, kRegAccessRO, 1);
    rmap.AddUInt32Register(4, kRegAccessRO, 2);
    rmap.FinalizeRegMap();
    rmap.u32[1] = 0x44332211u;
    rmap.failing.insert(2);
    const Outcome read = Read(rmap, 0, 8);
    EXPECT_EQ(read.code, GC_ERR_IO);
    EXPECT_EQ(read.bytes, (Bytes{0x11, 0x22, 0x33, 0x44, 0xEE, 0xEE, 0xEE, 0xEE}));
}

// ---------------------------------------------------------------------------------------------------
// Strings

Bytes Text(const std::string& s)
{
    // Gives the characters alone, without a terminating zero, so tests have to add any padding
    // they expect.
    return Bytes(s.begin(), s.end());
}

// A string register reads as its text followed by zeros up to the declared size, and cut off at
// that size when the text is longer.
TEST(RegisterMap, StringRegisterReads)
{
    TestRegisterMap map;
    map.AddStringRegister(0, 16, kRegAccessRO, 1);
    map.FinalizeRegMap();
    map.str[1] = "abc";
    const Outcome all = Read(map, 0, 16);
    ASSERT_EQ(all.code, GC_ERR_SUCCESS);
    Bytes expected = Text("abc");
    expected.resize(16, 0);
    EXPECT_EQ(all.bytes, expected);
    // Offset 5 lies behind the three characters of "abc", so the bytes there are padding.
    EXPECT_EQ(Read(map, 5, 2).bytes, (Bytes{0, 0}));
    // Offsets 1..3 cover the rest of the text and the first padding zero.
    EXPECT_EQ(Read(map, 1, 3).bytes, (Bytes{'b', 'c', 0}));

    // A text that fills the register leaves no terminating zero.
    map.str[1] = "0123456789abcdefXYZ";
    // The stored text has 19 characters and the register 16 bytes, so "XYZ" is dropped.
    EXPECT_EQ(Read(map, 0, 16).bytes, Text("0123456789abcdef"));
}

// Two kinds of write need no old value: one that starts at offset 0 and contains a zero, and one
// that covers the whole register. Others are merged into the current text, which needs a readable
// register.
TEST(RegisterMap, StringRegisterWrites)
{
    struct Case {
        const char* name;
        int32_t mode;
        uint64_t offset;
        Bytes data;
        int code;
        std::string value_after;
        std::vector<std::string> calls;
    };
    // Putting x, y, 0, 0 over "abc" from offset 2 replaces the c and extends the value to 2 + 4 =
    // 6 bytes. The explicit length is needed because the constructor would otherwise stop at the
    // first zero.
    const std::string kRmw = std::string("abxy\0\0", 6);
    // All 16 bytes, with zeros in the middle. The literal is split after \x01 because a hex escape
    // takes in all hex digits that follow, and would swallow "89abcdef" too.
    const std::string kWhole = std::string("0123\0\0\0\x01"
                                           "89abcdef",
                                           16);
    // The same bytes x, y, 0, 0 give "xy" at offset 0, where the zero ends the text, but six bytes
    // with the zeros kept at offset 2. Without a zero, x, y at offset 0 leaves the c in place and
    // gives "xyc". A write of the full size keeps its embedded zeros instead of ending at the
    // first.
    const Case cases[] = {
        {"zero-terminated from the start",
         kRegAccessRW,
         0,
         {'x', 'y', 0, 0},
         GC_ERR_SUCCESS,
         "xy",
         {"W str 1"}},
        {"zero-terminated on write-only",
         kRegAccessWO,
         0,
         {'x', 'y', 0, 0},
         GC_ERR_SUCCESS,
         "xy",
         {"W str 1"}},
        {"read-modify-write at offset 2",
         kRegAccessRW,
         2,
         {'x', 'y', 0, 0},
         GC_ERR_SUCCESS,
         kRmw,
         {"R str 1", "W str 1"}},
        {"partial on write-only", kRegAccessWO, 2, {'x', 'y', 0, 0}, GC_ERR_ACCESS_DENIED, "abc", {}},
        {"from the start without a zero", kRegAccessWO, 0, {'x', 'y'}, GC_ERR_ACCESS_DENIED, "abc", {}},
        {"from the start without a zero, rmw",
         kRegAccessRW,
         0,
         {'x', 'y'},
         GC_ERR_SUCCESS,
         "xyc",
         {"R str 1", "W str 1"}},
        {"whole register, zeros kept",
         kRegAccessWO,
         0,
         Bytes(kWhole.begin(), kWhole.end()),
         GC_ERR_SUCCESS,
         kWhole,
         {"W str 1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestRegisterMap map;
        map.AddStringRegister(0, 16, c.mode, 1);
        map.FinalizeRegMap();
        map.str[1] = "abc";
        EXPECT_EQ(Write(map, c.offset, c.data), c.code);
        // std::string compares by length and content, so embedded and trailing zeros count here.
        EXPECT_EQ(map.str[1], c.value_after);
        EXPECT_EQ(map.calls, c.calls);
        if (c.code == GC_ERR_ACCESS_DENIED) {
            EXPECT_EQ(LastError().text, "The partial write request not possible on unreadable  string "
                                        "register (read-modify-write needed).");
        }
    }
}

// Runs the merge of a string write with the next allocation made to fail, to see that the failure
// comes back as an error code and the stored text is left alone.
TEST(RegisterMap, StringLengtheningWithoutMemoryIsReported)
{
    TestRegisterMap map;
    map.AddStringRegister(0, 64, kRegAccessRW, 1);
    map.FinalizeRegMap();
    map.str[1] = "abc";
    // Logging a call may allocate, and would then use up the failure meant for the lengthening of
    // the text.
    map.log_calls = false;
    // The data is built before the failure is armed, so that its own allocation is not the one
    // that fails.
    const Bytes data(4, 'z');
    uint64_t n = data.size();
    gentl_test::FailAllocationAfter(0); // the short value fits in place; lengthening it to 44 bytes allocates
    const int code = map.WriteToRegMap(40, data.data(), n);
    // Disarmed before the first expectation, because the test framework may allocate as well.
    gentl_test::t_fail_countdown = 0;
    EXPECT_EQ(code, GC_ERR_OUT_OF_MEMORY);
    EXPECT_EQ(LastError().text, "Failed to allocated space for the string register data");
    EXPECT_EQ(map.str[1], "abc");
}

// ---------------------------------------------------------------------------------------------------
// Raw and variable-size registers

TEST(RegisterMap, RawRegisters)
{
    // The first register can be merged into; the second is write-only and takes whole writes only.
    TestRegisterMap map;
    map.AddRawRegister(0, 8, kRegAccessRW, 1, false);
    map.AddRawRegister(8, 8, kRegAccessWO, 2, false);
    map.FinalizeRegMap();

    map.raw[1] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(Read(map, 2, 3).bytes, (Bytes{3, 4, 5}));
    // Only the last two bytes are given, so the first six have to come from a read and are written
    // back unchanged.
    EXPECT_EQ(Write(map, 6, Bytes{0xA, 0xB}), GC_ERR_SUCCESS);
    EXPECT_EQ(map.raw[1], (Bytes{1, 2, 3, 4, 5, 6, 0xA, 0xB}));

    // The owner delivers fewer bytes than the request needs.
    map.raw[1] = {1, 2, 3, 4};
    EXPECT_EQ(Read(map, 0, 8).code, GC_ERR_IO);
    EXPECT_EQ(LastError().text, "Failed to read all requested data from raw register");
    // The shortage counts only if it touches the request: bytes 2..3 end exactly where the owner's
    // four bytes do.
    EXPECT_EQ(Read(map, 2, 2).bytes, (Bytes{3, 4}));
    // Bytes 3..4 need five bytes from the owner, who has four. The merge is given up before
    // writing, so byte 3 keeps its value as well.
    EXPECT_EQ(Write(map, 3, Bytes{9, 9}), GC_ERR_IO);
    EXPECT_EQ(LastError().text, "Failed to read-modify-write all requested data to raw register");
    EXPECT_EQ(map.raw[1], (Bytes{1, 2, 3, 4}));

    // The whole register needs no read; a part of a write-only one cannot be merged.
    map.calls.clear();
    EXPECT_EQ(Write(map, 8, Bytes(8, 7)), GC_ERR_SUCCESS);
    EXPECT_EQ(map.raw[2], Bytes(8, 7));
    EXPECT_EQ(map.calls, (std::vector<std::string>{"W raw 2"}));
    EXPECT_EQ(Write(map, 9, Bytes{1}), GC_ERR_ACCESS_DENIED);
    EXPECT_EQ(
        LastError().text,
        "The partial write request not possible on unreadable  raw register (read-modify-write needed).");
}

// For a write to a variable-size register the owner is asked for the current size first, and that
// size, not the declared one, sets the limit and decides what counts as a whole write.
TEST(RegisterMap, VariableSizeRegisters)
{
    // Declared 16 bytes, currently 8; followed by a uint32.
    struct Case {
        const char* name;
        uint64_t address;
        uint64_t size;
        int code;
        std::vector<std::string> calls;
    };
    // With a current size of 8, eight bytes at 0 are a whole write and need no read, while 2..5
    // are merged. Address 8 is within the declared 16 bytes but already refused, and 4 + 8 = 12 is
    // too far. Twenty bytes from 0 would reach the uint32 at 0x10, yet fail at the first register.
    // Addressing the uint32 alone asks for no size.
    const Case cases[] = {
        {"whole current size", 0x0, 8, GC_ERR_SUCCESS, {"VS 1", "W raw 1"}},
        {"inside the current size", 0x2, 4, GC_ERR_SUCCESS, {"VS 1", "R raw 1", "W raw 1"}},
        {"starts at the current end", 0x8, 4, GC_ERR_INVALID_ADDRESS, {"VS 1"}},
        {"runs past the current end", 0x4, 8, GC_ERR_INVALID_ADDRESS, {"VS 1"}},
        {"runs into the next register", 0x0, 20, GC_ERR_INVALID_ADDRESS, {"VS 1"}},
        {"next register alone", 0x10, 4, GC_ERR_SUCCESS, {"W u32 2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestRegisterMap map;
        map.AddRawRegister(0, 16, kRegAccessRW, 1, true);
        map.AddUInt32Register(16, kRegAccessRW, 2);
        map.FinalizeRegMap();
        map.var_size[1] = 8;
        map.raw[1] = Bytes(8, 0);
        EXPECT_EQ(Write(map, c.address, Bytes(c.size, 0x5A)), c.code);
        EXPECT_EQ(map.calls, c.calls);
        if (c.code == GC_ERR_INVALID_ADDRESS) {
            EXPECT_EQ(map.raw[1], Bytes(8, 0));
            // The request that ran into the next register must not have written that one either.
            EXPECT_EQ(map.u32.count(2), 0u);
        }
    }

    // The size query's failure is the write's result; reads always use the declared size.
    TestRegisterMap map;
    map.AddRawRegister(0, 16, kRegAccessRW, 1, true);
    map.FinalizeRegMap();
    // The failure hits the size query, so the log ends with "VS 1" and neither a read nor a write
    // follows.
    map.failing.insert(1);
    EXPECT_EQ(Write(map, 0, Bytes(4, 1)), GC_ERR_IO);
    EXPECT_EQ(map.calls, (std::vector<std::string>{"VS 1"}));
    map.failing.clear();
    map.raw[1] = Bytes(16, 3);
    // The current size of 4 would limit a write, but the read below still returns all 16 declared
    // bytes.
    map.var_size[1] = 4;
    EXPECT_EQ(Read(map, 0, 16).bytes, Bytes(16, 3));
}

// ---------------------------------------------------------------------------------------------------
// Custom registers

TEST(RegisterMap, CustomRegistersUseTheCustomOperations)
{
    TestRegisterMap map;
    map.AddUInt32Register(0, kRegAccessRW, 1);
    // Runs during DefineCustomRegisters(), the phase in which AddRegister takes addresses of the
    // custom range and ids from 10000 up.
    map.define_custom = [](TestRegisterMap& m) {
        m.AddUInt32Register(CUSTOM_REGADDR_BASE, kRegAccessRW, 10001);
        m.AddStringRegister(CUSTOM_REGADDR_BASE + 4, 8, kRegAccessRW, 10002);
        // Ends exactly at SPECIAL_REGADDR_BASE, the last place a custom register can have.
        m.AddRawRegister(SPECIAL_REGADDR_BASE - 8, 8, kRegAccessRW, 10003, true);
        m.AddRegister(CUSTOM_REGADDR_BASE + 12, 4, kRegAccessCustom, kRegTypeUInt32, 10004, false);
    };
    map.DefineCustomRegisters();
    // A standard register again, with a standard id: the custom phase is over once
    // DefineCustomRegisters() has returned.
    map.AddStringRegister(DOCUMENT_REGADDR, 4, kRegAccessRO, 2);
    map.FinalizeRegMap();
    map.custom_mode[10004] = kRegAccessRW;

    EXPECT_EQ(Write(map, CUSTOM_REGADDR_BASE, Bytes{1, 0, 0, 0}), GC_ERR_SUCCESS);
    // Three bytes into an 8-byte register are no whole write, but the zero ends the text, so the
    // log shows no read before it.
    EXPECT_EQ(Write(map, CUSTOM_REGADDR_BASE + 4, (Bytes{'h', 'i', 0})), GC_ERR_SUCCESS);
    map.var_size[10003] = 8;
    EXPECT_EQ(Write(map, SPECIAL_REGADDR_BASE - 8, Bytes(8, 2)), GC_ERR_SUCCESS);
    EXPECT_EQ(Read(map, CUSTOM_REGADDR_BASE, 12).code, GC_ERR_SUCCESS);
    // The C in each entry marks the custom variant of an operation. The 12 bytes read are the
    // uint32 (4) and the string (8); the register at offset 12 is not reached.
    EXPECT_EQ(map.calls, (std::vector<std::string>{"WC u32 10001", "WC str 10002", "VSC 10003",
                                                   "WC raw 10003", "RC u32 10001", "RC str 10002"}));
    EXPECT_EQ(map.u32[10001], 1u);
    EXPECT_EQ(map.str[10002], "hi");
    EXPECT_EQ(map.raw[10003], Bytes(8, 2));
}

// A register declared kRegAccessCustom has no fixed mode. The map is finalized once and the answer
// changed between accesses, so a mode remembered from an earlier access would fail the later
// cases.
TEST(RegisterMap, AskedAccessModeIsResolvedPerAccess)
{
    TestRegisterMap map;
    map.define_custom = [](TestRegisterMap& m) {
        m.AddRegister(CUSTOM_REGADDR_BASE, 4, kRegAccessCustom, kRegTypeUInt32, 10001, false);
    };
    map.DefineCustomRegisters();
    map.FinalizeRegMap();
    map.u32[10001] = 0x04030201u;

    // The owner's answer, and what a read and a write of the whole register must return under it.
    struct Case {
        int32_t answer;
        int read_code;
        int write_code;
    };
    const Case cases[] = {
        {kRegAccessRO, GC_ERR_SUCCESS, GC_ERR_ACCESS_DENIED},
        {kRegAccessWO, GC_ERR_ACCESS_DENIED, GC_ERR_SUCCESS},
        {kRegAccessRW, GC_ERR_SUCCESS, GC_ERR_SUCCESS},
        {kRegAccessNA, GC_ERR_ACCESS_DENIED, GC_ERR_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        map.custom_mode[10001] = c.answer;
        EXPECT_EQ(Read(map, CUSTOM_REGADDR_BASE, 4).code, c.read_code);
        EXPECT_EQ(Write(map, CUSTOM_REGADDR_BASE, Bytes{1, 2, 3, 4}), c.write_code);
    }
    // Declared "ask the owner" never counts as readable for a merge, whatever the owner answers.
    map.custom_mode[10001] = kRegAccessRW;
    // One byte at offset 1 needs a merge. It is refused although the owner answers read-write, the
    // same answer that let the whole write through in the loop.
    EXPECT_EQ(Write(map, CUSTOM_REGADDR_BASE + 1, Bytes{9}), GC_ERR_ACCESS_DENIED);
    EXPECT_EQ(
        LastError().text,
        "The partial write request not possible on unreadable  numeric register (read-modify-write needed).");
}

// ---------------------------------------------------------------------------------------------------
// Defaults of the typed operations

class BareMap : public GenTLRegisterMap {
public:
    using GenTLRegisterMap::AddRegister;
    using GenTLRegisterMap::DefineCustomRegisters;
    using GenTLRegisterMap::FinalizeRegMap;
    using GenTLRegisterMap::ReadFromRegMap;
    using GenTLRegisterMap::WriteToRegMap;
    // Rows handed to AddRegisters() during the custom phase. The fields run id, type, address,
    // size, access, variable size, which is a different order from the arguments of AddRegister().
    std::vector<RegisterDef> custom;
    bool define_again = false; // a table step that starts the custom registers a second time
    void DefineTLRegisters() override
    {
        // Calls back into the phase that is already running, which trips the "!accept_custom_regs"
        // assertion.
        if (define_again)
            DefineCustomRegisters();
        AddRegisters(custom);
    }
};

// BareMap overrides none of the typed operations, so each access ends in the base class default:
// an assertion, then an error code with a text naming the operation.
TEST(RegisterMap, UnservedOperationsAreInternalErrors)
{
    gentl_test::ExpectAssertion("false && \"Unexpected register access\"", "UnexpectedAccess");
    gentl_test::ExpectAssertion("false && \"Unexpected custom register access\"", "UnexpectedCustomAccess");
    gentl_test::ExpectAssertion("false && \"Unexpected register access mode query\"", "GetCustomAccessMode");
    // The counting handler returns, so the code after the assertion runs and its error code and
    // text can be checked; the throwing handler used for the table checks would cut that off.
    gentl_test::ScopedAssertionHandler handler(gentl_test::CountingHandler);
    BareMap map;
    map.AddRegister(0x00, 4, kRegAccessRW, kRegTypeUInt32, 1, false);
    map.AddRegister(0x08, 8, kRegAccessRW, kRegTypeFloat64, 2, false);
    map.AddRegister(0x10, 8, kRegAccessRW, kRegTypeRaw, 3, true);
    // The int64 row gives size 0, yet the 8-byte read at the end of the test reaches it: for
    // numeric types the size follows from the type.
    map.custom = {{10001, kRegTypeString, CUSTOM_REGADDR_BASE, 8, kRegAccessRW, false},
                  {10002, kRegTypeInt64, CUSTOM_REGADDR_BASE + 8, 0, kRegAccessCustom, false},
                  {10003, kRegTypeRaw, CUSTOM_REGADDR_BASE + 16, 4, kRegAccessWO, true}};
    map.DefineCustomRegisters();
    map.FinalizeRegMap();
    // Building the table must raise no assertion, so that the ones counted below come from the
    // accesses alone.
    ASSERT_EQ(gentl_test::g_assertions_seen, 0);

    struct Case {
        const char* name;
        bool write;
        uint64_t address;
        uint64_t size;
        const char* assertion;
        const char* message;
    };
    // Each request covers its whole register, so no merge read comes first and exactly one default
    // is reached. Writes to variable-size registers stop at the size query and never get to the
    // write itself.
    const Case cases[] = {
        {"uint32 read", false, 0x00, 4, "false && \"Unexpected register access\"",
         "Internal error: unexpected uint32 register read access"},
        {"float64 write", true, 0x08, 8, "false && \"Unexpected register access\"",
         "Internal error: unexpected float64 register write access"},
        {"size query", true, 0x10, 8, "false && \"Unexpected register access\"",
         "Internal error: unexpected variable sized register size query"},
        {"custom string write", true, CUSTOM_REGADDR_BASE, 8,
         "false && \"Unexpected custom register access\"",
         "Internal error: unexpected string custom register write access"},
        {"custom string read", false, CUSTOM_REGADDR_BASE, 8,
         "false && \"Unexpected custom register access\"",
         "Internal error: unexpected string custom register read access"},
        {"custom size query", true, CUSTOM_REGADDR_BASE + 16, 4,
         "false && \"Unexpected custom register access\"",
         "Internal error: unexpected variable sized custom register size query"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The handler keeps counting up, so the count starts afresh for each case.
        gentl_test::g_assertions_seen = 0;
        Bytes buffer(c.size, 0);
        uint64_t n = c.size;
        const int code = c.write ? map.WriteToRegMap(c.address, buffer.data(), n)
                                 : map.ReadFromRegMap(c.address, buffer.data(), n);
        EXPECT_EQ(code, GC_ERR_ERROR);
        EXPECT_EQ(gentl_test::g_assertions_seen, 1);
        EXPECT_EQ(gentl_test::g_last_assertion, c.assertion);
        EXPECT_EQ(LastError().text, c.message);
    }

    // The access-mode query has no failure code: the assertion, then "no access".
    gentl_test::g_assertions_seen = 0;
    Bytes buffer(8, 0);
    uint64_t n = 8;
    EXPECT_EQ(map.ReadFromRegMap(CUSTOM_REGADDR_BASE + 8, buffer.data(), n), GC_ERR_ACCESS_DENIED);
    EXPECT_EQ(gentl_test::g_last_assertion, "false && \"Unexpected register access mode query\"");
}

// ---------------------------------------------------------------------------------------------------
// Table checks (internal errors)

TEST(RegisterMap, TableErrorsAreInternalErrors)
{
    gentl_test::ExpectAssertion("inserted_element.second == true && \"Register not unique\"", "AddRegister");
    gentl_test::ExpectAssertion("address >= SPECIAL_REGADDR_BASE || address + size <= CUSTOM_REGADDR_BASE",
                                "AddRegister");
    gentl_test::ExpectAssertion("id < CUSTOM_REGID_BASE", "AddRegister");
    gentl_test::ExpectAssertion("address >= CUSTOM_REGADDR_BASE && address + size <= SPECIAL_REGADDR_BASE",
                                "AddRegister");
    gentl_test::ExpectAssertion("id >= CUSTOM_REGID_BASE", "AddRegister");
    gentl_test::ExpectAssertion("UINT64_MAX - address > size", "AddRegister");
    gentl_test::ExpectAssertion("false && \"Invalid register access mode\"", "AddRegister");
    gentl_test::ExpectAssertion("false && \"Invalid register type mode\"", "AddRegister");
    gentl_test::ExpectAssertion("false && \"Attempt to add register of unknown type\"", "AddRegisters");
    gentl_test::ExpectAssertion("!accept_custom_regs", "DefineCustomRegisters");
    gentl_test::ExpectAssertion("!finalized", "FinalizeRegMap");
    gentl_test::ExpectAssertion("finalized", "ReadFromRegMap");
    gentl_test::ExpectAssertion("finalized", "WriteToRegMap");
    // Throwing leaves the faulty call at its first assertion, and the exception carries the
    // asserted expression for the comparison below.
    gentl_test::ScopedAssertionHandler handler(gentl_test::ThrowingHandler);
    // add performs one forbidden step on a map that already holds a uint32 at 0..3 with id 1.
    struct Case {
        const char* name;
        std::function<void(BareMap&)> add;
        const char* assertion;
    };
    // The overlap case places bytes 2..5 over the existing 0..3. For the wrapping end, UINT64_MAX
    // - (kMax - 2) is 2, which is not greater than the size 4. Id 10000 is the first custom id, so
    // it is refused for a standard register, just as 9999 is for a custom one.
    const Case cases[] = {
        {"overlap", [](BareMap& m) { m.AddRegister(2, 4, kRegAccessRW, kRegTypeUInt32, 2, false); },
         "inserted_element.second == true && \"Register not unique\""},
        {"standard reaching into the custom range",
         [](BareMap& m) {
             // Starts two bytes below the custom range and ends two bytes inside it; a check of
             // the start address alone would accept it.
             m.AddRegister(CUSTOM_REGADDR_BASE - 2, 4, kRegAccessRW, kRegTypeUInt32, 2, false);
         },
         "address >= SPECIAL_REGADDR_BASE || address + size <= CUSTOM_REGADDR_BASE"},
        {"standard with a custom id",
         [](BareMap& m) { m.AddRegister(0x10, 4, kRegAccessRW, kRegTypeUInt32, 10000, false); },
         "id < CUSTOM_REGID_BASE"},
        {"custom outside the custom range",
         [](BareMap& m) {
             // The uint32 takes 4 bytes although the row says 0, so it ends two bytes past the
             // custom range.
             m.custom = {{10001, kRegTypeUInt32, SPECIAL_REGADDR_BASE - 2, 0, kRegAccessRW, false}};
             m.DefineCustomRegisters();
         },
         "address >= CUSTOM_REGADDR_BASE && address + size <= SPECIAL_REGADDR_BASE"},
        {"custom with a standard id",
         [](BareMap& m) {
             m.custom = {{9999, kRegTypeUInt32, CUSTOM_REGADDR_BASE, 0, kRegAccessRW, false}};
             m.DefineCustomRegisters();
         },
         "id >= CUSTOM_REGID_BASE"},
        {"end wraps", [](BareMap& m) { m.AddRegister(kMax - 2, 4, kRegAccessRW, kRegTypeRaw, 2, false); },
         "UINT64_MAX - address > size"},
        {"access mode", [](BareMap& m) { m.AddRegister(0x10, 4, 6, kRegTypeUInt32, 2, false); },
         "false && \"Invalid register access mode\""},
        {"type code", [](BareMap& m) { m.AddRegister(0x10, 4, kRegAccessRW, 9, 2, false); },
         "false && \"Invalid register type mode\""},
        {"unknown type in a table",
         [](BareMap& m) {
             // An unknown type met in a table row is caught by AddRegisters(), with a different
             // assertion from the one AddRegister() raises for type code 9.
             m.custom = {{10001, 8, CUSTOM_REGADDR_BASE, 4, kRegAccessRW, false}};
             m.DefineCustomRegisters();
         },
         "false && \"Attempt to add register of unknown type\""},
        {"custom registers started from inside",
         [](BareMap& m) {
             m.define_again = true;
             m.DefineCustomRegisters();
         },
         "!accept_custom_regs"},
        {"finalized twice",
         [](BareMap& m) {
             // The first call is legal; the second one raises the assertion.
             m.FinalizeRegMap();
             m.FinalizeRegMap();
         },
         "!finalized"},
        {"read before finalizing",
         [](BareMap& m) {
             uint8_t buffer[4];
             uint64_t n = sizeof buffer;
             m.ReadFromRegMap(0, buffer, n);
         },
         "finalized"},
        {"write before finalizing",
         [](BareMap& m) {
             const uint8_t data[4] = {};
             uint64_t n = sizeof data;
             m.WriteToRegMap(0, data, n);
         },
         "finalized"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new map for each case, because the exception leaves the previous one half built.
        BareMap map;
        map.AddRegister(0, 4, kRegAccessRW, kRegTypeUInt32, 1, false);
        try {
            c.add(map);
            // Reached only if the step went through without an assertion.
            ADD_FAILURE() << "no internal error";
        } catch (const gentl_test::AssertionFailure& failure) {
            EXPECT_STREQ(failure.what(), c.assertion);
        }
    }

    // The document's place and every standard range boundary are accepted.
    BareMap map;
    // Ends exactly at CUSTOM_REGADDR_BASE, the highest place below the custom range; the next
    // register starts exactly where that range ends.
    map.AddRegister(CUSTOM_REGADDR_BASE - 4, 4, kRegAccessRW, kRegTypeUInt32, 1, false);
    map.AddRegister(SPECIAL_REGADDR_BASE, 4, kRegAccessRW, kRegTypeUInt32, 2, false);
    map.AddRegister(DOCUMENT_REGADDR, 100, kRegAccessRO, kRegTypeString, 3, false);
    // The custom rows touch both edges of their range from inside: one starts at its first
    // address, the other ends at its last.
    map.custom = {{10001, kRegTypeUInt32, CUSTOM_REGADDR_BASE, 0, kRegAccessRW, false},
                  {10002, kRegTypeRaw, SPECIAL_REGADDR_BASE - 4, 4, kRegAccessRW, false}};
    map.DefineCustomRegisters();
    // The throwing handler is still installed, so any assertion raised from here up to the first
    // AddRegister() of this map would fail the test; getting through is the whole check.
    map.FinalizeRegMap();
}

} // namespace
