#pragma once
// Shared fixtures of the GenTL runtime tests: captured debugger output, assertion handlers that throw or
// count (each records what it sees, see AssertionRecord.h), and the installation of the test product's
// branding, whose answers a test chooses.

#include <gtest/gtest.h>

#include <atomic>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/DebugOutput.h"
#include "tests/gentl/AssertionRecord.h"
#include "tests/gentl_product/TestBranding.h"
#include "vezer_izov/runtime/ErrorHandling.h"
#include "vezer_izov/runtime/GenTLBranding.h"
#include "vezer_izov/runtime/Logger.h"
#include "vezer_izov/runtime/MiscUtils.h"

namespace gentl_test {

// True when another thread cannot take `lock` now: a recursive lock the calling thread holds (or one
// another thread holds).
template <class Lock> bool TakenElsewhereThan(Lock& lock)
{
    bool taken = true;
    std::thread([&] {
        taken = lock.try_lock();
        if (taken)
            lock.unlock();
    }).join();
    return !taken;
}

// A pointer as the trace writes it (sixteen upper-case hex digits), written independently of the code
// under test.
inline std::string Hex16(const void* p)
{
    char text[32];
    std::snprintf(text, sizeof text, "%016" PRIXPTR, reinterpret_cast<uintptr_t>(p));
    return text;
}

// The calling thread's last error; a check fails when none is recorded.
inline GenTLCore::LastErrorInfo LastError()
{
    GenTLCore::LastErrorInfo info;
    EXPECT_TRUE(GenTLCore::GetLastErrorInfo(info));
    return info;
}

// The calling thread's last error is the one given.
inline void ExpectLastError(GC_ERROR code, const std::string& text)
{
    GenTLCore::LastErrorInfo info;
    ASSERT_TRUE(GenTLCore::GetLastErrorInfo(info));
    EXPECT_EQ(info.code, code);
    EXPECT_EQ(info.text, text);
}

// Collects every line sent to the debugger output while it lives.
class CapturedOutput {
public:
    CapturedOutput()
    {
        previous_ = platform::SetDebugOutputSink([this](std::string_view line) {
            std::lock_guard<std::mutex> guard(mutex_);
            lines_.emplace_back(line);
        });
    }
    ~CapturedOutput() { platform::SetDebugOutputSink(std::move(previous_)); }
    std::vector<std::string> Lines()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return lines_;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        lines_.clear();
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
    platform::DebugOutputSink previous_;
};

struct AssertionFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline void ThrowingHandler(const char* condition, const char* source, int line)
{
    RecordAssertion(condition, source, line);
    throw AssertionFailure(condition);
}

inline std::atomic<int> g_assertions_seen{0};
inline std::string g_last_assertion; // written by the test's own thread only
inline void CountingHandler(const char* condition, const char* source, int line)
{
    RecordAssertion(condition, source, line);
    g_last_assertion = condition;
    g_assertions_seen.fetch_add(1);
}

// Installs an assertion handler for the life of the object.
class ScopedAssertionHandler {
public:
    explicit ScopedAssertionHandler(GenTLCore::AssertionHandler h)
        : previous_(GenTLCore::SetAssertionHandler(h))
    {
        g_assertions_seen = 0;
        g_last_assertion.clear();
    }
    ~ScopedAssertionHandler() { GenTLCore::SetAssertionHandler(previous_); }

private:
    GenTLCore::AssertionHandler previous_;
};

// Sets the log level for the life of the object.
class ScopedLogLevel {
public:
    explicit ScopedLogLevel(uint32_t level) : previous_(GenTLCore::GetLogLevel())
    {
        GenTLCore::SetLogLevel(level);
    }
    ~ScopedLogLevel() { GenTLCore::SetLogLevel(previous_); }

private:
    uint32_t previous_;
};

// Installs a branding for the life of the object and uninstalls it afterwards.
class ScopedBranding {
public:
    explicit ScopedBranding(TestBranding* branding) : branding_(branding)
    {
        GenTLCore::GetBrandingControl()->Configure(branding_);
    }
    ~ScopedBranding()
    {
        GenTLCore::GetBrandingControl()->Configure(GenTLCore::SmartPointer<GenTLCore::GenTLBranding>());
    }
    TestBranding& Get() { return static_cast<TestBranding&>(*branding_); }

private:
    GenTLCore::SmartPointer<GenTLCore::GenTLBranding> branding_;
};

} // namespace gentl_test
