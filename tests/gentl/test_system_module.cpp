// The system module: TL information, interface list queries, opening interfaces by id and by key with
// one rediscovery, the registers 1001-1028 (selector clamping, update-list time-outs, test registers and
// events), and the identity part of the interface (id, display name, information, keys, null tag).

#include <gtest/gtest.h>

#include <filesystem>

#include <cstring>
#include <string>
#include <vector>

#include "tests/gentl/GenTLTestSupport.h"
#include "tests/gentl_product/TestSystem.h"
#include "tests/gentl_product/TestTags.h"
#include "vezer_izov/modules/GenTLSystem.h"
#include "vezer_izov/runtime/ErrorHandling.h"
#include "vezer_izov/runtime/GenTLEvent.h"
#include "vezer_izov/runtime/MiscUtils.h"

namespace {

using namespace GenTLCore;
using gentl_test::TestInterface;
using gentl_test::TestInterfaceTag;
using gentl_test::TestSystem;
using ItfTagPtr = SmartPointer<InterfaceTag>;

using gentl_test::LastError;

// The text is the tag's id and not yet the interface's: "eth0" appears as the interface id
// "TST_ITF_eth0".
SmartPointer<TestInterfaceTag> ItfTag(const std::string& id)
{
    return SmartPointer<TestInterfaceTag>(new TestInterfaceTag(id));
}

class SystemModule : public testing::Test {
protected:
    SystemModule() : branding_(new gentl_test::TestBranding()), system_(new TestSystem())
    {
        system_->FinishConstruction();
    }
    // Runs before the members are released, so the system is closed while the branding is still
    // there. CloseReleasesTheList has already closed it by then, so a second Close must be
    // tolerated.
    ~SystemModule() override
    {
        // As the library does: closed, then released.
        system_->Close();
    }

    // Publishes interfaces with the given tag ids.
    void Publish(const std::vector<std::string>& ids)
    {
        TestSystem::TagList tags;
        for (const std::string& id : ids)
            tags.push_back(ItfTag(id));
        system_->ScriptRun(tags);
        bool changed = false;
        // A failing ASSERT leaves only this helper; the test goes on with whatever list there is.
        ASSERT_EQ(system_->UpdatePublishedInterfaceList(&changed, 100), GC_ERR_SUCCESS);
    }

    // Uses EXPECT because the fatal macros need a void function. The reported size must count the
    // terminator, which a comparison of the text alone would not show.
    std::string Text(TL_INFO_CMD cmd)
    {
        INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
        char buffer[4096] = {};
        size_t size = sizeof buffer;
        EXPECT_EQ(system_->GetTLInfo(cmd, &type, buffer, &size), GC_ERR_SUCCESS) << cmd;
        EXPECT_EQ(type, INFO_DATATYPE_STRING) << cmd;
        EXPECT_EQ(size, std::strlen(buffer) + 1) << cmd;
        return buffer;
    }

    uint32_t ReadU32(uint64_t address)
    {
        // A start value that no test expects, so that a read which reports success without writing
        // is noticed.
        uint32_t value = 0xDEADBEEF;
        size_t size = sizeof value;
        EXPECT_EQ(system_->ReadPort(address, &value, &size), GC_ERR_SUCCESS) << std::hex << address;
        return value;
    }
    // Returns the result unchecked, since some tests expect the write to be refused.
    GC_ERROR WriteU32(uint64_t address, uint32_t value)
    {
        size_t size = sizeof value;
        return system_->WritePort(address, &value, &size);
    }
    std::string ReadText(uint64_t address, size_t length)
    {
        // One byte longer than the register, so that text filling it completely is still
        // terminated below. The 'x' filler makes a text without its own terminator show up as
        // trailing characters.
        std::vector<char> buffer(length + 1, 'x');
        size_t size = length;
        EXPECT_EQ(system_->ReadPort(address, buffer.data(), &size), GC_ERR_SUCCESS) << std::hex << address;
        buffer[length] = 0;
        return buffer.data();
    }
    std::string InterfaceIdAt(uint32_t index)
    {
        char buffer[256] = {};
        size_t size = sizeof buffer;
        EXPECT_EQ(system_->GetInterfaceID(index, buffer, &size), GC_ERR_SUCCESS);
        return buffer;
    }

    // Declared before system_, so it is constructed first and destroyed last: the system has its
    // branding for its whole life.
    gentl_test::ScopedBranding branding_;
    SmartPointer<TestSystem> system_;
};

TEST_F(SystemModule, AnswersTextInformation)
{
    const std::string path = GetProducerPath();
    ASSERT_FALSE(path.empty());
    const struct {
        TL_INFO_CMD cmd;
        std::string value;
    } cases[] = {
        {TL_INFO_ID, "Ortivane_GenTL_1_6"},
        {TL_INFO_VENDOR, "TestVendor"},
        {TL_INFO_MODEL, "TestModel"},
        {TL_INFO_VERSION, "1.2.3"},
        {TL_INFO_TLTYPE, "Custom"},
        {TL_INFO_NAME, ExtractFileName(path)},
        {TL_INFO_PATHNAME, path},
        {TL_INFO_DISPLAYNAME, "Test Transport Layer"},
        {3300, "vezer_izov"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Text(c.cmd), c.value) << c.cmd;
    // Checks GetProducerPath against a second source. The running program's link stands for the
    // producer's file here, which is why the expected name is that of the test program.
    EXPECT_EQ(ExtractFileName(path), std::filesystem::read_symlink("/proc/self/exe").filename().string());
}

TEST_F(SystemModule, AnswersNumberInformationAndRefusesUnknownCommands)
{
    // For a refused command the type and value columns repeat the start values set in the loop: a
    // refusal must leave the caller's buffers as they were.
    const struct {
        TL_INFO_CMD cmd;
        GC_ERROR result;
        INFO_DATATYPE type;
        uint32_t value;
    } cases[] = {
        {TL_INFO_CHAR_ENCODING, GC_ERR_SUCCESS, INFO_DATATYPE_INT32, TL_CHAR_ENCODING_UTF8},
        {TL_INFO_GENTL_VER_MAJOR, GC_ERR_SUCCESS, INFO_DATATYPE_UINT32, 1},
        {TL_INFO_GENTL_VER_MINOR, GC_ERR_SUCCESS, INFO_DATATYPE_UINT32, 6},
        {3301, GC_ERR_SUCCESS, INFO_DATATYPE_UINT32, 0},
        {TL_INFO_CUSTOM_ID, GC_ERR_SUCCESS, INFO_DATATYPE_UINT32, 0xC0FFEE}, // the product's own command
        {11, GC_ERR_NOT_IMPLEMENTED, INFO_DATATYPE_UNKNOWN, 0xAAAA},
        {999, GC_ERR_NOT_IMPLEMENTED, INFO_DATATYPE_UNKNOWN, 0xAAAA},
        {-1, GC_ERR_NOT_IMPLEMENTED, INFO_DATATYPE_UNKNOWN, 0xAAAA},
        {1001, GC_ERR_NOT_IMPLEMENTED, INFO_DATATYPE_UNKNOWN,
         0xAAAA}, // product's default for unknown customs
    };
    for (const auto& c : cases) {
        INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
        uint32_t value = 0xAAAA;
        size_t size = sizeof value;
        EXPECT_EQ(system_->GetTLInfo(c.cmd, &type, &value, &size), c.result) << c.cmd;
        EXPECT_EQ(type, c.type) << c.cmd;
        EXPECT_EQ(value, c.value) << c.cmd;
        if (c.result != GC_ERR_SUCCESS) {
            EXPECT_EQ(LastError().text, "GetTLInfo: unknown system info command requested");
        }
    }
}

TEST_F(SystemModule, InterfaceListQueries)
{
    uint32_t count = 99;
    ASSERT_EQ(system_->GetNumInterfaces(&count), GC_ERR_SUCCESS);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(system_->GetNumInterfaces(nullptr), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(LastError().text, "GetNumInterfaces: invalid num_interfaces pointer");

    Publish({"eth0", "eth1"});
    ASSERT_EQ(system_->GetNumInterfaces(&count), GC_ERR_SUCCESS);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(InterfaceIdAt(1), "TST_ITF_eth1");
    char buffer[64];
    size_t size = sizeof buffer;
    EXPECT_EQ(system_->GetInterfaceID(2, buffer, &size), GC_ERR_INVALID_INDEX);
    EXPECT_EQ(LastError().text, "GetInterfaceID: invalid interface index, exceeding number of interfaces");
    // A null buffer asks for the needed size: 12 characters and the terminator, 13.
    size = 0;
    EXPECT_EQ(system_->GetInterfaceID(0, nullptr, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(size, std::strlen("TST_ITF_eth0") + 1);

    // Information by id: published interfaces only, byte for byte.
    INFO_DATATYPE type;
    size = sizeof buffer;
    ASSERT_EQ(system_->GetInterfaceInfo("TST_ITF_eth1", INTERFACE_INFO_ID, &type, buffer, &size),
              GC_ERR_SUCCESS);
    EXPECT_STREQ(buffer, "TST_ITF_eth1");
    // Adds eth2 to the system's own list without publishing it, so that the query below can show
    // that such an interface is still unknown to it.
    system_->ScriptRun({ItfTag("eth0"), ItfTag("eth1"), ItfTag("eth2")});
    ASSERT_EQ(system_->UpdateInterfaceList(false, 100), GC_ERR_SUCCESS);
    size = sizeof buffer;
    EXPECT_EQ(system_->GetInterfaceInfo("TST_ITF_eth2", INTERFACE_INFO_ID, &type, buffer, &size),
              GC_ERR_INVALID_ID);
    EXPECT_EQ(LastError().text, "GetInterfaceInfo: invalid interface ID, no such interface exists");
    // A leading part of two published ids must not match either of them.
    EXPECT_EQ(system_->GetInterfaceInfo("TST_ITF_eth", INTERFACE_INFO_ID, &type, buffer, &size),
              GC_ERR_INVALID_ID);
    EXPECT_EQ(system_->GetInterfaceInfo(nullptr, INTERFACE_INFO_ID, &type, buffer, &size),
              GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(LastError().text, "GetInterfaceInfo: invalid interface ID pointer");
}

TEST_F(SystemModule, OpensInterfacesByIdAndByKey)
{
    SmartPointer<TestInterfaceTag> lan = ItfTag("eth0");
    lan->keys["name"] = "lan";
    // This key is on the tag but not among the keys the branding lists, which the last part of the
    // test relies on.
    lan->keys["mac"] = "00:11";
    system_->ScriptRun({lan, ItfTag("eth1")});
    bool changed = false;
    ASSERT_EQ(system_->UpdatePublishedInterfaceList(&changed, 100), GC_ERR_SUCCESS);
    // An interface found without publication can be opened too.
    system_->ScriptRun({ItfTag("eth0"), ItfTag("eth1"), ItfTag("usb0")});
    ASSERT_EQ(system_->UpdateInterfaceList(false, 100), GC_ERR_SUCCESS);
    // Taken after both updates, so that the comparisons below count just the discoveries that
    // ItfOpen starts.
    const int discoveries = system_->discover_calls;

    const struct {
        const char* id;
        const char* opened;
    } cases[] = {
        {"TST_ITF_eth1", "TST_ITF_eth1"},
        {"TST_ITF_usb0", "TST_ITF_usb0"}, // listed, unpublished
        {"#name#lan", "TST_ITF_eth0"},    // a listed key the tag confirms
    };
    for (const auto& c : cases) {
        // A new pointer for each case, so that an interface from the previous one cannot pass for
        // this result.
        SmartPointer<GenTLInterface> itf;
        ASSERT_EQ(system_->ItfOpen(c.id, itf), GC_ERR_SUCCESS) << c.id;
        ASSERT_TRUE(itf) << c.id;
        EXPECT_EQ(itf->GetID(), c.opened);
    }
    EXPECT_EQ(system_->discover_calls, discoveries) << "found without discovery";

    // A key the branding does not list never reaches the tag: one rediscovery, then -1007.
    const int questions = lan->key_questions;
    SmartPointer<GenTLInterface> itf;
    EXPECT_EQ(system_->ItfOpen("#mac#00:11", itf), GC_ERR_INVALID_ID);
    EXPECT_EQ(lan->key_questions, questions);
    EXPECT_EQ(system_->discover_calls, discoveries + 1);
    EXPECT_FALSE(itf);
    EXPECT_EQ(system_->ItfOpen(nullptr, itf), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(LastError().text, "ItfOpen: invalid interface ID pointer");
}

TEST_F(SystemModule, UnknownIdRunsOneRediscovery)
{
    Publish({"eth0"});
    const int discoveries = system_->discover_calls;
    // Forgets the time-out of 100 that Publish used, so that the vector below holds just the one
    // from the open.
    system_->timeouts.clear();
    SmartPointer<GenTLInterface> itf;
    EXPECT_EQ(system_->ItfOpen("TST_ITF_eth9", itf), GC_ERR_INVALID_ID);
    EXPECT_EQ(LastError().text, "ItfOpen: invalid interface ID, no such interface exists");
    EXPECT_EQ(system_->discover_calls, discoveries + 1);
    EXPECT_EQ(system_->timeouts, std::vector<uint64_t>({500})) << "the branding's default time-out";

    // The rediscovery finds it: opened, and left unpublished.
    system_->ScriptRun({ItfTag("eth0"), ItfTag("eth9")});
    // The open searches the list, misses, discovers once and searches again. The discovery adds
    // eth9 to the list but not to the published one, so the count below stays 1.
    ASSERT_EQ(system_->ItfOpen("TST_ITF_eth9", itf), GC_ERR_SUCCESS);
    EXPECT_EQ(itf->GetID(), "TST_ITF_eth9");
    uint32_t count = 0;
    system_->GetNumInterfaces(&count);
    EXPECT_EQ(count, 1u);

    // A failing discovery is not the open's failure: the open still answers -1007.
    itf = SmartPointer<GenTLInterface>();
    // The I/O error of the discovery is not passed on; the caller sees the same answer as for an
    // id that was not found.
    system_->discover_result = GC_ERR_IO;
    EXPECT_EQ(system_->ItfOpen("TST_ITF_eth8", itf), GC_ERR_INVALID_ID);
}

TEST_F(SystemModule, InaccessibleInterfaceIsRefusedUntilFoundAgain)
{
    Publish({"eth0", "eth1"});
    SmartPointer<GenTLInterface> eth0;
    ASSERT_EQ(system_->ItfOpen("TST_ITF_eth0", eth0), GC_ERR_SUCCESS);
    // Being open is what keeps the interface in the list when the next discovery no longer finds
    // it.
    ASSERT_EQ(eth0->Open(), GC_ERR_SUCCESS);
    // eth0 vanishes while open: marked inaccessible, kept; closed, it stays inaccessible.
    system_->ScriptRun({ItfTag("eth1")});
    ASSERT_EQ(system_->UpdateInterfaceList(false, 100), GC_ERR_SUCCESS);
    EXPECT_TRUE(eth0->IsInaccessible());
    eth0->Close();
    EXPECT_TRUE(eth0->IsInaccessible());

    const int discoveries = system_->discover_calls;
    system_->ScriptRun({ItfTag("eth1")});
    SmartPointer<GenTLInterface> again;
    // Differs from an unknown id in its code: the entry is still listed, but the rediscovery does
    // not find the interface, so access is refused.
    EXPECT_EQ(system_->ItfOpen("TST_ITF_eth0", again), GC_ERR_ACCESS_DENIED);
    EXPECT_EQ(LastError().text,
              "ItfOpen: the requested interface exists in the list, but is marked as inaccessible");
    EXPECT_EQ(system_->discover_calls, discoveries + 1);
    EXPECT_FALSE(again);

    // Found again by the open's own rediscovery: accessible and handed out, the same object.
    system_->ScriptRun({ItfTag("eth0"), ItfTag("eth1")});
    ASSERT_EQ(system_->ItfOpen("TST_ITF_eth0", again), GC_ERR_SUCCESS);
    // The listed object is made accessible again and not replaced, so the reference held since the
    // start stays valid.
    EXPECT_EQ(again.Get(), eth0.Get());
    EXPECT_FALSE(again->IsInaccessible());
}

TEST_F(SystemModule, IdentityAndDocumentRegisters)
{
    const std::string path = GetProducerPath();
    // The first seven registers lie end to end: 0x0 + 512 = 0x200, + 512 = 0x400, then steps of 32
    // up to 0x480, and 128 more lead to 0x500, where the version numbers begin. The last one is
    // the selected interface's id, empty because nothing is published yet.
    const struct {
        uint64_t address;
        size_t length;
        std::string value;
    } texts[] = {
        {0x0, 512, "Ortivane_GenTL_1_6"},
        {0x200, 512, path},
        {0x400, 32, "TestVendor"},
        {0x420, 32, "TestModel"},
        {0x440, 32, ExtractFileName(path)},
        {0x460, 32, "Test Transport Layer"},
        {0x480, 128, "1.2.3"},
        {0x10000010, 128, ""},
    };
    for (const auto& t : texts)
        EXPECT_EQ(ReadText(t.address, t.length), t.value) << std::hex << t.address;
    EXPECT_EQ(ReadU32(0x500), 1u);
    EXPECT_EQ(ReadU32(0x504), 6u);
    EXPECT_EQ(ReadU32(0x0F000000), 0u);

    const std::string document = branding_.Get().system_xml;
    EXPECT_EQ(ReadText(DOCUMENT_REGADDR, document.size()), document);
    uint32_t urls = 0;
    ASSERT_EQ(system_->GetNumPortURLs(&urls), GC_ERR_SUCCESS);
    EXPECT_EQ(urls, 1u);
    char url[256] = {};
    size_t size = sizeof url;
    INFO_DATATYPE type;
    ASSERT_EQ(system_->GetPortURLInfo(0, URL_INFO_URL, &type, url, &size), GC_ERR_SUCCESS);
    // The URL is rebuilt with the same helper from the file name and the document, so a change of
    // the document's text is followed here.
    EXPECT_EQ(std::string(url), MakeLocalURL("Test_System_1_0_0.xml", document));
    uint8_t digest[20] = {};
    size = sizeof digest;
    ASSERT_EQ(system_->GetPortURLInfo(0, URL_INFO_FILE_SHA1_HASH, &type, digest, &size), GC_ERR_SUCCESS);
    // The digest is computed again over the document's text, which ties the reported hash to the
    // bytes read from the register above.
    EXPECT_EQ(std::vector<uint8_t>(digest, digest + 20), gentl_test::Sha1Of(document));

    // Read-only registers refuse writes before the system is asked.
    EXPECT_NE(WriteU32(0x500, 7), GC_ERR_SUCCESS);
    EXPECT_EQ(ReadU32(0x500), 1u);
}

TEST_F(SystemModule, SelectorIsClampedToThePublishedList)
{
    EXPECT_EQ(ReadU32(0x10000004), 0u);
    // With an empty list there is no valid index to clamp to, so 3 becomes 0 and the id register
    // reads as empty text.
    ASSERT_EQ(WriteU32(0x10000008, 3), GC_ERR_SUCCESS);
    EXPECT_EQ(ReadU32(0x10000008), 0u) << "no interface published";
    EXPECT_EQ(ReadText(0x10000010, 128), "");

    Publish({"eth0", "eth1"});
    EXPECT_EQ(ReadU32(0x10000004), 2u);
    // Two interfaces allow the indexes 0 and 1, so 7 becomes 1 and the last interface is selected.
    ASSERT_EQ(WriteU32(0x10000008, 7), GC_ERR_SUCCESS);
    EXPECT_EQ(ReadU32(0x10000008), 1u);
    EXPECT_EQ(ReadText(0x10000010, 128), "TST_ITF_eth1");
    ASSERT_EQ(WriteU32(0x10000008, 0), GC_ERR_SUCCESS);
    EXPECT_EQ(ReadText(0x10000010, 128), "TST_ITF_eth0");

    // The clamped value is stored: it survives the list growing again.
    ASSERT_EQ(WriteU32(0x10000008, 9), GC_ERR_SUCCESS);
    EXPECT_EQ(ReadText(0x10000010, 128), "TST_ITF_eth1");
    Publish({"eth0", "eth1", "eth2"});
    EXPECT_EQ(ReadU32(0x10000008), 1u);
}

TEST_F(SystemModule, UpdateListRegisterTakesItsTimeOutAndPublishes)
{
    system_->SetSteady({ItfTag("eth0")});
    const struct {
        uint32_t timeout_register;
        uint64_t timeout;
    } cases[] = {{0, 500}, {0xFFFFFFFF, GENTL_INFINITE}, {250, 250}};
    for (const auto& c : cases) {
        ASSERT_EQ(WriteU32(0x1000000C, c.timeout_register), GC_ERR_SUCCESS);
        // The register returns what was written and not the time-out it is translated to: 0 reads
        // back as 0, not as 500.
        EXPECT_EQ(ReadU32(0x1000000C), c.timeout_register);
        system_->timeouts.clear();
        ASSERT_EQ(WriteU32(0x10000000, 1), GC_ERR_SUCCESS);
        EXPECT_EQ(system_->timeouts, std::vector<uint64_t>({c.timeout}));
    }
    EXPECT_EQ(ReadU32(0x10000004), 1u);
    // A failing discovery does not fail the write.
    system_->discover_result = GC_ERR_IO;
    EXPECT_EQ(WriteU32(0x10000000, 1), GC_ERR_SUCCESS);
    EXPECT_EQ(ReadU32(0x10000004), 1u);
}

TEST_F(SystemModule, TestRegistersAndEvents)
{
    // The value comes back through another register: 0xE0000004 is written and 0xE000000C read.
    // The register at 0xE0000008 next to them serves both directions, and the two text registers
    // below follow the same pattern.
    ASSERT_EQ(WriteU32(0xE0000004, 5), GC_ERR_SUCCESS);
    EXPECT_EQ(ReadU32(0xE000000C), 5u);
    ASSERT_EQ(WriteU32(0xE0000008, 77), GC_ERR_SUCCESS);
    EXPECT_EQ(ReadU32(0xE0000008), 77u);
    const char text[] = "hello";
    size_t size = sizeof text;
    ASSERT_EQ(system_->WritePort(0xE0000020, text, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(ReadText(0xE0000060, 32), "hello");
    size = sizeof text;
    ASSERT_EQ(system_->WritePort(0xE0000040, text, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(ReadText(0xE0000040, 32), "hello");
    // Write-only registers cannot be read back directly.
    uint32_t value = 0;
    size = sizeof value;
    EXPECT_NE(system_->ReadPort(0xE0000004, &value, &size), GC_ERR_SUCCESS);

    SmartPointer<GenTLEvent> error_event;
    SmartPointer<GenTLEvent> module_event;
    // Both events are registered and opened before the writes that fire them, because an event
    // that is not open has no queue to receive into.
    ASSERT_EQ(system_->RegisterEvent(EVENT_ERROR, error_event), GC_ERR_SUCCESS);
    ASSERT_EQ(error_event->Open(), GC_ERR_SUCCESS);
    ASSERT_EQ(system_->RegisterEvent(EVENT_MODULE, module_event), GC_ERR_SUCCESS);
    ASSERT_EQ(module_event->Open(), GC_ERR_SUCCESS);

    ASSERT_EQ(WriteU32(0xE0000000, 1), GC_ERR_SUCCESS);
    char error_text[64] = {};
    size = sizeof error_text;
    ASSERT_EQ(error_event->GetEventData(error_text, &size, 0), GC_ERR_SUCCESS);
    EXPECT_STREQ(error_text, "This is a test event");

    // The bytes of this value are 01 02 03 04 in little-endian order, the payload expected at byte
    // 8. With 4 leading bytes and the 4-byte id the item is 12 bytes long.
    ASSERT_EQ(WriteU32(0xE0000080, 0x04030201), GC_ERR_SUCCESS);
    uint8_t packet[32] = {};
    size = sizeof packet;
    ASSERT_EQ(module_event->GetEventData(packet, &size, 0), GC_ERR_SUCCESS);
    ASSERT_EQ(size, 12u);
    // The id 0x11111101 in little-endian order, found at bytes 4 to 7 of the item.
    const uint8_t id[4] = {0x01, 0x11, 0x11, 0x11};
    const uint8_t payload[4] = {1, 2, 3, 4};
    EXPECT_EQ(std::memcmp(packet + 4, id, 4), 0);
    EXPECT_EQ(std::memcmp(packet + 8, payload, 4), 0);

    for (EVENT_TYPE type : {EVENT_ERROR, EVENT_MODULE}) {
        SmartPointer<GenTLEvent> event;
        // Unregistering hands the event back, and it is closed afterwards through that reference.
        ASSERT_EQ(system_->UnregisterEvent(type, event), GC_ERR_SUCCESS);
        event->Close();
    }
}

TEST_F(SystemModule, PersistenceAndStreamingRegistersRunTheModuleOperations)
{
    // Checks just that the writes are accepted; what the operations do is not looked at here.
    for (uint64_t address : {0x0E000000u, 0x0E000004u, 0x0E000008u, 0x0E00000Cu})
        EXPECT_EQ(WriteU32(address, 1), GC_ERR_SUCCESS) << std::hex << address;
}

TEST_F(SystemModule, CloseReleasesTheList)
{
    std::vector<std::string> destroyed;
    // Set before Publish, because the interfaces are created during that update. The callbacks
    // refer to the local vector, which is still alive when Close destroys the interfaces.
    system_->on_create = [&](TestInterface& itf) {
        itf.on_destroy = [&](const std::string& id) { destroyed.push_back(id); };
    };
    Publish({"eth0", "eth1"});
    ASSERT_EQ(system_->Open(), GC_ERR_SUCCESS);
    // Selects the second interface, so that the 0 read after closing shows a selector that has
    // changed with the emptied list.
    ASSERT_EQ(WriteU32(0x10000008, 1), GC_ERR_SUCCESS);
    ASSERT_EQ(system_->Close(), GC_ERR_SUCCESS);
    // The list held the last references, so the interfaces are destroyed inside Close, in list
    // order. The registers and the id below can still be read afterwards.
    EXPECT_EQ(destroyed, std::vector<std::string>({"TST_ITF_eth0", "TST_ITF_eth1"}));
    EXPECT_EQ(ReadU32(0x10000004), 0u);
    EXPECT_EQ(ReadU32(0x10000008), 0u);
    EXPECT_EQ(system_->GetUniqueID(), "TST_SYSTEM");
}

// ------------------------------------------------------------------------------------------------
// Interface identity

class InterfaceIdentity : public testing::Test {
protected:
    // These tests create interfaces without a system, but the id, name and keys still depend on a
    // branding being in place.
    gentl_test::ScopedBranding branding_{new gentl_test::TestBranding()};
};

TEST_F(InterfaceIdentity, IdDisplayNameAndInformation)
{
    SmartPointer<TestInterfaceTag> tag = ItfTag("eth0");
    SmartPointer<TestInterface> itf(new TestInterface(tag));
    itf->FinishConstruction();
    EXPECT_EQ(itf->GetID(), "TST_ITF_eth0");
    EXPECT_EQ(itf->GetDisplayName(), "Test interface eth0 (TST_ITF_eth0)");
    // Changed after the interface exists: the name is built anew on each call and not stored. The
    // placeholder takes the tag's id "eth0", not the interface id.
    branding_.Get().interface_display_name = "Port {id}";
    EXPECT_EQ(itf->GetDisplayName(), "Port eth0");

    const struct {
        INTERFACE_INFO_CMD cmd;
        GC_ERROR result;
        std::string text;
    } cases[] = {
        {INTERFACE_INFO_ID, GC_ERR_SUCCESS, "TST_ITF_eth0"},
        {INTERFACE_INFO_DISPLAYNAME, GC_ERR_SUCCESS, "Port eth0"},
        {INTERFACE_INFO_TLTYPE, GC_ERR_SUCCESS, "Custom"},
        {3, GC_ERR_NOT_IMPLEMENTED, ""},
        {-1, GC_ERR_NOT_IMPLEMENTED, ""},
        {1001, GC_ERR_NOT_IMPLEMENTED, ""},
    };
    for (const auto& c : cases) {
        // Zeroed for each case, so that a refused command, which writes nothing, compares equal to
        // the empty text in the table.
        char buffer[128] = {};
        size_t size = sizeof buffer;
        INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
        EXPECT_EQ(itf->GetInterfaceInfo(c.cmd, &type, buffer, &size), c.result) << c.cmd;
        EXPECT_EQ(std::string(buffer), c.text) << c.cmd;
        if (c.result != GC_ERR_SUCCESS) {
            EXPECT_EQ(LastError().text, "GetInterfaceInfo: unknown interface info command requested");
        }
    }
    uint32_t custom = 0;
    size_t size = sizeof custom;
    INFO_DATATYPE type;
    ASSERT_EQ(itf->GetInterfaceInfo(INTERFACE_INFO_CUSTOM_ID, &type, &custom, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(custom, 0x1F00Du);
    EXPECT_EQ(itf->GetModuleName(), "TLInterface");
    EXPECT_EQ(itf->GetPortName(), "InterfacePort");
}

TEST_F(InterfaceIdentity, SameInterfaceAndAlternativeKeys)
{
    SmartPointer<TestInterfaceTag> tag = ItfTag("eth0");
    tag->keys = {{"name", "lan"}, {"mac", "00:11"}};
    SmartPointer<TestInterface> itf(new TestInterface(tag));
    itf->FinishConstruction();

    SmartPointer<TestInterfaceTag> moved = ItfTag("eth0-renamed");
    // The id differs but the identity is the same, so the match below shows that the comparison
    // goes by identity.
    moved->identity = "eth0";
    EXPECT_TRUE(itf->IsSameInterface(moved));
    EXPECT_FALSE(itf->IsSameInterface(ItfTag("eth1")));
    EXPECT_FALSE(itf->IsSameInterface(ItfTagPtr()));

    EXPECT_TRUE(itf->MatchesAlternativeKey("name", "lan"));
    EXPECT_FALSE(itf->MatchesAlternativeKey("name", "wan"));
    // The pair would match on the tag, so the false result must come from the branding's list. The
    // unchanged counter confirms that the tag was not asked.
    const int asked = tag->key_questions;
    EXPECT_FALSE(itf->MatchesAlternativeKey("mac", "00:11")) << "key not listed by the branding";
    EXPECT_EQ(tag->key_questions, asked);
}

TEST_F(InterfaceIdentity, WithoutTagItIsInaccessibleWithAnEmptyId)
{
    gentl_test::ExpectAssertion("itf_tag", "GenTLInterface");
    // The counting handler returns where the throwing one would leave the constructor, so the
    // interface is completed without a tag and its behaviour can be examined.
    gentl_test::ScopedAssertionHandler handler(gentl_test::CountingHandler);
    SmartPointer<TestInterface> itf(new TestInterface(ItfTagPtr()));
    EXPECT_EQ(gentl_test::g_assertions_seen, 1);
    itf->FinishConstruction();
    // With no tag to ask, the queries give fixed answers: an empty id, inaccessible, and no match
    // for another tag or a key.
    EXPECT_EQ(itf->GetID(), "");
    EXPECT_TRUE(itf->IsInaccessible());
    EXPECT_FALSE(itf->IsSameInterface(ItfTag("eth0")));
    EXPECT_FALSE(itf->MatchesAlternativeKey("name", "lan"));
}

} // namespace
