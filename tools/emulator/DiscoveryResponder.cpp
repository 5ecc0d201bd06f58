/*
 * Answers JSON discovery requests over UDP in place of a sensor, on a thread of its own that polls
 * the socket and passes each datagram to handle. A GET reports the configured identity, and an
 * accepted SET changes that identity, so later GETs show the new values. The configured fault can
 * silence, truncate, enlarge or falsify answers. The mutex guards the identity, fault, setup
 * status and request list, which callers use while the thread runs.
 */
#include "tools/emulator/DiscoveryResponder.h"

#include <array>
#include <vector>

#include <nlohmann/json.hpp>

namespace emu {

using nlohmann::json;

namespace {

// Larger than any receive buffer a client of this protocol uses, and still one UDP datagram.
constexpr size_t kOversizedAnswer = 20000;

// The quotes are part of the compared text: "ERROR" with its quotes is a failure, while the bare
// word counts as success.
bool isFailureStatus(const std::string& status)
{
    for (const char* word : {"\"ERROR\"", "\"BUSY\"", "\"INVALID_USER_NAME\"", "\"INVALID_NETWORK_CONFIG\"",
                             "\"NOT_AUTHORIZED\""})
        if (status == word)
            return true;
    return false;
}

// The result points into `object`, so it is valid only while that value lives and stays unchanged.
const json* member(const json& object, const char* key)
{
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A missing member and one of another type both read as an empty string.
std::string text(const json* value)
{
    return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

} // namespace

DiscoveryResponder::DiscoveryResponder(DiscoveryResponderConfig config) : config_(std::move(config)) {}

DiscoveryResponder::~DiscoveryResponder()
{
    stop();
}

bool DiscoveryResponder::start()
{
    platform::Ipv4 address = 0;
    if (!platform::ipv4FromText(config_.bindAddress, address))
        return false;
    if (!socket_.open() || !socket_.setReuseAddress(true) || !socket_.bind(address, config_.port)) {
        socket_.close();
        return false;
    }
    // Read back after the bind, because with a configured port of 0 the system picks the number.
    port_ = socket_.localPort();
    // Cleared before the thread starts; left true by an earlier stop(), it would end run() at
    // once.
    stopping_ = false;
    thread_ = std::thread([this] { run(); });
    return true;
}

void DiscoveryResponder::stop()
{
    stopping_ = true;
    if (thread_.joinable())
        thread_.join();
    // Closed only after the join, as run() uses the socket until it returns.
    socket_.close();
}

DiscoveryIdentity DiscoveryResponder::identity() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return config_.identity;
}

void DiscoveryResponder::setFault(DiscoveryFault fault)
{
    std::lock_guard<std::mutex> lock(mutex_);
    config_.fault = fault;
}

void DiscoveryResponder::setSetupStatus(const std::string& status)
{
    std::lock_guard<std::mutex> lock(mutex_);
    config_.setupStatus = status;
}

std::vector<std::string> DiscoveryResponder::requests() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::string DiscoveryResponder::detailsAnswer(const DiscoveryIdentity& identity, const std::string& id,
                                              DiscoveryFault fault)
{
    // The text breaks off right after the serialNumber key, so no parser can complete it.
    if (fault == DiscoveryFault::MalformedJson)
        return R"({"action":"GET","id":")" + id + R"(","results":{"deviceDetails":{"serialNumber":)";
    json details = {
        {"serialNumber", identity.serialNumber},
        {"articleNumber", identity.articleNumber},
        {"mac", identity.mac},
        {"network", {{"ip", identity.ip}, {"mask", identity.mask}, {"gateway", identity.gateway}}},
        {"deviceType",
         fault == DiscoveryFault::UnknownDeviceType ? std::string("3D Camera") : identity.deviceType},
        {"deviceStatus", {{"state", identity.state}}},
        {"firmwareVersion", identity.firmwareVersion},
        {"hardwareVersion", identity.hardwareVersion},
        {"userDefinedName", identity.userDefinedName},
        {"oruappConnectedTo", identity.connectedTo},
        {"authentication", identity.authentication},
    };
    if (fault == DiscoveryFault::Oversized)
        details["padding"] = std::string(kOversizedAnswer, 'x');
    json answer = {{"action", "GET"}, {"id", id}, {"results", {{"deviceDetails", details}}}};
    return answer.dump();
}

void DiscoveryResponder::run()
{
    // Larger than the biggest UDP payload over IPv4 (65507 bytes), so no request is cut.
    std::vector<char> buffer(65536);
    const std::array<const platform::UdpSocket*, 1> set{&socket_};
    std::array<bool, 1> readable{};
    while (!stopping_) {
        int error = 0;
        if (platform::pollReadable(set, readable, 50, error) <= 0)
            continue;
        const auto got = socket_.receiveFrom(buffer.data(), buffer.size());
        if (got.status != platform::UdpSocket::Receive::Datagram)
            continue;
        handle(std::string(buffer.data(), got.size), got.from, got.fromPort);
    }
}

void DiscoveryResponder::handle(const std::string& request, platform::Ipv4 from, uint16_t fromPort)
{
    std::string answer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Recorded before any check, so requests() also lists those that get no answer.
        requests_.push_back(request);
        if (config_.fault == DiscoveryFault::Silent)
            return;
        // With exceptions turned off by the last argument, bad input gives a discarded value and
        // the thread goes on.
        const json parsed = json::parse(request, nullptr, false);
        if (parsed.is_discarded() || !parsed.is_object())
            return;
        const std::string action = text(member(parsed, "action"));
        const std::string id = text(member(parsed, "id"));
        const json* parameters = member(parsed, "parameters");
        if (action == "GET" && parameters != nullptr && member(*parameters, "deviceDetails") != nullptr) {
            answer = detailsAnswer(config_.identity, id, config_.fault);
        } else if (action == "SET" && parameters != nullptr) {
            DiscoveryIdentity& identity = config_.identity;
            if (text(member(parsed, "articleNumber")) != identity.articleNumber ||
                text(member(parsed, "serialNumber")) != identity.serialNumber)
                return; // addressed to another sensor
            const json* configuration = member(*parameters, "configuration");
            const json* network = configuration ? member(*configuration, "network") : nullptr;
            const json* credentials = member(*parameters, "credentials");
            std::string status = config_.setupStatus;
            // A missing network block is reported ahead of wrong credentials. When a credential is
            // required, username and password must both equal it plus a newline: "abc" is met only
            // by "abc\n" in each.
            if (network == nullptr) {
                status = "\"INVALID_NETWORK_CONFIG\"";
            } else if (!config_.requiredCredential.empty() &&
                       (credentials == nullptr ||
                        text(member(*credentials, "username")) != config_.requiredCredential + "\n" ||
                        text(member(*credentials, "password")) != config_.requiredCredential + "\n")) {
                status = "\"NOT_AUTHORIZED\"";
            }
            // Any status outside the failure list applies the change. Fields the request leaves
            // out become empty rather than keeping their old value.
            if (!isFailureStatus(status)) {
                identity.ip = text(member(*network, "ip"));
                identity.mask = text(member(*network, "mask"));
                identity.gateway = text(member(*network, "gateway"));
                identity.userDefinedName = text(member(*configuration, "userDefinedName"));
            }
            answer = json{{"action", "SET"}, {"id", id}, {"results", {{"configuration", status}}}}.dump();
        } else {
            return;
        }
    }
    // Sent after the lock is released, so a slow send does not hold up callers of the accessors.
    socket_.sendTo(answer.data(), answer.size(), from, fromPort);
}

} // namespace emu
