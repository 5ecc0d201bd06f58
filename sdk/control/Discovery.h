#pragma once
// Discovery of the sensors on the local IPv4 networks and their network set-up, both by UDP
// broadcast of JSON texts to port 33001, and the process-wide list of the devices found.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/NetworkAdapters.h"
#include "platform/UdpSocket.h"
#include "sdk/control/OrtivaneSDK.h"
#include "sdk/stream/SDKLogger.h"

struct NetworkSetupCredentials;

// The devices of the last discovery, in the order their answers were accepted.
extern std::vector<DeviceInfo_t> deviceList;
extern std::mutex deviceListMutex;

// Where discovery traffic goes. The defaults are the product's; tests give a fixed adapter list and
// a unicast target on loopback so that nothing is ever broadcast on a real network.
struct DiscoveryNetwork {
    std::shared_ptr<platform::AdapterSource> adapters; // null: the system's address table
    platform::Ipv4 target = 0xFFFFFFFFu;               // 255.255.255.255
    uint16_t port = 33001;
    int32_t collectMs = 1000; // the collection window, also the longest single wait
};
void setDiscoveryNetwork(const DiscoveryNetwork& network);
DiscoveryNetwork getDiscoveryNetwork();

// The socket set of one discovery or set-up call: one UDP socket per usable local address.
class DiscoveryBroadcaster {
public:
    static constexpr int32_t kMaxSockets = 20;
    static constexpr size_t kReceiveBufferSize = 8192;
    // A flood of datagrams must not grow the answer list without bound; answers beyond this are
    // read and dropped.
    static constexpr size_t kMaxAnswers = 4096;

    explicit DiscoveryBroadcaster(SDKLogger& logger, DiscoveryNetwork network = getDiscoveryNetwork());
    ~DiscoveryBroadcaster() { close(); }
    DiscoveryBroadcaster(const DiscoveryBroadcaster&) = delete;
    DiscoveryBroadcaster& operator=(const DiscoveryBroadcaster&) = delete;

    // Opens one broadcast socket per primary, non-loopback address (at most 20); false when none
    // could be opened, the address table cannot be read, or a socket step failed.
    bool openBroadcastSockets();
    // Sends `request` from every socket, then collects datagram texts for the collection window.
    bool broadcastAndCollect(const std::string& request, std::vector<std::string>& answers);
    // Closes every slot that holds a socket.
    void close();

    int32_t socketCount() const { return socketCount_; }
    // The port each open socket is bound to, in slot order (for tests).
    std::vector<uint16_t> boundPorts() const;

private:
    SDKLogger& logger_;
    DiscoveryNetwork network_;
    std::array<platform::UdpSocket, kMaxSockets> sockets_;
    int32_t socketCount_ = 0;
};

// Request texts.
std::string discoveryGetRequest(uint64_t id);
std::string networkSetRequest(uint64_t id, const char* articleNumber, const char* serialNumber,
                              const char* ip, const char* mask, const char* gateway,
                              const char* userDefinedName, const NetworkSetupCredentials& credentials);
// Writes `text` as the contents of a JSON string (quotation mark, backslash and control characters
// escaped; every other byte unchanged).
void appendJsonStringContents(std::string& out, std::string_view text);

bool sendDiscoveryGet(DiscoveryBroadcaster& set, std::vector<std::string>& answers);
bool sendNetworkSet(DiscoveryBroadcaster& set, std::vector<std::string>& answers, const char* articleNumber,
                    const char* serialNumber, const char* ip, const char* mask, const char* gateway,
                    const char* userDefinedName);

// Copies a JSON string into a text field: at most size - 1 bytes, zero-filled after; anything that
// is not a JSON string (missing, null, number, ...) leaves the field empty.
void copyJsonString(const nlohmann::json* value, char* destination, size_t size);

enum class AnswerVerdict { Accepted, Skipped, Malformed };
// Reads one discovery answer into `record`. Skipped: a required value is missing or the device type
// is not accepted (no log line). Malformed: `error` holds the JSON library's text.
AnswerVerdict parseDiscoveryAnswer(std::string_view text, DeviceInfo_t& record, std::string& error);
// Reads one set-up answer. Accepted with `result` set from its status word; Malformed otherwise.
AnswerVerdict parseSetupAnswer(std::string_view text, int32_t& result, std::string& error);
// Status word of a set-up answer -> SDK result code.
int32_t setupStatusResult(const std::string& configuration);

// The work of the three exported functions (they add only the exception barrier).
int32_t updateDeviceList(int32_t* count);
int32_t getDeviceInfo(int32_t index, DeviceInfo_t* info);
int32_t setupDeviceNetwork(const char* articleNumber, const char* serialNumber, const char* ip,
                           const char* mask, const char* gateway, const char* userDefinedName);

// The texts of one field of every listed device, in list order, under the list's mutex.
enum class DeviceListField { SerialNumber, Ip, ArticleNumber };
std::vector<std::string> deviceListTexts(DeviceListField field);
