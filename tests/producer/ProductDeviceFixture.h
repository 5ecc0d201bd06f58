#pragma once
// The product's library opened as TLOpen leaves it, an emulated sensor on a loopback address of its own,
// and the product's local devices made for tags of that sensor and opened and closed through the
// library's handle pool, as the call layer does it.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "gentl_producers/GenTessarune/DeviceTagQV.h"
#include "gentl_producers/GenTessarune/GenTLLibraryQV.h"
#include "gentl_producers/GenTessarune/GenTLLocalDeviceQV.h"
#include "gentl_producers/GenTessarune/SensorConnection.h"
#include "tests/gentl/GenTLTestSupport.h"
#include "tests/producer/ProducerFixture.h"
#include "vezer_izov/modules/GenTLLibrary.h"
#include "vezer_izov/modules/GenTLSystem.h"
#include "vezer_izov/runtime/ErrorHandling.h"
#include "vezer_izov/runtime/GenTLBranding.h"

namespace producer_test {

using GenTLCore::SmartPointer;
using GenTLCore::Quorvel::DeviceTagQV;
using GenTLCore::Quorvel::GenTLLocalDeviceQV;

inline constexpr size_t kLogHeaderWidth = 48; // log line header before the text

// Short connect time-outs for a test that only needs a connect to fail, while it lives; the product's
// own ones again after.
class ShortConnectTimeouts {
public:
    ShortConnectTimeouts() : previous_(GenTLCore::Quorvel::SetConnectTimeouts({kShortMs, kShortMs})) {}
    ~ShortConnectTimeouts() { GenTLCore::Quorvel::SetConnectTimeouts(previous_); }
    ShortConnectTimeouts(const ShortConnectTimeouts&) = delete;
    ShortConnectTimeouts& operator=(const ShortConnectTimeouts&) = delete;

private:
    static constexpr int32_t kShortMs = 300;
    GenTLCore::Quorvel::ConnectTimeouts previous_;
};

// The texts of the captured log lines written under `tag`.
inline std::vector<std::string> LogTexts(gentl_test::CapturedOutput& out, const std::string& tag)
{
    std::vector<std::string> texts;
    for (const std::string& line : out.Lines()) {
        if (line.rfind(tag, 0) != 0 || line.size() <= kLogHeaderWidth)
            continue;
        std::string text = line.substr(kLogHeaderWidth);
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        texts.push_back(text);
    }
    return texts;
}

using gentl_test::LastError;

class ProductDeviceFixture : public ProducerFixture {
protected:
    void SetUp() override
    {
        ProducerFixture::SetUp();
        GenTLCore::GetBrandingControl()->Configure(GenTLCore::CreateProductBranding());
        library = GenTLCore::CreateProductLibrary();
        ASSERT_EQ(library->InitLib(), GC_ERR_SUCCESS);
        SmartPointer<GenTLCore::GenTLSystem> system;
        ASSERT_EQ(library->SysOpen(system), GC_ERR_SUCCESS);
        ASSERT_EQ(library->Register(system, GENTL_INVALID_HANDLE, &hsys), GC_ERR_SUCCESS);
    }
    void TearDown() override
    {
        // The pool closes every open device with its events first.
        if (library && library->IsInitialized())
            library->CloseLib();
        devices.clear();
        GenTLCore::Quorvel::InstallDeviceParts(nullptr);
        GenTLCore::GetBrandingControl()->Configure(SmartPointer<GenTLCore::GenTLBranding>());
        ProducerFixture::TearDown();
    }

    // A tag of the fixture's sensor as discovery lists it: free, reachable, named.
    SmartPointer<DeviceTagQV> SensorTag()
    {
        SmartPointer<DeviceTagQV> tag(new DeviceTagQV());
        tag->ip_address = address;
        tag->article_number = "QV-3D-1200-01";
        tag->serial_number = "22110042";
        tag->firmware_version = "2.4.1";
        tag->hardware_version = "1.0.3";
        tag->mac_address = "02:00:5e:10:00:42";
        tag->subnet_mask = "255.0.0.0";
        tag->gateway = "127.0.0.254";
        tag->user_defined_name = "emulated sensor";
        tag->reachable = true;
        return tag;
    }
    // Made and finished as the interface makes a device.
    SmartPointer<GenTLLocalDeviceQV> MakeDevice(const SmartPointer<DeviceTagQV>& tag)
    {
        SmartPointer<GenTLLocalDeviceQV> device(new GenTLLocalDeviceQV(tag));
        device->FinishConstruction();
        devices.push_back(device);
        return device;
    }
    // IFOpenDevice's open through the pool; the device's handle on success.
    GC_ERROR Open(const SmartPointer<GenTLLocalDeviceQV>& device, void*& hdev,
                  DEVICE_ACCESS_FLAGS flags = DEVICE_ACCESS_CONTROL)
    {
        device->SetRequestedAccess(flags);
        hdev = nullptr;
        return library->Register(device, hsys, &hdev);
    }
    // DevClose through the pool: the device's events and ports first.
    void Close(void* hdev)
    {
        EXPECT_EQ(library->Unregister<GenTLCore::GenTLLocalDevice>(hdev), GC_ERR_SUCCESS);
    }
    // GCRegisterEvent on the device's handle.
    SmartPointer<GenTLCore::GenTLEvent> RegisterEvent(const SmartPointer<GenTLLocalDeviceQV>& device,
                                                      void* hdev, EVENT_TYPE type)
    {
        SmartPointer<GenTLCore::GenTLEvent> event;
        EXPECT_EQ(device->RegisterEvent(type, event), GC_ERR_SUCCESS);
        if (!event)
            return event;
        void* hevt = nullptr;
        EXPECT_EQ(library->Register(event, hdev, &hevt), GC_ERR_SUCCESS);
        return event;
    }
    // The event's next item within the wait, else an empty vector.
    static std::vector<uint8_t> NextEvent(GenTLCore::GenTLEvent& event, uint64_t wait_ms)
    {
        std::vector<uint8_t> item(512);
        size_t size = item.size();
        if (event.GetEventData(item.data(), &size, wait_ms) != GC_ERR_SUCCESS)
            return {};
        item.resize(size);
        return item;
    }
    static uint32_t ReadU32(GenTLCore::GenTLPort& port, uint64_t address)
    {
        uint32_t value = 0xDEADBEEF;
        size_t size = sizeof value;
        EXPECT_EQ(port.ReadPort(address, &value, &size), GC_ERR_SUCCESS) << std::hex << address;
        return value;
    }
    static GC_ERROR WriteU32(GenTLCore::GenTLPort& port, uint64_t address, uint32_t value)
    {
        size_t size = sizeof value;
        return port.WritePort(address, &value, &size);
    }

    SmartPointer<GenTLCore::GenTLLibrary> library;
    void* hsys = nullptr;
    std::vector<SmartPointer<GenTLLocalDeviceQV>> devices;
};

} // namespace producer_test
