// The product's library, system and interface tag through the framework's library object, as GCInitLib,
// TLOpen, TLUpdateInterfaceList and TLOpenInterface drive them; and the system document as a consumer
// fetches it: through the system port at 0xF0000000, announced by the port's URL information.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gentl_producers/GenTessarune/GenTLBrandingQV.h"
#include "gentl_producers/GenTessarune/GenTLInterfaceQV.h"
#include "gentl_producers/GenTessarune/GenTLLibraryQV.h"
#include "gentl_producers/GenTessarune/GenTLSystemQV.h"
#include "tests/gentl/AssertionRecord.h"
#include "tests/gentl/GenTLTestSupport.h"
#include "tests/producer/ProductLibraryFixture.h"
#include "tests/support/ScratchFolder.h"
#include "vezer_izov/modules/GenTLLibrary.h"
#include "vezer_izov/runtime/ErrorHandling.h"
#include "vezer_izov/runtime/GenTLBranding.h"
#include "vezer_izov/runtime/MiscUtils.h"

namespace {

using namespace GenTLCore;
using GenTLCore::Quorvel::GenTLInterfaceQV;
using GenTLCore::Quorvel::GenTLSystemQV;
using GenTLCore::Quorvel::InterfaceTagQV;

using producer_test::kInterfaceID;
using producer_test::ProductLibrary;
constexpr const char* kUnknownTLInfo = "GetTLInfo: unknown system info command requested";

// Internal errors are counted, not fatal, while an object of this class lives.
// Only the test's own thread runs into them.
std::atomic<int> g_systemAssertions{0};
// Both texts restart empty with each CountedSystemAssertions: this one keeps the newest condition,
// the vector keeps all of them in the order raised.
std::string g_last_assertion;
std::vector<std::string> g_assertion_texts;
// Returns normally after taking note, so the code that raised the internal error carries on and
// the test can look at what it then answers.
void CountSystemAssertion(const char* condition, const char* source, int line)
{
    gentl_test::RecordAssertion(condition, source, line);
    g_last_assertion = condition;
    g_assertion_texts.push_back(condition);
    g_systemAssertions.fetch_add(1);
}
// Scope guard: the constructor swaps in the counting handler and keeps the one it replaced, and
// the destructor puts that one back, even when an ASSERT leaves the test early.
class CountedSystemAssertions {
public:
    CountedSystemAssertions() : previous_(SetAssertionHandler(CountSystemAssertion))
    {
        // The record is global, so it is cleared here; otherwise counts from an earlier test would
        // add to this one's. Creating a second guard inside the first would also wipe the first
        // one's counts.
        g_systemAssertions = 0;
        g_last_assertion.clear();
        g_assertion_texts.clear();
    }
    ~CountedSystemAssertions() { SetAssertionHandler(previous_); }

private:
    AssertionHandler previous_;
};

TEST_F(ProductLibrary, InitCreatesTheProductSystemWithItsIdentity)
{
    InitAndOpen();
    EXPECT_NE(dynamic_cast<GenTLSystemQV*>(system_), nullptr);
    const struct {
        TL_INFO_CMD cmd;
        const char* value;
    } cases[] = {
        {TL_INFO_ID, "Ortivane_GenTL_1_6"}, {TL_INFO_VENDOR, "Zentrov"},
        {TL_INFO_MODEL, "Ortivane"},        {TL_INFO_VERSION, "1.0.0"},
        {TL_INFO_TLTYPE, "Custom"},         {TL_INFO_DISPLAYNAME, "Ortivane GenTL Producer"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LibText(c.cmd), c.value) << c.cmd;
    // The unique ID is separate from TL_INFO_ID, which the table above expects to be
    // "Ortivane_GenTL_1_6".
    EXPECT_EQ(system_->GetUniqueID(), "DEZOZUZORO_SYSTEM");
}

TEST_F(ProductLibrary, CustomTLInformationIsNotImplemented)
{
    InitAndOpen();
    // Brace initialisation gives all three the command's own type and would refuse a constant that
    // does not fit; 0x7FFFFFFF is the largest signed 32-bit value.
    for (const TL_INFO_CMD cmd : {TL_INFO_CMD{1000}, TL_INFO_CMD{1001}, TL_INFO_CMD{0x7FFFFFFF}}) {
        // Through GCGetInfo and through TLGetInfo alike; nothing is written.
        for (const bool through_library : {true, false}) {
            INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
            // A recognisable pattern instead of zero, so that even a stray write of zero would
            // show up in the comparison below.
            uint32_t value = 0xA5A5A5A5;
            size_t size = sizeof value;
            const GC_ERROR result = through_library ? library_->GetLibInfo(cmd, &type, &value, &size)
                                                    : system_->GetTLInfo(cmd, &type, &value, &size);
            EXPECT_EQ(result, GC_ERR_NOT_IMPLEMENTED) << cmd;
            // Read straight after the failing call, since a later failure could replace the last
            // error.
            EXPECT_EQ(gentl_test::LastError().code, GC_ERR_NOT_IMPLEMENTED) << cmd;
            EXPECT_EQ(gentl_test::LastError().text, kUnknownTLInfo) << cmd;
            EXPECT_EQ(value, 0xA5A5A5A5u) << cmd;
            EXPECT_EQ(type, INFO_DATATYPE_UNKNOWN) << cmd;
        }
    }
}

TEST_F(ProductLibrary, EveryUpdateYieldsTheSameSingleInterface)
{
    InitAndOpen();
    // Opening the system does not discover anything by itself; the list stays empty until the
    // first update.
    EXPECT_EQ(NumInterfaces(), 0u);

    // Any time-out, zero included, answers at once.
    EXPECT_TRUE(UpdateInterfaceList(0));
    // An ASSERT, because the lookup of entry 0 below makes sense only when there is an entry.
    ASSERT_EQ(NumInterfaces(), 1u);
    EXPECT_EQ(InterfaceIdAt(0), kInterfaceID);

    // TLOpenInterface.
    SmartPointer<GenTLInterface> itf;
    ASSERT_EQ(system_->ItfOpen(kInterfaceID, itf), GC_ERR_SUCCESS);
    EXPECT_NE(dynamic_cast<GenTLInterfaceQV*>(itf.Get()), nullptr);
    void* hitf = nullptr;
    // Registers the interface as a child of the system handle. The handle obtained here is what
    // the loop below looks up after further updates.
    ASSERT_EQ(library_->Register(itf, hsys_, &hitf), GC_ERR_SUCCESS);
    EXPECT_EQ(itf->GetDisplayName(), std::string("Ortivane GenTL Interface (") + kInterfaceID + ")");

    // Both values are spelled as uint64_t because a braced list in a range-for needs one common
    // type.
    for (const uint64_t timeout : {uint64_t{GENTL_INFINITE}, uint64_t{100}}) {
        // The first update took the list from no entry to one and returned true; these find the
        // same single entry again, so nothing has changed and the answer is false.
        EXPECT_FALSE(UpdateInterfaceList(timeout)) << timeout;
        ASSERT_EQ(NumInterfaces(), 1u);
        EXPECT_EQ(InterfaceIdAt(0), kInterfaceID);
        // The open handle still names the same module.
        SmartPointer<GenTLInterface> found;
        ASSERT_EQ(library_->Lookup<GenTLInterface>(hitf, found), GC_ERR_SUCCESS) << timeout;
        // Compares addresses, not IDs: an update that replaced the module with an equal one would
        // break a consumer's open handle and fail here.
        EXPECT_EQ(found.Get(), itf.Get());
        EXPECT_TRUE(found->IsOpen());
    }

    // The same name asked for by ID through the system. The literal shows its make-up: the tag's
    // display name, then the full interface ID in parentheses.
    INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
    char name[128] = {};
    size_t size = sizeof name;
    ASSERT_EQ(system_->GetInterfaceInfo(kInterfaceID, INTERFACE_INFO_DISPLAYNAME, &type, name, &size),
              GC_ERR_SUCCESS);
    EXPECT_STREQ(name, "Ortivane GenTL Interface (DEZOZUZORO_ITF_Interface)");
}

TEST_F(ProductLibrary, InitCloseInitMakesANewSystemWithoutInternalErrors)
{
    CountedSystemAssertions assertions;
    InitAndOpen();
    UpdateInterfaceList(0);
    SmartPointer<GenTLInterface> itf;
    ASSERT_EQ(system_->ItfOpen(kInterfaceID, itf), GC_ERR_SUCCESS);
    void* hitf = nullptr;
    ASSERT_EQ(library_->Register(itf, hsys_, &hitf), GC_ERR_SUCCESS);
    // Gives up the test's own reference. Kept, it would hold the interface object alive beyond
    // CloseLib and spoil the check that nothing survives.
    itf.Reset();
    EXPECT_EQ(GenTLSystem::InstanceCount(), 1);

    // GCCloseLib closes the interface and the system; nothing of the first system survives it.
    ASSERT_EQ(library_->CloseLib(), GC_ERR_SUCCESS);
    EXPECT_EQ(GenTLSystem::InstanceCount(), 0);

    InitAndOpen();
    EXPECT_EQ(GenTLSystem::InstanceCount(), 1);
    // The new system starts with an empty list of its own, which is why its first update reports a
    // change again.
    EXPECT_EQ(NumInterfaces(), 0u);
    EXPECT_TRUE(UpdateInterfaceList(0));
    EXPECT_EQ(InterfaceIdAt(0), kInterfaceID);
    // The count covers the whole cycle, both openings and the close between them; the last
    // condition is streamed so that a failure names its cause.
    EXPECT_EQ(g_systemAssertions.load(), 0) << g_last_assertion;
}

// A tag of some other product.
class ForeignInterfaceTag : public InterfaceTag {
public:
    // The counter is optional and not owned; when given, it must outlive the tag, whose destructor
    // adds one to it.
    explicit ForeignInterfaceTag(std::atomic<int>* destroyed = nullptr) : destroyed_(destroyed) {}
    ~ForeignInterfaceTag() override
    {
        if (destroyed_ != nullptr)
            destroyed_->fetch_add(1);
    }
    // Deliberately the same ID as the product's tag, so a refusal of this tag has to rest on its
    // type and not on its text.
    std::string GetID() const override { return "Interface"; }
    std::string GetDisplayName() const override { return "Foreign"; }
    bool IsSameInterface(const InterfaceTag&) const override { return true; }
    bool MatchesAlternativeKey(const std::string&, const std::string&) const override { return true; }

private:
    std::atomic<int>* destroyed_;
};

TEST(ProductInterfaceTag, DescribesTheOneInterfaceAndRefusesForeignTags)
{
    // Both internal errors provoked below are announced beforehand, by condition text and by the
    // function raising them.
    gentl_test::ExpectAssertion("Comparing interfaces using invalid interface tag", "IsSameInterface");
    gentl_test::ExpectAssertion("Unexpected interface alternative ID key", "MatchesAlternativeKey");
    InterfaceTagQV tag;
    EXPECT_EQ(tag.GetID(), "Interface");
    EXPECT_EQ(tag.GetDisplayName(), "Ortivane GenTL Interface");
    // Two separately made product tags count as the same interface, which fits a product with
    // exactly one.
    EXPECT_TRUE(tag.IsSameInterface(InterfaceTagQV()));

    // Created after the ordinary checks, so those still run under the handler that was in place
    // before.
    CountedSystemAssertions assertions;
    EXPECT_FALSE(tag.IsSameInterface(ForeignInterfaceTag()));
    EXPECT_EQ(g_systemAssertions.load(), 1);
    EXPECT_EQ(g_last_assertion, "Comparing interfaces using invalid interface tag");

    EXPECT_FALSE(tag.MatchesAlternativeKey("ip", "127.0.0.1"));
    // The count runs on within the test: one from the foreign tag, a second from the alternative
    // key.
    EXPECT_EQ(g_systemAssertions.load(), 2);
    EXPECT_EQ(g_last_assertion, "Unexpected interface alternative ID key");
}

// A finished product system of its own, with the product branding installed.
class ProductSystem : public testing::Test {
protected:
    // The members are already built when this body runs, so the system is constructed before the
    // branding is set, and only FinishConstruction comes after it. Swapping the two calls would
    // finish the system without the product's branding.
    ProductSystem()
    {
        GetBrandingControl()->Configure(CreateProductBranding());
        system_->FinishConstruction();
    }
    // The branding control is shared beyond this fixture, so it is emptied again. This body runs
    // before the members are destroyed, which means the system is still alive at that moment.
    ~ProductSystem() override { GetBrandingControl()->Configure(SmartPointer<GenTLBranding>()); }

    // Declared first, so that it outlives every object the test makes.
    CountedSystemAssertions assertions_;
    const SmartPointer<GenTLSystemQV> system_{new GenTLSystemQV()};
};

TEST_F(ProductSystem, DiscoveryAnswersOneTagAndEmptiesAListHandedInFull)
{
    gentl_test::ExpectAssertion("cur_itfs.empty()", "DiscoverInterfaces");
    std::vector<SmartPointer<InterfaceTag>> tags;
    ASSERT_EQ(system_->DiscoverInterfaces(tags, 0), GC_ERR_SUCCESS);
    ASSERT_EQ(tags.size(), 1u);
    EXPECT_NE(DynamicPointerCast<InterfaceTagQV>(tags[0]).Get(), nullptr);
    EXPECT_EQ(g_systemAssertions.load(), 0);

    // Declared ahead of the list, so it is still valid whenever the foreign tag's destructor
    // increments it.
    std::atomic<int> destroyed{0};
    std::vector<SmartPointer<InterfaceTag>> stale{
        SmartPointer<InterfaceTag>(new ForeignInterfaceTag(&destroyed))};
    ASSERT_EQ(system_->DiscoverInterfaces(stale, GENTL_INFINITE), GC_ERR_SUCCESS);
    EXPECT_EQ(g_systemAssertions.load(), 1);
    EXPECT_EQ(g_last_assertion, "cur_itfs.empty()");
    // What the list held is released, and the answer is the product's own tag alone.
    EXPECT_EQ(destroyed.load(), 1);
    ASSERT_EQ(stale.size(), 1u);
    EXPECT_NE(DynamicPointerCast<InterfaceTagQV>(stale[0]).Get(), nullptr);
}

// A failed cast does not stop creation: the interface is built without a tag, and the result is an
// object with an empty ID that reports itself inaccessible.
TEST_F(ProductSystem, AForeignTagGivesAnInterfaceThatIsNeverHandedOut)
{
    gentl_test::ExpectAssertion("DynamicPointerCast<InterfaceTagQV>(tag)", "CreateInterface");
    gentl_test::ExpectAssertion("itf_tag", "GenTLInterface");
    const SmartPointer<GenTLInterface> itf =
        system_->CreateInterface(SmartPointer<InterfaceTag>(new ForeignInterfaceTag()));
    ASSERT_TRUE(itf);
    itf->FinishConstruction();
    // The product's report, then the framework's of the missing tag.
    EXPECT_EQ(g_assertion_texts,
              (std::vector<std::string>{"DynamicPointerCast<InterfaceTagQV>(tag)", "itf_tag"}));
    EXPECT_EQ(itf->GetID(), "");
    EXPECT_TRUE(itf->IsInaccessible());

    // Two errors are expected by now. Comparing against the count taken here keeps the check on
    // the good tag independent of that number.
    const int before = g_systemAssertions.load();
    const SmartPointer<GenTLInterface> good =
        system_->CreateInterface(SmartPointer<InterfaceTag>(new InterfaceTagQV()));
    good->FinishConstruction();
    EXPECT_EQ(good->GetID(), kInterfaceID);
    EXPECT_FALSE(good->IsInaccessible());
    EXPECT_EQ(g_systemAssertions.load(), before);
}

// ---------------------------------------------------------------------------------------------------
// The system document as served.

std::string Sha1sumOf(const std::string& bytes)
{
    // The helper hashes the bytes with the sha1sum tool through a temporary file. mkstemp replaces
    // the six X characters in place, so the name must sit in a writable string that stays
    // unchanged while path points into it.
    std::string pattern = testtmp::ProcessFile("system_document_XXXXXX");
    char* path = pattern.data();
    const int fd = mkstemp(path);
    // ASSERT macros work only in functions returning void, hence an EXPECT followed by an explicit
    // return.
    EXPECT_GE(fd, 0);
    if (fd < 0)
        return {};
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
    const std::string command = std::string("sha1sum ") + path;
    FILE* pipe = popen(command.c_str(), "r");
    // sha1sum prints 40 hexadecimal digits, two for each of the 20 digest bytes, and then the file
    // name; reading stops after the digits.
    std::array<char, 41> hex{};
    const size_t got = pipe != nullptr ? fread(hex.data(), 1, 40, pipe) : 0;
    if (pipe != nullptr)
        pclose(pipe);
    // Removed only after pclose, which waits for the tool to finish with the file.
    unlink(path);
    EXPECT_EQ(got, 40u);
    return std::string(hex.data(), got);
}

// Lower case with two digits per byte, to match sha1sum's output: 0xF0 gives 15 and 0, so "f0",
// and 0x0A keeps its leading zero as "0a".
std::string Hex(const std::vector<uint8_t>& bytes)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

class SystemDocument : public ProductLibrary {
protected:
    void SetUp() override { InitAndOpen(); }

    // Index 0 is the single URL the port announces. The returned string ends at the first zero
    // byte in the buffer.
    std::string UrlText(URL_INFO_CMD cmd)
    {
        INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
        char buffer[512] = {};
        size_t size = sizeof buffer;
        EXPECT_EQ(system_->GetPortURLInfo(0, cmd, &type, buffer, &size), GC_ERR_SUCCESS) << cmd;
        EXPECT_EQ(type, INFO_DATATYPE_STRING) << cmd;
        return buffer;
    }
    // T must have exactly the width the producer reports for the command: size goes in as the
    // capacity and comes back as the bytes delivered, and the two are compared.
    template <class T> T UrlNumber(URL_INFO_CMD cmd)
    {
        INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
        T value{};
        size_t size = sizeof value;
        EXPECT_EQ(system_->GetPortURLInfo(0, cmd, &type, &value, &size), GC_ERR_SUCCESS) << cmd;
        EXPECT_EQ(size, sizeof value) << cmd;
        return value;
    }
    std::vector<uint8_t> UrlDigest()
    {
        INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
        // Larger than a SHA-1 digest, so the final length comes from the producer's answer and the
        // caller can check it.
        std::vector<uint8_t> digest(64, 0);
        size_t size = digest.size();
        EXPECT_EQ(system_->GetPortURLInfo(0, URL_INFO_FILE_SHA1_HASH, &type, digest.data(), &size),
                  GC_ERR_SUCCESS);
        EXPECT_EQ(type, INFO_DATATYPE_BUFFER);
        digest.resize(size);
        return digest;
    }
    std::string ReadBytes(uint64_t address, size_t length)
    {
        // The filler is not zero, so zero bytes in the result were really delivered by the port
        // and not merely left over.
        std::string bytes(length, '\xEE');
        size_t size = length;
        EXPECT_EQ(system_->ReadPort(address, bytes.data(), &size), GC_ERR_SUCCESS) << std::hex << address;
        EXPECT_EQ(size, length);
        return bytes;
    }
    uint32_t ReadU32(uint64_t address)
    {
        uint32_t value = 0xDEADBEEF;
        size_t size = sizeof value;
        EXPECT_EQ(system_->ReadPort(address, &value, &size), GC_ERR_SUCCESS) << std::hex << address;
        return value;
    }
};

TEST_F(SystemDocument, IsReadThroughThePortAsTheUrlAnnouncesIt)
{
    uint32_t urls = 0;
    ASSERT_EQ(system_->GetNumPortURLs(&urls), GC_ERR_SUCCESS);
    EXPECT_EQ(urls, 1u);

    const uint64_t size = UrlNumber<uint64_t>(URL_INFO_FILE_SIZE);
    const uint64_t address = UrlNumber<uint64_t>(URL_INFO_FILE_REGISTER_ADDRESS);
    EXPECT_EQ(address, 0xF0000000u);
    const std::string file_name = UrlText(URL_INFO_FILENAME);
    EXPECT_EQ(file_name, "Zentrov_Quorvel_System_1_0_0_261002141028.xml");

    // Lower-case hexadecimal without prefix or padding, as the URL writes it: a size of 4096 would
    // become "1000".
    char size_hex[32];
    std::snprintf(size_hex, sizeof size_hex, "%llx", static_cast<unsigned long long>(size));
    EXPECT_EQ(UrlText(URL_INFO_URL), "local:" + file_name + ";f0000000;" + size_hex);
    EXPECT_EQ(UrlNumber<int32_t>(URL_INFO_SCHEME), URL_SCHEME_LOCAL);
    EXPECT_EQ(UrlNumber<int32_t>(URL_INFO_SCHEMA_VER_MAJOR), 1);
    EXPECT_EQ(UrlNumber<int32_t>(URL_INFO_SCHEMA_VER_MINOR), 1);
    EXPECT_EQ(UrlNumber<int32_t>(URL_INFO_FILE_VER_MAJOR), 1);
    EXPECT_EQ(UrlNumber<int32_t>(URL_INFO_FILE_VER_MINOR), 0);
    EXPECT_EQ(UrlNumber<int32_t>(URL_INFO_FILE_VER_SUBMINOR), 0);

    // The bytes at the announced address, hashed by an outside tool, are what the digest announces.
    const std::string served = ReadBytes(address, size);
    const std::vector<uint8_t> digest = UrlDigest();
    ASSERT_EQ(digest.size(), 20u);
    EXPECT_EQ(Sha1sumOf(served), Hex(digest));
    EXPECT_EQ(served, Quorvel::GenTLBrandingQV().SystemXml());
    // rfind limited to position 0 is a prefix test: nothing, not even an XML declaration, may
    // precede the root element.
    EXPECT_EQ(served.rfind("<RegisterDescription", 0), 0u);

    // Not one byte more: the document register ends with the document.
    char beyond[2] = {};
    size_t beyond_size = sizeof beyond;
    // Starts on the document's last byte and asks for two, so the read begins inside the register
    // and ends one byte past it.
    EXPECT_NE(system_->ReadPort(address + size - 1, beyond, &beyond_size), GC_ERR_SUCCESS);
    // The size is set afresh because the failed call may have changed it; an assignment yields an
    // lvalue, so its address can be passed directly.
    EXPECT_NE(system_->ReadPort(address + size, beyond, &(beyond_size = 1)), GC_ERR_SUCCESS);
}

TEST_F(SystemDocument, LegacyUrlAndPortNameMatchTheDocument)
{
    char list[512] = {};
    size_t size = sizeof list;
    ASSERT_EQ(system_->GetPortURL(list, &size), GC_ERR_SUCCESS);
    // Stops at the first zero byte, so it holds the first entry of the list alone.
    const std::string first(list);
    EXPECT_EQ(first, UrlText(URL_INFO_URL) + "?SchemaVersion=1.1.0");
    // One entry, then the final zero byte.
    EXPECT_EQ(size, first.size() + 2);
    EXPECT_EQ(list[first.size() + 1], '\0');

    INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
    char port_name[64] = {};
    size_t name_size = sizeof port_name;
    ASSERT_EQ(system_->GetPortInfo(PORT_INFO_PORTNAME, &type, port_name, &name_size), GC_ERR_SUCCESS);
    // The document's first port is the module port; its registers name it.
    const std::string document = Quorvel::GenTLBrandingQV().SystemXml();
    const std::string marker = "<Port Name=\"";
    const size_t at = document.find(marker);
    ASSERT_NE(at, std::string::npos);
    // Cuts out the text between the quotes. With the 12-character marker at 100 and the closing
    // quote at 115, the name starts at 112 and is 115 - 100 - 12 = 3 characters long.
    const std::string node_name =
        document.substr(at + marker.size(), document.find('"', at + marker.size()) - at - marker.size());
    EXPECT_EQ(node_name, port_name);
    EXPECT_NE(document.find("<pPort>" + node_name + "</pPort>"), std::string::npos);
}

TEST_F(SystemDocument, InterfaceRegistersFollowTheUpdateListCommand)
{
    // The registers the document's interface enumeration reads, before and after InterfaceUpdateList.
    constexpr uint64_t kUpdateList = 0x10000000;
    constexpr uint64_t kNrInterfaces = 0x10000004;
    constexpr uint64_t kSelector = 0x10000008;
    constexpr uint64_t kInterfaceIdReg = 0x10000010;
    constexpr uint64_t kMagicReadZero = 0x0F000000;

    // SetUp opens the system without updating, so the count is still zero, and the ID register
    // below reads as zeros instead of failing.
    EXPECT_EQ(ReadU32(kNrInterfaces), 0u);
    EXPECT_EQ(ReadU32(kMagicReadZero), 0u);
    EXPECT_EQ(ReadBytes(kInterfaceIdReg, 128), std::string(128, '\0'));

    const uint32_t one = 1;
    size_t size = sizeof one;
    // Writing 1 runs the update through the port; the registers read afterwards reflect the new
    // list.
    ASSERT_EQ(system_->WritePort(kUpdateList, &one, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(ReadU32(kNrInterfaces), 1u);
    EXPECT_EQ(ReadU32(kSelector), 0u);
    std::string expected_id(kInterfaceID);
    // Padded to the full register length, so leftover bytes behind the ID would fail the
    // comparison too.
    expected_id.resize(128, '\0');
    EXPECT_EQ(ReadBytes(kInterfaceIdReg, 128), expected_id);
    // c_str() cuts the padded register at its first zero byte; the std::string on the other side
    // makes this a comparison of text, not of pointers.
    EXPECT_EQ(ReadBytes(0x0, 512).c_str(), std::string("Ortivane_GenTL_1_6"));
    EXPECT_EQ(ReadBytes(0x400, 32).c_str(), std::string("Zentrov"));
    EXPECT_EQ(ReadBytes(0x420, 32).c_str(), std::string("Ortivane"));
    EXPECT_EQ(ReadBytes(0x460, 32).c_str(), std::string("Ortivane GenTL Producer"));
    EXPECT_EQ(ReadBytes(0x480, 128).c_str(), std::string("1.0.0"));
}

} // namespace
