// ctest-labels: tsan
// Port and URL table: URL info commands with their availability rules, the legacy URL list and its size
// rules, an unconfigured port, checked single accesses, stacked accesses that stop at the first failing
// entry, and accesses that run under the object's lock.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/gentl/GenTLTestSupport.h"
#include "vezer_izov/runtime/ErrorHandling.h"
#include "vezer_izov/runtime/GenTLPort.h"
#include "vezer_izov/runtime/GenTLRegisterMap.h"

namespace {

using namespace GenTLCore;
using Bytes = std::vector<uint8_t>;

// Valid addresses run from 0 to 255, so each address also fits in the one byte stored there. The
// tests depend on this end: 300 and 400 lie outside, and accesses from 250 or 252 run past it.
constexpr size_t kMemorySize = 256;

using gentl_test::LastError;

// Builds a full-length digest of consecutive byte values starting at the seed, wrapping modulo
// 256. Taking the length from SHA1_HASH_SIZE satisfies the length check in the PortURLInfo
// constructor, and different seeds keep the digests of two entries apart.
std::vector<uint8_t> Digest(uint8_t seed)
{
    std::vector<uint8_t> d(SHA1_HASH_SIZE);
    for (size_t i = 0; i < d.size(); ++i)
        d[i] = static_cast<uint8_t>(seed + i);
    return d;
}

// A port over 256 bytes of memory.  An access that starts inside but runs past the end is served short
// (the size output says how much), one that starts outside fails.
class MemoryPort : public GenTLPort {
public:
    // The table is only stored here. It reaches the base class in OnFinishConstruction, so a test
    // has to call FinishConstruction before it asks for URLs. Passing false for configure leaves
    // the port without a URL table.
    explicit MemoryPort(std::vector<PortURLInfo> urls = {}, bool configure = true)
        : table_(std::move(urls)), configure_(configure)
    {
        // Each cell holds its own address, so the first byte of a read shows where the read began:
        // reading from 252 yields 252.
        for (size_t i = 0; i < kMemorySize; ++i)
            memory[i] = static_cast<uint8_t>(i);
    }
    ~MemoryPort() override = default;
    std::string GetID() const override { return "PORT"; }

    // The size is both input and output: it arrives as the number of bytes wanted and leaves as
    // the number served. A failing access leaves it alone here, so the zero that callers of
    // ReadPort see comes from the base class.
    GC_ERROR OnReadPort(uint64_t address, void* buffer, size_t* size) override
    {
        // Counted before the range check, so an access that fails on its address counts as well.
        ++accesses;
        // The lock has to be probed here, inside the hook, because a test can look only after
        // ReadPort has returned.
        lock_held_elsewhere = LockTakenByThisThread();
        if (address >= kMemorySize)
            return ReportError(GC_ERR_INVALID_ADDRESS, "MemoryPort: outside");
        *size = std::min<size_t>(*size, kMemorySize - address);
        // The range check has to come before the size is cut, since for an address above 256 the
        // unsigned subtraction would wrap to a huge value. Ten bytes from 250 become min(10, 256 -
        // 250) = 6.
        std::memcpy(buffer, memory + address, *size);
        return GC_ERR_SUCCESS;
    }
    // Cuts the size as the read does, so three bytes at 254 store two. It does not probe the lock,
    // so lock_held_elsewhere reflects reads only.
    GC_ERROR OnWritePort(uint64_t address, const void* buffer, size_t* size) override
    {
        ++accesses;
        if (address >= kMemorySize)
            return ReportError(GC_ERR_INVALID_ADDRESS, "MemoryPort: outside");
        *size = std::min<size_t>(*size, kMemorySize - address);
        std::memcpy(memory + address, buffer, *size);
        return GC_ERR_SUCCESS;
    }
    GC_ERROR GetPortInfo(PORT_INFO_CMD, INFO_DATATYPE*, void*, size_t*) override
    {
        return GC_ERR_NOT_IMPLEMENTED;
    }

    // Public so that tests can check what a write stored without going back through the port.
    uint8_t memory[kMemorySize];
    // Number of times the base class reached one of the two access hooks; zero after a call means
    // the arguments were refused first. It is a plain int that both threads of the stacked write
    // test change, so it relies on the base class running the hooks under the lock.
    int accesses = 0;
    // Result of the probe in the latest read: true means another thread could not have taken the
    // lock at that moment. Each read overwrites it.
    bool lock_held_elsewhere = false;
    bool check_lock = false;

protected:
    // Hands over the table once, even when it is empty. An empty table still makes the port
    // configured, which is what URLTableIsSetOnce builds on.
    void OnFinishConstruction() override
    {
        if (configure_)
            SetURLs(table_);
    }

private:
    // True when another thread cannot take the object's lock now, i.e. this access holds it.
    bool LockTakenByThisThread()
    {
        // Without the flag the probe is skipped and the answer is false, so lock_held_elsewhere
        // means something only in a test that sets check_lock.
        if (!check_lock)
            return false;
        return gentl_test::TakenElsewhereThan(*GetLock());
    }

    std::vector<PortURLInfo> table_;
    bool configure_;
};

// An entry with everything available: file version 3.4.5, size 0x1a and a local URL. The address
// and size are also spelled out in the URL text, and the expected values in the tests repeat them,
// so a change here has to be made there too.
PortURLInfo ModuleEntry()
{
    return PortURLInfo("local:Doc.xml;f0000000;1a", 3, 4, 5, Digest(0x10), 0x1a, "Doc.xml");
}

// A second entry whose flags and scheme refuse some commands.
PortURLInfo SparseEntry()
{
    // The constructor insists on a full digest and fills in its own scheme and schema version, so
    // the entry is built complete and its fields are changed afterwards.
    PortURLInfo info("file:///tmp/other.xml", 0, 0, 0, Digest(0x40), 10, "other.xml");
    info.has_file_ver = false;
    info.has_schema_ver = false;
    info.has_sha1_hash = false;
    info.scheme = kURLSchemeFile;
    // The version is set although has_schema_ver is false. The info commands refuse to report it,
    // while the legacy URL list still prints it as SchemaVersion=2.7.0.
    info.schema_ver_major = 2;
    info.schema_ver_minor = 7;
    return info;
}

// Gives each test a fresh, configured port with two entries: index 0 has all its data available
// and index 1 refuses part of it. Accesses and memory changes do not carry over from one test to
// the next.
class PortTest : public testing::Test {
protected:
    PortTest() : port_({ModuleEntry(), SparseEntry()}) { port_.FinishConstruction(); }
    MemoryPort port_;
};

// ---------------------------------------------------------------------------------------------------
// URL table

TEST(PortURLInfoRecord, ConstructorFixesSchemaSchemeAndAddress)
{
    // Names the condition and the function of the assertion that the short digest at the end of
    // this test sets off.
    gentl_test::ExpectAssertion("sha1_hash.size () == SHA1_HASH_SIZE", "PortURLInfo");
    const PortURLInfo info = ModuleEntry();
    EXPECT_EQ(info.schema_ver_major, 1);
    EXPECT_EQ(info.schema_ver_minor, 1);
    EXPECT_EQ(info.scheme, kURLSchemeLocal);
    EXPECT_EQ(info.reg_address, DOCUMENT_REGADDR);
    EXPECT_TRUE(info.has_file_ver && info.has_schema_ver && info.has_sha1_hash);

    // Turns a failed assertion into an exception that EXPECT_THROW can catch. A SHA-1 digest has
    // 20 bytes, so the 19 passed below are one too few.
    gentl_test::ScopedAssertionHandler handler(gentl_test::ThrowingHandler);
    EXPECT_THROW(PortURLInfo("local:x", 0, 0, 0, std::vector<uint8_t>(19), 1, "x"),
                 gentl_test::AssertionFailure);
}

TEST_F(PortTest, URLInfoCommands)
{
    // One query and its outcome. For a refused command only code and message are compared, so type
    // and value are placeholders there; for a successful one message is null.
    struct Case {
        uint32_t index;
        URL_INFO_CMD cmd;
        int code;
        INFO_DATATYPE type;
        Bytes value;
        const char* message;
    };
    // Gives the bytes of the number in the machine's own order, so they can be compared directly
    // with what the port wrote into the raw buffer.
    auto i32 = [](int32_t v) {
        return Bytes(reinterpret_cast<uint8_t*>(&v), reinterpret_cast<uint8_t*>(&v) + 4);
    };
    auto u64 = [](uint64_t v) {
        return Bytes(reinterpret_cast<uint8_t*>(&v), reinterpret_cast<uint8_t*>(&v) + 8);
    };
    // String results include the terminating null in their size, so "Doc.xml" is expected as 8
    // bytes.
    auto text = [](const std::string& s) {
        Bytes b(s.begin(), s.end());
        b.push_back(0);
        return b;
    };
    // Index 2 is the first one past the table and 0xFFFFFFFF the largest possible. Messages are
    // compared exactly, including the double space before "available only".
    const std::vector<Case> cases = {
        {0, URL_INFO_URL, 0, INFO_DATATYPE_STRING, text("local:Doc.xml;f0000000;1a"), nullptr},
        {0, URL_INFO_SCHEMA_VER_MAJOR, 0, INFO_DATATYPE_INT32, i32(1), nullptr},
        {0, URL_INFO_SCHEMA_VER_MINOR, 0, INFO_DATATYPE_INT32, i32(1), nullptr},
        {0, URL_INFO_FILE_VER_MAJOR, 0, INFO_DATATYPE_INT32, i32(3), nullptr},
        {0, URL_INFO_FILE_VER_MINOR, 0, INFO_DATATYPE_INT32, i32(4), nullptr},
        {0, URL_INFO_FILE_VER_SUBMINOR, 0, INFO_DATATYPE_INT32, i32(5), nullptr},
        {0, URL_INFO_FILE_SHA1_HASH, 0, INFO_DATATYPE_BUFFER, Digest(0x10), nullptr},
        {0, URL_INFO_FILE_REGISTER_ADDRESS, 0, INFO_DATATYPE_UINT64, u64(0xF0000000u), nullptr},
        {0, URL_INFO_FILE_SIZE, 0, INFO_DATATYPE_UINT64, u64(0x1a), nullptr},
        {0, URL_INFO_SCHEME, 0, INFO_DATATYPE_INT32, i32(0), nullptr},
        {0, URL_INFO_FILENAME, 0, INFO_DATATYPE_STRING, text("Doc.xml"), nullptr},
        {0,
         URL_INFO_CUSTOM_ID,
         GC_ERR_NOT_IMPLEMENTED,
         0,
         {},
         "GetPortURLInfo: unknown URL info command requested"},
        {0, 11, GC_ERR_NOT_IMPLEMENTED, 0, {}, "GetPortURLInfo: unknown URL info command requested"},
        {0, -1, GC_ERR_NOT_IMPLEMENTED, 0, {}, "GetPortURLInfo: unknown URL info command requested"},
        {2,
         URL_INFO_URL,
         GC_ERR_INVALID_INDEX,
         0,
         {},
         "GetPortURLInfo: invalid URL index, not that many URLs available"},
        {0xFFFFFFFFu,
         URL_INFO_URL,
         GC_ERR_INVALID_INDEX,
         0,
         {},
         "GetPortURLInfo: invalid URL index, not that many URLs available"},
        {1, URL_INFO_URL, 0, INFO_DATATYPE_STRING, text("file:///tmp/other.xml"), nullptr},
        {1,
         URL_INFO_SCHEMA_VER_MAJOR,
         GC_ERR_NOT_AVAILABLE,
         0,
         {},
         "GetPortURLInfo: schema version not available"},
        {1,
         URL_INFO_SCHEMA_VER_MINOR,
         GC_ERR_NOT_AVAILABLE,
         0,
         {},
         "GetPortURLInfo: schema version not available"},
        {1,
         URL_INFO_FILE_VER_MAJOR,
         GC_ERR_NOT_AVAILABLE,
         0,
         {},
         "GetPortURLInfo: XML version not available"},
        {1,
         URL_INFO_FILE_VER_SUBMINOR,
         GC_ERR_NOT_AVAILABLE,
         0,
         {},
         "GetPortURLInfo: XML version not available"},
        {1, URL_INFO_FILE_SHA1_HASH, GC_ERR_NOT_AVAILABLE, 0, {}, "GetPortURLInfo: SHA1 hash not available"},
        {1,
         URL_INFO_FILE_REGISTER_ADDRESS,
         GC_ERR_NOT_AVAILABLE,
         0,
         {},
         "GetPortURLInfo: XML file register address/size  available only for local URL scheme"},
        {1,
         URL_INFO_FILE_SIZE,
         GC_ERR_NOT_AVAILABLE,
         0,
         {},
         "GetPortURLInfo: XML file register address/size  available only for local URL scheme"},
        {1, URL_INFO_SCHEME, 0, INFO_DATATYPE_INT32, i32(kURLSchemeFile), nullptr},
        {1, URL_INFO_FILENAME, 0, INFO_DATATYPE_STRING, text("other.xml"), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "index " << c.index << " cmd " << c.cmd);
        // The marker 777 is none of the expected types. It has to survive a refused command, which
        // shows that the outputs are written only on success.
        INFO_DATATYPE type = 777;
        Bytes buffer(64, 0xEE);
        size_t size = buffer.size();
        EXPECT_EQ(port_.GetPortURLInfo(c.index, c.cmd, &type, buffer.data(), &size), c.code);
        if (c.code == GC_ERR_SUCCESS) {
            EXPECT_EQ(type, c.type);
            // This has to stop the test on a mismatch, because the next line uses size to form a
            // range inside the 64-byte buffer.
            ASSERT_EQ(size, c.value.size());
            EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + size), c.value);
        } else {
            EXPECT_EQ(LastError().text, c.message);
            EXPECT_EQ(type, 777);
            EXPECT_EQ(size, buffer.size());
        }
    }

    // A file name on a URL of any other scheme.
    PortURLInfo odd = SparseEntry();
    // The same name is served under the file scheme, as the last row of the table shows, so
    // changing the scheme alone makes the command unavailable.
    odd.scheme = 1;
    MemoryPort other({odd});
    other.FinishConstruction();
    INFO_DATATYPE type;
    char name[32];
    size_t size = sizeof name;
    EXPECT_EQ(other.GetPortURLInfo(0, URL_INFO_FILENAME, &type, name, &size), GC_ERR_NOT_AVAILABLE);
}

TEST_F(PortTest, URLInfoKeepsTheInfoSizeRules)
{
    INFO_DATATYPE type = 0;
    size_t size = 0;
    // A null buffer asks only for the size. The answer counts the terminator: 25 characters plus
    // one gives 26.
    ASSERT_EQ(port_.GetPortURLInfo(0, URL_INFO_URL, &type, nullptr, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(size, sizeof "local:Doc.xml;f0000000;1a");
    std::vector<char> buffer(size - 1, 'x');
    size_t short_size = buffer.size();
    EXPECT_EQ(port_.GetPortURLInfo(0, URL_INFO_URL, &type, buffer.data(), &short_size),
              GC_ERR_BUFFER_TOO_SMALL);
    // After a refusal the caller's size stays as passed, 25, and is not raised to the 26 bytes
    // needed.
    EXPECT_EQ(short_size, buffer.size());
    EXPECT_EQ(port_.GetPortURLInfo(0, URL_INFO_URL, &type, buffer.data(), nullptr), GC_ERR_INVALID_PARAMETER);
}

TEST_F(PortTest, NumberOfURLs)
{
    uint32_t n = 0;
    EXPECT_EQ(port_.GetNumPortURLs(&n), GC_ERR_SUCCESS);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(port_.GetNumPortURLs(nullptr), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(LastError().text, "GetNumPortURLs: invalid num_urls pointer");
}

TEST(Port, LegacyURLListAndItsSizeRules)
{
    MemoryPort port({ModuleEntry()});
    port.FinishConstruction();
    // Each URL gets its schema version as a suffix and a null, and one more null ends the list: 45
    // + 1 + 1 = 47 bytes. The nulls are appended as characters because a string built from a plain
    // literal would stop at the first one.
    const std::string expected = std::string("local:Doc.xml;f0000000;1a?SchemaVersion=1.1.0") + '\0' + '\0';

    size_t size = 0;
    ASSERT_EQ(port.GetPortURL(nullptr, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(size, expected.size());

    std::string buffer(size, 'x');
    size_t exact = size;
    ASSERT_EQ(port.GetPortURL(buffer.data(), &exact), GC_ERR_SUCCESS);
    EXPECT_EQ(exact, expected.size());
    EXPECT_EQ(buffer, expected);

    std::string shorter(size - 1, 'x');
    size_t short_size = shorter.size();
    EXPECT_EQ(port.GetPortURL(shorter.data(), &short_size), GC_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(LastError().text, "GetPortURL: the buffer is not sufficient for the URL string.");
    EXPECT_EQ(short_size, expected.size() - 1) << "the caller's size stays";
    EXPECT_EQ(shorter, std::string(size - 1, 'x'));

    EXPECT_EQ(port.GetPortURL(buffer.data(), nullptr), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(LastError().text, "GetPortURL: invalid buffer size pointer");

    // A larger buffer gets the same bytes and the exact length back.
    std::string larger(size + 10, 'x');
    size_t large_size = larger.size();
    ASSERT_EQ(port.GetPortURL(larger.data(), &large_size), GC_ERR_SUCCESS);
    // The returned size is the length of the list, not the room offered. Only that prefix is
    // compared, since the buffer is ten bytes longer than the list.
    EXPECT_EQ(large_size, expected.size());
    EXPECT_EQ(larger.substr(0, expected.size()), expected);
}

TEST_F(PortTest, LegacyURLListHoldsEveryEntryInOrder)
{
    // A single null separates the entries and a double null follows the last, which makes 46 + 42
    // + 1 = 89 bytes.
    const std::string expected = std::string("local:Doc.xml;f0000000;1a?SchemaVersion=1.1.0") + '\0' +
                                 "file:///tmp/other.xml?SchemaVersion=2.7.0" + '\0' + '\0';
    std::string buffer(200, 'x');
    size_t size = buffer.size();
    ASSERT_EQ(port_.GetPortURL(buffer.data(), &size), GC_ERR_SUCCESS);
    EXPECT_EQ(buffer.substr(0, size), expected);
}

TEST(Port, UnconfiguredPortHasNoURLs)
{
    MemoryPort port({}, false);
    port.FinishConstruction();
    // A marker that shows the count is left alone when the call fails.
    uint32_t n = 99;
    EXPECT_EQ(port.GetNumPortURLs(&n), GC_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(LastError().text, "GetNumPortURLs: this module does not implement a port");
    EXPECT_EQ(n, 99u);
    INFO_DATATYPE type;
    char buffer[64];
    size_t size = sizeof buffer;
    EXPECT_EQ(port.GetPortURLInfo(0, URL_INFO_URL, &type, buffer, &size), GC_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(LastError().text, "GetPortURLInfo: this module does not implement a port");
    // The legacy call answers with a different code from the two above: no data instead of not
    // implemented.
    EXPECT_EQ(port.GetPortURL(buffer, &size), GC_ERR_NO_DATA);
    EXPECT_EQ(LastError().text, "GetPortURL: no URL's available for this port");
}

TEST(Port, URLTableIsSetOnce)
{
    gentl_test::ExpectAssertion("!configured && urls.empty ()", "SetURLs");
    gentl_test::ScopedAssertionHandler handler(gentl_test::ThrowingHandler);
    // Gives the test a way to call SetURLs a second time. The table is empty by default, so it is
    // the configured half of the asserted condition that fails.
    struct TwicePort : MemoryPort {
        void SetAgain() { SetURLs({ModuleEntry()}); }
    } port;
    port.FinishConstruction();
    try {
        port.SetAgain();
        // Reached only when the second call returns normally. The try block is used instead of
        // EXPECT_THROW so that the text of the assertion can be checked too.
        ADD_FAILURE() << "no internal error";
    } catch (const gentl_test::AssertionFailure& failure) {
        EXPECT_STREQ(failure.what(), "!configured && urls.empty ()");
    }
}

// ---------------------------------------------------------------------------------------------------
// Single accesses

TEST_F(PortTest, SingleAccessChecksPointersAndSize)
{
    uint8_t byte = 0;
    size_t one = 1;
    size_t zero = 0;
    struct Case {
        void* buffer;
        size_t* size;
    };
    // Each case spoils one argument and leaves the other valid, so every one of the three checks
    // has to work by itself.
    const Case cases[] = {{nullptr, &one}, {&byte, nullptr}, {&byte, &zero}};
    for (const Case& c : cases) {
        EXPECT_EQ(port_.ReadPort(0, c.buffer, c.size), GC_ERR_INVALID_PARAMETER);
        EXPECT_EQ(LastError().text, "ReadPort: invalid buffer/size pointer");
        EXPECT_EQ(port_.WritePort(0, c.buffer, c.size), GC_ERR_INVALID_PARAMETER);
        EXPECT_EQ(LastError().text, "WritePort: invalid buffer/size pointer");
    }
    EXPECT_EQ(port_.accesses, 0) << "refused before the subclass is asked";
}

TEST_F(PortTest, SingleAccessPassesTheSizeBackAndClearsItOnFailure)
{
    uint8_t buffer[8] = {};
    size_t size = 8;
    // Only 256 - 252 = 4 of the 8 bytes exist. The access still succeeds, and the size tells the
    // caller how much of the buffer is valid.
    ASSERT_EQ(port_.ReadPort(252, buffer, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(buffer[0], 252);

    // The size has to be set again before each call, because the previous one wrote its result
    // into it.
    size = 8;
    EXPECT_EQ(port_.ReadPort(300, buffer, &size), GC_ERR_INVALID_ADDRESS);
    EXPECT_EQ(size, 0u);
    size = 8;
    EXPECT_EQ(port_.WritePort(300, buffer, &size), GC_ERR_INVALID_ADDRESS);
    EXPECT_EQ(size, 0u);

    const uint8_t data[2] = {0xAA, 0xBB};
    size = 2;
    ASSERT_EQ(port_.WritePort(10, data, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(port_.memory[10], 0xAA);
    EXPECT_EQ(port_.memory[11], 0xBB);
}

// ---------------------------------------------------------------------------------------------------
// Stacked accesses

TEST_F(PortTest, StackedReadStopsAtTheFirstFailingEntry)
{
    uint8_t a[10], b[4], c[4];
    std::memset(b, 0xEE, sizeof b);
    std::memset(c, 0xEE, sizeof c);
    // The first entry is cut to 6 bytes, the second lies outside the memory, and the third is
    // valid, so it would overwrite its marker bytes if the loop went on.
    PORT_REGISTER_STACK_ENTRY entries[3] = {{250, a, 10}, {400, b, 4}, {0, c, 4}};
    size_t n = 3;
    EXPECT_EQ(port_.ReadPortStacked(entries, &n), GC_ERR_INVALID_ADDRESS);
    // On failure the count becomes the number of entries completed before the failing one.
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(entries[0].Size, 6u) << "the first entry's size is what the access returned";
    EXPECT_EQ(a[0], 250);
    // The failing entry keeps its requested size, unlike a single access, where a failure sets the
    // size to 0.
    EXPECT_EQ(entries[1].Size, 4u);
    EXPECT_EQ(entries[2].Size, 4u);
    EXPECT_EQ(c[0], 0xEE) << "entries after the failure are not touched";
    // The completed entry and the failing one reached the port; the third did not.
    EXPECT_EQ(port_.accesses, 2);
}

TEST_F(PortTest, StackedAccessRefusesAnEntryWithoutBufferOrBytes)
{
    uint8_t a[4] = {1, 2, 3, 4}, c[4] = {};
    struct Case {
        const char* name;
        PORT_REGISTER_STACK_ENTRY bad;
    };
    const Case cases[] = {{"null buffer", {20, nullptr, 4}}, {"zero size", {20, c, 0}}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        port_.accesses = 0;
        // The bad entry sits between two good ones. One access and a count of 1 show that entries
        // are checked as they are reached, not all up front, so the first write has already taken
        // effect when the call fails.
        PORT_REGISTER_STACK_ENTRY entries[3] = {{0, a, 4}, k.bad, {40, c, 4}};
        size_t n = 3;
        EXPECT_EQ(port_.WritePortStacked(entries, &n), GC_ERR_INVALID_PARAMETER);
        EXPECT_EQ(n, 1u);
        EXPECT_EQ(port_.accesses, 1);
        EXPECT_EQ(LastError().text, "WritePortStacked: invalid buffer or zero size in a register entry");
        n = 3;
        EXPECT_EQ(port_.ReadPortStacked(entries, &n), GC_ERR_INVALID_PARAMETER);
        EXPECT_EQ(n, 1u);
        EXPECT_EQ(LastError().text, "ReadPortStacked: invalid buffer or zero size in a register entry");
    }
}

TEST_F(PortTest, StackedAccessArgumentRules)
{
    // This entry would be refused if it were looked at. With a count of 0 the call succeeds, which
    // shows that the entry is not examined.
    PORT_REGISTER_STACK_ENTRY entry = {0, nullptr, 0};
    size_t n = 5;
    EXPECT_EQ(port_.ReadPortStacked(nullptr, &n), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(LastError().text, "ReadPortStacked: invalid pointer to register entries or their size");
    n = 5;
    EXPECT_EQ(port_.WritePortStacked(nullptr, &n), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(LastError().text, "WritePortStacked: invalid pointer to register entries or their size");
    EXPECT_EQ(port_.ReadPortStacked(&entry, nullptr), GC_ERR_INVALID_PARAMETER);
    n = 0;
    EXPECT_EQ(port_.ReadPortStacked(&entry, &n), GC_ERR_SUCCESS);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(port_.accesses, 0);

    // All entries succeed: the count stays, every size is updated.
    uint8_t x[2] = {7, 8}, y[3] = {9, 9, 9};
    // The second write starts at 254 and is cut from 3 bytes to 2, so its last byte lands at 255.
    PORT_REGISTER_STACK_ENTRY writes[2] = {{5, x, 2}, {254, y, 3}};
    n = 2;
    ASSERT_EQ(port_.WritePortStacked(writes, &n), GC_ERR_SUCCESS);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(writes[1].Size, 2u);
    EXPECT_EQ(port_.memory[5], 7);
    EXPECT_EQ(port_.memory[255], 9);
}

// ---------------------------------------------------------------------------------------------------
// Locking

TEST_F(PortTest, AccessesRunUnderTheObjectLock)
{
    port_.check_lock = true;
    uint8_t buffer[4];
    size_t size = 4;
    ASSERT_EQ(port_.ReadPort(0, buffer, &size), GC_ERR_SUCCESS);
    EXPECT_TRUE(port_.lock_held_elsewhere);
    // Cleared so that the stacked read has to set it again and the first result cannot pass for
    // the second.
    port_.lock_held_elsewhere = false;
    PORT_REGISTER_STACK_ENTRY entry = {0, buffer, 4};
    size_t n = 1;
    ASSERT_EQ(port_.ReadPortStacked(&entry, &n), GC_ERR_SUCCESS);
    EXPECT_TRUE(port_.lock_held_elsewhere);
}

// The writer holds the lock for a whole stacked call, so a stacked read sees both bytes from
// before it or both from after it. Locking each entry separately would let a read fall between the
// two writes.
TEST(Port, StackedWritesAreAtomicAgainstOtherAccesses)
{
    // One thread writes two bytes far apart in one stacked access, always with equal values; the other
    // reads them in one stacked access and must never see them differ.
    MemoryPort port({ModuleEntry()});
    port.FinishConstruction();
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) {
            // The value wraps after 255, which does no harm, since only the equality of the two
            // bytes matters.
            uint8_t v1 = static_cast<uint8_t>(i), v2 = static_cast<uint8_t>(i);
            PORT_REGISTER_STACK_ENTRY entries[2] = {{3, &v1, 1}, {200, &v2, 1}};
            // Set on every round because the call writes its result into the count.
            size_t n = 2;
            port.WritePortStacked(entries, &n);
        }
        done = true;
    });
    while (!done) {
        uint8_t r1 = 0, r2 = 0;
        PORT_REGISTER_STACK_ENTRY entries[2] = {{3, &r1, 1}, {200, &r2, 1}};
        size_t n = 2;
        ASSERT_EQ(port.ReadPortStacked(entries, &n), GC_ERR_SUCCESS);
        // Until the first write lands, the cells still hold their own addresses, 3 and 200. That
        // pair differs without being torn, so it is let through.
        if (r1 != r2 && !(r1 == 3 && r2 == 200))
            ++torn;
    }
    // The writer uses port and done by reference, so it has to finish before they go out of scope.
    writer.join();
    EXPECT_EQ(torn, 0);
}

} // namespace
