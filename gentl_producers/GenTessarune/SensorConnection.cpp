#include "gentl_producers/GenTessarune/SensorConnection.h"

#include <atomic>
#include <map>
#include <mutex>
#include <utility>

#include "gentl_producers/GenTessarune/SdkFunctions.h"
#include "vezer_izov/runtime/MiscUtils.h"

namespace GenTLCore::Quorvel {

// Serialises the connects of one address text with the disconnect after its last holder.
struct SensorConnection::Gate {
    explicit Gate(std::string text) : address(std::move(text)) {}
    ~Gate();
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;

    const std::string address;
    std::mutex serial;
};

namespace {

struct Registry {
    std::mutex mutex; // never held while a gate is taken or an SDK function runs
    std::map<SensorHandle_t*, size_t> holders;
    // A gate lives as long as a holder or a connect uses it; its entry goes with it.
    std::map<std::string, std::weak_ptr<SensorConnection::Gate>, std::less<>> gates;
};

std::atomic<ConnectTimeouts> g_connect_timeouts{ConnectTimeouts{}};

// Holders may let go while the process exits, after static objects are gone: never destroyed.
Registry& TheRegistry()
{
    static Registry* registry = new Registry;
    return *registry;
}

std::shared_ptr<SensorConnection::Gate> GateFor(const std::string& address)
{
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    std::weak_ptr<SensorConnection::Gate>& slot = registry.gates[address];
    std::shared_ptr<SensorConnection::Gate> gate = slot.lock();
    if (!gate) {
        gate = std::make_shared<SensorConnection::Gate>(address);
        slot = gate;
    }
    return gate;
}

} // namespace

SensorConnection::Gate::~Gate()
{
    // A connect may already have put a new gate for the same address in the slot.
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    const auto it = registry.gates.find(address);
    if (it != registry.gates.end() && it->second.expired())
        registry.gates.erase(it);
}

ConnectTimeouts CurrentConnectTimeouts() noexcept
{
    return g_connect_timeouts.load(std::memory_order_acquire);
}

ConnectTimeouts SetConnectTimeouts(ConnectTimeouts timeouts) noexcept
{
    return g_connect_timeouts.exchange(timeouts, std::memory_order_acq_rel);
}

SensorConnection SensorConnection::Connect(const std::string& address, int32_t timeout_ms)
{
    std::shared_ptr<Gate> gate = GateFor(address);
    std::lock_guard<std::mutex> serial(gate->serial);
    SensorHandle_t* handle = Sdk().Connect(address.c_str(), timeout_ms);
    if (handle == nullptr)
        return {};
    try {
        Registry& registry = TheRegistry();
        std::lock_guard<std::mutex> lock(registry.mutex);
        ++registry.holders[handle];
    } catch (...) {
        // Only a new entry allocates, so nobody here holds the handle: leave nothing connected.
        Sdk().Disconnect(handle);
        throw;
    }
    return SensorConnection(handle, std::move(gate));
}

SensorConnection::SensorConnection(const SensorConnection& other) noexcept
    : handle_(other.handle_), gate_(other.gate_)
{
    if (handle_ == nullptr)
        return;
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    const auto it = registry.holders.find(handle_);
    // The source is a holder, so its handle is counted.
    GENTL_ASSERT_TEXT(it != registry.holders.end(), "Copying a sensor connection nobody holds");
    if (it != registry.holders.end())
        ++it->second;
}

SensorConnection& SensorConnection::operator=(const SensorConnection& other) noexcept
{
    if (this != &other) {
        SensorConnection copy(other);
        *this = std::move(copy);
    }
    return *this;
}

SensorConnection::SensorConnection(SensorConnection&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), gate_(std::move(other.gate_))
{
}

SensorConnection& SensorConnection::operator=(SensorConnection&& other) noexcept
{
    if (this != &other) {
        Reset();
        handle_ = std::exchange(other.handle_, nullptr);
        gate_ = std::move(other.gate_);
    }
    return *this;
}

SensorConnection::~SensorConnection()
{
    Reset();
}

void SensorConnection::Reset() noexcept
{
    if (handle_ == nullptr)
        return;
    SensorHandle_t* const handle = std::exchange(handle_, nullptr);
    const std::shared_ptr<Gate> gate = std::move(gate_); // outlives the lock below
    Registry& registry = TheRegistry();
    {
        // Another holder remains: nothing to serialise.
        std::lock_guard<std::mutex> lock(registry.mutex);
        const auto it = registry.holders.find(handle);
        if (it != registry.holders.end() && it->second > 1) {
            --it->second;
            return;
        }
    }
    std::lock_guard<std::mutex> serial(gate->serial);
    bool last = false;
    {
        std::lock_guard<std::mutex> lock(registry.mutex);
        const auto it = registry.holders.find(handle);
        GENTL_ASSERT_TEXT(it != registry.holders.end(), "Releasing a sensor connection nobody holds");
        if (it != registry.holders.end() && --it->second == 0) {
            registry.holders.erase(it);
            last = true;
        }
    }
    if (last)
        Sdk().Disconnect(handle); // the result does not matter: the sensor may be gone already
}

std::string SensorConnection::Address() const
{
    return gate_ ? gate_->address : std::string();
}

size_t SensorConnection::Holders(SensorHandle_t* handle) noexcept
{
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    const auto it = registry.holders.find(handle);
    return it == registry.holders.end() ? 0 : it->second;
}

} // namespace GenTLCore::Quorvel
