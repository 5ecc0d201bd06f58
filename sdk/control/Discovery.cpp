/*
 * Finds sensors and changes their network settings by sending a JSON request from every usable
 * local address and reading whatever comes back within a time window. Both updateDeviceList and
 * setupDeviceNetwork take the same path: a DiscoveryBroadcaster opens its sockets,
 * sendDiscoveryGet or sendNetworkSet builds the request and gathers raw answer texts, the sockets
 * close, and only then are the texts parsed. Accepted discovery answers become records in
 * deviceList, which getDeviceInfo and deviceListTexts read under deviceListMutex, so they see
 * nothing until a discovery has run. The network configuration has its own mutex, and each
 * broadcaster works on a copy taken at its construction.
 */
#include "sdk/control/Discovery.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/OwnerOnlyFile.h"
#include "sdk/control/NetworkSetupCredentials.h"
#include "sdk/stream/SDKError.h"

using nlohmann::json;

// Hold deviceListMutex for each access: updateDeviceList clears and refills the vector, which
// invalidates references and iterators into it. An index is therefore good only until the next
// discovery.
std::vector<DeviceInfo_t> deviceList;
std::mutex deviceListMutex;

namespace {

std::mutex networkMutex;
// The function-local static is built on first use, so it is ready even when called during the
// start-up of another source file. It hands out a bare reference, so the caller must hold
// networkMutex for as long as it uses it.
DiscoveryNetwork& currentNetwork()
{
    static DiscoveryNetwork network;
    return network;
}

// The device types this SDK serves, compared exactly.
constexpr const char* kAcceptedDeviceTypes[] = {"3D Sensor", "Tessarune", "G4"};

enum class Scope { Details, Network };
// Describes one text member of DeviceInfo_t by its byte offset and capacity, so that a single loop
// in parseDiscoveryAnswer can fill them all. `scope` tells which JSON object holds the key: the
// details themselves or the "network" object inside them.
struct TextField {
    const char* key;
    Scope scope;
    size_t offset;
    size_t size;
};
// Offset and size come from the same member name, so they follow the struct when a field is moved
// or resized.
#define ORT_FIELD(key, scope, member)                                                                        \
    TextField                                                                                                \
    {                                                                                                        \
        key, scope, offsetof(DeviceInfo_t, member), sizeof(DeviceInfo_t::member)                             \
    }
// Every text field but `state`, which lives in its own object with rules of its own.
const TextField kTextFields[] = {
    ORT_FIELD("serialNumber", Scope::Details, serialNumber),
    ORT_FIELD("articleNumber", Scope::Details, articleNumber),
    ORT_FIELD("mac", Scope::Details, mac),
    ORT_FIELD("ip", Scope::Network, ip),
    ORT_FIELD("mask", Scope::Network, mask),
    ORT_FIELD("gateway", Scope::Network, gateway),
    ORT_FIELD("deviceType", Scope::Details, deviceType),
    ORT_FIELD("firmwareVersion", Scope::Details, firmwareVersion),
    ORT_FIELD("hardwareVersion", Scope::Details, hardwareVersion),
    ORT_FIELD("userDefinedName", Scope::Details, userDefinedName),
    ORT_FIELD("oruappConnectedTo", Scope::Details, oruappConnectedTo),
};
#undef ORT_FIELD

// Looks `key` up in `object`: nothing for a missing key. A value that is not an object fails the
// look-up the way the JSON library reports it (its at() throws a type error for non-objects).
const json* find(const json& object, const char* key)
{
    // Without this check a const find() on, say, an array would just return end(), and a wrongly
    // shaped answer would pass for one with a missing key: Skipped in silence instead of Malformed
    // and logged.
    if (!object.is_object())
        (void)object.at(key);
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A JSON null counts as absent, the same as a missing key.
bool present(const json* value)
{
    return value != nullptr && !value->is_null();
}

// Set-up status words, with the quotation marks the sensor puts inside the string.
struct StatusWord {
    const char* text;
    int32_t result;
};
// Matched whole by setupStatusResult, inner quotation marks included. Two different words share
// ARGUMENT_OUT_OF_RANGE, so the result code alone does not tell a bad user name from a bad network
// configuration.
const StatusWord kStatusWords[] = {
    {"\"ERROR\"", UNHANDLED},
    {"\"BUSY\"", DEVICE_BUSY},
    {"\"INVALID_USER_NAME\"", ARGUMENT_OUT_OF_RANGE},
    {"\"INVALID_NETWORK_CONFIG\"", ARGUMENT_OUT_OF_RANGE},
    {"\"NOT_AUTHORIZED\"", NOT_AUTHORIZED},
};

} // namespace

void setDiscoveryNetwork(const DiscoveryNetwork& network)
{
    std::lock_guard<std::mutex> lock(networkMutex);
    currentNetwork() = network;
}

// Returns a copy made under the lock, so a later setDiscoveryNetwork affects only broadcasters
// built after it. The copied shared_ptr also keeps a replaced adapter source alive until the
// broadcaster using it is gone.
DiscoveryNetwork getDiscoveryNetwork()
{
    std::lock_guard<std::mutex> lock(networkMutex);
    return currentNetwork();
}

// ------------------------------------------------------------------------------------------------
// Socket set

DiscoveryBroadcaster::DiscoveryBroadcaster(SDKLogger& logger, DiscoveryNetwork network)
    : logger_(logger), network_(std::move(network))
{
}

// Fills slots from the front, with socketCount_ as the next free index. On failure the sockets
// opened so far stay open until close() or the destructor, so the caller only has to let the
// object go out of scope.
bool DiscoveryBroadcaster::openBroadcastSockets()
{
    socketCount_ = 0;
    std::vector<platform::AdapterAddress> addresses;
    platform::SystemAdapterSource system;
    platform::AdapterSource& source = network_.adapters ? *network_.adapters : system;
    if (source.listIpv4Addresses(addresses) != 0)
        return false;
    for (const platform::AdapterAddress& entry : addresses) {
        if (entry.address == 0 || !entry.primary || !entry.linkKnown)
            continue;
        // Addresses hold their first octet in the top byte: 0xC0A80105 prints as 192.168.1.5.
        logger_.LogMessage(INFO, "New network card IP for broadcast found %u.%u.%u.%u", entry.address >> 24,
                           (entry.address >> 16) & 0xFFu, (entry.address >> 8) & 0xFFu,
                           entry.address & 0xFFu);
        // Loopback is logged but never used; an interface that is down cannot send, and one failed
        // send would fail the whole discovery.
        if (entry.loopback || !entry.up)
            continue;
        if (socketCount_ >= kMaxSockets)
            continue; // still logged above, never used
        platform::UdpSocket& socket = sockets_[static_cast<size_t>(socketCount_)];
        if (!socket.open()) {
            logger_.LogMessage(INFO, "%s", "Error, Could not open socket");
            return false;
        }
        if (!socket.setBroadcast(true)) {
            logger_.LogMessage(INFO, "%s", "Error, Could not set socket options");
            ++socketCount_; // still open: the caller's close() releases it
            return false;
        }
        // Binding to the interface's own address ties the slot to that address, and port 0 lets
        // the system choose a free port, so several discoveries can run at once. Answers come back
        // to that port.
        if (!socket.bind(entry.address, 0)) {
            logger_.LogMessage(INFO, "%s", "Error, Could not bind socket");
            socket.close();
            return false;
        }
        ++socketCount_;
    }
    // With no usable address there is nothing to send from, which is reported as a failure rather
    // than as an empty discovery.
    return socketCount_ > 0;
}

// Returns true even when nobody answered; false means a send, the poll or a receive failed. Texts
// gathered before a failure stay in `answers`.
bool DiscoveryBroadcaster::broadcastAndCollect(const std::string& request, std::vector<std::string>& answers)
{
    for (platform::UdpSocket& socket : sockets_) {
        if (socket.isOpen() && !socket.sendTo(request.data(), request.size(), network_.target, network_.port))
            return false;
    }

    // Every slot goes in, open or not, so that readable[i] always speaks of sockets_[i].
    std::array<const platform::UdpSocket*, kMaxSockets> pollSet{};
    for (size_t i = 0; i < sockets_.size(); ++i)
        pollSet[i] = &sockets_[i];
    std::array<bool, kMaxSockets> readable{};
    std::vector<char> buffer(kReceiveBufferSize);
    bool floodReported = false;
    // A zero or negative setting becomes 0, and the loop then ends on its first check: the request
    // is sent but no answer is read.
    const int32_t window = network_.collectMs > 0 ? network_.collectMs : 0;
    const int64_t start = steadyClockMs();
    for (;;) {
        // The window is checked only between polls, and each poll may itself wait a full window.
        // With 1000 ms, an answer at 900 ms starts another wait that can last until about 1900 ms,
        // so a call may take nearly two windows.
        if (steadyClockMs() - start >= window)
            return true;
        int error = 0;
        const int ready = platform::pollReadable(pollSet, readable, window, error);
        if (ready < 0) {
            std::fprintf(stderr, "Error in connection or timeout\n");
            return false;
        }
        // A whole window passed in silence, so collecting ends as a success.
        if (ready == 0)
            return true;
        for (size_t i = 0; i < sockets_.size(); ++i) {
            if (!readable[i])
                continue;
            std::memset(buffer.data(), 0, buffer.size());
            const platform::UdpSocket::Received got = sockets_[i].receiveFrom(buffer.data(), buffer.size());
            switch (got.status) {
            case platform::UdpSocket::Receive::WouldBlock:
                break; // readiness without a datagram (for example a dropped checksum failure)
            case platform::UdpSocket::Receive::Failed:
                std::fprintf(stderr, "recvfrom() failed with error code%d\n", got.error);
                return false;
            case platform::UdpSocket::Receive::Truncated:
                // One stray datagram must not spoil the whole discovery.
                logger_.LogMessage(WARN, "Skipping discovery datagram of %zu bytes (larger than %zu)",
                                   got.wireSize, buffer.size());
                break;
            case platform::UdpSocket::Receive::Datagram:
                // An empty datagram carries no text to parse, so it is not kept as an answer.
                if (got.size == 0)
                    break;
                // The datagram has already been taken off the socket, so dropping it here keeps
                // the queue moving. The flag limits the warning to one per call.
                if (answers.size() >= kMaxAnswers) {
                    if (!floodReported)
                        logger_.LogMessage(WARN, "Too many discovery answers; further answers are dropped");
                    floodReported = true;
                    break;
                }
                // The text ends at the first NUL byte or at the datagram's size, whichever comes
                // first, so a sensor may send its JSON with or without a terminator.
                answers.emplace_back(buffer.data(), strnlen(buffer.data(), got.size));
                break;
            }
        }
    }
}

void DiscoveryBroadcaster::close()
{
    for (platform::UdpSocket& socket : sockets_)
        socket.close();
}

std::vector<uint16_t> DiscoveryBroadcaster::boundPorts() const
{
    std::vector<uint16_t> ports;
    for (const platform::UdpSocket& socket : sockets_)
        if (socket.isOpen())
            ports.push_back(socket.localPort());
    return ports;
}

// ------------------------------------------------------------------------------------------------
// Requests

void appendJsonStringContents(std::string& out, std::string_view text)
{
    static const char hex[] = "0123456789abcdef";
    for (const char c : text) {
        // Plain char may be signed, and then UTF-8 bytes from 0x80 up would be negative, compare
        // below 0x20 and be escaped by mistake. As unsigned they reach the last branch and pass
        // through unchanged.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (byte < 0x20) {
                out += "\\u00";
                out += hex[byte >> 4];
                out += hex[byte & 0x0F];
            } else {
                out += c;
            }
        }
    }
}

std::string discoveryGetRequest(uint64_t id)
{
    std::string request = R"({"action":"GET","id":")";
    request += std::to_string(id);
    request += R"(","parameters":{"deviceDetails":null}})";
    return request;
}

// Builds the text by hand in a fixed key order. Each caller-supplied string goes through
// appendJsonStringContents, so a quotation mark in a device name cannot end its JSON string early.
// The pointers must not be null, since each is turned into a string_view; setupDeviceNetwork
// checks that beforehand.
std::string networkSetRequest(uint64_t id, const char* articleNumber, const char* serialNumber,
                              const char* ip, const char* mask, const char* gateway,
                              const char* userDefinedName, const NetworkSetupCredentials& credentials)
{
    std::string request;
    request.reserve(512);
    request += R"({"action":"SET","articleNumber":")";
    appendJsonStringContents(request, articleNumber);
    request += R"(","serialNumber":")";
    appendJsonStringContents(request, serialNumber);
    request += R"(","id":")";
    request += std::to_string(id);
    request += R"(","parameters":{"configuration":{"network":{"gateway":")";
    appendJsonStringContents(request, gateway);
    request += R"(","ip":")";
    appendJsonStringContents(request, ip);
    request += R"(","mask":")";
    appendJsonStringContents(request, mask);
    request += R"(","method":"PERSISTENT_IP","nic_name":""},"userDefinedName":")";
    appendJsonStringContents(request, userDefinedName);
    request += R"("},"credentials":{"password":")";
    appendJsonStringContents(request, credentials.password);
    // In a raw string literal \n is a backslash and an n, that is, the JSON escape. The sensor
    // thus receives the password, and below it the user name, with a line feed as the last
    // character of the value.
    request += R"(\n","username":")";
    appendJsonStringContents(request, credentials.userName);
    request += R"(\n"}}})";
    return request;
}

bool sendDiscoveryGet(DiscoveryBroadcaster& set, std::vector<std::string>& answers)
{
    return set.broadcastAndCollect(discoveryGetRequest(static_cast<uint64_t>(steadyClockMs())), answers);
}

bool sendNetworkSet(DiscoveryBroadcaster& set, std::vector<std::string>& answers, const char* articleNumber,
                    const char* serialNumber, const char* ip, const char* mask, const char* gateway,
                    const char* userDefinedName)
{
    NetworkSetupCredentials credentials;
    std::string problem;
    // A failed load is only a warning: the request still goes out, and the sensor's answer decides
    // the result, for example NOT_AUTHORIZED.
    if (!NetworkSetupCredentials::load(credentials, problem))
        getLogger().LogMessage(WARN, "Network set-up without credentials: %s", problem.c_str());
    std::string request = networkSetRequest(static_cast<uint64_t>(steadyClockMs()), articleNumber,
                                            serialNumber, ip, mask, gateway, userDefinedName, credentials);
    const bool ok = set.broadcastAndCollect(request, answers);
    // The request text contains the password, so it is overwritten once the broadcast has
    // returned, whether or not that succeeded.
    platform::secureWipe(request);
    return ok;
}

// ------------------------------------------------------------------------------------------------
// Answers

void copyJsonString(const json* value, char* destination, size_t size)
{
    // Needed before the arithmetic below: with a size of 0, size - 1 would wrap to a huge number
    // and the copy would overrun the field.
    if (size == 0)
        return;
    std::memset(destination, 0, size);
    if (value == nullptr || !value->is_string())
        return;
    const std::string& text = value->get_ref<const std::string&>();
    // The last byte stays zero from the memset, so the field is always terminated. For a field of
    // 8, a text of 10 bytes is cut to its first 7. The cut counts bytes, so it may split a
    // multi-byte character.
    std::memcpy(destination, text.data(), text.size() < size - 1 ? text.size() : size - 1);
}

// The order of checks decides the verdict. A missing "results", "deviceDetails" or "network" makes
// at() throw, giving Malformed, while a missing or null serial number, address or article number
// gives Skipped. `record` is written only on Accepted.
AnswerVerdict parseDiscoveryAnswer(std::string_view text, DeviceInfo_t& record, std::string& error)
{
    try {
        const json answer = json::parse(text);
        const json& details = answer.at("results").at("deviceDetails");
        if (!present(find(details, "serialNumber")))
            return AnswerVerdict::Skipped;
        const json& network = details.at("network");
        if (!present(find(network, "ip")))
            return AnswerVerdict::Skipped;
        if (!present(find(details, "articleNumber")))
            return AnswerVerdict::Skipped;

        const json* type = find(details, "deviceType");
        // A missing or null type becomes an empty string, which matches no accepted type and is
        // skipped. A type that is present but not a string throws here and makes the answer
        // Malformed.
        const std::string deviceType = present(type) ? type->get<std::string>() : std::string();
        bool accepted = false;
        for (const char* known : kAcceptedDeviceTypes)
            accepted = accepted || deviceType == known;
        if (!accepted)
            return AnswerVerdict::Skipped;

        // Filled in a local first, so an exception halfway cannot leave the caller with a partly
        // written record. Zeroing it also clears members and padding that no answer sets.
        DeviceInfo_t filled;
        std::memset(&filled, 0, sizeof filled);
        filled.size = ORTIVANE_DEVICE_INFO_SIZE;
        auto* base = reinterpret_cast<char*>(&filled);
        for (const TextField& field : kTextFields) {
            const json& scope = field.scope == Scope::Network ? network : details;
            copyJsonString(find(scope, field.key), base + field.offset, field.size);
        }
        const json* status = find(details, "deviceStatus");
        // The status is optional, and without it `state` stays empty. If it is there but is not an
        // object, find throws and the whole answer is rejected.
        if (present(status))
            copyJsonString(find(*status, "state"), filled.state, sizeof filled.state);
        const json* authentication = find(details, "authentication");
        // Only a JSON true gives 1; a missing value, null, a number or the string "true" gives 0.
        filled.authentication =
            authentication != nullptr && authentication->is_boolean() && authentication->get<bool>() ? 1 : 0;
        record = filled;
        return AnswerVerdict::Accepted;
    } catch (const std::exception& e) {
        error = e.what();
        return AnswerVerdict::Malformed;
    }
}

// Any text that matches no known word, such as an echoed configuration, counts as SUCCESS.
int32_t setupStatusResult(const std::string& configuration)
{
    for (const StatusWord& word : kStatusWords)
        if (configuration == word.text)
            return word.result;
    return SUCCESS;
}

AnswerVerdict parseSetupAnswer(std::string_view text, int32_t& result, std::string& error)
{
    try {
        const json answer = json::parse(text);
        result = setupStatusResult(answer.at("results").at("configuration").get<std::string>());
        return AnswerVerdict::Accepted;
    } catch (const std::exception& e) {
        error = e.what();
        return AnswerVerdict::Malformed;
    }
}

// ------------------------------------------------------------------------------------------------
// The three calls

int32_t updateDeviceList(int32_t* count)
{
    if (count == nullptr)
        return ARGUMENT_NULLPTR;
    // Held through the whole broadcast, so getDeviceInfo and deviceListTexts wait until the new
    // list is complete. The broadcaster's constructor takes networkMutex while this one is held;
    // code that needs both must lock them in this order.
    std::lock_guard<std::mutex> lock(deviceListMutex);
    // Cleared before any socket is opened: a discovery that fails leaves an empty list rather than
    // stale devices, and *count is then not written.
    deviceList.clear();
    SDKLogger& logger = getLogger();
    std::vector<std::string> answers;
    {
        DiscoveryBroadcaster set(logger);
        if (!set.openBroadcastSockets() || !sendDiscoveryGet(set, answers))
            return SOCKET_COMMUNICATION;
    }
    for (const std::string& text : answers) {
        DeviceInfo_t record;
        std::string error;
        switch (parseDiscoveryAnswer(text, record, error)) {
        case AnswerVerdict::Accepted:
            // Duplicates are not looked for: a sensor whose answer arrives through two sockets is
            // listed twice.
            deviceList.push_back(record);
            break;
        case AnswerVerdict::Malformed:
            logger.LogMessage(ERROR, "Skipping malformed device discovery response: %s", error.c_str());
            break;
        case AnswerVerdict::Skipped:
            break;
        }
    }
    *count = static_cast<int32_t>(deviceList.size());
    return SUCCESS;
}

// `info->size` is both input and output: the caller sets it to the size of its own structure
// before the call and finds in it afterwards how many bytes were filled.
int32_t getDeviceInfo(int32_t index, DeviceInfo_t* info)
{
    if (info == nullptr)
        return ARGUMENT_NULLPTR;
    std::lock_guard<std::mutex> lock(deviceListMutex);
    if (index < 0 || static_cast<size_t>(index) >= deviceList.size())
        return ARGUMENT_INVALID;
    uint32_t size;
    std::memcpy(&size, &info->size, sizeof size);
    if (size < ORTIVANE_DEVICE_INFO_MIN_SIZE)
        return ARGUMENT_INVALID;
    // The smaller size wins, so a caller with a shorter structure is not written past its end, and
    // one with a longer structure keeps its extra bytes untouched.
    const uint32_t n = size < ORTIVANE_DEVICE_INFO_SIZE ? size : ORTIVANE_DEVICE_INFO_SIZE;
    std::memcpy(info, &deviceList[static_cast<size_t>(index)], n);
    // The copy above has just overwritten the caller's size with the record's full size, so the
    // number of bytes really copied is put back. This must stay after the copy.
    std::memcpy(&info->size, &n, sizeof n);
    return SUCCESS;
}

// Leaves deviceList and its mutex alone, so the list keeps showing the old address until the next
// updateDeviceList.
int32_t setupDeviceNetwork(const char* articleNumber, const char* serialNumber, const char* ip,
                           const char* mask, const char* gateway, const char* userDefinedName)
{
    if (articleNumber == nullptr || serialNumber == nullptr || ip == nullptr || mask == nullptr ||
        gateway == nullptr || userDefinedName == nullptr)
        return ARGUMENT_NULLPTR;
    SDKLogger& logger = getLogger();
    std::vector<std::string> answers;
    {
        DiscoveryBroadcaster set(logger);
        if (!set.openBroadcastSockets() ||
            !sendNetworkSet(set, answers, articleNumber, serialNumber, ip, mask, gateway, userDefinedName))
            return SOCKET_COMMUNICATION;
    }
    for (const std::string& text : answers) {
        int32_t result = SOCKET_COMMUNICATION;
        std::string error;
        // The first well-formed answer decides the result, even if it is an error code, and later
        // ones are not read. Malformed answers are logged and passed over; if no other is left,
        // the result is SOCKET_COMMUNICATION, the same as when nobody answered.
        if (parseSetupAnswer(text, result, error) == AnswerVerdict::Accepted)
            return result;
        logger.LogMessage(ERROR, "Skipping malformed device configuration response: %s", error.c_str());
    }
    return SOCKET_COMMUNICATION;
}

// Returns copies, so the caller can use them after the lock is released and after the list has
// changed.
std::vector<std::string> deviceListTexts(DeviceListField field)
{
    std::lock_guard<std::mutex> lock(deviceListMutex);
    std::vector<std::string> texts;
    texts.reserve(deviceList.size());
    for (const DeviceInfo_t& record : deviceList) {
        const char* text = field == DeviceListField::SerialNumber ? record.serialNumber
                           : field == DeviceListField::Ip         ? record.ip
                                                                  : record.articleNumber;
        // Takes at most 64 bytes, stopping earlier at the terminator that copyJsonString leaves in
        // each field.
        texts.emplace_back(text, strnlen(text, 64));
    }
    return texts;
}
