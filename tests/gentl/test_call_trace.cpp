// The call-tracing service over a recording fake service: the exact "Called" and "...returned" lines,
// every argument and result passed through unchanged, nothing written below log level 4, the wrapped
// service's own failure line between a call's two lines, outputs read only within the caller's buffers,
// and lines that do not change under a consumer's digit-grouping locale.

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <functional>
#include <locale>
#include <sstream>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "tests/gentl/GenTLTestSupport.h"
#include "vezer_izov/api/GenTLSrvLogged.h"
#include "vezer_izov/runtime/ErrorHandling.h"

namespace {

using gentl_test::Hex16;

using namespace GenTLCore;

static_assert(std::is_abstract_v<GenTLSrv> && std::has_virtual_destructor_v<GenTLSrv>);

void* Handle(uintptr_t value)
{
    return reinterpret_cast<void*>(value);
}

// Raw bits of an argument as the caller gave it.
template <typename T> uint64_t Raw(T a)
{
    if constexpr (std::is_pointer_v<T>)
        return reinterpret_cast<uintptr_t>(a);
    else if constexpr (std::is_signed_v<T>)
        return static_cast<uint64_t>(static_cast<int64_t>(a));
    else
        return static_cast<uint64_t>(a);
}

template <typename... A> std::vector<uint64_t> RawArgs(A... a)
{
    return {Raw(a)...};
}

// Records every call with its arguments and answers with `result` after running `action` (which writes
// the outputs a test wants, or reports a failure).
class RecordingService : public GenTLSrv {
public:
    struct Call {
        std::string name;
        std::vector<uint64_t> args;
    };

    explicit RecordingService(int* deletions = nullptr) : deletions_(deletions) {}
    ~RecordingService() override
    {
        if (deletions_ != nullptr)
            ++*deletions_;
    }

#define RECORDING_SERVICE_OPERATION(name, params, args)                                                      \
    GC_ERROR name params override                                                                            \
    {                                                                                                        \
        return Record(#name, RawArgs args);                                                                  \
    }
    GENTL_FUNCTION_TABLE(RECORDING_SERVICE_OPERATION)
#undef RECORDING_SERVICE_OPERATION

    std::vector<Call> calls;
    GC_ERROR result = GC_ERR_SUCCESS;
    std::function<void()> action;

private:
    GC_ERROR Record(const char* name, std::vector<uint64_t> args)
    {
        calls.push_back({name, std::move(args)});
        if (action)
            action();
        return result;
    }
    int* deletions_;
};

constexpr std::string_view kHeaderStart = "TLCall      Info    ";
constexpr size_t kHeaderLength = 48;

// The text of each "TLCall" line after its header, without the line feed; other tags as "<tag>".
std::vector<std::string> Bodies(const std::vector<std::string>& lines)
{
    std::vector<std::string> out;
    for (const std::string& line : lines) {
        if (line.compare(0, kHeaderStart.size(), kHeaderStart) != 0) {
            out.push_back("<" + line.substr(0, line.find(' ')) + ">");
            continue;
        }
        EXPECT_EQ(line.back(), '\n') << line;
        out.push_back(line.substr(kHeaderLength, line.size() - kHeaderLength - 1));
    }
    return out;
}

// Distinct values for every parameter of an operation: integers count up, pointers point into zeroed
// storage of their own (the trace reads through them).
class ArgumentSource {
public:
    template <typename T> T Next()
    {
        const size_t index = next_++;
        if constexpr (std::is_pointer_v<T>)
            return reinterpret_cast<T>(storage_[index]);
        else
            return static_cast<T>(0x1000 + 0x11 * index);
    }

private:
    alignas(8) unsigned char storage_[8][64] = {};
    size_t next_ = 0;
};

template <typename F> struct Invoker;
template <typename... A> struct Invoker<GC_ERROR(A...)> {
    // Calls fn with fresh distinct arguments; `raw` receives what was passed.
    template <typename Fn> static GC_ERROR Call(Fn&& fn, std::vector<uint64_t>& raw)
    {
        ArgumentSource source;
        std::tuple<A...> args{source.Next<A>()...};
        raw = std::apply([](auto... a) { return RawArgs(a...); }, args);
        return std::apply(fn, args);
    }
};

class CallTraceTest : public ::testing::Test {
protected:
    RecordingService fake_;
    GenTLSrvLogged logged_{&fake_};
};

TEST_F(CallTraceTest, EveryOperationPassesItsArgumentsAndResultThrough)
{
    for (uint32_t level : {3u, 4u, 6u}) {
        SCOPED_TRACE("level " + std::to_string(level));
        gentl_test::ScopedLogLevel scoped(level);
        gentl_test::CapturedOutput out;
        GC_ERROR result = -20000;
        size_t operations = 0;
#define CHECK_PASS_THROUGH(op, params, arg_list)                                                             \
    {                                                                                                        \
        fake_.calls.clear();                                                                                 \
        fake_.result = --result;                                                                             \
        std::vector<uint64_t> given;                                                                         \
        const GC_ERROR answer =                                                                              \
            Invoker<GC_ERROR params>::Call([this](auto... a) { return logged_.op(a...); }, given);           \
        EXPECT_EQ(answer, result) << #op;                                                                    \
        ASSERT_EQ(fake_.calls.size(), 1u) << #op;                                                            \
        EXPECT_EQ(fake_.calls[0].name, #op);                                                                 \
        EXPECT_EQ(fake_.calls[0].args, given) << #op;                                                        \
        ++operations;                                                                                        \
    }
        GENTL_FUNCTION_TABLE(CHECK_PASS_THROUGH)
#undef CHECK_PASS_THROUGH
        EXPECT_EQ(operations, 64u);
        const std::vector<std::string> bodies = Bodies(out.Lines());
        if (level < 4) {
            EXPECT_TRUE(bodies.empty()) << bodies.front();
            continue;
        }
        // Two lines per call, in the order of the function table.
        ASSERT_EQ(bodies.size(), 2 * operations);
        size_t k = 0;
        result = -20000;
#define CHECK_LINES(op, params, arg_list)                                                                    \
    EXPECT_EQ(bodies[2 * k].rfind("Called " #op " (", 0), 0u) << bodies[2 * k];                              \
    EXPECT_EQ(bodies[2 * k].back(), ')') << bodies[2 * k];                                                   \
    EXPECT_EQ(bodies[2 * k + 1].rfind("...returned " + std::to_string(--result) + " [Unknown]", 0), 0u)      \
        << bodies[2 * k + 1];                                                                                \
    ++k;
        GENTL_FUNCTION_TABLE(CHECK_LINES)
#undef CHECK_LINES
    }
}

TEST(CallTrace, DeletingTheTraceLeavesTheWrappedServiceAlone)
{
    int deletions = 0;
    RecordingService fake(&deletions);
    delete new GenTLSrvLogged(&fake);
    EXPECT_EQ(deletions, 0);
    gentl_test::ScopedLogLevel level(4);
    gentl_test::CapturedOutput out;
    GenTLSrvLogged again(&fake);
    EXPECT_EQ(again.GCInitLib(), GC_ERR_SUCCESS);
    EXPECT_EQ(fake.calls.size(), 1u);
    EXPECT_EQ(out.Lines().size(), 2u);
}

// One traced call: what it expects to see, filled in by the case itself since lines hold addresses.
struct Expected {
    std::string call;
    std::string returned;
};
struct LineCase {
    const char* what;
    std::function<Expected(RecordingService&, GenTLSrv&)> run;
};

std::vector<LineCase> LineCases()
{
    const void* const h = Handle(0x7F00AB12CD34);
    const std::string H = Hex16(h);
    return {
        {"no arguments",
         [](RecordingService&, GenTLSrv& s) -> Expected {
             s.GCInitLib();
             return {"Called GCInitLib ()", "...returned 0 [GC_ERR_SUCCESS]"};
         }},
        {"size query with a custom command",
         [](RecordingService& f, GenTLSrv& s) -> Expected {
             INFO_DATATYPE type = -7;
             size_t size = 0;
             f.action = [&] {
                 type = INFO_DATATYPE_STRING;
                 size = 12;
             };
             s.GCGetInfo(1000, &type, nullptr, &size);
             return {"Called GCGetInfo (iInfoCmd=1000 [Unknown], piType=" + Hex16(&type) +
                         ", pBuffer=0000000000000000, piSize=" + Hex16(&size) + " [0])",
                     "...returned 0 [GC_ERR_SUCCESS], *piType=1 [INFO_DATATYPE_STRING], *pBuffer={ null }, "
                     "*piSize=12"};
         }},
        {"get-info value decoded by its type",
         [h, H](RecordingService& f, GenTLSrv& s) -> Expected {
             INFO_DATATYPE type = 0;
             uint64_t value = 0;
             size_t size = sizeof value;
             f.action = [&] {
                 type = INFO_DATATYPE_UINT64;
                 value = 1234567;
             };
             s.DSGetInfo(const_cast<void*>(h), STREAM_INFO_NUM_DELIVERED, &type, &value, &size);
             return {"Called DSGetInfo (hDataStream=" + H +
                         ", iInfoCmd=1 [STREAM_INFO_NUM_DELIVERED], piType=" + Hex16(&type) +
                         ", pBuffer=" + Hex16(&value) + ", piSize=" + Hex16(&size) + " [8])",
                     "...returned 0 [GC_ERR_SUCCESS], *piType=8 [INFO_DATATYPE_UINT64], *pBuffer=1234567, "
                     "*piSize=8"};
         }},
        {"floating-point value and part index",
         [h, H](RecordingService& f, GenTLSrv& s) -> Expected {
             INFO_DATATYPE type = INFO_DATATYPE_FLOAT64;
             double value = 0;
             size_t size = sizeof value;
             f.action = [&] { value = 1234.5; };
             s.DSGetBufferPartInfo(const_cast<void*>(h), Handle(0xB0), 2, BUFFER_PART_INFO_DATA_PURPOSE_ID,
                                   &type, &value, &size);
             return {"Called DSGetBufferPartInfo (hDataStream=" + H +
                         ", hBuffer=00000000000000B0, iPartIndex=2, iInfoCmd=13 "
                         "[BUFFER_PART_INFO_DATA_PURPOSE_ID], "
                         "piType=" +
                         Hex16(&type) + ", pBuffer=" + Hex16(&value) + ", piSize=" + Hex16(&size) + " [8])",
                     "...returned 0 [GC_ERR_SUCCESS], *piType=9 [INFO_DATATYPE_FLOAT64], *pBuffer=1234.5, "
                     "*piSize=8"};
         }},
        {"get-info with a null type pointer",
         [h, H](RecordingService&, GenTLSrv& s) -> Expected {
             char buffer[8] = "abc";
             size_t size = sizeof buffer;
             s.TLGetInfo(const_cast<void*>(h), TL_INFO_VENDOR, nullptr, buffer, &size);
             return {
                 "Called TLGetInfo (hTL=" + H +
                     ", iInfoCmd=1 [TL_INFO_VENDOR], piType=0000000000000000, pBuffer=" + Hex16(buffer) +
                     ", piSize=" + Hex16(&size) + " [8])",
                 "...returned 0 [GC_ERR_SUCCESS], *piType={ null }, *pBuffer={ unknown command datatype }, "
                 "*piSize=8"};
         }},
        {"open failing before initialisation shows what the caller left",
         [](RecordingService& f, GenTLSrv& s) -> Expected {
             void* tl = Handle(0x1234);
             f.result = GC_ERR_NOT_INITIALIZED;
             s.TLOpen(&tl);
             return {"Called TLOpen (phTL=" + Hex16(&tl) + ")",
                     "...returned -1002 [GC_ERR_NOT_INITIALIZED], *phTL=0000000000001234"};
         }},
        {"null output handle pointer",
         [](RecordingService& f, GenTLSrv& s) -> Expected {
             f.result = GC_ERR_INVALID_PARAMETER;
             s.TLOpen(nullptr);
             return {"Called TLOpen (phTL=0000000000000000)",
                     "...returned -1009 [GC_ERR_INVALID_PARAMETER], *phTL={ null }"};
         }},
        {"register read with its readings",
         [h, H](RecordingService& f, GenTLSrv& s) -> Expected {
             unsigned char data[4] = {};
             size_t size = 4;
             f.action = [&] { std::memset(data, 0xFF, sizeof data); };
             s.GCReadPort(const_cast<void*>(h), 65536, data, &size);
             return {
                 "Called GCReadPort (hPort=" + H + ", iAddress=0x10000, pBuffer=" + Hex16(data) +
                     ", piSize=" + Hex16(&size) + " [4])",
                 "...returned 0 [GC_ERR_SUCCESS], *pBuffer={ ff ff ff ff } [4294967295U, -1S], *piSize=4"};
         }},
        {"failed register read leaving no bytes",
         [h, H](RecordingService& f, GenTLSrv& s) -> Expected {
             unsigned char data[4] = {9, 9, 9, 9};
             size_t size = 4;
             f.result = GC_ERR_IO;
             f.action = [&] { size = 0; };
             s.GCReadPort(const_cast<void*>(h), 0xF0000000u, data, &size);
             return {"Called GCReadPort (hPort=" + H + ", iAddress=0xf0000000, pBuffer=" + Hex16(data) +
                         ", piSize=" + Hex16(&size) + " [4])",
                     "...returned -1010 [GC_ERR_IO], *pBuffer={ }, *piSize=0"};
         }},
        {"register write shows its data in the call line",
         [h, H](RecordingService&, GenTLSrv& s) -> Expected {
             const unsigned char data[2] = {0x01, 0x80};
             size_t size = 2;
             s.GCWritePort(const_cast<void*>(h), 0, data, &size);
             return {"Called GCWritePort (hPort=" + H +
                         ", iAddress=0x0, *pBuffer={ 01 80 } [32769U, -32767S], piSize=" + Hex16(&size) +
                         " [2])",
                     "...returned 0 [GC_ERR_SUCCESS], *piSize=2"};
         }},
        {"long input id, access flag, output handle",
         [h, H](RecordingService& f, GenTLSrv& s) -> Expected {
             const std::string id(300, 'd');
             void* device = nullptr;
             f.action = [&] { device = Handle(0xD0); };
             s.IFOpenDevice(const_cast<void*>(h), id.c_str(), DEVICE_ACCESS_EXCLUSIVE, &device);
             return {"Called IFOpenDevice (hIface=" + H + ", *sDeviceID=" + std::string(128, 'd') +
                         "..., iOpenFlag=4 [DEVICE_ACCESS_EXCLUSIVE], phDevice=" + Hex16(&device) + ")",
                     "...returned 0 [GC_ERR_SUCCESS], *phDevice=00000000000000D0"};
         }},
        {"null input id",
         [h, H](RecordingService&, GenTLSrv& s) -> Expected {
             void* iface = nullptr;
             s.TLOpenInterface(const_cast<void*>(h), nullptr, &iface);
             return {"Called TLOpenInterface (hTL=" + H + ", *sIfaceID={ null }, phIface=" + Hex16(&iface) +
                         ")",
                     "...returned 0 [GC_ERR_SUCCESS], *phIface=0000000000000000"};
         }},
        {"output text with its size",
         [h, H](RecordingService& f, GenTLSrv& s) -> Expected {
             char id[32] = {};
             size_t size = sizeof id;
             f.action = [&] {
                 std::memcpy(id, "IF_3", 5);
                 size = 5;
             };
             s.TLGetInterfaceID(const_cast<void*>(h), 3, id, &size);
             return {"Called TLGetInterfaceID (hTL=" + H + ", iIndex=3, sInterfaceID=" + Hex16(id) +
                         ", piSize=" + Hex16(&size) + " [32])",
                     "...returned 0 [GC_ERR_SUCCESS], *sInterfaceID=IF_3, *piSize=5"};
         }},
        {"changed flag: any non-zero byte is true, and no asterisk",
         [h, H](RecordingService& f, GenTLSrv& s) -> Expected {
             bool8_t changed = 0;
             f.action = [&] { changed = 2; };
             s.TLUpdateInterfaceList(const_cast<void*>(h), &changed, 500);
             return {"Called TLUpdateInterfaceList (hTL=" + H + ", pbChanged=" + Hex16(&changed) +
                         ", iTimeout=500)",
                     "...returned 0 [GC_ERR_SUCCESS], pbChanged=true"};
         }},
        {"changed flag pointer null",
         [h, H](RecordingService&, GenTLSrv& s) -> Expected {
             s.IFUpdateDeviceList(const_cast<void*>(h), nullptr, GENTL_INFINITE);
             return {"Called IFUpdateDeviceList (hIface=" + H +
                         ", pbChanged=0000000000000000, iTimeout=18446744073709551615)",
                     "...returned 0 [GC_ERR_SUCCESS], pbChanged={ null }"};
         }},
        {"interface info hides the id it passes on",
         [h, H](RecordingService& f, GenTLSrv& s) -> Expected {
             const char* id = "IF_ID";
             INFO_DATATYPE type = INFO_DATATYPE_STRING;
             char name[16] = "Loopback";
             size_t size = 9;
             s.TLGetInterfaceInfo(const_cast<void*>(h), id, INTERFACE_INFO_DISPLAYNAME, &type, name, &size);
             EXPECT_EQ(f.calls.back().args[1], Raw(id));
             return {"Called TLGetInterfaceInfo (hTL=" + H +
                         ", iInfoCmd=1 [INTERFACE_INFO_DISPLAYNAME], piType=" + Hex16(&type) +
                         ", pBuffer=" + Hex16(name) + ", piSize=" + Hex16(&size) + " [9])",
                     "...returned 0 [GC_ERR_SUCCESS], *piType=1 [INFO_DATATYPE_STRING], *pBuffer=Loopback, "
                     "*piSize=9"};
         }},
        {"device info hides the id it passes on",
         [h, H](RecordingService& f, GenTLSrv& s) -> Expected {
             const char* id = "DEV_ID";
             INFO_DATATYPE type = INFO_DATATYPE_INT32;
             int32_t status = DEVICE_ACCESS_STATUS_READWRITE;
             size_t size = 4;
             s.IFGetDeviceInfo(const_cast<void*>(h), id, DEVICE_INFO_ACCESS_STATUS, &type, &status, &size);
             EXPECT_EQ(f.calls.back().args[1], Raw(id));
             return {
                 "Called IFGetDeviceInfo (hIface=" + H + ", iInfoCmd=5 [DEVICE_INFO_ACCESS_STATUS], piType=" +
                     Hex16(&type) + ", pBuffer=" + Hex16(&status) + ", piSize=" + Hex16(&size) + " [4])",
                 "...returned 0 [GC_ERR_SUCCESS], *piType=5 [INFO_DATATYPE_INT32], *pBuffer=1, *piSize=4"};
         }},
        {"last error with its code name and text",
         [](RecordingService& f, GenTLSrv& s) -> Expected {
             GC_ERROR code = 0;
             char text[64] = {};
             size_t size = sizeof text;
             f.action = [&] {
                 code = GC_ERR_INVALID_HANDLE;
                 std::memcpy(text, "Invalid handle", 15);
                 size = 15;
             };
             s.GCGetLastError(&code, text, &size);
             return {"Called GCGetLastError (piErrorCode=" + Hex16(&code) + ", sErrText=" + Hex16(text) +
                         ", piSize=" + Hex16(&size) + " [64])",
                     "...returned 0 [GC_ERR_SUCCESS], *piErrorCode=-1006 [GC_ERR_INVALID_HANDLE], "
                     "*sErrText=Invalid handle"};
         }},
        {"stacked write without a count pointer",
         [h, H](RecordingService& f, GenTLSrv& s) -> Expected {
             PORT_REGISTER_STACK_ENTRY entries[1] = {};
             f.result = GC_ERR_INVALID_PARAMETER;
             s.GCWritePortStacked(const_cast<void*>(h), entries, nullptr);
             return {"Called GCWritePortStacked (hPort=" + H +
                         ", *pEntries={ unknown buffer size }, *piNumEntries={ null })",
                     "...returned -1009 [GC_ERR_INVALID_PARAMETER], *piNumEntries={ null }"};
         }},
        {"stacked read of two entries",
         [h, H](RecordingService&, GenTLSrv& s) -> Expected {
             PORT_REGISTER_STACK_ENTRY entries[2] = {};
             entries[0].Address = 0x0807060504030201u;
             size_t count = 2;
             s.GCReadPortStacked(const_cast<void*>(h), entries, &count);
             return {"Called GCReadPortStacked (hPort=" + H + ", pEntries=" + Hex16(entries) +
                         ", *piNumEntries=2)",
                     "...returned 0 [GC_ERR_SUCCESS], *pEntries={ 01 02 03 04 05 06 07 08 ... }, "
                     "*piNumEntries=2"};
         }},
        {"stacked buffer info of no entry, two handles",
         [h, H](RecordingService&, GenTLSrv& s) -> Expected {
             DS_BUFFER_INFO_STACKED infos[1] = {};
             s.DSGetBufferInfoStacked(const_cast<void*>(h), Handle(0xB1), infos, 0);
             return {"Called DSGetBufferInfoStacked (hDataStream=" + H +
                         ", hBuffer=00000000000000B1, *pInfoStacked={ }, iNumInfos=0)",
                     "...returned 0 [GC_ERR_SUCCESS], *pInfoStacked={ }"};
         }},
        {"stacked part info of one entry",
         [h, H](RecordingService&, GenTLSrv& s) -> Expected {
             DS_BUFFER_PART_INFO_STACKED infos[1] = {};
             infos[0].iPartIndex = 3;
             infos[0].iInfoCmd = BUFFER_PART_INFO_WIDTH;
             s.DSGetBufferPartInfoStacked(const_cast<void*>(h), Handle(0xB2), infos, 1);
             const std::string dump = "{ 03 00 00 00 05 00 00 00 ... }";
             return {"Called DSGetBufferPartInfoStacked (hDataStream=" + H +
                         ", hBuffer=00000000000000B2, *pInfoStacked=" + dump + ", iNumInfos=1)",
                     "...returned 0 [GC_ERR_SUCCESS], *pInfoStacked=" + dump};
         }},
        {"composite buffer segments and sizes",
         [h, H](RecordingService& f, GenTLSrv& s) -> Expected {
             void* segments[2] = {Handle(0x1122334455667788u), Handle(0x10)};
             size_t sizes[2] = {4096, 8192};
             void* buffer = nullptr;
             f.action = [&] { buffer = Handle(0xBF); };
             s.DSAnnounceCompositeBuffer(const_cast<void*>(h), 2, segments, sizes, Handle(0x99), &buffer);
             return {"Called DSAnnounceCompositeBuffer (hDataStream=" + H +
                         ", iNumSegments=2, *ppSegments={ 88 77 66 55 44 33 22 11 ... }, *piSizes={ 00 10 00 "
                         "00 00 "
                         "00 00 00 ... }, pPrivate=0000000000000099, phBuffer=" +
                         Hex16(&buffer) + ")",
                     "...returned 0 [GC_ERR_SUCCESS], *phBuffer=00000000000000BF"};
         }},
        {"event data dumped by the size written",
         [h, H](RecordingService& f, GenTLSrv& s) -> Expected {
             unsigned char data[16] = {};
             size_t size = sizeof data;
             f.action = [&] {
                 for (unsigned char i = 0; i < 12; ++i)
                     data[i] = static_cast<unsigned char>(0xA0 + i);
                 size = 12;
             };
             s.EventGetData(const_cast<void*>(h), data, &size, 250);
             return {"Called EventGetData (hEvent=" + H + ", pBuffer=" + Hex16(data) +
                         ", piSize=" + Hex16(&size) + " [16], iTimeout=250)",
                     "...returned 0 [GC_ERR_SUCCESS], *pBuffer={ a0 a1 a2 a3 a4 a5 a6 a7 ... }, *piSize=12"};
         }},
        {"event data info with its input bytes",
         [h, H](RecordingService&, GenTLSrv& s) -> Expected {
             const unsigned char in[3] = {1, 2, 3};
             INFO_DATATYPE type = INFO_DATATYPE_BUFFER;
             unsigned char out[2] = {0xAA, 0xBB};
             size_t size = sizeof out;
             s.EventGetDataInfo(const_cast<void*>(h), in, sizeof in, EVENT_DATA_VALUE, &type, out, &size);
             return {"Called EventGetDataInfo (hEvent=" + H +
                         ", *pInBuffer={ 01 02 03 }, iInSize=3, iInfoCmd=1 [EVENT_DATA_VALUE], piType=" +
                         Hex16(&type) + ", pBuffer=" + Hex16(out) + ", piSize=" + Hex16(&size) + " [2])",
                     "...returned 0 [GC_ERR_SUCCESS], *piType=13 [INFO_DATATYPE_BUFFER], *pBuffer={ aa bb }, "
                     "*piSize=2"};
         }},
        {"revoke writes back both pointers",
         [h, H](RecordingService& f, GenTLSrv& s) -> Expected {
             void* memory = nullptr;
             void* user = Handle(0x55);
             f.action = [&] {
                 memory = Handle(0xABCDEF);
                 user = nullptr;
             };
             s.DSRevokeBuffer(const_cast<void*>(h), Handle(0xB3), &memory, &user);
             return {"Called DSRevokeBuffer (hDataStream=" + H + ", hBuffer=00000000000000B3, pBuffer=" +
                         Hex16(&memory) + ", pPrivate=" + Hex16(&user) + ")",
                     "...returned 0 [GC_ERR_SUCCESS], *pBuffer=0000000000ABCDEF, *pPrivate=0000000000000000"};
         }},
        {"count output",
         [h, H](RecordingService& f, GenTLSrv& s) -> Expected {
             uint32_t count = 0;
             f.action = [&] { count = 3000; };
             s.TLGetNumInterfaces(const_cast<void*>(h), &count);
             return {"Called TLGetNumInterfaces (hTL=" + H + ", piNumIfaces=" + Hex16(&count) + ")",
                     "...returned 0 [GC_ERR_SUCCESS], *piNumIfaces=3000"};
         }},
        {"acquisition start and a custom result",
         [h, H](RecordingService& f, GenTLSrv& s) -> Expected {
             f.result = -10001;
             s.DSStartAcquisition(const_cast<void*>(h), ACQ_START_FLAGS_DEFAULT, GENTL_INFINITE);
             return {"Called DSStartAcquisition (hDataStream=" + H +
                         ", iStartFlags=0 [ACQ_START_FLAGS_DEFAULT], iNumToAcquire=18446744073709551615)",
                     "...returned -10001 [Unknown]"};
         }},
        {"event registration by type",
         [h, H](RecordingService& f, GenTLSrv& s) -> Expected {
             void* event = nullptr;
             f.action = [&] { event = Handle(0xE0); };
             s.GCRegisterEvent(const_cast<void*>(h), EVENT_NEW_BUFFER, &event);
             return {"Called GCRegisterEvent (hEventSrc=" + H +
                         ", iEventID=1 [EVENT_NEW_BUFFER], phEvent=" + Hex16(&event) + ")",
                     "...returned 0 [GC_ERR_SUCCESS], *phEvent=00000000000000E0"};
         }},
        {"queue flush mode",
         [h, H](RecordingService&, GenTLSrv& s) -> Expected {
             s.DSFlushQueue(const_cast<void*>(h), ACQ_QUEUE_ALL_DISCARD);
             return {"Called DSFlushQueue (hDataStream=" + H + ", iOperation=4 [ACQ_QUEUE_ALL_DISCARD])",
                     "...returned 0 [GC_ERR_SUCCESS]"};
         }},
    };
}

// Runs every line case and compares each call's two lines exactly.
void CheckLineCases()
{
    gentl_test::ScopedLogLevel level(4);
    for (const LineCase& c : LineCases()) {
        SCOPED_TRACE(c.what);
        RecordingService fake;
        GenTLSrvLogged logged(&fake);
        gentl_test::CapturedOutput out;
        const Expected expected = c.run(fake, logged);
        const std::vector<std::string> lines = out.Lines();
        EXPECT_EQ(fake.calls.size(), 1u);
        const std::vector<std::string> bodies = Bodies(lines);
        ASSERT_EQ(bodies.size(), 2u);
        EXPECT_EQ(bodies[0], expected.call);
        EXPECT_EQ(bodies[1], expected.returned);
        for (const std::string& line : lines) {
            // Thread id and tick count: right-aligned plain digits.
            const std::string numbers = line.substr(20, 24);
            EXPECT_EQ(numbers.find_first_not_of(" 0123456789"), std::string::npos) << line;
        }
    }
}

TEST(CallTrace, LinesShowEachFormExactly)
{
    CheckLineCases();
}

// Groups digits in threes with ',' and writes ',' as the decimal point.
class GroupingPunctuation : public std::numpunct<char> {
protected:
    char do_thousands_sep() const override { return ','; }
    char do_decimal_point() const override { return ','; }
    std::string do_grouping() const override { return "\3"; }
};

class ScopedGlobalLocale {
public:
    explicit ScopedGlobalLocale(const std::locale& locale) : previous_(std::locale::global(locale)) {}
    ~ScopedGlobalLocale() { std::locale::global(previous_); }

private:
    std::locale previous_;
};

TEST(CallTrace, ConsumersGroupingLocaleChangesNoLine)
{
    ScopedGlobalLocale grouping(std::locale(std::locale::classic(), new GroupingPunctuation));
    {
        // The locale is really in force for streams made now.
        std::ostringstream probe;
        probe << 1234567 << ' ' << 0.5;
        ASSERT_EQ(probe.str(), "1,234,567 0,5");
    }
    CheckLineCases();
    // Every log line of the runtime, not only the trace: numbers inserted into a line stay plain.
    gentl_test::CapturedOutput out;
    {
        TLLogMessage("HPool", kLogLevelInfo) << 1234567 << ' ' << 0.5 << std::endl;
    }
    ASSERT_EQ(out.Lines().size(), 1u);
    EXPECT_EQ(out.Lines()[0].substr(kHeaderLength), "1234567 0.5\n");
}

TEST(CallTrace, WrappedServicesFailureLineStandsBetweenTheCallsLines)
{
    gentl_test::ScopedLogLevel level(4);
    RecordingService fake;
    GenTLSrvLogged logged(&fake);
    gentl_test::CapturedOutput out;
    fake.action = [&] { fake.result = ReportError(GC_ERR_INVALID_HANDLE, "Lookup: invalid handle"); };
    uint32_t count = 17;
    EXPECT_EQ(logged.IFGetNumDevices(Handle(0x1F), &count), GC_ERR_INVALID_HANDLE);
    const std::vector<std::string> lines = out.Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(Bodies({lines[0]})[0],
              "Called IFGetNumDevices (hIface=000000000000001F, piNumDevices=" + Hex16(&count) + ")");
    EXPECT_EQ(lines[1].rfind("TLErr       Error   ", 0), 0u) << lines[1];
    EXPECT_NE(lines[1].find("GenTL interface call failure: GC_ERR_INVALID_HANDLE, Lookup: invalid handle"),
              std::string::npos)
        << lines[1];
    EXPECT_EQ(Bodies({lines[2]})[0], "...returned -1006 [GC_ERR_INVALID_HANDLE], *piNumDevices=17");
}

TEST(CallTrace, LevelDecidesWhatIsWritten)
{
    RecordingService fake;
    GenTLSrvLogged logged(&fake);
    gentl_test::CapturedOutput out;
    // Level 3: the failure line of the wrapped service only.
    {
        gentl_test::ScopedLogLevel level(3);
        fake.action = [&] { ReportError(GC_ERR_INVALID_HANDLE, "no such stream"); };
        fake.result = GC_ERR_INVALID_HANDLE;
        EXPECT_EQ(logged.DSClose(Handle(1)), GC_ERR_INVALID_HANDLE);
        EXPECT_EQ(Bodies(out.Lines()), std::vector<std::string>{"<TLErr>"});
    }
    // Lowered while the call runs: the call line stands alone.
    out.Clear();
    fake.result = GC_ERR_SUCCESS;
    {
        gentl_test::ScopedLogLevel level(4);
        fake.action = [] { SetLogLevel(3); };
        EXPECT_EQ(logged.DSClose(Handle(2)), GC_ERR_SUCCESS);
        EXPECT_EQ(Bodies(out.Lines()),
                  std::vector<std::string>{"Called DSClose (hDataStream=0000000000000002)"});
    }
    // Raised while the call runs: no return line without its call line (the caller's sizes were not
    // taken before the call).
    out.Clear();
    {
        gentl_test::ScopedLogLevel level(3);
        fake.action = [] { SetLogLevel(4); };
        EXPECT_EQ(logged.DSClose(Handle(3)), GC_ERR_SUCCESS);
        EXPECT_TRUE(out.Lines().empty());
    }
    EXPECT_EQ(fake.calls.size(), 3u);
}

// A failed call may leave a size larger than the caller's buffer in the size variable (the size it
// would have needed).  The return line then reads only what the caller's buffer holds.  Buffers are
// heap blocks of exactly the caller's size, so the address sanitizer sees any read past them.
TEST(CallTrace, OutputsAfterAFailureAreReadWithinTheCallersSizes)
{
    gentl_test::ScopedLogLevel level(4);
    RecordingService fake;
    GenTLSrvLogged logged(&fake);
    gentl_test::CapturedOutput out;
    fake.result = GC_ERR_BUFFER_TOO_SMALL;
    auto returned = [&] {
        const std::vector<std::string> bodies = Bodies(out.Lines());
        out.Clear();
        return bodies.size() == 2 ? bodies[1] : std::string("<missing>");
    };

    std::vector<char> url = {'a', 'b', 'c', 'd'};
    size_t size = url.size();
    fake.action = [&] { size = 200; };
    logged.GCGetPortURL(Handle(1), url.data(), &size);
    EXPECT_EQ(returned(), "...returned -1016 [GC_ERR_BUFFER_TOO_SMALL], *sURL=abcd");

    std::vector<unsigned char> data = {0x01, 0x80};
    size = data.size();
    fake.action = [&] { size = 64; };
    logged.GCReadPort(Handle(1), 0x20, data.data(), &size);
    EXPECT_EQ(returned(),
              "...returned -1016 [GC_ERR_BUFFER_TOO_SMALL], *pBuffer={ 01 80 } [32769U, -32767S], "
              "*piSize=64");

    std::vector<unsigned char> event = {0x0A, 0x0B, 0x0C};
    size = event.size();
    fake.action = [&] { size = 100; };
    logged.EventGetData(Handle(1), event.data(), &size, 0);
    EXPECT_EQ(returned(), "...returned -1016 [GC_ERR_BUFFER_TOO_SMALL], *pBuffer={ 0a 0b 0c }, *piSize=100");

    std::vector<char> info = {'x', 'y', 'z'};
    INFO_DATATYPE type = INFO_DATATYPE_STRING;
    size = info.size();
    fake.action = [&] { size = 300; };
    logged.DevGetInfo(Handle(1), DEVICE_INFO_MODEL, &type, info.data(), &size);
    EXPECT_EQ(returned(), "...returned -1016 [GC_ERR_BUFFER_TOO_SMALL], *piType=1 [INFO_DATATYPE_STRING], "
                          "*pBuffer=xyz, *piSize=300");

    type = INFO_DATATYPE_UINT64;
    std::vector<unsigned char> number = {7, 0};
    size = number.size();
    fake.action = [&] { size = 8; };
    logged.DSGetInfo(Handle(1), STREAM_INFO_PAYLOAD_SIZE, &type, number.data(), &size);
    EXPECT_EQ(returned(), "...returned -1016 [GC_ERR_BUFFER_TOO_SMALL], *piType=8 [INFO_DATATYPE_UINT64], "
                          "*pBuffer={ 07 00 }, *piSize=8");

    // An array of no record: the count written afterwards does not make its first bytes readable.
    std::vector<unsigned char> chunks(1, 0xCC);
    size = 0;
    fake.action = [&] { size = 5; };
    logged.DSGetBufferChunkData(Handle(1), Handle(2), reinterpret_cast<SINGLE_CHUNK_DATA*>(chunks.data()),
                                &size);
    EXPECT_EQ(returned(), "...returned -1016 [GC_ERR_BUFFER_TOO_SMALL], *pChunkData={ }, *piNumChunks=5");

    std::vector<char> text(1, 'e');
    GC_ERROR code = 0;
    size = text.size();
    fake.action = [&] { size = 40; };
    logged.GCGetLastError(&code, text.data(), &size);
    EXPECT_EQ(returned(),
              "...returned -1016 [GC_ERR_BUFFER_TOO_SMALL], *piErrorCode=0 [GC_ERR_SUCCESS], *sErrText=e");
}

// Counts of records multiplied by their size saturate: a huge count shows as a long array, never as a
// short one made by wrapping.
TEST(CallTrace, HugeElementCountsDoNotWrap)
{
    gentl_test::ScopedLogLevel level(4);
    RecordingService fake;
    GenTLSrvLogged logged(&fake);
    gentl_test::CapturedOutput out;
    DS_BUFFER_INFO_STACKED infos[1] = {};
    infos[0].iInfoCmd = BUFFER_INFO_SIZE;
    // 0x2DB6DB6DB6DB6DB7 * 28 wraps to 4 in 64 bits.
    const size_t count = 0x2DB6DB6DB6DB6DB7u;
    logged.DSGetBufferInfoStacked(Handle(1), Handle(2), infos, count);
    const std::vector<std::string> bodies = Bodies(out.Lines());
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_NE(bodies[0].find("*pInfoStacked={ 01 00 00 00 00 00 00 00 ... }"), std::string::npos)
        << bodies[0];
    EXPECT_EQ(bodies[1], "...returned 0 [GC_ERR_SUCCESS], *pInfoStacked={ 01 00 00 00 00 00 00 00 ... }");
}

} // namespace
