// Register-map port and module base: port information commands, the module's document at 0xF0000000
// through the port and its URL table, addresses near 2^64, a module without a port, the order of the
// feature-persistence and register-streaming hooks, and the event source under the module's lock.

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "tests/gentl/GenTLTestSupport.h"
#include "tests/gentl/RegisterStore.h"
#include "vezer_izov/runtime/ErrorHandling.h"
#include "vezer_izov/runtime/GenTLRegMapPort.h"
#include "vezer_izov/runtime/MiscUtils.h"

namespace {

using namespace GenTLCore;
using Bytes = std::vector<uint8_t>;

// These are register ids, not addresses. An id is the key of a value in the store and also what
// WriteUInt32 switches on, so each must stay distinct from the ids 1 and 2 of the plain registers.
constexpr uint32_t kDocumentId = 20;
constexpr uint32_t kPersistenceStartId = 16;
constexpr uint32_t kPersistenceEndId = 17;
constexpr uint32_t kStreamingStartId = 18;
constexpr uint32_t kStreamingEndId = 19;
const std::string kDocFileName = "Test_Module_1_0_0.xml";

using gentl_test::LastError;

// Gives the same text on each call, so tests can rebuild it for comparison instead of asking the
// module. It comes to 894 bytes: 42 of opening, ten elements of 20, thirty of 21 and 22 of
// closing.
std::string Document()
{
    std::string doc = "<?xml version=\"1.0\"?><RegisterDescription>";
    for (int i = 0; i < 40; ++i)
        doc += "<Integer Name=\"F" + std::to_string(i) + "\"/>";
    return doc + "</RegisterDescription>";
}

// A rising byte pattern starting at 0xA0, not a hash of the document. The module is only expected
// to hand back the digest it was given, and distinct bytes make a shifted or shortened copy
// visible.
std::vector<uint8_t> Digest()
{
    std::vector<uint8_t> d(SHA1_HASH_SIZE);
    for (size_t i = 0; i < d.size(); ++i)
        d[i] = static_cast<uint8_t>(0xA0 + i);
    return d;
}

// The three file version parts differ from one another, so a mix-up of major, minor and subminor
// shows in the URL table test.
class ModuleBranding : public gentl_test::TestBranding {
public:
    std::string ModelName() override { return "TestModel"; }
    std::string TLType() override { return "Custom"; }
    std::string ProducerVersion() override { return "9.8.7"; }
    int32_t XmlFileVersionMajor() override { return 1; }
    int32_t XmlFileVersionMinor() override { return 2; }
    int32_t XmlFileVersionSubMinor() override { return 3; }
};

// A module built as every module is: registers with the document at 0xF0000000, the one local URL, then
// the standard events.  Writes of registers 16 to 19 drive the persistence and streaming operations.
class TestModule : public gentl_test::RegisterStore<GenTLModule> {
public:
    explicit TestModule(bool has_port = true) : has_port_(has_port) {}
    ~TestModule() override = default;
    std::string GetID() const override { return "TEST_MODULE_ID"; }
    std::string GetModuleName() override { return "TLTest"; }
    std::string GetPortName() override { return "TestPort"; }
    bool IsPortImplemented() override { return has_port_; }

    // Hook answers and the calls in order.
    bool answers[8] = {true, true, true, true, true, true, true, true};
    // Holds hook names in call order and is never cleared by the module itself. A test that runs
    // several operations on one module clears it between them.
    std::vector<std::string> hooks;
    // The first argument is the hook's slot in answers: 0 to 3 for the Core hooks, 4 to 7 for the
    // TL hooks. The test tables name these slots by number, so renumbering here means changing
    // them too.
    bool CorePrepareFeaturePersistence() override { return Hook(0, "CorePrepareFP"); }
    bool CoreEndFeaturePersistence() override { return Hook(1, "CoreEndFP"); }
    bool CorePrepareRegisterStreaming() override { return Hook(2, "CorePrepareRS"); }
    bool CoreEndRegisterStreaming() override { return Hook(3, "CoreEndRS"); }
    bool TLPrepareFeaturePersistence() override { return Hook(4, "TLPrepareFP"); }
    bool TLEndFeaturePersistence() override { return Hook(5, "TLEndFP"); }
    bool TLPrepareRegisterStreaming() override { return Hook(6, "TLPrepareRS"); }
    bool TLEndRegisterStreaming() override { return Hook(7, "TLEndRS"); }

    // Lets a port write trigger an operation. The start calls return a code that becomes the
    // result of the write, while the end calls return nothing, so their writes succeed even when a
    // clean-up hook fails. The written value is ignored for these four ids.
    GC_ERROR WriteUInt32(uint32_t id, uint32_t value) override
    {
        switch (id) {
        case kPersistenceStartId:
            return StartFeaturePersistence();
        case kPersistenceEndId:
            EndFeaturePersistence();
            return GC_ERR_SUCCESS;
        case kStreamingStartId:
            return StartRegisterStreaming();
        case kStreamingEndId:
            EndRegisterStreaming();
            return GC_ERR_SUCCESS;
        default:
            return RegisterStore::WriteUInt32(id, value);
        }
    }

protected:
    // Runs from FinishConstruction rather than from a constructor, because it relies on virtual
    // calls that need the complete object. Registers are added before the map is finalized, and
    // the URL and events follow before the closing Finalize.
    void OnFinishConstruction() override
    {
        const std::string doc = Document();
        str[kDocumentId] = doc;
        AddUInt32Register(0x0, kRegAccessRW, 1);
        AddUInt32Register(0x4, kRegAccessRO, 2);
        AddUInt32Register(0x0E000000, kRegAccessWO, kPersistenceStartId);
        AddUInt32Register(0x0E000004, kRegAccessWO, kPersistenceEndId);
        AddUInt32Register(0x0E000008, kRegAccessWO, kStreamingStartId);
        AddUInt32Register(0x0E00000C, kRegAccessWO, kStreamingEndId);
        // The register is exactly as long as the text, with no terminating zero, so the first
        // address past the document is already outside the map.
        AddStringRegister(DOCUMENT_REGADDR, doc.size(), kRegAccessRO, kDocumentId);
        DefineCustomRegisters();
        FinalizeRegMap();
        if (has_port_)
            SetURLs({MakeModuleURLInfo(doc, Digest(), kDocFileName)});
        CreateStandardEvents(false, 0);
        Finalize();
    }

private:
    // Records the call before answering, so a hook that refuses still appears in the sequence.
    bool Hook(int index, const char* name)
    {
        hooks.emplace_back(name);
        return answers[index];
    }
    bool has_port_;
};

class ModuleTest : public testing::Test {
protected:
    // The branding is declared before the module, so it is in place when FinishConstruction builds
    // the document URL and it outlives the module. Swapping the two members would break both.
    ModuleTest() : branding_(new ModuleBranding) { module_.FinishConstruction(); }
    gentl_test::ScopedBranding branding_;
    TestModule module_;
};

// ---------------------------------------------------------------------------------------------------
// Port information

TEST_F(ModuleTest, PortInformationCommands)
{
    // String results include the terminating zero in their size, so "TestPort" is expected as 9
    // bytes.
    auto text = [](const std::string& s) {
        Bytes b(s.begin(), s.end());
        b.push_back(0);
        return b;
    };
    struct Case {
        PORT_INFO_CMD cmd;
        INFO_DATATYPE type;
        Bytes value;
    };
    const Case cases[] = {
        {PORT_INFO_ID, INFO_DATATYPE_STRING, text("TEST_MODULE_ID")},
        {PORT_INFO_VENDOR, INFO_DATATYPE_STRING, text("TestVendor")},
        {PORT_INFO_MODEL, INFO_DATATYPE_STRING, text("TestModel")},
        {PORT_INFO_TLTYPE, INFO_DATATYPE_STRING, text("Custom")},
        {PORT_INFO_MODULE, INFO_DATATYPE_STRING, text("TLTest")},
        {PORT_INFO_LITTLE_ENDIAN, INFO_DATATYPE_BOOL8, {1}},
        {PORT_INFO_BIG_ENDIAN, INFO_DATATYPE_BOOL8, {0}},
        {PORT_INFO_ACCESS_READ, INFO_DATATYPE_BOOL8, {1}},
        {PORT_INFO_ACCESS_WRITE, INFO_DATATYPE_BOOL8, {1}},
        {PORT_INFO_ACCESS_NA, INFO_DATATYPE_BOOL8, {0}},
        {PORT_INFO_ACCESS_NI, INFO_DATATYPE_BOOL8, {0}},
        {PORT_INFO_VERSION, INFO_DATATYPE_STRING, text("9.8.7")},
        {PORT_INFO_PORTNAME, INFO_DATATYPE_STRING, text("TestPort")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cmd);
        INFO_DATATYPE type = 0;
        // The filler differs from any expected content, so bytes that were counted in the size but
        // never written show up in the comparison.
        Bytes buffer(64, 0xEE);
        size_t size = buffer.size();
        ASSERT_EQ(module_.GetPortInfo(c.cmd, &type, buffer.data(), &size), GC_ERR_SUCCESS);
        EXPECT_EQ(type, c.type);
        // Must stop the test on a mismatch, since the next line uses size as an offset into the
        // buffer.
        ASSERT_EQ(size, c.value.size());
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + size), c.value);
    }

    // Unknown commands, negative ones included, never index anything.
    for (PORT_INFO_CMD cmd :
         std::vector<PORT_INFO_CMD>{13, 14, PORT_INFO_CUSTOM_ID, -1, std::numeric_limits<int32_t>::min()}) {
        SCOPED_TRACE(cmd);
        INFO_DATATYPE type = 0;
        char buffer[64];
        size_t size = sizeof buffer;
        EXPECT_EQ(module_.GetPortInfo(cmd, &type, buffer, &size), GC_ERR_NOT_IMPLEMENTED);
        EXPECT_EQ(LastError().text, "GetPortInfo: unknown port info command requested");
    }
}

// ---------------------------------------------------------------------------------------------------
// Document and URL table

TEST_F(ModuleTest, DocumentIsReadableAtItsAddressAndNoFurther)
{
    const std::string doc = Document();
    // Sized without room for a terminating zero, because the port copies raw register bytes and
    // adds nothing.
    std::string buffer(doc.size(), 'x');
    size_t size = buffer.size();
    ASSERT_EQ(module_.ReadPort(DOCUMENT_REGADDR, buffer.data(), &size), GC_ERR_SUCCESS);
    EXPECT_EQ(size, doc.size());
    EXPECT_EQ(buffer, doc);

    // In chunks, the last one ending exactly at the document's end.
    std::string chunked;
    for (uint64_t at = 0; at < doc.size(); at += 100) {
        char chunk[100];
        // With 894 bytes this gives eight reads of 100 and a last one of 94. Asking for a full 100
        // at the end would be refused as a whole, not shortened.
        size_t n = std::min<size_t>(100, doc.size() - at);
        ASSERT_EQ(module_.ReadPort(DOCUMENT_REGADDR + at, chunk, &n), GC_ERR_SUCCESS);
        chunked.append(chunk, n);
    }
    EXPECT_EQ(chunked, doc);

    struct Case {
        uint64_t address;
        size_t size;
    };
    // The first four requests start or end past the document. The last two wrap around 2^64: max -
    // 3 plus 8 comes to 4, and the final pair sums to exactly 0. A bounds check that simply added
    // address and size would take such an end for a small, valid one.
    const Case out_of_bounds[] = {
        {DOCUMENT_REGADDR + 1, doc.size()},
        {DOCUMENT_REGADDR, doc.size() + 1},
        {DOCUMENT_REGADDR + doc.size(), 1},
        {DOCUMENT_REGADDR, std::numeric_limits<size_t>::max()},
        {std::numeric_limits<uint64_t>::max(), 1},
        {std::numeric_limits<uint64_t>::max() - 3, 8},
        {std::numeric_limits<uint64_t>::max() - DOCUMENT_REGADDR + 1, DOCUMENT_REGADDR},
    };
    for (const Case& c : out_of_bounds) {
        SCOPED_TRACE(testing::Message() << std::hex << c.address << " " << c.size);
        // One byte backs requests of up to the largest size_t, so the refusal has to come before
        // any data is copied.
        char byte = 0;
        size_t n = c.size;
        EXPECT_EQ(module_.ReadPort(c.address, &byte, &n), GC_ERR_INVALID_ADDRESS);
        EXPECT_EQ(LastError().text, "The read request exceeds bounds of the register map.");
        EXPECT_EQ(n, 0u);
        // The size is both input and output and the failed read has set it to 0, so it is restored
        // before the write is tried.
        n = c.size;
        EXPECT_EQ(module_.WritePort(c.address, &byte, &n), GC_ERR_INVALID_ADDRESS);
    }

    // The document is read-only.
    size = 4;
    // The address is valid and the four bytes, terminating zero included, fit. The refusal is
    // therefore about access and has a different code from the out-of-range cases.
    EXPECT_EQ(module_.WritePort(DOCUMENT_REGADDR, "abc", &size), GC_ERR_ACCESS_DENIED);
    EXPECT_EQ(module_.str[kDocumentId], doc);
}

TEST_F(ModuleTest, URLTableDescribesTheDocument)
{
    const std::string doc = Document();
    const std::string url = MakeLocalURL(kDocFileName, doc);
    // The first zero ends the URL and the second, an empty entry, ends the list. Both count
    // towards the size, and the buffer below has room for exactly that.
    const std::string expected = url + "?SchemaVersion=1.1.0" + '\0' + '\0';
    std::string list(expected.size(), 'x');
    size_t size = list.size();
    ASSERT_EQ(module_.GetPortURL(list.data(), &size), GC_ERR_SUCCESS);
    EXPECT_EQ(list, expected);

    uint32_t n = 0;
    ASSERT_EQ(module_.GetNumPortURLs(&n), GC_ERR_SUCCESS);
    EXPECT_EQ(n, 1u);

    INFO_DATATYPE type;
    uint64_t value64 = 0;
    size = sizeof value64;
    ASSERT_EQ(module_.GetPortURLInfo(0, URL_INFO_FILE_SIZE, &type, &value64, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(value64, doc.size());
    // Each call overwrites size with the length it delivered, so it is set again before the next
    // query.
    size = sizeof value64;
    ASSERT_EQ(module_.GetPortURLInfo(0, URL_INFO_FILE_REGISTER_ADDRESS, &type, &value64, &size),
              GC_ERR_SUCCESS);
    EXPECT_EQ(value64, DOCUMENT_REGADDR);
    int32_t version[3];
    for (int i = 0; i < 3; ++i) {
        size = sizeof version[i];
        // Relies on the major, minor and subminor commands having consecutive values, so that
        // adding 0, 1 and 2 selects them in turn.
        ASSERT_EQ(module_.GetPortURLInfo(0, URL_INFO_FILE_VER_MAJOR + i, &type, &version[i], &size),
                  GC_ERR_SUCCESS);
    }
    EXPECT_EQ(version[0], 1);
    EXPECT_EQ(version[1], 2);
    EXPECT_EQ(version[2], 3);
    uint8_t digest[SHA1_HASH_SIZE];
    size = sizeof digest;
    ASSERT_EQ(module_.GetPortURLInfo(0, URL_INFO_FILE_SHA1_HASH, &type, digest, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(Bytes(digest, digest + size), Digest());
    char name[64];
    size = sizeof name;
    ASSERT_EQ(module_.GetPortURLInfo(0, URL_INFO_FILENAME, &type, name, &size), GC_ERR_SUCCESS);
    EXPECT_STREQ(name, kDocFileName.c_str());
}

TEST_F(ModuleTest, RegistersThroughThePort)
{
    const uint8_t value[4] = {1, 2, 3, 4};
    size_t size = 4;
    ASSERT_EQ(module_.WritePort(0, value, &size), GC_ERR_SUCCESS);
    // The port carries registers in little-endian order: bytes 1, 2, 3, 4 become 0x04030201. The
    // read below checks the opposite direction with 0x88776655.
    EXPECT_EQ(module_.u32[1], 0x04030201u);
    // Set straight in the store, because the register at 0x4 is read-only through the port.
    module_.u32[2] = 0x88776655u;
    uint8_t both[8];
    // One read of 8 bytes spans the neighbouring registers at 0x0 and 0x4, so a request need not
    // match a single register.
    size = 8;
    ASSERT_EQ(module_.ReadPort(0, both, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(Bytes(both, both + 8), (Bytes{1, 2, 3, 4, 0x55, 0x66, 0x77, 0x88}));

    // A stacked entry that the register map refuses stops the loop with the map's code.
    uint8_t a[4], b[4];
    // The first entry is a valid register, while nothing is mapped at 0x8. The count comes back as
    // 1, the number of entries completed before the failure.
    PORT_REGISTER_STACK_ENTRY entries[2] = {{0, a, 4}, {0x8, b, 4}};
    size_t n = 2;
    EXPECT_EQ(module_.ReadPortStacked(entries, &n), GC_ERR_INVALID_ADDRESS);
    EXPECT_EQ(n, 1u);
}

// ---------------------------------------------------------------------------------------------------
// Module without a port

TEST(ModuleWithoutPort, EveryPortAccessIsRefused)
{
    TestModule module(false);
    // The registers are still defined for this module, so the refusals below come from the missing
    // port and not from an empty map.
    module.FinishConstruction();
    const char* const kText = "Port functionality not implemented for this module.";
    uint8_t buffer[4] = {};
    size_t size = 4;
    EXPECT_EQ(module.ReadPort(0, buffer, &size), GC_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(LastError().text, kText);
    EXPECT_EQ(size, 0u);
    size = 4;
    EXPECT_EQ(module.WritePort(0, buffer, &size), GC_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(LastError().text, kText);
    INFO_DATATYPE type;
    char id[64];
    size = sizeof id;
    EXPECT_EQ(module.GetPortInfo(PORT_INFO_ID, &type, id, &size), GC_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(LastError().text, kText);
    PORT_REGISTER_STACK_ENTRY entry = {0, buffer, 4};
    size_t n = 1;
    EXPECT_EQ(module.ReadPortStacked(&entry, &n), GC_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(n, 0u);
    uint32_t urls = 0;
    EXPECT_EQ(module.GetNumPortURLs(&urls), GC_ERR_NOT_IMPLEMENTED);
    size = sizeof id;
    // The URL list answers with a code of its own. No URL was set for a module without a port, so
    // this call reports missing data, while the URL count above reports that the function is not
    // implemented.
    EXPECT_EQ(module.GetPortURL(id, &size), GC_ERR_NO_DATA);
    EXPECT_TRUE(module.calls.empty()) << "no register was reached";
}

// ---------------------------------------------------------------------------------------------------
// Persistence and streaming hooks

TEST_F(ModuleTest, StartOperationsAskProductFirstAndUndoItWhenTheFrameworkRefuses)
{
    struct Case {
        const char* name;
        bool streaming;
        int refusing; // index into answers, or -1
        int code;
        const char* message;
        std::vector<std::string> hooks;
    };
    const Case cases[] = {
        {"persistence accepted", false, -1, GC_ERR_SUCCESS, nullptr, {"TLPrepareFP", "CorePrepareFP"}},
        {"persistence, product refuses",
         false,
         4,
         GC_ERR_ACCESS_DENIED,
         "TL-specific features refused to prepare for feature persistence operation.",
         {"TLPrepareFP"}},
        {"persistence, framework refuses",
         false,
         0,
         GC_ERR_ACCESS_DENIED,
         "Core features refused to prepare for feature persistence operation.",
         {"TLPrepareFP", "CorePrepareFP", "TLEndFP"}},
        {"streaming accepted", true, -1, GC_ERR_SUCCESS, nullptr, {"TLPrepareRS", "CorePrepareRS"}},
        {"streaming, product refuses",
         true,
         6,
         GC_ERR_ACCESS_DENIED,
         "TL-specific registers refused to prepare for register streaming operation.",
         {"TLPrepareRS"}},
        {"streaming, framework refuses",
         true,
         2,
         GC_ERR_ACCESS_DENIED,
         "Core registers refused to prepare for register streaming operation.",
         {"TLPrepareRS", "CorePrepareRS", "TLEndRS"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool& answer : module_.answers)
            answer = true;
        // With slot 0 refusing, TLPrepareFP has already succeeded when CorePrepareFP says no, so
        // TLEndFP must undo it. With slot 4 refusing nothing has been prepared yet, and neither
        // the Core hook nor any clean-up runs.
        if (c.refusing >= 0)
            module_.answers[c.refusing] = false;
        module_.hooks.clear();
        EXPECT_EQ(c.streaming ? module_.StartRegisterStreaming() : module_.StartFeaturePersistence(), c.code);
        EXPECT_EQ(module_.hooks, c.hooks);
        if (c.message != nullptr) {
            EXPECT_EQ(LastError().text, c.message);
        }
    }
}

TEST_F(ModuleTest, EndOperationsCleanUpFrameworkFirstAndOnlyLog)
{
    // At the most detailed level no line is filtered out, so an empty capture proves that a clean
    // run logs nothing.
    gentl_test::ScopedLogLevel level(kLogLevelTrace);
    struct Case {
        const char* name;
        bool streaming;
        int failing;
        std::vector<std::string> hooks;
        const char* level; // null: no line
    };
    // When the Core clean-up fails, the TL clean-up is skipped, so its name is absent from those
    // rows. The same kind of failure is logged as a warning for persistence and as an error for
    // streaming.
    const Case cases[] = {
        {"persistence clean", false, -1, {"CoreEndFP", "TLEndFP"}, nullptr},
        {"persistence, framework fails", false, 1, {"CoreEndFP"}, "Warning"},
        {"persistence, product fails", false, 5, {"CoreEndFP", "TLEndFP"}, "Warning"},
        {"streaming clean", true, -1, {"CoreEndRS", "TLEndRS"}, nullptr},
        {"streaming, framework fails", true, 3, {"CoreEndRS"}, "Error"},
        {"streaming, product fails", true, 7, {"CoreEndRS", "TLEndRS"}, "Error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool& answer : module_.answers)
            answer = true;
        if (c.failing >= 0)
            module_.answers[c.failing] = false;
        module_.hooks.clear();
        // Plants a known last error. If the end operation reported its failure, this text would be
        // replaced. It is planted before the capture starts, so a line logged by this call is not
        // counted below.
        ReportError(GC_ERR_TIMEOUT, "marker");
        gentl_test::CapturedOutput output;
        if (c.streaming)
            module_.EndRegisterStreaming();
        else
            module_.EndFeaturePersistence();
        EXPECT_EQ(module_.hooks, c.hooks);
        EXPECT_EQ(LastError().text, "marker") << "a failed clean-up is not reported";
        const std::vector<std::string> lines = output.Lines();
        if (c.level == nullptr) {
            EXPECT_TRUE(lines.empty());
            continue;
        }
        ASSERT_EQ(lines.size(), 1u);
        // Searching backwards from position 0 can only match at the start, which makes this a test
        // that the line begins with the tag.
        EXPECT_EQ(lines[0].rfind("Control", 0), 0u);
        EXPECT_NE(lines[0].find(c.level), std::string::npos);
        EXPECT_NE(lines[0].find(
                      c.streaming
                          ? "Failure reported during cleanup at the end of register streaming operation."
                          : "Failure reported during cleanup at the end of feature persistence operation."),
                  std::string::npos);
    }
}

TEST_F(ModuleTest, PersistenceRegistersReturnTheStartResult)
{
    module_.answers[4] = false; // the product refuses persistence
    const uint8_t one[4] = {1, 0, 0, 0};
    size_t size = 4;
    // The write reaches WriteUInt32 through the register map, and the code from
    // StartFeaturePersistence comes back as the result of the port call, with no bytes counted as
    // written.
    EXPECT_EQ(module_.WritePort(0x0E000000, one, &size), GC_ERR_ACCESS_DENIED);
    EXPECT_EQ(size, 0u);
    size = 4;
    // Slot 4 concerns persistence alone, so streaming still starts and ends. The hook list below
    // therefore has one refused persistence call followed by a complete streaming round.
    EXPECT_EQ(module_.WritePort(0x0E000008, one, &size), GC_ERR_SUCCESS);
    size = 4;
    EXPECT_EQ(module_.WritePort(0x0E00000C, one, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(module_.hooks, (std::vector<std::string>{"TLPrepareFP", "TLPrepareRS", "CorePrepareRS",
                                                       "CoreEndRS", "TLEndRS"}));
}

// ---------------------------------------------------------------------------------------------------
// Event source part

TEST_F(ModuleTest, EventSourceWorksUnderTheModuleLock)
{
    // The event part must share the module's lock rather than own one, so that event registration
    // and other module calls exclude each other.
    EXPECT_EQ(module_.GetOwnerLock(), module_.GetLock());
    SmartPointer<GenTLEvent> error_event;
    EXPECT_EQ(module_.RegisterEvent(EVENT_ERROR, error_event), GC_ERR_SUCCESS);
    EXPECT_TRUE(error_event);
    SmartPointer<GenTLEvent> module_event;
    // An event this module does not offer is turned down with a code, and the caller's pointer is
    // not examined afterwards.
    EXPECT_EQ(module_.RegisterEvent(EVENT_MODULE, module_event), GC_ERR_NOT_IMPLEMENTED);
}

} // namespace
