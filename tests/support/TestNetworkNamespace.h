#pragma once
// A network namespace made by a test for itself and deleted with the object, so links, addresses and
// routes can be set up without touching the machine's own interfaces.  Needs root and iproute2; a test
// that cannot have one is skipped with the reason Create gives.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

class TestNetworkNamespace {
public:
    TestNetworkNamespace() = default;
    TestNetworkNamespace(const TestNetworkNamespace&) = delete;
    TestNetworkNamespace& operator=(const TestNetworkNamespace&) = delete;
    ~TestNetworkNamespace()
    {
        // Deleting the namespace removes the links inside it (and the peers of its veth links).
        if (made_)
            Shell("ip netns del " + name_);
    }

    // Makes the namespace; false with the reason when this process cannot.
    bool Create(std::string& why)
    {
        if (::geteuid() != 0) {
            why = "network namespaces need root";
            return false;
        }
        static std::atomic<int> serial{0};
        name_ = "ortn" + std::to_string(::getpid()) + "x" + std::to_string(serial++);
        if (!Shell("ip netns add " + name_)) {
            why = "'ip netns add' failed (no permission or no iproute2)";
            return false;
        }
        made_ = true;
        return true;
    }

    // Runs "ip -n <namespace> <arguments>"; true when it succeeded.
    bool Ip(const std::string& arguments) const { return Shell("ip -n " + name_ + " " + arguments); }

    // Runs `work` on a thread that has entered the namespace, so the sockets it opens live there.
    // False when the thread could not enter it (then `work` does not run).
    bool Run(const std::function<void()>& work) const
    {
        bool entered = false;
        std::thread thread([&] {
            const int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                return;
            const bool joined = ::setns(fd, CLONE_NEWNET) == 0;
            ::close(fd);
            if (!joined)
                return;
            entered = true;
            work();
        });
        thread.join();
        return entered;
    }

    const std::string& Name() const { return name_; }

    static bool Shell(const std::string& command)
    {
        return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
    }

private:
    std::string name_;
    bool made_ = false;
};
