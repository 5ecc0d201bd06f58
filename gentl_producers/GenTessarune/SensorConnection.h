#pragma once
// One holder's share of a sensor connection.
//
// The SDK hands out one handle per address text: whoever connects to an address that is still connected
// gets the same handle, and a disconnect closes the sensor for every holder of it.  Inside the producer
// several objects may hold the same handle at once (a tag made by the probe by IP, an open device), so the
// producer counts its holders of each handle: every SensorConnection that holds a handle is one holder,
// each holder lets go exactly once (when it is reset, assigned over or destroyed), and the sensor is
// disconnected only when the last holder lets go.  So no holder can cut another one's sensor.
//
// A connect and the disconnect after the last holder of the same address text never overlap: otherwise a
// connect could receive a handle in the moment before it is disconnected.  Different addresses connect
// and disconnect independently.
//
// All SDK calls go through the producer's SDK function table.  Any thread may use the class; one object is
// used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "sdk/control/OrtivaneSDK.h"

namespace GenTLCore::Quorvel {

// How long the product waits for a sensor's connection to come up.  Fixed in normal use; a test that only
// needs a connect to fail shortens them (SetConnectTimeouts).
// Aligned to its size: clang then keeps the process-wide atomic copy lock-free, without libatomic.
struct alignas(8) ConnectTimeouts {
    int32_t openMs = 5000;  // opening a device
    int32_t probeMs = 5000; // the probe of an address ("#ip#..." or the probe key "ip")
};
// The time-outs in use, process-wide.
ConnectTimeouts CurrentConnectTimeouts() noexcept;
// Makes `timeouts` the ones in use and returns the previous ones.
ConnectTimeouts SetConnectTimeouts(ConnectTimeouts timeouts) noexcept;

class SensorConnection {
public:
    // Holds nothing.
    SensorConnection() noexcept = default;
    // Connects to the sensor at `address` (or joins the connection the SDK already has for that text)
    // and becomes one holder of its handle; holds nothing when no connection came up within the time-out.
    static SensorConnection Connect(const std::string& address, int32_t timeout_ms);

    // A copy is one more holder of the same handle.
    SensorConnection(const SensorConnection& other) noexcept;
    SensorConnection& operator=(const SensorConnection& other) noexcept;
    // A move hands this holder's share over; the source then holds nothing.
    SensorConnection(SensorConnection&& other) noexcept;
    SensorConnection& operator=(SensorConnection&& other) noexcept;
    ~SensorConnection();

    // Lets go of the handle now (disconnecting when this was the last holder); then holds nothing.
    void Reset() noexcept;

    SensorHandle_t* Get() const noexcept { return handle_; }
    explicit operator bool() const noexcept { return handle_ != nullptr; }
    // The address text the connection was made with; empty when nothing is held.
    std::string Address() const;

    // Holders of `handle` in this process; 0 for a handle nobody here holds.
    static size_t Holders(SensorHandle_t* handle) noexcept;

    struct Gate;

private:
    SensorConnection(SensorHandle_t* handle, std::shared_ptr<Gate> gate) noexcept
        : handle_(handle), gate_(std::move(gate))
    {
    }

    SensorHandle_t* handle_ = nullptr;
    std::shared_ptr<Gate> gate_; // the address's gate; set exactly when a handle is held
};

} // namespace GenTLCore::Quorvel
