#pragma once
// A discovery peer on 127.0.0.1 for the tests that give discovery a unicast loopback target: it answers
// every request with the datagrams of its current script (after a delay, when asked) and counts the
// requests.  Nothing broadcasts.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/UdpSocket.h"
#include "tools/emulator/DiscoveryResponder.h"

namespace testdiscovery {

class DiscoveryPeer {
public:
    // `delay` stands for a slow sensor: each answer leaves that long after its request.
    explicit DiscoveryPeer(std::vector<std::string> datagrams = {},
                           std::chrono::milliseconds delay = std::chrono::milliseconds(0))
        : datagrams_(std::move(datagrams)), delay_(delay)
    {
        EXPECT_TRUE(socket_.open());
        EXPECT_TRUE(socket_.bind(kLoopback, 0));
        thread_ = std::thread([this] { Run(); });
    }
    ~DiscoveryPeer()
    {
        stop_ = true;
        thread_.join();
    }
    DiscoveryPeer(const DiscoveryPeer&) = delete;
    DiscoveryPeer& operator=(const DiscoveryPeer&) = delete;

    uint16_t Port() const { return socket_.localPort(); }
    int Requests() const { return requests_; }
    // Later requests are answered with these datagrams.
    void ScriptDatagrams(std::vector<std::string> datagrams)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        datagrams_ = std::move(datagrams);
    }
    // Later requests are answered with the details of these sensors, one datagram each.
    void Script(const std::vector<emu::DiscoveryIdentity>& records)
    {
        std::vector<std::string> datagrams;
        for (const emu::DiscoveryIdentity& record : records)
            datagrams.push_back(
                emu::DiscoveryResponder::detailsAnswer(record, "1", emu::DiscoveryFault::None));
        ScriptDatagrams(std::move(datagrams));
    }

private:
    static constexpr platform::Ipv4 kLoopback = 0x7F000001; // 127.0.0.1

    void Run()
    {
        std::vector<char> buffer(65536);
        const std::array<const platform::UdpSocket*, 1> set{&socket_};
        std::array<bool, 1> readable{};
        while (!stop_) {
            int error = 0;
            if (platform::pollReadable(set, readable, 20, error) <= 0)
                continue;
            const auto got = socket_.receiveFrom(buffer.data(), buffer.size());
            if (got.status != platform::UdpSocket::Receive::Datagram)
                continue;
            ++requests_;
            if (delay_.count() > 0)
                std::this_thread::sleep_for(delay_);
            std::vector<std::string> datagrams;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                datagrams = datagrams_;
            }
            for (const std::string& datagram : datagrams)
                socket_.sendTo(datagram.data(), datagram.size(), got.from, got.fromPort);
        }
    }

    std::mutex mutex_;
    std::vector<std::string> datagrams_;
    const std::chrono::milliseconds delay_;
    platform::UdpSocket socket_;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

} // namespace testdiscovery
