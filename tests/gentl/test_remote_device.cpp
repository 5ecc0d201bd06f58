// ctest-labels: tsan
// Remote devices: identity, port information with the access flags following the object's own
// inaccessible mark, the document and URL of the virtual remote device, its custom registers served by the
// product under the device's lock, the gap below the document, a genuine remote device passing accesses
// to its device, internal errors of construction, and the pool handing out a remote device again.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/gentl/GenTLTestSupport.h"
#include "tests/gentl_product/TestLibrary.h"
#include "tests/gentl_product/TestRemoteDevice.h"
#include "tests/gentl_product/TestTags.h"
#include "vezer_izov/modules/GenTLLibrary.h"
#include "vezer_izov/modules/GenTLRemoteDevice.h"
#include "vezer_izov/runtime/ErrorHandling.h"

namespace {

using namespace GenTLCore;
using gentl_test::TestDeviceTag;
using gentl_test::TestRemoteDevice;
using Bytes = std::vector<uint8_t>;

using gentl_test::LastError;

// The id is the one part that differs between devices. With the test branding, "dev1" comes back
// as TST_DEV_dev1 in GetID() and TST_RMT_dev1 in GetUniqueID(), while the three texts below are
// the same for each tag.
SmartPointer<TestDeviceTag> MakeTag(const std::string& id)
{
    SmartPointer<TestDeviceTag> tag(new TestDeviceTag(id));
    // Different from the branding's answers, so each port answer shows where it came from.
    tag->vendor = "TagVendor";
    tag->model = "TagModel";
    tag->version = "4.5.6";
    return tag;
}

// Construction has two steps. FinishConstruction() runs on the complete object, where virtual
// calls such as GetRemoteURLs() reach the derived class, which they would not do from a base
// constructor. The smart pointer takes the object first, so it already has an owner while the
// second step runs.
template <class Device> SmartPointer<Device> Finished(Device* device)
{
    SmartPointer<Device> owned(device);
    owned->FinishConstruction();
    return owned;
}

// Answers of port information, read as the consumer reads them.
struct PortAnswer {
    GC_ERROR result;
    INFO_DATATYPE type;
    // Filled only for a string answer; stays empty for other types and after a failure.
    std::string text;
    // Filled only for a BOOL8 answer; false otherwise, so read it together with the result and
    // type.
    bool flag;
};

// Takes the port's lock around GetPortInfo(), which Read() and Write() below do not do for their
// calls. The lock is released before the answer is looked at, because type, size and buffer are
// all local by then.
PortAnswer AskPort(GenTLPort& port, PORT_INFO_CMD cmd)
{
    PortAnswer answer{GC_ERR_SUCCESS, INFO_DATATYPE_UNKNOWN, {}, false};
    char buffer[256] = {};
    size_t size = sizeof(buffer);
    port.Lock();
    answer.result = port.GetPortInfo(cmd, &answer.type, buffer, &size);
    port.Unlock();
    // After a failure the type and buffer are not interpreted, so the caller sees the code with an
    // empty text and a false flag.
    if (answer.result != GC_ERR_SUCCESS)
        return answer;
    // The size of a text answer counts the terminating zero, 7 for "Device", so the text is cut at
    // the first zero and has 6 characters. The bound keeps the scan within the reported size if
    // there were no zero.
    if (answer.type == INFO_DATATYPE_STRING)
        answer.text.assign(buffer, ::strnlen(buffer, size));
    if (answer.type == INFO_DATATYPE_BOOL8) {
        EXPECT_EQ(size, 1u);
        answer.flag = buffer[0] != 0;
    }
    return answer;
}

// The checks do not stop the test: a failed command is recorded with its number, and the caller
// goes on with an empty text.
std::string Text(GenTLPort& port, PORT_INFO_CMD cmd)
{
    const PortAnswer answer = AskPort(port, cmd);
    EXPECT_EQ(answer.result, GC_ERR_SUCCESS) << "command " << cmd;
    EXPECT_EQ(answer.type, INFO_DATATYPE_STRING) << "command " << cmd;
    return answer.text;
}

// A failed command returns false, which would satisfy EXPECT_FALSE in the caller. The check of the
// result here is what makes such a case fail.
bool Flag(GenTLPort& port, PORT_INFO_CMD cmd)
{
    const PortAnswer answer = AskPort(port, cmd);
    EXPECT_EQ(answer.result, GC_ERR_SUCCESS) << "command " << cmd;
    EXPECT_EQ(answer.type, INFO_DATATYPE_BOOL8) << "command " << cmd;
    return answer.flag;
}

// Without a result pointer the read has to succeed. With one, the caller judges the code itself,
// and a refused read gives an empty vector. The vector returned is as long as the count the port
// reports, which can be less than the size asked for.
Bytes Read(GenTLPort& port, uint64_t address, size_t size, GC_ERROR* result = nullptr)
{
    // The filler makes bytes visible that the port counts as read but has not written.
    Bytes out(size, 0xEE);
    size_t n = size;
    const GC_ERROR r = port.ReadPort(address, out.data(), &n);
    if (result != nullptr)
        *result = r;
    else
        EXPECT_EQ(r, GC_ERR_SUCCESS) << std::hex << address;
    out.resize(r == GC_ERR_SUCCESS ? n : 0);
    return out;
}

// Only the code is returned; the count the port writes back to n is dropped.
GC_ERROR Write(GenTLPort& port, uint64_t address, const Bytes& data)
{
    size_t n = data.size();
    return port.WritePort(address, data.data(), &n);
}

// Asks about URL entry 0 only. The value stays 0 if the call fails, and the failure is recorded
// here.
uint64_t UrlInfoU64(GenTLPort& port, URL_INFO_CMD cmd)
{
    uint64_t value = 0;
    INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
    size_t size = sizeof(value);
    EXPECT_EQ(port.GetPortURLInfo(0, cmd, &type, &value, &size), GC_ERR_SUCCESS);
    return value;
}

// A finished and opened virtual device, used directly without a library or pool. The branding is
// installed first because the device takes its ids and document from it.
class VirtualRemoteDevice : public testing::Test {
protected:
    VirtualRemoteDevice() : branding_(new gentl_test::TestBranding())
    {
        // A document longer than a few reads, with every byte value a text may hold.
        std::string document = gentl_test::TinyDocument("TestRemoteDevice");
        // The filler runs through the 43 characters from '0' to 'Z' (48 + 42 = 90). It holds '<'
        // and '>' but no '-', so the XML comment cannot end early. With its delimiters it adds 4 +
        // 300 + 3 = 307 bytes.
        document += "<!--";
        for (int i = 0; i < 300; ++i)
            document += static_cast<char>('0' + i % 43);
        document += "-->";
        // Has to be set before the device is built, since finishing the device is what sets up its
        // document.
        branding_.Get().remote_device_xml = document;
        device_ = Finished(new TestRemoteDevice(MakeTag("dev1")));
        // EXPECT rather than ASSERT, as GoogleTest's fatal assertions cannot be used in a
        // constructor.
        EXPECT_EQ(device_->Open(), GC_ERR_SUCCESS);
    }
    ~VirtualRemoteDevice() override
    {
        // Destroying an open device is an internal error that raises an assertion, so it is closed
        // before the last reference goes. Some tests have closed it already, hence the question.
        if (device_->IsOpen())
            device_->Close();
    }

    // A reference to the branding's text, not to anything the device holds. A test that changes
    // the branding's document also changes what it compares against.
    const std::string& Document() { return branding_.Get().remote_device_xml; }

    // Declared before the device so that it is destroyed after it, and the branding is still
    // installed while the device goes away.
    gentl_test::ScopedBranding branding_;
    SmartPointer<TestRemoteDevice> device_;
};

// ---------------------------------------------------------------------------------------------------
// Identity and port information

TEST_F(VirtualRemoteDevice, IdsComeFromTheTag)
{
    EXPECT_EQ(device_->GetID(), "TST_DEV_dev1") << "the local device's id";
    EXPECT_EQ(device_->GetUniqueID(), "TST_RMT_dev1");
    EXPECT_EQ(Text(*device_, PORT_INFO_ID), "TST_DEV_dev1");

    // A branding that names devices itself gives the remote device the same name; the unique id keeps
    // the prefix and the tag's id.
    branding_.Get().custom_device_id = "CustomName";
    // Built after the branding was changed and with a tag of its own, so "dev2" can show up only
    // in the unique id. The device is never opened; ids and port information are answered without
    // that.
    SmartPointer<TestRemoteDevice> named = Finished(new TestRemoteDevice(MakeTag("dev2")));
    EXPECT_EQ(named->GetID(), "CustomName");
    EXPECT_EQ(named->GetUniqueID(), "TST_RMT_dev2");
    EXPECT_EQ(Text(*named, PORT_INFO_ID), "CustomName");
}

TEST_F(VirtualRemoteDevice, PortInformationAnswersEveryCommand)
{
    struct TextCase {
        PORT_INFO_CMD cmd;
        const char* expected;
    };
    // Vendor, model and version are the texts set by MakeTag(). The id is the tag's id behind a
    // prefix.
    const TextCase texts[] = {
        {PORT_INFO_ID, "TST_DEV_dev1"}, {PORT_INFO_VENDOR, "TagVendor"}, {PORT_INFO_MODEL, "TagModel"},
        {PORT_INFO_TLTYPE, "Custom"},   {PORT_INFO_MODULE, "Device"},    {PORT_INFO_VERSION, "4.5.6"},
        {PORT_INFO_PORTNAME, "Device"},
    };
    for (const TextCase& c : texts)
        EXPECT_EQ(Text(*device_, c.cmd), c.expected) << "command " << c.cmd;

    // One command with its expected answer in both states of the device, so that the same table
    // serves before, during and after the mark.
    struct FlagCase {
        PORT_INFO_CMD cmd;
        bool accessible;
        bool inaccessible;
    };
    // The mark turns off read and write access and turns on ACCESS_NA. Byte order and ACCESS_NI
    // answer the same in both columns.
    const FlagCase flags[] = {
        {PORT_INFO_LITTLE_ENDIAN, true, true}, {PORT_INFO_BIG_ENDIAN, false, false},
        {PORT_INFO_ACCESS_READ, true, false},  {PORT_INFO_ACCESS_WRITE, true, false},
        {PORT_INFO_ACCESS_NA, false, true},    {PORT_INFO_ACCESS_NI, false, false},
    };
    for (const FlagCase& c : flags)
        EXPECT_EQ(Flag(*device_, c.cmd), c.accessible) << "command " << c.cmd;

    device_->MarkInaccessible();
    for (const FlagCase& c : flags)
        EXPECT_EQ(Flag(*device_, c.cmd), c.inaccessible) << "inaccessible, command " << c.cmd;

    // Marked accessible while open: it stays inaccessible until it is closed.
    device_->MarkAccessible();
    EXPECT_FALSE(Flag(*device_, PORT_INFO_ACCESS_READ));
    // Closing is what lets the earlier MarkAccessible() take effect. The device then reports read
    // and write access although it is closed: these flags follow the mark, not whether the device
    // is open.
    device_->Close();
    for (const FlagCase& c : flags)
        EXPECT_EQ(Flag(*device_, c.cmd), c.accessible) << "closed again, command " << c.cmd;
}

TEST_F(VirtualRemoteDevice, UnknownCommandsAreNotImplemented)
{
    // Negative numbers and both ends of the 32-bit range are included, so that an answer picked by
    // index or after a narrowing conversion would be noticed.
    for (const PORT_INFO_CMD cmd : {13, -1, INT32_MIN, 1000, INT32_MAX}) {
        const PortAnswer answer = AskPort(*device_, cmd);
        EXPECT_EQ(answer.result, GC_ERR_NOT_IMPLEMENTED) << "command " << cmd;
        EXPECT_EQ(LastError().text, "GetPortInfo: unknown port info command requested for remote device");
    }
}

// A null buffer asks for the size needed, here 7 for "Device" with its terminating zero. A buffer
// of 3 bytes is then refused as a whole: no shortened text is written, and the size stays 3
// instead of becoming the size needed.
TEST_F(VirtualRemoteDevice, SizeQueryAndSmallBufferFollowTheInfoRules)
{
    INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
    size_t size = 0;
    // The lock is held over both queries, as AskPort() holds it for its single one.
    device_->Lock();
    EXPECT_EQ(device_->GetPortInfo(PORT_INFO_MODULE, &type, nullptr, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(size, sizeof("Device"));
    char small[3] = {'x', 'y', 'z'};
    size = sizeof(small);
    EXPECT_EQ(device_->GetPortInfo(PORT_INFO_MODULE, &type, small, &size), GC_ERR_BUFFER_TOO_SMALL);
    device_->Unlock();
    EXPECT_EQ(size, sizeof(small));
    // Built with an explicit length because the three characters have no terminating zero.
    EXPECT_EQ(std::string(small, 3), "xyz");
}

// ---------------------------------------------------------------------------------------------------
// Document and URL

TEST_F(VirtualRemoteDevice, UrlTableNamesTheDocument)
{
    uint32_t count = 0;
    ASSERT_EQ(device_->GetNumPortURLs(&count), GC_ERR_SUCCESS);
    EXPECT_EQ(count, 1u);

    char url[256] = {};
    INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
    size_t size = sizeof(url);
    ASSERT_EQ(device_->GetPortURLInfo(0, URL_INFO_URL, &type, url, &size), GC_ERR_SUCCESS);
    char hex[32];
    // The URL ends in the document's length in lower-case hex without a prefix; a length of 1000
    // bytes would appear as 3e8. The address before it is written the same way.
    std::snprintf(hex, sizeof(hex), "%zx", Document().size());
    EXPECT_EQ(std::string(url), std::string("local:Test_RemoteDevice_1_0_0.xml;f0000000;") + hex);

    EXPECT_EQ(UrlInfoU64(*device_, URL_INFO_FILE_REGISTER_ADDRESS), 0xF0000000u);
    EXPECT_EQ(UrlInfoU64(*device_, URL_INFO_FILE_SIZE), Document().size());

    Bytes digest(SHA1_HASH_SIZE);
    size = digest.size();
    ASSERT_EQ(device_->GetPortURLInfo(0, URL_INFO_FILE_SHA1_HASH, &type, digest.data(), &size),
              GC_ERR_SUCCESS);
    // The digest covers the whole document, the filler added by the fixture included.
    EXPECT_EQ(digest, gentl_test::Sha1Of(Document()));

    int32_t version[3] = {};
    const URL_INFO_CMD version_cmds[3] = {URL_INFO_FILE_VER_MAJOR, URL_INFO_FILE_VER_MINOR,
                                          URL_INFO_FILE_VER_SUBMINOR};
    branding_.Get().xml_version_major = 9; // asked when the device was finished, not now
    for (int i = 0; i < 3; ++i) {
        // The size goes in as the buffer's capacity and comes back as the answer's length, so it
        // is set anew before each call.
        size = sizeof(int32_t);
        ASSERT_EQ(device_->GetPortURLInfo(0, version_cmds[i], &type, &version[i], &size), GC_ERR_SUCCESS);
    }
    EXPECT_EQ(version[0], 1);
    EXPECT_EQ(version[1], 0);
    EXPECT_EQ(version[2], 0);

    char name[64] = {};
    size = sizeof(name);
    ASSERT_EQ(device_->GetPortURLInfo(0, URL_INFO_FILENAME, &type, name, &size), GC_ERR_SUCCESS);
    EXPECT_STREQ(name, "Test_RemoteDevice_1_0_0.xml");
}

TEST_F(VirtualRemoteDevice, DocumentReadsByteForByteAndNoFurther)
{
    const uint64_t address = UrlInfoU64(*device_, URL_INFO_FILE_REGISTER_ADDRESS);
    const uint64_t length = UrlInfoU64(*device_, URL_INFO_FILE_SIZE);
    const Bytes whole = Read(*device_, address, length);
    EXPECT_EQ(std::string(whole.begin(), whole.end()), Document()) << "no terminating zero, no padding";

    // In odd chunks, as a consumer with a small buffer reads it.
    std::string pieces;
    // Steps of 37 start at offsets 0, 37, 74 and 111, which are 0, 1, 2 and 3 modulo 4, so every
    // alignment occurs. The last chunk is cut to what is left, as a read even one byte past the
    // end is refused. The filler alone makes this at least nine reads.
    for (uint64_t at = 0; at < length; at += 37) {
        const Bytes part = Read(*device_, address + at, std::min<uint64_t>(37, length - at));
        pieces.append(part.begin(), part.end());
    }
    EXPECT_EQ(pieces, Document());

    // Two texts for one error code. The bounds text is for a range that begins below the first
    // register or ends behind the last one; the other is for a range inside those limits that
    // touches an address without a register.
    constexpr const char* kBounds = "The read request exceeds bounds of the register map.";
    constexpr const char* kInvalid = "The read request contains invalid addresses.";
    struct Refused {
        uint64_t address;
        size_t size;
        GC_ERROR code;
        const char* text;
    };
    // For UINT64_MAX - 1 and 4 bytes, a plain 64-bit sum wraps round to 2, which would look like
    // an end within bounds, so the check must not rely on that sum. The last entry covers the
    // trigger register, which takes writes but no reads: one unreadable register refuses the whole
    // read, even where its neighbours could be read.
    const Refused refused[] = {
        {address, length + 1, GC_ERR_INVALID_ADDRESS, kBounds},
        {address + length, 1, GC_ERR_INVALID_ADDRESS, kBounds},
        {address + length - 1, 2, GC_ERR_INVALID_ADDRESS, kBounds},
        {UINT64_MAX - 1, 4, GC_ERR_INVALID_ADDRESS, kBounds},
        // The gap between the last custom register and the document.
        {TestRemoteDevice::kCustomEnd, 4, GC_ERR_INVALID_ADDRESS, kInvalid},
        {address - 4, 8, GC_ERR_INVALID_ADDRESS, kInvalid},
        {0xA0000000, 16, GC_ERR_INVALID_ADDRESS, kInvalid},
        // Below the custom registers nothing is mapped at all.
        {TestRemoteDevice::kGainAddress - 1, 2, GC_ERR_INVALID_ADDRESS, kBounds},
        {TestRemoteDevice::kTriggerAddress - 4, 12, GC_ERR_ACCESS_DENIED,
         "The read request contains unreadable register(s)."},
    };
    for (const Refused& r : refused) {
        Bytes out(r.size, 0xEE);
        size_t n = r.size;
        EXPECT_EQ(device_->ReadPort(r.address, out.data(), &n), r.code) << std::hex << r.address;
        EXPECT_EQ(LastError().text, r.text) << std::hex << r.address;
        // The count is set to zero on refusal, so a caller who looks only at the count takes no
        // bytes as valid.
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(out, Bytes(r.size, 0xEE)) << "a refused read leaves the buffer alone";
    }
}

// The three writes start at the document's first byte, at offset 5 inside it, and two bytes below
// it. The last has two bytes in the gap and two in the document, and is reported as an invalid
// address rather than as denied access.
TEST_F(VirtualRemoteDevice, DocumentCannotBeWritten)
{
    EXPECT_EQ(Write(*device_, 0xF0000000, {'<'}), GC_ERR_ACCESS_DENIED);
    EXPECT_EQ(LastError().text, "The write request contains unwritable register(s).");
    EXPECT_EQ(Write(*device_, 0xF0000000 + 5, Bytes(8, 'x')), GC_ERR_ACCESS_DENIED);
    // Over the gap and into the document: the gap is found first.
    EXPECT_EQ(Write(*device_, 0xF0000000 - 2, Bytes(4, 'x')), GC_ERR_INVALID_ADDRESS);
    EXPECT_EQ(LastError().text, "The write request contains invalid addresses.");
    // Read back in full to show that none of the refused writes changed a byte.
    const Bytes whole = Read(*device_, 0xF0000000, Document().size());
    EXPECT_EQ(std::string(whole.begin(), whole.end()), Document());
}

TEST(VirtualRemoteDeviceDocument, EmptyDocumentLeavesOnlyTheCustomRegisters)
{
    gentl_test::ScopedBranding branding(new gentl_test::TestBranding());
    branding.Get().remote_device_xml.clear();
    // Without a document the custom registers are the end of the map. Address 0xF0000000 then lies
    // behind the last register and gives the bounds text, not the one used for a gap.
    SmartPointer<TestRemoteDevice> device = Finished(new TestRemoteDevice(MakeTag("dev1")));
    GC_ERROR result = GC_ERR_SUCCESS;
    Read(*device, 0xF0000000, 1, &result);
    EXPECT_EQ(result, GC_ERR_INVALID_ADDRESS);
    EXPECT_EQ(LastError().text, "The read request exceeds bounds of the register map.");
    // The gain starts at 100, which reads as 100, 0, 0, 0 in little-endian order. The device has
    // not been opened; register reads work without it.
    EXPECT_EQ(Read(*device, TestRemoteDevice::kGainAddress, 4), Bytes({100, 0, 0, 0}));
}

TEST_F(VirtualRemoteDevice, DocumentRegisterAloneIsAnsweredByStringReads)
{
    gentl_test::ExpectAssertion("false && \"Unknown register\"", "ReadString");
    std::string value;
    EXPECT_EQ(device_->ReadString(kRemoteDeviceXmlRegId, value), GC_ERR_SUCCESS);
    EXPECT_EQ(value, Document());

    gentl_test::ScopedAssertionHandler handler(gentl_test::CountingHandler);
    value = "untouched";
    // An id that belongs to no string register raises an assertion and also returns an error, so
    // with a handler that lets the program go on the caller still learns of the failure. The
    // output string is left as it was.
    EXPECT_EQ(device_->ReadString(4711, value), GC_ERR_ERROR);
    EXPECT_EQ(gentl_test::g_assertions_seen.load(), 1);
    EXPECT_EQ(gentl_test::g_last_assertion, "false && \"Unknown register\"");
    EXPECT_EQ(LastError().text,
              "Internal error: cannot identify the remote device string register to be read");
    EXPECT_EQ(value, "untouched");
}

// ---------------------------------------------------------------------------------------------------
// Custom registers

TEST_F(VirtualRemoteDevice, CustomRegistersReachTheProduct)
{
    // Whole, partial and spanning accesses, little-endian.
    ASSERT_EQ(Write(*device_, TestRemoteDevice::kGainAddress, {0x78, 0x56, 0x34, 0x12}), GC_ERR_SUCCESS);
    // The byte at the lowest address is the least significant one: 78 56 34 12 becomes 0x12345678.
    // Offset 1 with two bytes then reads 56 34.
    EXPECT_EQ(device_->gain, 0x12345678u);
    EXPECT_EQ(Read(*device_, TestRemoteDevice::kGainAddress + 1, 2), Bytes({0x56, 0x34}));
    // One byte at offset 3 replaces only the top byte, so 0x12345678 becomes 0xAB345678. The
    // product's handler works on whole values, so the other three bytes have to come from the
    // current value.
    ASSERT_EQ(Write(*device_, TestRemoteDevice::kGainAddress + 3, {0xAB}), GC_ERR_SUCCESS);
    EXPECT_EQ(device_->gain, 0xAB345678u) << "read, modify, write";

    device_->temperature = -2.5;
    const Bytes temperature = Read(*device_, TestRemoteDevice::kTemperatureAddress, 8);
    double read_back = 0;
    // Copied into a double, as the byte vector is not one. The exact comparison is sound because
    // -2.5 has an exact binary form.
    std::memcpy(&read_back, temperature.data(), 8);
    EXPECT_EQ(read_back, -2.5);
    EXPECT_EQ(Write(*device_, TestRemoteDevice::kTemperatureAddress, Bytes(8, 0)), GC_ERR_ACCESS_DENIED);

    ASSERT_EQ(Write(*device_, TestRemoteDevice::kTriggerAddress, {7, 0, 0, 0}), GC_ERR_SUCCESS);
    // Exactly one call for one write: a register that triggers something must not be written
    // twice.
    EXPECT_EQ(device_->triggers, 1);
    EXPECT_EQ(device_->last_trigger, 7u);
    GC_ERROR result = GC_ERR_SUCCESS;
    Read(*device_, TestRemoteDevice::kTriggerAddress, 4, &result);
    EXPECT_EQ(result, GC_ERR_ACCESS_DENIED);

    // The label padded with zeros to its register's size; a zero-terminated write replaces it.
    const Bytes label = Read(*device_, TestRemoteDevice::kLabelAddress, TestRemoteDevice::kLabelSize);
    Bytes expected(TestRemoteDevice::kLabelSize, 0);
    std::memcpy(expected.data(), "sensor", 6);
    EXPECT_EQ(label, expected);
    // Only three bytes are sent. The zero ends the text, so nothing of "sensor" is left behind
    // "ab".
    ASSERT_EQ(Write(*device_, TestRemoteDevice::kLabelAddress, {'a', 'b', 0}), GC_ERR_SUCCESS);
    EXPECT_EQ(device_->label, "ab");

    // A stacked read over a custom register and the document under one hold of the lock.
    uint8_t gain[4] = {};
    char head[5] = {};
    PORT_REGISTER_STACK_ENTRY entries[2] = {{TestRemoteDevice::kGainAddress, gain, 4}, {0xF0000000, head, 5}};
    size_t count = 2;
    ASSERT_EQ(device_->ReadPortStacked(entries, &count), GC_ERR_SUCCESS);
    // The top byte set by the one-byte write above, which shows that the stacked read sees the
    // current value.
    EXPECT_EQ(gain[3], 0xAB);
    // The five characters have no terminating zero, so the length is given.
    EXPECT_EQ(std::string(head, 5), Document().substr(0, 5));
}

TEST_F(VirtualRemoteDevice, ProductFailurePassesThrough)
{
    // Makes the product's handlers refuse. Their code and error text have to reach the consumer
    // unchanged, and the port sets the count to zero.
    device_->custom_result = GC_ERR_IO;
    uint8_t out[4] = {1, 2, 3, 4};
    size_t n = 4;
    EXPECT_EQ(device_->ReadPort(TestRemoteDevice::kGainAddress, out, &n), GC_ERR_IO);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(LastError().text, "ReadCustomUInt32: refused by the test");
    EXPECT_EQ(Write(*device_, TestRemoteDevice::kGainAddress, {1, 2, 3, 4}), GC_ERR_IO);
    // Still the starting value: the refused write changed nothing.
    EXPECT_EQ(device_->gain, 100u);
}

// The product's register handlers run under the remote device's own lock.
class LockProbingDevice : public TestRemoteDevice {
public:
    using TestRemoteDevice::TestRemoteDevice;
    // Looks at the lock at the moment the handler runs, then lets the base class answer, so the
    // value read is the usual one.
    GC_ERROR ReadCustomUInt32(uint32_t id, uint32_t& value) override
    {
        held_during_read = gentl_test::TakenElsewhereThan(*GetLock());
        return TestRemoteDevice::ReadCustomUInt32(id, value);
    }
    // Starts as false, so the test also fails if the handler is never called.
    bool held_during_read = false;
};

TEST(VirtualRemoteDeviceLock, HandlersRunUnderTheDeviceLock)
{
    gentl_test::ScopedBranding branding(new gentl_test::TestBranding());
    SmartPointer<LockProbingDevice> device = Finished(new LockProbingDevice(MakeTag("dev1")));
    // Read() takes no lock itself, so a lock found held inside the handler was taken by
    // ReadPort().
    EXPECT_EQ(Read(*device, TestRemoteDevice::kGainAddress, 4), Bytes({100, 0, 0, 0}));
    EXPECT_TRUE(device->held_during_read);
}

// ---------------------------------------------------------------------------------------------------
// Genuine remote device

class FakeGenuineDevice : public GenTLGenuineRemoteDevice {
public:
    // The manifest is stored before FinishConstruction() asks for it through GetRemoteURLs().
    FakeGenuineDevice(const SmartPointer<DeviceTag>& tag, std::vector<PortURLInfo> manifest)
        : GenTLGenuineRemoteDevice(tag), manifest_(std::move(manifest))
    {
    }
    ~FakeGenuineDevice() override = default;

    std::vector<PortURLInfo> GetRemoteURLs() override
    {
        ++manifest_requests;
        return manifest_;
    }
    // Notes the request first, so a test can see what arrived even when the read is refused. On
    // success it answers half of what was asked, 4 bytes for 8, to show that the device's own
    // count is passed on. On refusal it leaves the buffer and size alone.
    GC_ERROR ReadRemote(uint64_t address, void* buffer, size_t* size) override
    {
        last_address = address;
        // Saved before the size is halved below, since the same variable carries the request in
        // and the answer out.
        last_size = *size;
        if (result != GC_ERR_SUCCESS)
            return ReportError(result, "ReadRemote: device refused");
        // The device answers fewer bytes than asked.
        *size = *size / 2;
        std::memset(buffer, 0x5A, *size);
        return GC_ERR_SUCCESS;
    }
    // Keeps a copy of the bytes, as the buffer belongs to the caller. The data is noted even if
    // the result set by the test is an error.
    GC_ERROR WriteRemote(uint64_t address, const void* buffer, size_t* size) override
    {
        last_address = address;
        last_size = *size;
        written.assign(static_cast<const uint8_t*>(buffer), static_cast<const uint8_t*>(buffer) + *size);
        return result;
    }
    // The opposite of the virtual device's byte order, so the flags show that the device itself
    // was asked.
    bool IsLittleEndian() override { return false; }
    bool IsWritable() override { return writable; }

    int manifest_requests = 0;
    uint64_t last_address = 0;
    size_t last_size = 0;
    Bytes written;
    GC_ERROR result = GC_ERR_SUCCESS;
    // Drives only the access flag. A write through WritePort() still reaches the device while this
    // is false.
    bool writable = false;

private:
    std::vector<PortURLInfo> manifest_;
};

PortURLInfo ManifestEntry()
{
    // The URL ends in hex 20, which is the same number as the 0x20 argument, 32.
    return PortURLInfo("local:Dev.xml;1000;20", 2, 0, 1, Bytes(SHA1_HASH_SIZE, 7), 0x20, "Dev.xml");
}

TEST(GenuineRemoteDevice, PassesAccessesAndAnswersItsOwnFlags)
{
    gentl_test::ScopedBranding branding(new gentl_test::TestBranding());
    SmartPointer<FakeGenuineDevice> device =
        Finished(new FakeGenuineDevice(MakeTag("g1"), {ManifestEntry(), ManifestEntry()}));
    // The manifest was fetched once, while the device was being finished.
    EXPECT_EQ(device->manifest_requests, 1);
    uint32_t count = 0;
    ASSERT_EQ(device->GetNumPortURLs(&count), GC_ERR_SUCCESS);
    // Both entries count although they are identical; duplicates are not merged.
    EXPECT_EQ(count, 2u);

    uint8_t out[8] = {};
    size_t n = 8;
    // The address arrives as given. No register map stands between the port and a genuine device,
    // so there is no check for bounds or gaps as with the virtual one.
    ASSERT_EQ(device->ReadPort(0x1234, out, &n), GC_ERR_SUCCESS);
    EXPECT_EQ(device->last_address, 0x1234u);
    EXPECT_EQ(device->last_size, 8u);
    EXPECT_EQ(n, 4u) << "the device's own count comes back";
    EXPECT_EQ(out[3], 0x5A);
    // Bytes behind the reported count stay as the caller left them.
    EXPECT_EQ(out[4], 0);

    const uint8_t data[3] = {1, 2, 3};
    n = 3;
    ASSERT_EQ(device->WritePort(0x40, data, &n), GC_ERR_SUCCESS);
    EXPECT_EQ(device->last_address, 0x40u);
    EXPECT_EQ(device->written, Bytes({1, 2, 3}));

    device->result = GC_ERR_TIMEOUT;
    // Reset because the write above left 3 in it.
    n = 8;
    EXPECT_EQ(device->ReadPort(0, out, &n), GC_ERR_TIMEOUT);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(LastError().text, "ReadRemote: device refused");

    EXPECT_TRUE(Flag(*device, PORT_INFO_BIG_ENDIAN));
    EXPECT_FALSE(Flag(*device, PORT_INFO_LITTLE_ENDIAN));
    EXPECT_TRUE(Flag(*device, PORT_INFO_ACCESS_READ));
    EXPECT_FALSE(Flag(*device, PORT_INFO_ACCESS_WRITE)) << "a read-only device";
    // Changed after construction and seen by the next query, so the flag is asked for each time
    // and not stored when the device is finished.
    device->writable = true;
    EXPECT_TRUE(Flag(*device, PORT_INFO_ACCESS_WRITE));
    EXPECT_EQ(Text(*device, PORT_INFO_MODULE), "Device");
    EXPECT_EQ(device->GetUniqueID(), "TST_RMT_g1");
}

// ---------------------------------------------------------------------------------------------------
// Internal errors

TEST(RemoteDeviceInternalErrors, EmptyManifestIsReportedAndKeptEmpty)
{
    gentl_test::ExpectAssertion("!rmt_urls.empty ()", "OnFinishConstruction");
    gentl_test::ScopedBranding branding(new gentl_test::TestBranding());
    gentl_test::ScopedAssertionHandler handler(gentl_test::CountingHandler);
    gentl_test::ScopedLogLevel level(kLogLevelInfo);
    // Log level and capture have to be in place before the next line, as the message is written
    // while the device is being finished.
    gentl_test::CapturedOutput out;
    SmartPointer<FakeGenuineDevice> device = Finished(new FakeGenuineDevice(MakeTag("g1"), {}));
    EXPECT_EQ(gentl_test::g_assertions_seen.load(), 1);
    EXPECT_EQ(gentl_test::g_last_assertion, "!rmt_urls.empty ()");
    bool logged = false;
    // Both parts have to be in the same line: the message itself and the mark of an assertion.
    for (const std::string& line : out.Lines())
        logged =
            logged || (line.find("Remote device manifest table is reported empty ") != std::string::npos &&
                       line.find("Assert") != std::string::npos);
    EXPECT_TRUE(logged);
    // Starts at a value other than the expected 0, so the check proves that the call wrote the
    // count.
    uint32_t count = 7;
    EXPECT_EQ(device->GetNumPortURLs(&count), GC_ERR_SUCCESS) << "the table is set, empty";
    EXPECT_EQ(count, 0u);
}

TEST(RemoteDeviceInternalErrors, NullTagLeavesAnInaccessibleDeviceWithoutId)
{
    gentl_test::ExpectAssertion("dev_tag", "GenTLRemoteDevice");
    gentl_test::ScopedBranding branding(new gentl_test::TestBranding());
    gentl_test::ScopedAssertionHandler handler(gentl_test::CountingHandler);
    gentl_test::ScopedLogLevel level(kLogLevelInfo);
    gentl_test::CapturedOutput out;
    // An empty smart pointer as tag. Construction goes on after the assertion, and the result is
    // an object that can still be questioned but is marked inaccessible.
    SmartPointer<TestRemoteDevice> device = Finished(new TestRemoteDevice(SmartPointer<DeviceTag>()));
    EXPECT_EQ(gentl_test::g_assertions_seen.load(), 1);
    EXPECT_EQ(gentl_test::g_last_assertion, "dev_tag");
    bool logged = false;
    for (const std::string& line : out.Lines())
        logged = logged || line.find("Remote device not fully constructed due to an internal error.") !=
                               std::string::npos;
    EXPECT_TRUE(logged);
    EXPECT_TRUE(device->IsInaccessible());
    EXPECT_EQ(device->GetID(), "");
    // The command itself succeeds with an empty string; Text() checks that. A missing tag does not
    // turn port information into an error.
    EXPECT_EQ(Text(*device, PORT_INFO_VENDOR), "");
    EXPECT_FALSE(Flag(*device, PORT_INFO_ACCESS_READ));
    EXPECT_TRUE(Flag(*device, PORT_INFO_ACCESS_NA));
}

TEST(RemoteDeviceInternalErrors, DestroyingAnOpenDeviceIsAnInternalError)
{
    // Both destructors carry the check, the derived one running before its base, so both are named
    // as expected places.
    gentl_test::ExpectAssertion("!IsOpen()", "~GenTLVirtualRemoteDevice");
    gentl_test::ExpectAssertion("!IsOpen()", "~GenTLRemoteDevice");
    gentl_test::ScopedBranding branding(new gentl_test::TestBranding());
    gentl_test::ScopedAssertionHandler handler(gentl_test::CountingHandler);
    {
        // The only reference, so the device is destroyed while still open when this block ends.
        SmartPointer<TestRemoteDevice> device = Finished(new TestRemoteDevice(MakeTag("dev1")));
        ASSERT_EQ(device->Open(), GC_ERR_SUCCESS);
    }
    // At least one, not an exact number, because the check stands in two destructors.
    EXPECT_GE(gentl_test::g_assertions_seen.load(), 1);
    EXPECT_EQ(gentl_test::g_last_assertion, "!IsOpen()");
}

// ---------------------------------------------------------------------------------------------------
// The handle pool

class RemoteDevicePool : public testing::Test {
protected:
    // The library is initialised, then the system opened, then registered without a parent. Its
    // handle is the parent the tests use for the objects they register.
    RemoteDevicePool() : branding_(new gentl_test::TestBranding())
    {
        EXPECT_EQ(library_.InitLib(), GC_ERR_SUCCESS);
        SmartPointer<GenTLSystem> system;
        EXPECT_EQ(library_.SysOpen(system), GC_ERR_SUCCESS);
        EXPECT_EQ(library_.Register(system, GENTL_INVALID_HANDLE, &hsys_), GC_ERR_SUCCESS);
    }

    // Declared before the library, so it outlives it and the branding is still installed while the
    // library is destroyed.
    gentl_test::ScopedBranding branding_;
    gentl_test::TestLibrary library_;
    void* hsys_ = nullptr;
};

TEST_F(RemoteDevicePool, RegisteringAgainHandsOutTheSameHandle)
{
    // Stand-ins for two device handles: any pooled objects will do as parents.
    SmartPointer<TestRemoteDevice> parent_a = Finished(new TestRemoteDevice(MakeTag("pa")));
    SmartPointer<TestRemoteDevice> parent_b = Finished(new TestRemoteDevice(MakeTag("pb")));
    void* ha = nullptr;
    void* hb = nullptr;
    ASSERT_EQ(library_.Register(parent_a, hsys_, &ha), GC_ERR_SUCCESS);
    ASSERT_EQ(library_.Register(parent_b, hsys_, &hb), GC_ERR_SUCCESS);

    SmartPointer<TestRemoteDevice> device = Finished(new TestRemoteDevice(MakeTag("dev1")));
    void* first = nullptr;
    ASSERT_EQ(library_.Register(device, ha, &first), GC_ERR_SUCCESS);
    // The handle is the address of the GenTLHandle part of the object. The cast matters: converted
    // straight to void*, a derived pointer may give a different address.
    EXPECT_EQ(first, static_cast<GenTLHandle*>(device.Get()));
    // The pool's size with the device in it, for comparison after the second registration.
    const size_t pooled = library_.PoolSize();

    // Captured only from here on, so that the messages counted below come from the second
    // registration and not from the first.
    gentl_test::ScopedLogLevel level(kLogLevelInfo);
    gentl_test::CapturedOutput out;
    void* second = nullptr;
    // Asks with the other parent. The pool answers with the existing handle and keeps the first
    // parent, so hb has no effect here.
    ASSERT_EQ(library_.Register(device, hb, &second), GC_ERR_SUCCESS);
    EXPECT_EQ(second, first);
    EXPECT_EQ(library_.PoolSize(), pooled);
    EXPECT_EQ(device->opens.load(), 1) << "not opened again";
    void* parent = nullptr;
    ASSERT_EQ(library_.GetParent(second, &parent), GC_ERR_SUCCESS);
    EXPECT_EQ(parent, ha) << "parent unchanged";
    int reopened = 0;
    // Each matching line adds 1, so a message logged twice would fail as well as a missing one.
    for (const std::string& line : out.Lines())
        reopened += line.find("Reopened remote device handle: TST_RMT_dev1") != std::string::npos;
    EXPECT_EQ(reopened, 1);

    // A port by kind, not an event source; closed once, with its parent.
    SmartPointer<GenTLPort> as_port;
    EXPECT_EQ(library_.Lookup(first, as_port), GC_ERR_SUCCESS);
    SmartPointer<GenTLEventSrc> as_source;
    // The same handle is valid for one kind and invalid for another: a lookup checks what the
    // object is, not only that it is in the pool.
    EXPECT_EQ(library_.Lookup(first, as_source), GC_ERR_INVALID_HANDLE);
    // Removing the first parent closes the device below it. Had the second registration moved it
    // to hb, it would still be open.
    EXPECT_EQ(library_.Unregister<GenTLPort>(ha), GC_ERR_SUCCESS);
    EXPECT_EQ(device->closes.load(), 1);
    EXPECT_FALSE(device->IsOpen());
    EXPECT_EQ(library_.Lookup(first, as_source), GC_ERR_INVALID_HANDLE);

    // Closed and handed out again: a fresh registration opens it.
    void* third = nullptr;
    // The local pointer has kept the object alive, so the same device can be registered anew. This
    // time it is opened again and the parent given is taken, unlike in the second registration.
    ASSERT_EQ(library_.Register(device, hb, &third), GC_ERR_SUCCESS);
    EXPECT_EQ(device->opens.load(), 2);
    ASSERT_EQ(library_.GetParent(third, &parent), GC_ERR_SUCCESS);
    EXPECT_EQ(parent, hb);
    EXPECT_EQ(library_.CloseLib(), GC_ERR_SUCCESS);
    // Closing the library closes the device that is still registered, which makes one close for
    // each of the two opens.
    EXPECT_EQ(device->closes.load(), 2);
}

TEST_F(RemoteDevicePool, AnyOtherPooledObjectIsStillInUse)
{
    SmartPointer<GenTLSystem> system;
    ASSERT_EQ(library_.SysOpen(system), GC_ERR_SUCCESS);
    void* out = nullptr;
    // The system is in the pool since the fixture registered it. Only a remote device is handed
    // out again; a second registration of the system is refused and the output handle stays null.
    EXPECT_EQ(library_.Register(system, GENTL_INVALID_HANDLE, &out), GC_ERR_RESOURCE_IN_USE);
    EXPECT_EQ(LastError().text, "Open/Register: requested object is already in use");
    EXPECT_EQ(out, nullptr);

    // Re-registering a remote device under a parent that is gone fails as any registration does.
    SmartPointer<TestRemoteDevice> device = Finished(new TestRemoteDevice(MakeTag("dev1")));
    ASSERT_EQ(library_.Register(device, hsys_, &out), GC_ERR_SUCCESS);
    // Its address is a pointer the pool never handed out, which serves as a parent that does not
    // exist.
    int gone = 0;
    void* again = nullptr;
    // The device is in the pool already, yet the parent is still checked: the call fails instead
    // of returning the existing handle.
    EXPECT_EQ(library_.Register(device, &gone, &again), GC_ERR_INVALID_HANDLE);
    EXPECT_EQ(again, nullptr);
    // The first registration left the device open; closing the library closes it before the test
    // drops its own reference.
    EXPECT_EQ(library_.CloseLib(), GC_ERR_SUCCESS);
}

} // namespace
