// Address texts of sensors: four decimal numbers, leading zeros allowed and never octal.  A text with
// leading zeros reaches the same sensor as the plain text, through a core of its own (cores are kept
// by their address text).
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "platform/TcpSocket.h"
#include "sdk/control/OrtivaneSDK.h"
#include "tests/sdk_control/SdkTestEnvironment.h"

namespace {

using namespace std::chrono_literals;

constexpr int32_t kConnectTimeoutMs = 3000;

TEST(AddressTexts, FourDecimalNumbersWithOrWithoutLeadingZeros)
{
    struct Case {
        const char* text;
        const char* address; // dotted form of the result; null: refused
    };
    const Case cases[] = {
        {"127.0.0.201", "127.0.0.201"},
        {"127.000.000.201", "127.0.0.201"},
        {"192.168.001.010", "192.168.1.10"}, // decimal ten, not octal eight
        {"010.0.0.08", "10.0.0.8"},          // 08 would not even be octal
        {"0.0.0.0", "0.0.0.0"},
        {"255.255.255.255", "255.255.255.255"},
        {"256.0.0.1", nullptr},
        {"1.2.3.0256", nullptr}, // four digits
        {"1.2.3", nullptr},
        {"1.2.3.4.5", nullptr},
        {"1", nullptr},
        {"1..3.4", nullptr},
        {"1.2.3.", nullptr},
        {".1.2.3", nullptr},
        {"0x7f.0.0.1", nullptr},
        {"+1.2.3.4", nullptr},
        {" 1.2.3.4", nullptr},
        {"1.2.3.4 ", nullptr},
        {"1.2.3.-4", nullptr},
        {"", nullptr},
        {"OfflineMode", nullptr},
    };
    for (const Case& c : cases) {
        uint32_t address = 0xDEADBEEF;
        const bool read = ParseIPv4Address(c.text, address);
        EXPECT_EQ(read, c.address != nullptr) << c.text;
        if (read && c.address != nullptr) {
            char dotted[INET_ADDRSTRLEN] = {};
            in_addr in{};
            in.s_addr = address;
            ASSERT_NE(inet_ntop(AF_INET, &in, dotted, sizeof dotted), nullptr);
            EXPECT_STREQ(dotted, c.address) << c.text;
        }
    }
    // A zero byte inside the text ends nothing: the whole text must be an address.
    uint32_t address = 0;
    EXPECT_FALSE(ParseIPv4Address(std::string_view("1.2.3.4\0"
                                                   "5",
                                                   9),
                                  address));
}

// "127.a.b.c" written with every number in three digits.
std::string withLeadingZeros(const std::string& address)
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    EXPECT_EQ(std::sscanf(address.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d), 4);
    char padded[32];
    std::snprintf(padded, sizeof padded, "%03u.%03u.%03u.%03u", a, b, c, d);
    return padded;
}

TEST(AddressTexts, LeadingZerosReachTheSameSensorThroughACoreOfTheirOwn)
{
    sdktest::privateAppData();
    const std::string plain = emu::uniqueLoopbackAddress();
    const std::string padded = withLeadingZeros(plain);
    ASSERT_NE(padded, plain);
    auto emulator = sdktest::startEmulator(plain, 10.0);

    SensorHandle_t* zeros = Ortivane_Connect(padded.c_str(), kConnectTimeoutMs);
    ASSERT_NE(zeros, nullptr) << padded;
    ASSERT_EQ(Ortivane_WriteData(zeros, "SetExposureTime=4321"), 0);
    EXPECT_EQ(emulator->featureValue("ExposureTime").value_or(""), "4321");
    char buffer[32] = {};
    ASSERT_EQ(Ortivane_ReadData(zeros, "GetExposureTime", buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "4321");
    EXPECT_EQ(Ortivane_Disconnect(zeros), 0);

    // The plain text finds the same sensor.
    emulator->clearCommands();
    SensorHandle_t* same = Ortivane_Connect(plain.c_str(), kConnectTimeoutMs);
    ASSERT_NE(same, nullptr);
    EXPECT_TRUE(emulator->waitForCommand("GetXmlDescriptor", testwait::kDeadline));
    ASSERT_EQ(Ortivane_WriteData(same, "SetExposureTime=1234"), 0);
    EXPECT_EQ(emulator->featureValue("ExposureTime").value_or(""), "1234");

    // Both texts at once: two cores, two handles.
    SensorHandle_t* again = Ortivane_Connect(padded.c_str(), kConnectTimeoutMs);
    ASSERT_NE(again, nullptr);
    EXPECT_NE(again, same);
    EXPECT_EQ(Ortivane_Disconnect(again), 0);
    EXPECT_EQ(Ortivane_Disconnect(same), 0);
    emulator->stop();
}

} // namespace
