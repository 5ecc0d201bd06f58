// ctest-labels: tsan
// Discovery and network set-up with a fixed adapter list and a unicast target on loopback: nothing
// here broadcasts.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/NetworkAdapters.h"
#include "platform/UdpSocket.h"
#include "sdk/control/Discovery.h"
#include "sdk/control/NetworkSetupCredentials.h"
#include "sdk/control/OrtivaneSDK.h"
#include "sdk/stream/SDKLogger.h"
#include "tests/support/DiscoveryPeer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ScratchFolder.h"
#include "tests/support/WaitFor.h"
#include "tools/emulator/DiscoveryResponder.h"

using nlohmann::json;

namespace {

// Exercises discovery and network set-up from the parsing of single answers up to the C calls,
// then the credentials and the socket and adapter code beneath them. The fixture injects adapters,
// target, port and collection time through setDiscoveryNetwork; an emulated sensor or a scripted
// peer answers on loopback, and results land in the global deviceList, which tests touch directly
// only under deviceListMutex. A responder or peer must exist before useAdapters is called, because
// its port is known only then. Set-up tests add a credential through the environment on top of the
// same fixture.
constexpr platform::Ipv4 kLoopback1 = 0x7F000001; // 127.0.0.1
// Has the 24-character form that NetworkSetupCredentials::load accepts, so tests that need a
// successful load can use it.
constexpr const char* kDummyCredential = "AAAAAAAAAAAAAAAAAAAAAA==";

platform::AdapterAddress adapter(platform::Ipv4 address, bool primary = true, bool loopback = false,
                                 bool up = true)
{
    platform::AdapterAddress a;
    a.interfaceName = "test" + std::to_string(address & 0xFF);
    a.interfaceIndex = address & 0xFF;
    a.address = address;
    a.mask = 0xFF000000;
    a.primary = primary;
    a.loopback = loopback;
    a.up = up;
    return a;
}

using testdiscovery::DiscoveryPeer;

// Inserts the body as raw JSON without checking it, so a test can also pass a broken or incomplete
// object.
std::string detailsAnswer(const std::string& detailsBody)
{
    return R"({"action":"GET","id":"1","results":{"deviceDetails":)" + detailsBody + "}}";
}

// The parsing cases edit this by exact text search, so a change in spacing, quoting or key order
// here can break their replacements.
const std::string kFullDetails = R"({"serialNumber":"S1","articleNumber":"A1","mac":"00:11:22:33:44:55",
  "network":{"ip":"192.0.2.10","mask":"255.255.255.0","gateway":"192.0.2.1"},"deviceType":"3D Sensor",
  "deviceStatus":{"state":"READY"},"firmwareVersion":"2.1","hardwareVersion":"B",
  "userDefinedName":"line 3","oruappConnectedTo":"none","authentication":true})";

// Each test sets its own network; between tests discovery has no usable address at all, so a
// stray call could never reach a real interface.
class DiscoveryTest : public ::testing::Test {
protected:
    // Port 0 is only a starting value; tests that expect an answer call useAdapters again with the
    // real port of their responder or peer.
    void SetUp() override { useAdapters({adapter(kLoopback1)}, 0, 200); }
    void TearDown() override
    {
        DiscoveryNetwork none;
        none.adapters =
            std::make_shared<platform::FixedAdapterSource>(std::vector<platform::AdapterAddress>{});
        // Installed before the list is cleared, so later calls already see the empty adapter
        // table.
        setDiscoveryNetwork(none);
        std::lock_guard<std::mutex> lock(deviceListMutex);
        deviceList.clear();
    }
    // Long enough for a peer thread on a loaded machine (sanitizers, parallel tests) to answer in time.
    void useAdapters(std::vector<platform::AdapterAddress> addresses, uint16_t port, int collectMs = 600,
                     bool readable = true)
    {
        DiscoveryNetwork network;
        network.adapters = std::make_shared<platform::FixedAdapterSource>(std::move(addresses), readable);
        // Requests go to this single address in place of a broadcast address, which keeps the
        // traffic on the machine.
        network.target = kLoopback1;
        network.port = port;
        network.collectMs = collectMs;
        setDiscoveryNetwork(network);
    }
    // The size has to be set before the call, since Ortivane_GetDeviceInfo refuses a record that
    // claims to be too small. The check is non-fatal because a function that returns a value
    // cannot use the ASSERT macros.
    static DeviceInfo_t entry(int32_t index)
    {
        DeviceInfo_t info;
        std::memset(&info, 0, sizeof info);
        info.size = sizeof info;
        EXPECT_EQ(Ortivane_GetDeviceInfo(index, &info), 0);
        return info;
    }
};

// ---------------------------------------------------------------------------------------------
// Answer parsing

struct ParseCase {
    const char* name;
    std::string text;
    AnswerVerdict verdict;
    // Runs for accepted answers only and may be null when the verdict is all that matters.
    std::function<void(const DeviceInfo_t&)> check;
};

TEST(DiscoveryAnswer, ParsingRules)
{
    // Replaces the first match in the full record. The expectation names a search text that is no
    // longer there; the replace after it would then throw std::out_of_range.
    const auto withDetails = [](const std::string& replace, const std::string& by) {
        std::string body = kFullDetails;
        const size_t at = body.find(replace);
        EXPECT_NE(at, std::string::npos) << replace;
        body.replace(at, replace.size(), by);
        return detailsAnswer(body);
    };
    const std::string longName(200, 'n');
    // 126 single bytes and one two-byte character make 128 bytes, so a cut after 127 keeps just
    // the first half of that character.
    std::string splitName(126, 'u');
    splitName += "\xC3\xA9"; // a two-byte character across the 127-byte cut
    // Skipped means readable JSON that does not describe a listable sensor: serial, article or
    // address absent or null, or a device type that is not an exact match. Malformed means the
    // structure itself is wrong, such as a missing network object. The order of checks shows too:
    // a missing serial gives Skipped even when the network is a number. Optional fields of the
    // wrong type just become empty or 0.
    const std::vector<ParseCase> cases = {
        {"full record", detailsAnswer(kFullDetails), AnswerVerdict::Accepted,
         [](const DeviceInfo_t& r) {
             EXPECT_EQ(r.size, 840u);
             EXPECT_STREQ(r.serialNumber, "S1");
             EXPECT_STREQ(r.articleNumber, "A1");
             EXPECT_STREQ(r.mac, "00:11:22:33:44:55");
             EXPECT_STREQ(r.ip, "192.0.2.10");
             EXPECT_STREQ(r.mask, "255.255.255.0");
             EXPECT_STREQ(r.gateway, "192.0.2.1");
             EXPECT_STREQ(r.deviceType, "3D Sensor");
             EXPECT_STREQ(r.state, "READY");
             EXPECT_STREQ(r.firmwareVersion, "2.1");
             EXPECT_STREQ(r.hardwareVersion, "B");
             EXPECT_STREQ(r.userDefinedName, "line 3");
             EXPECT_STREQ(r.oruappConnectedTo, "none");
             EXPECT_EQ(r.authentication, 1);
             // The three bytes after the authentication flag fill the record up to 840 bytes and
             // must not keep the 0xAB pattern it was filled with.
             EXPECT_EQ(r.padding[0] | r.padding[1] | r.padding[2], 0);
             // Bytes after each text's terminating zero are zero too.
             for (size_t i = 3; i < sizeof r.serialNumber; ++i)
                 ASSERT_EQ(r.serialNumber[i], 0) << i;
         }},
        {"serial missing", withDetails(R"("serialNumber":"S1",)", ""), AnswerVerdict::Skipped, nullptr},
        {"serial null", withDetails(R"("serialNumber":"S1")", R"("serialNumber":null)"),
         AnswerVerdict::Skipped, nullptr},
        {"ip missing", withDetails(R"("ip":"192.0.2.10",)", ""), AnswerVerdict::Skipped, nullptr},
        {"article null", withDetails(R"("articleNumber":"A1")", R"("articleNumber":null)"),
         AnswerVerdict::Skipped, nullptr},
        {"serial missing before a broken network", detailsAnswer(R"({"network":5,"articleNumber":"A"})"),
         AnswerVerdict::Skipped, nullptr},
        {"serial as a number still counts as present",
         withDetails(R"("serialNumber":"S1")", R"("serialNumber":7)"), AnswerVerdict::Accepted,
         [](const DeviceInfo_t& r) { EXPECT_STREQ(r.serialNumber, ""); }},
        {"device type case differs", withDetails("3D Sensor", "3D sensor"), AnswerVerdict::Skipped, nullptr},
        {"device type with trailing blank", withDetails("3D Sensor", "G4 "), AnswerVerdict::Skipped, nullptr},
        {"device type missing", withDetails(R"("deviceType":"3D Sensor",)", ""), AnswerVerdict::Skipped,
         nullptr},
        {"device type null", withDetails(R"("deviceType":"3D Sensor")", R"("deviceType":null)"),
         AnswerVerdict::Skipped, nullptr},
        {"device type Tessarune", withDetails("3D Sensor", "Tessarune"), AnswerVerdict::Accepted, nullptr},
        {"device type G4", withDetails("3D Sensor", "G4"), AnswerVerdict::Accepted, nullptr},
        {"device type not a text", withDetails(R"("deviceType":"3D Sensor")", R"("deviceType":3)"),
         AnswerVerdict::Malformed, nullptr},
        {"not JSON", R"({"results":)", AnswerVerdict::Malformed, nullptr},
        {"empty text", "", AnswerVerdict::Malformed, nullptr},
        {"answer is an array", "[1,2]", AnswerVerdict::Malformed, nullptr},
        {"results missing", R"({"action":"GET"})", AnswerVerdict::Malformed, nullptr},
        {"results not an object", R"({"results":"x"})", AnswerVerdict::Malformed, nullptr},
        {"deviceDetails missing", R"({"results":{}})", AnswerVerdict::Malformed, nullptr},
        {"deviceDetails not an object", R"({"results":{"deviceDetails":[]}})", AnswerVerdict::Malformed,
         nullptr},
        {"network missing",
         withDetails(R"("network":{"ip":"192.0.2.10","mask":"255.255.255.0","gateway":"192.0.2.1"},)", ""),
         AnswerVerdict::Malformed, nullptr},
        {"network not an object",
         withDetails(R"({"ip":"192.0.2.10","mask":"255.255.255.0","gateway":"192.0.2.1"})",
                     R"("192.0.2.10")"),
         AnswerVerdict::Malformed, nullptr},
        {"deviceStatus null", withDetails(R"({"state":"READY"})", "null"), AnswerVerdict::Accepted,
         [](const DeviceInfo_t& r) { EXPECT_STREQ(r.state, ""); }},
        {"deviceStatus without state", withDetails(R"({"state":"READY"})", "{}"), AnswerVerdict::Accepted,
         [](const DeviceInfo_t& r) { EXPECT_STREQ(r.state, ""); }},
        {"deviceStatus a number", withDetails(R"({"state":"READY"})", "5"), AnswerVerdict::Malformed,
         nullptr},
        {"authentication as text", withDetails(R"("authentication":true)", R"("authentication":"true")"),
         AnswerVerdict::Accepted, [](const DeviceInfo_t& r) { EXPECT_EQ(r.authentication, 0); }},
        {"authentication false", withDetails(R"("authentication":true)", R"("authentication":false)"),
         AnswerVerdict::Accepted, [](const DeviceInfo_t& r) { EXPECT_EQ(r.authentication, 0); }},
        {"authentication missing", withDetails(R"(,"authentication":true)", ""), AnswerVerdict::Accepted,
         [](const DeviceInfo_t& r) { EXPECT_EQ(r.authentication, 0); }},
        {"optional keys missing", withDetails(R"("mac":"00:11:22:33:44:55",)", ""), AnswerVerdict::Accepted,
         [](const DeviceInfo_t& r) {
             // A missing optional key empties its own field and leaves the reading of the others
             // undisturbed.
             EXPECT_STREQ(r.mac, "");
             EXPECT_STREQ(r.firmwareVersion, "2.1");
         }},
        {"name as a number", withDetails(R"("line 3")", "42"), AnswerVerdict::Accepted,
         [](const DeviceInfo_t& r) { EXPECT_STREQ(r.userDefinedName, ""); }},
        {"name of 200 bytes", withDetails(R"("line 3")", "\"" + longName + "\""), AnswerVerdict::Accepted,
         [&](const DeviceInfo_t& r) {
             // The field holds 128 bytes including the terminating zero, so 127 of the 200
             // characters remain.
             EXPECT_EQ(std::string(r.userDefinedName), longName.substr(0, 127));
             EXPECT_EQ(r.userDefinedName[127], 0);
         }},
        {"cut splits a multi-byte character", withDetails(R"("line 3")", "\"" + splitName + "\""),
         AnswerVerdict::Accepted,
         [&](const DeviceInfo_t& r) {
             EXPECT_EQ(std::string(r.userDefinedName), splitName.substr(0, 127));
             // The cut counts bytes, not characters: index 126 keeps the lone lead byte 0xC3, so
             // the text may end in incomplete UTF-8.
             EXPECT_EQ(static_cast<unsigned char>(r.userDefinedName[126]), 0xC3);
         }},
        {"serial of 64 bytes", withDetails(R"("S1")", "\"" + std::string(64, 's') + "\""),
         AnswerVerdict::Accepted,
         [](const DeviceInfo_t& r) {
             // A serial of 64 bytes loses its last one to the terminating zero.
             EXPECT_EQ(std::string(r.serialNumber), std::string(63, 's'));
             EXPECT_STREQ(r.articleNumber, "A1"); // the cut never spills into the next field
         }},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceInfo_t record;
        // Filled with a non-zero pattern so that a field the parser forgets to write does not pass
        // as an empty text or a 0.
        std::memset(&record, 0xAB, sizeof record);
        std::string error;
        const AnswerVerdict verdict = parseDiscoveryAnswer(c.text, record, error);
        // Compared as integers so that a failure prints readable numbers.
        EXPECT_EQ(static_cast<int>(verdict), static_cast<int>(c.verdict));
        // A reason is required only for malformed answers; skipped ones are not checked for a
        // text.
        if (verdict == AnswerVerdict::Malformed) {
            EXPECT_FALSE(error.empty());
        }
        if (verdict == AnswerVerdict::Accepted && c.check)
            c.check(record);
    }
}

// ---------------------------------------------------------------------------------------------
// Requests

TEST(DiscoveryRequest, DeviceDetailsText)
{
    // The id travels as a JSON string in decimal digits, and 0 is written like any other number.
    EXPECT_EQ(discoveryGetRequest(1234567),
              R"({"action":"GET","id":"1234567","parameters":{"deviceDetails":null}})");
    EXPECT_EQ(discoveryGetRequest(0), R"({"action":"GET","id":"0","parameters":{"deviceDetails":null}})");
}

TEST(DiscoveryRequest, SetupTextWithEscaping)
{
    NetworkSetupCredentials credentials;
    credentials.userName = "USERUSERUSERUSERUSERUS==";
    credentials.password = "PASSPASSPASSPASSPASSPA==";
    // The name holds quotation marks, a backslash, the control byte 0x01 and a line feed, which
    // all need escaping to stay inside one JSON string.
    const std::string request = networkSetRequest(42, "1001", "S-7", "192.0.2.20", "255.255.255.0",
                                                  "192.0.2.1", "Cell \"A\\B\"\x01\n", credentials);
    // An exact comparison, so key order counts as well. Each credential is sent with a line feed
    // appended, visible here as the escape before its closing quotation mark.
    EXPECT_EQ(
        request,
        R"({"action":"SET","articleNumber":"1001","serialNumber":"S-7","id":"42","parameters":{"configuration":)"
        R"({"network":{"gateway":"192.0.2.1","ip":"192.0.2.20","mask":"255.255.255.0","method":"PERSISTENT_IP",)"
        R"("nic_name":""},"userDefinedName":"Cell \"A\\B\"\u0001\n"},"credentials":{"password":)"
        R"("PASSPASSPASSPASSPASSPA==\n","username":"USERUSERUSERUSERUSERUS==\n"}}})");
    // The quotation marks stay inside one JSON string value.
    const json parsed = json::parse(request);
    // Parsing the request back must return the original name with its special characters intact.
    EXPECT_EQ(parsed["parameters"]["configuration"]["userDefinedName"], "Cell \"A\\B\"\x01\n");
    EXPECT_EQ(parsed["parameters"]["credentials"]["password"], "PASSPASSPASSPASSPASSPA==\n");
}

// ---------------------------------------------------------------------------------------------
// Set-up answers

TEST(SetupAnswer, StatusWords)
{
    // The quotation marks belong to the status word itself. With them BUSY gives -108; without
    // them, in lower case, empty or unknown, the word gives 0 and so counts as success.
    const std::vector<std::pair<std::string, int32_t>> table = {
        {"\"ERROR\"", -4},
        {"\"BUSY\"", -108},
        {"\"INVALID_USER_NAME\"", -102},
        {"\"INVALID_NETWORK_CONFIG\"", -102},
        {"\"NOT_AUTHORIZED\"", -203},
        {"BUSY", 0},
        {"ERROR", 0},
        {"\"busy\"", 0},
        {"\"OK\"", 0},
        {"", 0},
    };
    for (const auto& [word, expected] : table) {
        SCOPED_TRACE(word);
        // Dumping through the JSON library escapes the inner quotation marks, so the word "BUSY"
        // arrives at the parser with its marks still part of the value.
        const std::string answer = json{{"results", {{"configuration", word}}}}.dump();
        // Starts at 1, a value absent from the table, so an expected 0 has to be written by the
        // parser.
        int32_t result = 1;
        std::string error;
        ASSERT_EQ(parseSetupAnswer(answer, result, error), AnswerVerdict::Accepted);
        EXPECT_EQ(result, expected);
    }
    // Unlike an unknown word, a status that is absent or not a string is malformed and does not
    // count as success.
    for (const char* malformed : {"not json", R"({"results":{"configuration":5}})", R"({"results":"x"})",
                                  R"({"results":{}})", R"(["results"])"}) {
        SCOPED_TRACE(malformed);
        int32_t result = 1;
        std::string error;
        EXPECT_EQ(parseSetupAnswer(malformed, result, error), AnswerVerdict::Malformed);
        EXPECT_FALSE(error.empty());
    }
}

// ---------------------------------------------------------------------------------------------
// The C interface

TEST_F(DiscoveryTest, NullArguments)
{
    {
        // The braces release the mutex before the calls below. std::mutex is not recursive, so a
        // call that takes it must not run on this thread while it is held.
        std::lock_guard<std::mutex> lock(deviceListMutex);
        deviceList.assign(2, DeviceInfo_t{});
    }
    EXPECT_EQ(Ortivane_UpdateDeviceList(nullptr), -101);
    EXPECT_EQ(deviceListTexts(DeviceListField::Ip).size(), 2u) << "a refused call leaves the list alone";
    EXPECT_EQ(Ortivane_GetDeviceInfo(0, nullptr), -101);
    const char* good = "x";
    // Makes one of the six arguments null per round, so a check missing for a single position is
    // noticed.
    for (int nullAt = 0; nullAt < 6; ++nullAt) {
        const char* a[6] = {good, good, good, good, good, good};
        a[nullAt] = nullptr;
        EXPECT_EQ(Ortivane_SetupDeviceNetwork(a[0], a[1], a[2], a[3], a[4], a[5]), -101) << nullAt;
    }
}

TEST_F(DiscoveryTest, GetDeviceInfoSizeRules)
{
    DeviceInfo_t stored;
    std::memset(&stored, 0, sizeof stored);
    // The stored record claims its full size of 840, while the size a caller gets back is the
    // number of bytes copied.
    stored.size = 840;
    std::strcpy(stored.serialNumber, "S9");
    stored.authentication = 1;
    {
        std::lock_guard<std::mutex> lock(deviceListMutex);
        deviceList.assign(1, stored);
    }
    struct SizeCase {
        uint32_t size;
        int32_t result;
        // Bytes expected to be written, the leading size field included; 0 where the call is
        // refused.
        uint32_t copied;
    };
    // At least 837 bytes are needed, which reaches through the authentication flag at offset 836
    // but not the three padding bytes. Above that the copy is the smaller of the caller's size and
    // 840: 839 copies 839, 4096 copies 840. Even 0xFFFFFFFF stays within the 4096-byte buffer.
    for (const SizeCase c :
         {SizeCase{836, -103, 0}, SizeCase{0, -103, 0}, SizeCase{837, 0, 837}, SizeCase{839, 0, 839},
          SizeCase{840, 0, 840}, SizeCase{4096, 0, 840}, SizeCase{0xFFFFFFFFu, 0, 840}}) {
        SCOPED_TRACE(c.size);
        std::vector<unsigned char> buffer(4096, 0xEE);
        // The size is the first field of the record, so writing it to the first four bytes is what
        // a caller does by setting info.size.
        std::memcpy(buffer.data(), &c.size, 4);
        EXPECT_EQ(Ortivane_GetDeviceInfo(0, reinterpret_cast<DeviceInfo_t*>(buffer.data())), c.result);
        uint32_t sizeAfter;
        std::memcpy(&sizeAfter, buffer.data(), 4);
        if (c.result != 0) {
            EXPECT_EQ(sizeAfter, c.size);
            EXPECT_EQ(buffer[4], 0xEE) << "nothing copied";
            continue;
        }
        EXPECT_EQ(sizeAfter, c.copied);
        // Skips the size field, which differs by design: for a caller size of 837 it reads 837
        // while the stored record says 840.
        EXPECT_EQ(std::memcmp(buffer.data() + 4, reinterpret_cast<const char*>(&stored) + 4, c.copied - 4),
                  0);
        // The authentication flag is the last payload byte, so it must arrive even with the
        // smallest accepted size.
        EXPECT_EQ(buffer[836], 1);
        EXPECT_EQ(buffer[c.copied], 0xEE) << "nothing written past the copied size";
    }
    DeviceInfo_t info{};
    info.size = 840;
    // The list holds one entry, so index 1 is just past its end; a negative index gets the same
    // error and must not wrap round to a large one.
    EXPECT_EQ(Ortivane_GetDeviceInfo(1, &info), -103);
    EXPECT_EQ(Ortivane_GetDeviceInfo(-1, &info), -103);
}

TEST_F(DiscoveryTest, FindsEmulatedSensorAndListsItsFields)
{
    emu::DiscoveryResponderConfig config;
    config.bindAddress = "127.0.0.1";
    // Port 0 lets the system choose a free port, so parallel runs do not collide. The chosen port
    // is asked for after start.
    config.port = 0;
    config.identity.serialNumber = "SN-1";
    config.identity.ip = "127.0.0.1";
    config.identity.authentication = true;
    emu::DiscoveryResponder responder(config);
    ASSERT_TRUE(responder.start());
    useAdapters({adapter(kLoopback1)}, responder.port());

    int32_t count = -1;
    // Fatal checks, because the entry read below exists only if the update succeeded and found the
    // sensor.
    ASSERT_EQ(Ortivane_UpdateDeviceList(&count), 0);
    ASSERT_EQ(count, 1);
    const DeviceInfo_t info = entry(0);
    EXPECT_EQ(info.size, 840u);
    EXPECT_STREQ(info.serialNumber, "SN-1");
    EXPECT_STREQ(info.articleNumber, config.identity.articleNumber.c_str());
    EXPECT_STREQ(info.mac, config.identity.mac.c_str());
    EXPECT_STREQ(info.ip, "127.0.0.1");
    EXPECT_STREQ(info.deviceType, "3D Sensor");
    EXPECT_STREQ(info.state, "READY");
    EXPECT_STREQ(info.oruappConnectedTo, "none");
    EXPECT_EQ(info.authentication, 1);

    // The request on the wire is the device-details text with a decimal id.
    const std::vector<std::string> requests = responder.requests();
    ASSERT_EQ(requests.size(), 1u);
    const json request = json::parse(requests[0]);
    EXPECT_EQ(request["action"], "GET");
    EXPECT_TRUE(request["parameters"].contains("deviceDetails"));
    // Rebuilds the request from the id found in it; equality proves that the id is a plain decimal
    // number and that nothing else was added to the text.
    EXPECT_EQ(requests[0], discoveryGetRequest(std::stoull(request["id"].get<std::string>())));

    const std::vector<std::string> serials = deviceListTexts(DeviceListField::SerialNumber);
    ASSERT_EQ(serials.size(), 1u);
    EXPECT_EQ(serials[0], "SN-1");
}

TEST_F(DiscoveryTest, SameSensorThroughTwoAdaptersIsListedTwice)
{
    emu::DiscoveryResponderConfig config;
    config.bindAddress = "127.0.0.1";
    config.port = 0;
    emu::DiscoveryResponder responder(config);
    ASSERT_TRUE(responder.start());
    // One request goes out per usable adapter, so the same sensor answers twice. The list is not
    // merged by serial number, and callers see both entries.
    useAdapters({adapter(kLoopback1), adapter(0x7F000002)}, responder.port());
    int32_t count = 0;
    ASSERT_EQ(Ortivane_UpdateDeviceList(&count), 0);
    EXPECT_EQ(count, 2);
    EXPECT_STREQ(entry(0).serialNumber, entry(1).serialNumber);
}

TEST_F(DiscoveryTest, FaultyEmulatorAnswersAreSkipped)
{
    LogCapture log("discovery");
    ASSERT_TRUE(log.Opened());
    for (const auto fault : {emu::DiscoveryFault::MalformedJson, emu::DiscoveryFault::UnknownDeviceType,
                             emu::DiscoveryFault::Oversized, emu::DiscoveryFault::Silent}) {
        SCOPED_TRACE(static_cast<int>(fault));
        emu::DiscoveryResponderConfig config;
        config.bindAddress = "127.0.0.1";
        config.port = 0;
        config.fault = fault;
        emu::DiscoveryResponder responder(config);
        ASSERT_TRUE(responder.start());
        useAdapters({adapter(kLoopback1)}, responder.port());
        int32_t count = -1;
        // An answer that cannot be used is not an error of the update: it returns 0 with an empty
        // list.
        EXPECT_EQ(Ortivane_UpdateDeviceList(&count), 0);
        EXPECT_EQ(count, 0);
        // Shows that the request did arrive, so the count of 0 comes from the answer and not from
        // a request that was lost.
        EXPECT_EQ(responder.requests().size(), 1u);
    }
    // Only the malformed answer is logged, once.
    EXPECT_EQ(log.Lines("[ERROR]: Skipping malformed device discovery response: ").size(), 1u);
    // Counted over all four rounds together, so a second round writing this line would fail the
    // test too.
    EXPECT_EQ(log.Lines("Skipping discovery datagram of").size(), 1u);
}

TEST_F(DiscoveryTest, OversizedDatagramDoesNotEndTheCollection)
{
    const std::string good = detailsAnswer(kFullDetails);
    const std::string big = detailsAnswer(R"({"pad":")" + std::string(9000, 'p') + "\"}");
    // The two usable answers are identical and both are counted, as repeated answers are not
    // merged.
    DiscoveryPeer peer({big, good, "", good});
    useAdapters({adapter(kLoopback1)}, peer.Port());
    int32_t count = -1;
    ASSERT_EQ(Ortivane_UpdateDeviceList(&count), 0);
    EXPECT_EQ(count, 2) << "the datagram after the oversized one and the empty one are still read";
}

TEST_F(DiscoveryTest, AnswerStopsAtFirstZeroByte)
{
    std::string withZero = detailsAnswer(kFullDetails);
    // The length is passed explicitly because the text begins with a zero byte: one zero and seven
    // letters make 8. Parsed as a whole, the trailing letters would make the JSON invalid, so
    // acceptance shows that reading stopped at the zero.
    withZero += std::string("\0garbage", 8);
    DiscoveryPeer peer({withZero});
    useAdapters({adapter(kLoopback1)}, peer.Port());
    int32_t count = -1;
    ASSERT_EQ(Ortivane_UpdateDeviceList(&count), 0);
    EXPECT_EQ(count, 1);
}

TEST_F(DiscoveryTest, NoAnswerTakesOneToTwoSeconds)
{
    DiscoveryPeer peer; // answers nothing
    useAdapters({adapter(kLoopback1)}, peer.Port(), 1000);
    int32_t count = -1;
    // The steady clock is used because a change of the system time must not affect the measured
    // duration.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(Ortivane_UpdateDeviceList(&count), 0);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    EXPECT_EQ(count, 0);
    // With no answer the whole collection window of 1000 ms has to pass; returning earlier would
    // miss slow sensors.
    EXPECT_GE(elapsed, 1000);
    EXPECT_LT(std::chrono::milliseconds(elapsed), testwait::TimeBound(std::chrono::milliseconds(1000)));
}

TEST_F(DiscoveryTest, NoUsableAddressFailsAndEmptiesTheList)
{
    struct Case {
        const char* name;
        std::vector<platform::AdapterAddress> addresses;
        // False makes the source fail to deliver its table, even though the table in that case
        // holds a usable address.
        bool readable;
    };
    platform::AdapterAddress noLink = adapter(kLoopback1);
    // Everything else about this address is usable, so the case fails on this flag alone.
    noLink.linkKnown = false;
    const std::vector<Case> cases = {
        {"empty table", {}, true},
        {"unreadable table", {adapter(kLoopback1)}, false},
        {"loopback only", {adapter(kLoopback1, true, true)}, true},
        {"secondary only", {adapter(kLoopback1, false)}, true},
        {"interface down", {adapter(kLoopback1, true, false, false)}, true},
        {"zero address", {adapter(0)}, true},
        {"interface row missing", {noLink}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> lock(deviceListMutex);
            // Three old entries are put in first, so the empty list checked later is the work of
            // the failed update.
            deviceList.assign(3, DeviceInfo_t{});
        }
        useAdapters(c.addresses, 9, 100, c.readable);
        // An arbitrary value that must survive, since the count is written only on success.
        int32_t count = 77;
        EXPECT_EQ(Ortivane_UpdateDeviceList(&count), -201);
        EXPECT_EQ(count, 77) << "count untouched on failure";
        DeviceInfo_t info{};
        info.size = 840;
        EXPECT_EQ(Ortivane_GetDeviceInfo(0, &info), -103) << "a failed update leaves the list empty";
        EXPECT_EQ(Ortivane_SetupDeviceNetwork("a", "s", "1.2.3.4", "255.0.0.0", "0.0.0.0", "n"), -201);
    }
}

TEST_F(DiscoveryTest, SocketSetUsesPrimaryNonLoopbackAddressesUpToTwenty)
{
    LogCapture log("discovery");
    ASSERT_TRUE(log.Opened());
    std::vector<platform::AdapterAddress> addresses;
    addresses.push_back(adapter(kLoopback1, true, true)); // logged, not used
    addresses.push_back(adapter(0x7F000002, false));      // secondary: not even logged
    for (platform::Ipv4 last = 3; last <= 27; ++last)     // 25 usable addresses
        addresses.push_back(adapter(0x7F000000 | last));
    DiscoveryNetwork network;
    network.adapters = std::make_shared<platform::FixedAdapterSource>(addresses);
    // Built directly rather than through the C interface, so sockets and ports can be counted
    // without sending a request.
    DiscoveryBroadcaster set(getLogger(), network);
    ASSERT_TRUE(set.openBroadcastSockets());
    EXPECT_EQ(set.socketCount(), 20);
    EXPECT_EQ(set.boundPorts().size(), 20u);
    set.close();
    EXPECT_TRUE(set.boundPorts().empty());
    // Lines end in a carriage return and line feed; the return marks the end of the address.
    EXPECT_EQ(log.Lines("[INFO]: New network card IP for broadcast found 127.0.0.1\r").size(), 1u);
    EXPECT_EQ(log.Lines("New network card IP for broadcast found 127.0.0.2\r").size(), 0u);
    EXPECT_EQ(log.Lines("New network card IP for broadcast found 127.0.0.3\r").size(), 1u);
    // The 25 usable addresses plus the loopback one; the secondary address is missing from the
    // count.
    EXPECT_EQ(log.Lines("New network card IP for broadcast found").size(), 26u)
        << "every usable address is logged, also those past the twentieth socket";
}

TEST_F(DiscoveryTest, SignalDuringCollectionIsResumed)
{
    struct sigaction action {};
    // The handler does nothing but has to exist, because the default action of SIGUSR1 ends the
    // process.
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no restart: poll returns EINTR
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    // The delay leaves time to interrupt the wait before the answer arrives, well inside the
    // collection window of 800 ms.
    DiscoveryPeer peer({detailsAnswer(kFullDetails)}, std::chrono::milliseconds(300));
    useAdapters({adapter(kLoopback1)}, peer.Port(), 800);
    // Starts at 1 so that the expected 0 can only come from the finished call.
    std::atomic<int32_t> result{1};
    std::atomic<int32_t> count{-1};
    std::thread discovering([&] {
        int32_t n = -1;
        result = Ortivane_UpdateDeviceList(&n);
        count = n;
    });
    // The request is out and the answer 300 ms away: the signals land while the answers are collected.
    EXPECT_WAIT_FOR(peer.Requests() >= 1, "the discovery request");
    // Sent to the discovering thread itself, since a signal to the whole process could be handled
    // by another thread and leave the poll undisturbed. This must happen before the join, while
    // the thread handle is still valid.
    for (int i = 0; i < 5; ++i)
        pthread_kill(discovering.native_handle(), SIGUSR1);
    discovering.join();
    // Restored after the join, so the old action is back for later tests and not while this thread
    // still runs.
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(count.load(), 1) << "the answer after the interruptions is still collected";
}

TEST_F(DiscoveryTest, GetDeviceInfoWaitsForARunningUpdate)
{
    DiscoveryPeer peer({detailsAnswer(kFullDetails)}, std::chrono::milliseconds(50));
    // The answer comes after 50 ms but the window lasts 400 ms, which leaves a long stretch in
    // which the update is still running.
    useAdapters({adapter(kLoopback1)}, peer.Port(), 400);
    std::atomic<bool> started{false};
    std::thread update([&] {
        started = true;
        int32_t n = 0;
        EXPECT_EQ(Ortivane_UpdateDeviceList(&n), 0);
    });
    // The request is out: the update runs (and holds the list) until its 400 ms collection ends.
    EXPECT_WAIT_FOR(started.load() && peer.Requests() >= 1, "the update's request");
    // Taken while the update holds the list: it sees the finished list, never a half-built one.
    DeviceInfo_t info{};
    info.size = 840;
    // Blocks until the update lets go of the list. A call that got in earlier would find no entry
    // and return -103 instead of 0.
    const int32_t result = Ortivane_GetDeviceInfo(0, &info);
    update.join();
    EXPECT_EQ(result, 0);
    EXPECT_STREQ(info.serialNumber, "S1");
}

// ---------------------------------------------------------------------------------------------
// Network set-up

class SetupTest : public DiscoveryTest {
protected:
    void SetUp() override
    {
        DiscoveryTest::SetUp();
        // Set-up takes its credentials from the environment, so the variable must be in place
        // before Ortivane_SetupDeviceNetwork is called; the last argument overwrites a value that
        // is already there.
        setenv(kSetupCredentialsVariable, kDummyCredential, 1);
    }
    void TearDown() override
    {
        // Undone in reverse order of SetUp, so the credential does not leak into tests that expect
        // none.
        unsetenv(kSetupCredentialsVariable);
        DiscoveryTest::TearDown();
    }
};

TEST_F(SetupTest, StatusWordsFromTheSensor)
{
    const std::vector<std::pair<std::string, int32_t>> table = {
        {"\"OK\"", 0},
        {"\"ERROR\"", -4},
        {"\"BUSY\"", -108},
        {"BUSY", 0},
        {"\"NOT_AUTHORIZED\"", -203},
        {"\"INVALID_NETWORK_CONFIG\"", -102},
    };
    for (const auto& [status, expected] : table) {
        SCOPED_TRACE(status);
        emu::DiscoveryResponderConfig config;
        config.bindAddress = "127.0.0.1";
        config.port = 0;
        // The emulated sensor returns this word as its status, marks included, so the table
        // repeats the parser's rules over a real exchange.
        config.setupStatus = status;
        emu::DiscoveryResponder responder(config);
        ASSERT_TRUE(responder.start());
        useAdapters({adapter(kLoopback1)}, responder.port());
        // Article and serial number must be those of the emulated sensor, because it does not
        // answer a request meant for another one.
        EXPECT_EQ(Ortivane_SetupDeviceNetwork(config.identity.articleNumber.c_str(),
                                              config.identity.serialNumber.c_str(), "127.0.0.9", "255.0.0.0",
                                              "127.0.0.254", "renamed"),
                  expected);
        const bool applied = responder.identity().ip == "127.0.0.9";
        // The word without quotation marks falls on the success side here too: the call returns 0
        // and the emulated sensor takes over the address.
        EXPECT_EQ(applied, expected == 0) << "only an accepted set-up changes the sensor";
    }
}

TEST_F(SetupTest, AcceptedSetupShowsInTheNextDiscovery)
{
    emu::DiscoveryResponderConfig config;
    config.bindAddress = "127.0.0.1";
    config.port = 0;
    config.requiredCredential = kDummyCredential;
    emu::DiscoveryResponder responder(config);
    ASSERT_TRUE(responder.start());
    useAdapters({adapter(kLoopback1)}, responder.port());
    ASSERT_EQ(Ortivane_SetupDeviceNetwork(config.identity.articleNumber.c_str(),
                                          config.identity.serialNumber.c_str(), "127.0.0.9", "255.255.0.0",
                                          "127.0.0.254", "Cell \"7\""),
              0);
    const std::vector<std::string> requests = responder.requests();
    ASSERT_EQ(requests.size(), 1u);
    const json request = json::parse(requests[0]);
    // The emulated sensor accepted the request, so the line feed that is appended to the
    // credential is part of what it expects to receive.
    EXPECT_EQ(request["parameters"]["credentials"]["username"], std::string(kDummyCredential) + "\n");
    EXPECT_EQ(request["parameters"]["configuration"]["userDefinedName"], "Cell \"7\"");

    int32_t count = 0;
    // Asks the same responder again, so the new address, mask, gateway and name come from its
    // changed identity and not from anything kept on this side.
    ASSERT_EQ(Ortivane_UpdateDeviceList(&count), 0);
    ASSERT_EQ(count, 1);
    const DeviceInfo_t info = entry(0);
    EXPECT_STREQ(info.ip, "127.0.0.9");
    EXPECT_STREQ(info.mask, "255.255.0.0");
    EXPECT_STREQ(info.gateway, "127.0.0.254");
    EXPECT_STREQ(info.userDefinedName, "Cell \"7\"");
}

TEST_F(SetupTest, WrongCredentialOrOtherSensor)
{
    emu::DiscoveryResponderConfig config;
    config.bindAddress = "127.0.0.1";
    config.port = 0;
    // Well formed but different from what the fixture sets, so the refusal comes from the sensor
    // and not from loading the credential.
    config.requiredCredential = "BBBBBBBBBBBBBBBBBBBBBB==";
    emu::DiscoveryResponder responder(config);
    ASSERT_TRUE(responder.start());
    useAdapters({adapter(kLoopback1)}, responder.port());
    const std::string article = config.identity.articleNumber;
    EXPECT_EQ(Ortivane_SetupDeviceNetwork(article.c_str(), config.identity.serialNumber.c_str(), "127.0.0.9",
                                          "255.0.0.0", "0.0.0.0", "x"),
              -203);
    // Silence gives -201, the same code as having no usable adapter, whereas a refused credential
    // is an actual answer and gives -203.
    EXPECT_EQ(Ortivane_SetupDeviceNetwork(article.c_str(), "another serial", "127.0.0.9", "255.0.0.0",
                                          "0.0.0.0", "x"),
              -201)
        << "no sensor answers for another serial number";
    // Neither the refused request nor the one for another serial number may change the sensor's
    // address.
    EXPECT_EQ(responder.identity().ip, config.identity.ip);
}

TEST_F(SetupTest, MalformedAnswerIsSkippedAndTheNextDecides)
{
    LogCapture log("discovery");
    ASSERT_TRUE(log.Opened());
    // The second answer is the first well-formed one and decides: its ERROR gives -4, while the
    // BUSY that follows would have given -108.
    DiscoveryPeer peer({"this is not JSON", R"({"results":{"configuration":"\"ERROR\""}})",
                        R"({"results":{"configuration":"\"BUSY\""}})"});
    useAdapters({adapter(kLoopback1)}, peer.Port());
    EXPECT_EQ(Ortivane_SetupDeviceNetwork("a", "s", "1.2.3.4", "255.0.0.0", "0.0.0.0", "n"), -4);
    EXPECT_EQ(log.Lines("[ERROR]: Skipping malformed device configuration response: ").size(), 1u);
    for (const std::string& line : log.Lines(""))
        EXPECT_EQ(line.find(kDummyCredential), std::string::npos) << "credentials never reach the log";
}

TEST_F(SetupTest, OnlyMalformedAnswersGiveNoAnswer)
{
    // An array and a numeric status are both malformed, so the call ends as if no sensor had
    // answered.
    DiscoveryPeer peer({"[]", R"({"results":{"configuration":1}})"});
    useAdapters({adapter(kLoopback1)}, peer.Port());
    EXPECT_EQ(Ortivane_SetupDeviceNetwork("a", "s", "1.2.3.4", "255.0.0.0", "0.0.0.0", "n"), -201);
}

// ---------------------------------------------------------------------------------------------
// Credentials

class CredentialsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so no file is written without
        // a scratch folder.
        ASSERT_FALSE(scratch_.Path().empty());
        folder_ = scratch_.Path();
        // Clears whatever the calling environment holds, so each step sees only the source it sets
        // itself.
        unsetenv(kSetupCredentialsVariable);
        unsetenv(kSetupCredentialsFileVariable);
    }
    void TearDown() override
    {
        unsetenv(kSetupCredentialsVariable);
        unsetenv(kSetupCredentialsFileVariable);
    }
    std::string writeFile(const std::string& name, const std::string& content, mode_t mode)
    {
        const std::string path = folder_ + "/" + name;
        // The temporary stream is closed at the end of this statement, so the content is on file
        // before the mode changes.
        std::ofstream(path) << content;
        // Set explicitly because the mode of a newly created file depends on the process umask.
        chmod(path.c_str(), mode);
        return path;
    }
    testtmp::ScratchFolder scratch_{"ort_disco_cred"};
    std::string folder_;
};

TEST_F(CredentialsTest, Sources)
{
    NetworkSetupCredentials credentials;
    std::string problem;

    setenv(kSetupCredentialsVariable, kDummyCredential, 1);
    ASSERT_TRUE(NetworkSetupCredentials::load(credentials, problem)) << problem;
    // A single value serves as both user name and password.
    EXPECT_EQ(credentials.userName, kDummyCredential);
    EXPECT_EQ(credentials.password, kDummyCredential);

    setenv(kSetupCredentialsVariable, "short", 1);
    EXPECT_FALSE(NetworkSetupCredentials::load(credentials, problem));
    EXPECT_EQ(problem.find("short"), std::string::npos) << "the rejected value is not repeated";
    // The object still held the values of the successful load above; a failed load must clear them
    // so that old credentials are not used by mistake.
    EXPECT_TRUE(credentials.userName.empty());
    // Removed so that the steps below depend on the file alone.
    unsetenv(kSetupCredentialsVariable);

    // The line feed at the end of the file is dropped on loading, as the comparison with the bare
    // value shows.
    const std::string good = writeFile("good", std::string(kDummyCredential) + "\n", 0600);
    setenv(kSetupCredentialsFileVariable, good.c_str(), 1);
    ASSERT_TRUE(NetworkSetupCredentials::load(credentials, problem)) << problem;
    EXPECT_EQ(credentials.password, kDummyCredential);

    // Same content as the accepted file; only the group and world read permission makes it fail,
    // and the message has to name the mode required.
    const std::string open = writeFile("open", std::string(kDummyCredential) + "\n", 0644);
    setenv(kSetupCredentialsFileVariable, open.c_str(), 1);
    EXPECT_FALSE(NetworkSetupCredentials::load(credentials, problem));
    EXPECT_NE(problem.find("0600"), std::string::npos) << problem;
    EXPECT_EQ(problem.find(kDummyCredential), std::string::npos);

    const std::string link = folder_ + "/link";
    // Points to the file that loaded successfully before, so its content and mode cannot be the
    // reason for the refusal.
    ASSERT_EQ(symlink(good.c_str(), link.c_str()), 0);
    setenv(kSetupCredentialsFileVariable, link.c_str(), 1);
    EXPECT_FALSE(NetworkSetupCredentials::load(credentials, problem)) << "a symbolic link is not followed";

    setenv(kSetupCredentialsFileVariable, (folder_ + "/missing").c_str(), 1);
    EXPECT_FALSE(NetworkSetupCredentials::load(credentials, problem));
}

TEST(CredentialsFormat, Base64Of16Bytes)
{
    // 16 bytes encode to 22 characters and two padding signs, 24 in all. The second text has one
    // padding sign, which would mean 17 bytes; the third uses the URL alphabet with - and _; the
    // fourth is one character short.
    EXPECT_TRUE(NetworkSetupCredentials::isWellFormed("abcdefghijklmnopqrst+/=="));
    EXPECT_FALSE(NetworkSetupCredentials::isWellFormed("abcdefghijklmnopqrstu+/="));
    EXPECT_FALSE(NetworkSetupCredentials::isWellFormed("abcdefghijklmnopqrst-_=="));
    EXPECT_FALSE(NetworkSetupCredentials::isWellFormed("abcdefghijklmnopqrst+=="));
    EXPECT_FALSE(NetworkSetupCredentials::isWellFormed(""));
}

// ---------------------------------------------------------------------------------------------
// Platform pieces discovery rests on

TEST(UdpSocket, TruncatedDatagramIsRecognised)
{
    platform::UdpSocket receiver;
    platform::UdpSocket sender;
    // Port 0 again lets the system choose, and localPort reports the result to the sender.
    ASSERT_TRUE(receiver.open() && receiver.bind(kLoopback1, 0));
    ASSERT_TRUE(sender.open() && sender.bind(kLoopback1, 0));
    const std::string big(100, 'b');
    ASSERT_TRUE(sender.sendTo(big.data(), big.size(), kLoopback1, receiver.localPort()));
    ASSERT_TRUE(sender.sendTo("ok", 2, kLoopback1, receiver.localPort()));
    const std::array<const platform::UdpSocket*, 1> set{&receiver};
    std::array<bool, 1> readable{};
    int error = 0;
    // Waits up to 1000 ms and returns how many sockets are readable; one, although two datagrams
    // were sent.
    ASSERT_EQ(platform::pollReadable(set, readable, 1000, error), 1);
    // Smaller than the first datagram on purpose, so that 10 of its 100 bytes fit.
    char buffer[10];
    auto got = receiver.receiveFrom(buffer, sizeof buffer);
    EXPECT_EQ(got.status, platform::UdpSocket::Receive::Truncated);
    // The real length is reported beside the stored one, so a caller can tell how much was lost.
    EXPECT_EQ(got.wireSize, 100u);
    EXPECT_EQ(got.size, 10u);
    // The 90 bytes that did not fit are discarded, so the next read starts at the next datagram
    // and not in the middle of the first.
    got = receiver.receiveFrom(buffer, sizeof buffer);
    EXPECT_EQ(got.status, platform::UdpSocket::Receive::Datagram);
    EXPECT_EQ(std::string(buffer, got.size), "ok");
    EXPECT_EQ(got.fromPort, sender.localPort());
    // With the queue empty the call returns at once instead of waiting, which lets a caller read
    // until nothing is left.
    got = receiver.receiveFrom(buffer, sizeof buffer);
    EXPECT_EQ(got.status, platform::UdpSocket::Receive::WouldBlock);
}

TEST(NetworkAdapters, SystemTableHasLoopback)
{
    // Reads the adapter table of the machine running the test, so only loopback, which is expected
    // to be there, is checked.
    platform::SystemAdapterSource source;
    std::vector<platform::AdapterAddress> addresses;
    ASSERT_EQ(source.listIpv4Addresses(addresses), 0);
    bool found = false;
    for (const auto& a : addresses)
        if (a.address == kLoopback1) {
            found = true;
            EXPECT_TRUE(a.loopback);
            EXPECT_TRUE(a.primary);
            EXPECT_TRUE(a.linkKnown);
            EXPECT_EQ(a.mask, 0xFF000000u);
            EXPECT_EQ(a.interfaceName, "lo");
        }
    // Without this the test would pass on a table that lacks the address, since none of the checks
    // in the loop would run.
    EXPECT_TRUE(found);
}

TEST(NetworkAdapters, AddressTexts)
{
    // The first number sits in the highest byte: 0xC0, 0x00, 0x02 and 0x14 are 192, 0, 2 and 20.
    EXPECT_EQ(platform::ipv4ToText(0xC0000214), "192.0.2.20");
    EXPECT_EQ(platform::ipv4ToText(0), "0.0.0.0");
    // Starts at something other than the expected result, so the parser has to write it.
    platform::Ipv4 value = 1;
    EXPECT_TRUE(platform::ipv4FromText("255.255.255.255", value));
    EXPECT_EQ(value, 0xFFFFFFFFu);
    // Covers a number above 255, too few and too many parts, an empty part, blanks at either end,
    // a sign and a part of four digits. The whole text has to be an address, as nothing is trimmed
    // or ignored.
    for (const char* bad :
         {"256.1.1.1", "1.2.3", "1.2.3.4.5", "1..2.3", " 1.2.3.4", "1.2.3.4 ", "-1.2.3.4", "0001.2.3.4"})
        EXPECT_FALSE(platform::ipv4FromText(bad, value)) << bad;
}

} // namespace
