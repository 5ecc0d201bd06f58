// ctest-labels: tsan
// A consumer's threads against each other, through the direct service over the test product (one
// interface "IF0" listing one device "DEV0" with one stream that fills every buffer it is given): calls on
// a handle another thread is closing, announcements undone while another thread flushes, the library
// closed and initialized again under a call in flight, and a consumer that waits for a buffer before the
// acquisition starts.  Each call answers a GenTL code; none reaches an internal error (the assertion
// record fails the test otherwise).  Races are provoked by a bounded number of rounds, never by sleeps.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/gentl/FailingAllocation.h"
#include "tests/gentl/GenTLTestSupport.h"
#include "tests/gentl_product/TestDataStream.h"
#include "tests/gentl_product/TestLibrary.h"
#include "tests/gentl_product/TestLocalDevice.h"
#include "tests/gentl_product/TestSystem.h"
#include "tests/gentl_product/TestTags.h"
#include "tests/support/WaitFor.h"
#include "vezer_izov/api/GenTLSrvDirect.h"

using namespace GenTLCore;
using namespace gentl_test;

namespace {

// Fewer rounds under the sanitizers, whose checks slow each round several times: the normal build
// runs the most rounds, the sanitizers look at what the rounds they run touch.
#if defined(__SANITIZE_THREAD__)
constexpr int kRaceRounds = 40;
#elif defined(__SANITIZE_ADDRESS__)
constexpr int kRaceRounds = 60;
#else
constexpr int kRaceRounds = 150;
#endif

// Runs `call` on `racers` threads of their own, over and over, until `close` has run on this thread
// (started once every racer has had an answer) and once more after; every answer goes to `check`.
void RaceWithClose(const std::function<GC_ERROR()>& call, const std::function<void(GC_ERROR)>& check,
                   const std::function<void()>& close, int racers = 1)
{
    std::atomic<int> started{0};
    std::atomic<bool> closed{false};
    std::vector<std::vector<GC_ERROR>> answers(racers);
    std::vector<std::thread> threads;
    for (int r = 0; r < racers; ++r) {
        threads.emplace_back([&, r] {
            bool last = false;
            bool counted = false;
            while (!last) {
                last = closed.load();
                answers[r].push_back(call());
                if (!counted) {
                    started.fetch_add(1);
                    counted = true;
                }
            }
        });
    }
    EXPECT_TRUE(testwait::WaitFor([&] { return started.load() == racers; }))
        << "a racing call never answered";
    close();
    closed.store(true);
    for (std::thread& t : threads)
        t.join();
    for (const auto& of_one : answers)
        for (GC_ERROR answer : of_one)
            check(answer);
}

std::string Text(const std::function<GC_ERROR(char*, size_t*)>& get)
{
    char text[256] = {};
    size_t size = sizeof text;
    EXPECT_EQ(get(text, &size), GC_ERR_SUCCESS);
    return text;
}

class CloseRaces : public testing::Test {
protected:
    CloseRaces() : branding_(new TestBranding)
    {
        library_ = SmartPointer<TestLibrary>(new TestLibrary());
        library_->on_system_created = [](TestSystem& system) {
            system.SetSteady({SmartPointer<InterfaceTag>(new TestInterfaceTag("IF0"))});
            system.on_create = [](TestInterface& itf) {
                itf.SetSteadyDevices({SmartPointer<DeviceTag>(new TestDeviceTag("DEV0"))});
                itf.on_create_device = [](TestLocalDevice& device) {
                    device.has_data_streams = true;
                    device.on_create_stream = [](TestDataStream& stream) { stream.auto_fill = true; };
                };
            };
        };
        srv_ = std::make_unique<GenTLSrvDirect>(library_, true);
        EXPECT_EQ(srv_->GCInitLib(), GC_ERR_SUCCESS);
    }

    TL_HANDLE OpenSystem()
    {
        TL_HANDLE tl = nullptr;
        EXPECT_EQ(srv_->TLOpen(&tl), GC_ERR_SUCCESS);
        EXPECT_EQ(srv_->TLUpdateInterfaceList(tl, nullptr, 0), GC_ERR_SUCCESS);
        return tl;
    }
    std::string InterfaceID(TL_HANDLE tl, uint32_t index = 0)
    {
        return Text([&](char* t, size_t* s) { return srv_->TLGetInterfaceID(tl, index, t, s); });
    }
    IF_HANDLE OpenInterface(TL_HANDLE tl)
    {
        IF_HANDLE itf = nullptr;
        EXPECT_EQ(srv_->TLOpenInterface(tl, InterfaceID(tl).c_str(), &itf), GC_ERR_SUCCESS);
        EXPECT_EQ(srv_->IFUpdateDeviceList(itf, nullptr, 0), GC_ERR_SUCCESS);
        return itf;
    }
    DEV_HANDLE OpenDevice(IF_HANDLE itf)
    {
        const std::string id = Text([&](char* t, size_t* s) { return srv_->IFGetDeviceID(itf, 0, t, s); });
        DEV_HANDLE dev = nullptr;
        EXPECT_EQ(srv_->IFOpenDevice(itf, id.c_str(), DEVICE_ACCESS_CONTROL, &dev), GC_ERR_SUCCESS);
        return dev;
    }
    DS_HANDLE OpenStream(DEV_HANDLE dev)
    {
        const std::string id =
            Text([&](char* t, size_t* s) { return srv_->DevGetDataStreamID(dev, 0, t, s); });
        DS_HANDLE ds = nullptr;
        EXPECT_EQ(srv_->DevOpenDataStream(dev, id.c_str(), &ds), GC_ERR_SUCCESS);
        return ds;
    }
    struct Chain {
        TL_HANDLE tl;
        IF_HANDLE itf;
        DEV_HANDLE dev;
        DS_HANDLE ds;
    };
    Chain OpenChain()
    {
        Chain c{};
        c.tl = OpenSystem();
        c.itf = OpenInterface(c.tl);
        c.dev = OpenDevice(c.itf);
        c.ds = OpenStream(c.dev);
        return c;
    }
    size_t StreamInfoSize(DS_HANDLE ds, STREAM_INFO_CMD cmd)
    {
        uint64_t value = 0; // size_t and uint64 answers alike
        size_t size = sizeof value;
        INFO_DATATYPE type;
        EXPECT_EQ(srv_->DSGetInfo(ds, cmd, &type, &value, &size), GC_ERR_SUCCESS);
        return static_cast<size_t>(value);
    }

    ScopedBranding branding_;
    SmartPointer<TestLibrary> library_;
    std::unique_ptr<GenTLSrvDirect> srv_;
};

// The buffer queries of a consumer's thread while another thread closes the stream, its device or the
// library: each answers as for an open buffer or as for a buffer not announced (the library's handles
// may also be gone altogether).
TEST_F(CloseRaces, BufferQueriesRacingACloseAnswerAsForABufferNotAnnounced)
{
    using Query = GC_ERROR (*)(GenTLSrv&, DS_HANDLE, BUFFER_HANDLE);
    const Query queries[] = {
        [](GenTLSrv& s, DS_HANDLE ds, BUFFER_HANDLE b) {
            uint64_t v;
            size_t n = sizeof v;
            INFO_DATATYPE t;
            return s.DSGetBufferInfo(ds, b, BUFFER_INFO_SIZE, &t, &v, &n);
        },
        [](GenTLSrv& s, DS_HANDLE ds, BUFFER_HANDLE b) {
            uint64_t v;
            size_t n = sizeof v;
            INFO_DATATYPE t;
            return s.DSGetBufferPartInfo(ds, b, 0, BUFFER_PART_INFO_DATA_SIZE, &t, &v, &n);
        },
        [](GenTLSrv& s, DS_HANDLE ds, BUFFER_HANDLE b) {
            uint64_t v;
            size_t n = sizeof v;
            INFO_DATATYPE t;
            return s.DSGetBufferSegmentInfo(ds, b, 0, SEGMENT_INFO_SIZE, &t, &v, &n);
        },
        [](GenTLSrv& s, DS_HANDLE ds, BUFFER_HANDLE b) {
            uint64_t v;
            DS_BUFFER_INFO_STACKED info{};
            info.iInfoCmd = BUFFER_INFO_SIZE;
            info.pBuffer = &v;
            info.iSize = sizeof v;
            return s.DSGetBufferInfoStacked(ds, b, &info, 1);
        },
        [](GenTLSrv& s, DS_HANDLE ds, BUFFER_HANDLE b) {
            uint64_t v;
            DS_BUFFER_PART_INFO_STACKED info{};
            info.iInfoCmd = BUFFER_PART_INFO_DATA_SIZE;
            info.pBuffer = &v;
            info.iSize = sizeof v;
            return s.DSGetBufferPartInfoStacked(ds, b, &info, 1);
        },
        [](GenTLSrv& s, DS_HANDLE ds, BUFFER_HANDLE b) {
            uint32_t n;
            return s.DSGetNumBufferParts(ds, b, &n);
        },
        [](GenTLSrv& s, DS_HANDLE ds, BUFFER_HANDLE b) {
            uint32_t n;
            return s.DSGetNumBufferSegments(ds, b, &n);
        },
        [](GenTLSrv& s, DS_HANDLE ds, BUFFER_HANDLE b) {
            size_t n = 0;
            return s.DSGetBufferChunkData(ds, b, nullptr, &n);
        },
    };
    enum class Closer { kStream, kDevice, kLibrary };
    for (Closer closer : {Closer::kStream, Closer::kDevice, Closer::kLibrary}) {
        SCOPED_TRACE(static_cast<int>(closer));
        for (int round = 0; round < kRaceRounds; ++round) {
            if (!library_->IsInitialized()) {
                ASSERT_EQ(srv_->GCInitLib(), GC_ERR_SUCCESS);
            }
            const Chain c = OpenChain();
            BUFFER_HANDLE buffer = nullptr;
            ASSERT_EQ(srv_->DSAllocAndAnnounceBuffer(c.ds, 256, nullptr, &buffer), GC_ERR_SUCCESS);
            // What each query answers for the open buffer.
            std::vector<GC_ERROR> open_answers;
            for (Query q : queries)
                open_answers.push_back(q(*srv_, c.ds, buffer));
            std::vector<GC_ERROR> wrong;
            RaceWithClose(
                [&]() -> GC_ERROR {
                    for (size_t i = 0; i < std::size(queries); ++i) {
                        const GC_ERROR r = queries[i](*srv_, c.ds, buffer);
                        if (r != open_answers[i] && r != GC_ERR_INVALID_HANDLE &&
                            !(closer == Closer::kLibrary && r == GC_ERR_NOT_INITIALIZED))
                            return r;
                    }
                    return GC_ERR_SUCCESS;
                },
                [&](GC_ERROR answer) {
                    if (answer != GC_ERR_SUCCESS)
                        wrong.push_back(answer);
                },
                [&] {
                    if (closer == Closer::kStream)
                        EXPECT_EQ(srv_->DSClose(c.ds), GC_ERR_SUCCESS);
                    else if (closer == Closer::kDevice)
                        EXPECT_EQ(srv_->DevClose(c.dev), GC_ERR_SUCCESS);
                    else
                        EXPECT_EQ(srv_->GCCloseLib(), GC_ERR_SUCCESS);
                });
            EXPECT_TRUE(wrong.empty()) << "unexpected answer " << wrong.front() << " in round " << round;
            if (library_->IsInitialized()) {
                ASSERT_EQ(srv_->GCCloseLib(), GC_ERR_SUCCESS);
            }
        }
    }
}

// Revokes a buffer just announced; a close of another thread may have taken it already (-1006, the
// announcement's own answer stands then).
GC_ERROR Revoked(GenTLSrv& srv, DS_HANDLE ds, BUFFER_HANDLE buffer)
{
    const GC_ERROR r = srv.DSRevokeBuffer(ds, buffer, nullptr, nullptr);
    return r == GC_ERR_INVALID_HANDLE ? GC_ERR_SUCCESS : r;
}

// A stream's start, stop and announcements of a consumer's thread while another thread closes the
// stream, its device or the library: each answers as on the open stream, or -1006 with a text that names
// the close (or the look-up's own refusal once the handle is gone); a start never reaches a closed stream.
TEST_F(CloseRaces, StartStopAndAnnouncementsRacingACloseAreRefused)
{
    struct Case {
        const char* name;
        std::set<std::string> closed_texts;
        std::function<GC_ERROR(GenTLSrv&, DS_HANDLE)> call;
    };
    static char memory[4][64];
    static char own_memory[4096];
    const Case cases[] = {
        {"start and stop",
         {"DSStartAcquisition: the data stream was closed", "DSStopAcquisition: the data stream was closed"},
         [](GenTLSrv& s, DS_HANDLE ds) {
             const GC_ERROR r = s.DSStartAcquisition(ds, ACQ_START_FLAGS_DEFAULT, GENTL_INFINITE);
             return r != GC_ERR_SUCCESS ? r : s.DSStopAcquisition(ds, ACQ_STOP_FLAGS_DEFAULT);
         }},
        {"DSAllocAndAnnounceBuffer",
         {"DSAllocAndAnnounceBuffer: the data stream was closed"},
         [](GenTLSrv& s, DS_HANDLE ds) {
             BUFFER_HANDLE b = nullptr;
             const GC_ERROR r = s.DSAllocAndAnnounceBuffer(ds, 64, nullptr, &b);
             return r != GC_ERR_SUCCESS ? r : Revoked(s, ds, b);
         }},
        {"DSAnnounceBuffer",
         {"DSAnnounceBuffer: the data stream was closed"},
         [](GenTLSrv& s, DS_HANDLE ds) {
             BUFFER_HANDLE b = nullptr;
             const GC_ERROR r = s.DSAnnounceBuffer(ds, memory[1], sizeof memory[1], nullptr, &b);
             return r != GC_ERR_SUCCESS ? r : Revoked(s, ds, b);
         }},
        {"DSAnnounceCompositeBuffer",
         {"DSAnnounceCompositeBuffer: the data stream was closed"},
         [](GenTLSrv& s, DS_HANDLE ds) {
             BUFFER_HANDLE b = nullptr;
             void* segments[2] = {memory[2], memory[3]};
             size_t sizes[2] = {sizeof memory[2], sizeof memory[3]};
             const GC_ERROR r = s.DSAnnounceCompositeBuffer(ds, 2, segments, sizes, nullptr, &b);
             return r != GC_ERR_SUCCESS ? r : Revoked(s, ds, b);
         }},
    };
    branding_.Get().composite_buffer_aware = true;
    enum class Closer { kStream, kDevice, kLibrary };
    for (const Case& c : cases) {
        for (Closer closer : {Closer::kStream, Closer::kDevice, Closer::kLibrary}) {
            SCOPED_TRACE(testing::Message() << c.name << ", closer " << static_cast<int>(closer));
            // Half the usual rounds: twelve pairings, each of which opens the whole chain per round.
            for (int round = 0; round < kRaceRounds / 2; ++round) {
                if (!library_->IsInitialized()) {
                    ASSERT_EQ(srv_->GCInitLib(), GC_ERR_SUCCESS);
                }
                const Chain chain = OpenChain();
                // One buffer of the consumer's own, so that a start on the open stream has one to fill.
                BUFFER_HANDLE own = nullptr;
                ASSERT_EQ(srv_->DSAnnounceBuffer(chain.ds, own_memory, sizeof own_memory, nullptr, &own),
                          GC_ERR_SUCCESS);
                const GC_ERROR open_answer = c.call(*srv_, chain.ds);
                std::vector<std::string> wrong;
                std::mutex wrong_mutex;
                RaceWithClose(
                    [&]() -> GC_ERROR {
                        const GC_ERROR r = c.call(*srv_, chain.ds);
                        if (r == open_answer || (closer == Closer::kLibrary && r == GC_ERR_NOT_INITIALIZED))
                            return GC_ERR_SUCCESS;
                        const std::string text = LastError().text;
                        if (r != GC_ERR_INVALID_HANDLE ||
                            (c.closed_texts.count(text) == 0 &&
                             text != "Requested handle not found in the pool")) {
                            std::lock_guard<std::mutex> guard(wrong_mutex);
                            wrong.push_back(std::to_string(r) + " \"" + text + "\"");
                        }
                        return GC_ERR_SUCCESS;
                    },
                    [](GC_ERROR) {},
                    [&] {
                        if (closer == Closer::kStream)
                            EXPECT_EQ(srv_->DSClose(chain.ds), GC_ERR_SUCCESS);
                        else if (closer == Closer::kDevice)
                            EXPECT_EQ(srv_->DevClose(chain.dev), GC_ERR_SUCCESS);
                        else
                            EXPECT_EQ(srv_->GCCloseLib(), GC_ERR_SUCCESS);
                    });
                EXPECT_EQ(open_answer, GC_ERR_SUCCESS);
                EXPECT_TRUE(wrong.empty()) << "unexpected answer " << wrong.front() << " in round " << round;
                if (library_->IsInitialized()) {
                    ASSERT_EQ(srv_->GCCloseLib(), GC_ERR_SUCCESS);
                }
            }
        }
    }
}

// An announcement whose registration fails is undone while another thread flushes the queues, lists and
// counts the announced buffers: the buffer is never seen by any of them.
TEST_F(CloseRaces, AnnouncementUndoneWhileAnotherThreadFlushesStaysInvisible)
{
    const Chain c = OpenChain();
    std::atomic<bool> done{false};
    std::atomic<int> listed{0};
    std::atomic<int> counted{0};
    std::thread flusher([&] {
        while (!done.load()) {
            EXPECT_EQ(srv_->DSFlushQueue(c.ds, ACQ_QUEUE_ALL_TO_INPUT), GC_ERR_SUCCESS);
            BUFFER_HANDLE b = nullptr;
            if (srv_->DSGetBufferID(c.ds, 0, &b) != GC_ERR_INVALID_INDEX)
                listed.fetch_add(1);
            if (StreamInfoSize(c.ds, STREAM_INFO_NUM_ANNOUNCED) != 0)
                counted.fetch_add(1);
            EXPECT_EQ(srv_->DSFlushQueue(c.ds, ACQ_QUEUE_ALL_DISCARD), GC_ERR_SUCCESS);
        }
    });
    for (int i = 0; i < 40 * kRaceRounds; ++i) {
        // No place for the handle: the pool refuses the registration and the announcement is undone.
        EXPECT_EQ(srv_->DSAllocAndAnnounceBuffer(c.ds, 64, nullptr, nullptr), GC_ERR_INVALID_PARAMETER);
    }
    done.store(true);
    flusher.join();
    EXPECT_EQ(listed.load(), 0);
    EXPECT_EQ(counted.load(), 0);
    EXPECT_EQ(StreamInfoSize(c.ds, STREAM_INFO_NUM_ANNOUNCED), 0u);
    // The stream is as good as new: an announcement that registers is listed and queued.
    BUFFER_HANDLE buffer = nullptr;
    ASSERT_EQ(srv_->DSAllocAndAnnounceBuffer(c.ds, 64, nullptr, &buffer), GC_ERR_SUCCESS);
    BUFFER_HANDLE first = nullptr;
    EXPECT_EQ(srv_->DSGetBufferID(c.ds, 0, &first), GC_ERR_SUCCESS);
    EXPECT_EQ(first, buffer);
    EXPECT_EQ(srv_->DSQueueBuffer(c.ds, buffer), GC_ERR_SUCCESS);
}

// Announcements that run out of memory at each of their allocations in turn (the buffer's own, the
// stream's lists, the handle pool's entry), while another thread moves every announced buffer to the input
// queue and discards it again: a failed announcement is undone without ever having been queued, answers
// -1021, and leaves only the announcements that succeeded.
TEST_F(CloseRaces, AnnouncementOutOfMemoryWhileAnotherThreadFlushesIsUndoneUnseen)
{
    const Chain c = OpenChain();
    std::atomic<bool> done{false};
    std::atomic<int> flushes{0};
    std::thread flusher([&] {
        while (!done.load()) {
            EXPECT_EQ(srv_->DSFlushQueue(c.ds, ACQ_QUEUE_ALL_TO_INPUT), GC_ERR_SUCCESS);
            EXPECT_EQ(srv_->DSFlushQueue(c.ds, ACQ_QUEUE_ALL_DISCARD), GC_ERR_SUCCESS);
            flushes.fetch_add(1);
        }
    });
    EXPECT_TRUE(testwait::WaitFor([&] { return flushes.load() > 0; }));
    std::set<GC_ERROR> failures;
    size_t announced = 0;
    for (int round = 0; round < 4 * kRaceRounds; ++round) {
        for (int allow = 0;; ++allow) {
            BUFFER_HANDLE buffer = nullptr;
            FailAllocationAfter(allow);
            GC_ERROR r = GC_ERR_OUT_OF_MEMORY; // what the export answers for an exception of this kind
            try {
                r = srv_->DSAllocAndAnnounceBuffer(c.ds, 64, nullptr, &buffer);
            } catch (const std::bad_alloc&) {
            }
            const bool reached = t_fail_countdown == 0;
            t_fail_countdown = 0;
            if (r == GC_ERR_SUCCESS) {
                ++announced;
                // An allocation left untried means every one of them has had its turn.
                if (!reached)
                    break;
            } else {
                failures.insert(r);
                EXPECT_EQ(buffer, nullptr);
            }
            if (allow == 1000) {
                ADD_FAILURE() << "the announcement never got through";
                break;
            }
        }
    }
    done.store(true);
    flusher.join();
    EXPECT_EQ(failures, std::set<GC_ERROR>{GC_ERR_OUT_OF_MEMORY});
    EXPECT_EQ(StreamInfoSize(c.ds, STREAM_INFO_NUM_ANNOUNCED), announced);
    EXPECT_EQ(StreamInfoSize(c.ds, STREAM_INFO_NUM_QUEUED), 0u);
    // Each announced buffer is listed once; the undone ones are not.
    std::set<BUFFER_HANDLE> listed;
    for (uint32_t i = 0; i < announced; ++i) {
        BUFFER_HANDLE b = nullptr;
        ASSERT_EQ(srv_->DSGetBufferID(c.ds, i, &b), GC_ERR_SUCCESS);
        listed.insert(b);
    }
    EXPECT_EQ(listed.size(), announced);
    BUFFER_HANDLE beyond = nullptr;
    EXPECT_EQ(srv_->DSGetBufferID(c.ds, static_cast<uint32_t>(announced), &beyond), GC_ERR_INVALID_INDEX);
}

// Register accesses on a device another thread opens and closes: the device's access status, read
// singly or stacked, is the open one or the access answers -1006; a write to a closed interface's or
// system's update-list register likewise.
TEST_F(CloseRaces, PortAccessesRacingTheModulesCloseAnswerInvalidHandle)
{
    const TL_HANDLE tl = OpenSystem();
    const IF_HANDLE itf = OpenInterface(tl);
    struct Access {
        const char* name;
        std::function<GC_ERROR(DEV_HANDLE)> call;
    };
    const Access accesses[] = {
        {"GCReadPort",
         [&](DEV_HANDLE dev) -> GC_ERROR {
             uint32_t status = 0;
             size_t size = sizeof status;
             const GC_ERROR r = srv_->GCReadPort(dev, 0x280, &status, &size);
             if (r == GC_ERR_SUCCESS && status != DEVICE_ACCESS_STATUS_OPEN_READWRITE)
                 return GC_ERR_ERROR;
             return r;
         }},
        {"GCReadPortStacked",
         [&](DEV_HANDLE dev) -> GC_ERROR {
             uint32_t status = 0;
             PORT_REGISTER_STACK_ENTRY entry{0x280, &status, sizeof status};
             size_t count = 1;
             const GC_ERROR r = srv_->GCReadPortStacked(dev, &entry, &count);
             if (r == GC_ERR_SUCCESS && status != DEVICE_ACCESS_STATUS_OPEN_READWRITE)
                 return GC_ERR_ERROR;
             return r;
         }},
    };
    for (const Access& a : accesses) {
        SCOPED_TRACE(a.name);
        for (int round = 0; round < kRaceRounds; ++round) {
            const DEV_HANDLE dev = OpenDevice(itf);
            std::set<GC_ERROR> answers;
            RaceWithClose([&] { return a.call(dev); }, [&](GC_ERROR r) { answers.insert(r); },
                          [&] { EXPECT_EQ(srv_->DevClose(dev), GC_ERR_SUCCESS); });
            answers.erase(GC_ERR_SUCCESS);
            answers.erase(GC_ERR_INVALID_HANDLE);
            EXPECT_TRUE(answers.empty()) << "unexpected answer " << *answers.begin() << " in round " << round;
        }
    }
}

// Remote ports asked for by many threads while another thread closes the device and opens it again: the
// port of an earlier open is never registered under the device's next open, so afterwards exactly one of
// every port handle handed out is valid, the open device's own.
TEST_F(CloseRaces, RemotePortOfAReopenedDeviceIsItsOwnOnly)
{
    constexpr int kGetters = 8;
    const TL_HANDLE tl = OpenSystem();
    const IF_HANDLE itf = OpenInterface(tl);
    const DEV_HANDLE dev = OpenDevice(itf);
    const std::string id = Text([&](char* t, size_t* s) { return srv_->IFGetDeviceID(itf, 0, t, s); });
    for (int round = 0; round < kRaceRounds; ++round) {
        std::mutex handed_mutex;
        std::set<PORT_HANDLE> handed;
        std::set<GC_ERROR> refusals;
        RaceWithClose(
            [&]() -> GC_ERROR {
                PORT_HANDLE port = nullptr;
                const GC_ERROR r = srv_->DevGetPort(dev, &port);
                if (r == GC_ERR_SUCCESS) {
                    std::lock_guard<std::mutex> guard(handed_mutex);
                    handed.insert(port);
                }
                return r;
            },
            [&](GC_ERROR r) {
                if (r != GC_ERR_SUCCESS)
                    refusals.insert(r);
            },
            [&] {
                EXPECT_EQ(srv_->DevClose(dev), GC_ERR_SUCCESS);
                DEV_HANDLE again = nullptr;
                EXPECT_EQ(srv_->IFOpenDevice(itf, id.c_str(), DEVICE_ACCESS_CONTROL, &again), GC_ERR_SUCCESS);
                EXPECT_EQ(again, dev) << "the interface keeps one device object per device";
            },
            kGetters);
        // Between the close and the open the device is closed: the port is refused then.
        refusals.erase(GC_ERR_INVALID_HANDLE);
        EXPECT_TRUE(refusals.empty()) << "unexpected answer " << *refusals.begin() << " in round " << round;
        PORT_HANDLE current = nullptr;
        ASSERT_EQ(srv_->DevGetPort(dev, &current), GC_ERR_SUCCESS);
        handed.insert(current);
        // A handle that is not pooled any more answers -1006; only pooled ports answer the module query.
        std::vector<PORT_HANDLE> valid;
        for (PORT_HANDLE port : handed) {
            char module[64];
            size_t size = sizeof module;
            INFO_DATATYPE type;
            if (srv_->GCGetPortInfo(port, PORT_INFO_MODULE, &type, module, &size) == GC_ERR_SUCCESS)
                valid.push_back(port);
        }
        ASSERT_EQ(valid.size(), 1u) << "remote ports valid for the one open device in round " << round;
        EXPECT_EQ(valid.front(), current);
    }
}

// The list operations of an interface or a system that another thread closes: refused once it is closed
// (-1006), and the closed module's list stays as the close left it, so its next open starts empty and the
// library closes cleanly.
TEST_F(CloseRaces, ListUpdatesRacingTheOwnersCloseChangeNothing)
{
    const uint32_t one = 1;
    struct Case {
        const char* name;
        bool system;
        std::function<GC_ERROR(GenTLSrv&, void*)> call;
    };
    const Case cases[] = {
        {"IFUpdateDeviceList", false,
         [](GenTLSrv& s, void* itf) { return s.IFUpdateDeviceList(itf, nullptr, 0); }},
        {"IFOpenDevice of an unknown device", false,
         [](GenTLSrv& s, void* itf) {
             DEV_HANDLE dev = nullptr;
             return s.IFOpenDevice(itf, "no such device", DEVICE_ACCESS_CONTROL, &dev);
         }},
        {"the interface's update-list register", false,
         [&](GenTLSrv& s, void* itf) {
             size_t size = sizeof one;
             return s.GCWritePort(itf, 0x10000000, &one, &size);
         }},
        {"TLUpdateInterfaceList", true,
         [](GenTLSrv& s, void* tl) { return s.TLUpdateInterfaceList(tl, nullptr, 0); }},
        {"TLOpenInterface of an unknown interface", true,
         [](GenTLSrv& s, void* tl) {
             IF_HANDLE itf = nullptr;
             return s.TLOpenInterface(tl, "no such interface", &itf);
         }},
        {"the system's update-list register", true,
         [&](GenTLSrv& s, void* tl) {
             size_t size = sizeof one;
             return s.GCWritePort(tl, 0x10000000, &one, &size);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int round = 0; round < kRaceRounds; ++round) {
            if (!library_->IsInitialized()) {
                ASSERT_EQ(srv_->GCInitLib(), GC_ERR_SUCCESS);
            }
            const TL_HANDLE tl = OpenSystem();
            const IF_HANDLE itf = OpenInterface(tl);
            void* const owner = c.system ? tl : itf;
            const GC_ERROR open_answer = c.call(*srv_, owner);
            std::set<GC_ERROR> answers;
            RaceWithClose([&] { return c.call(*srv_, owner); }, [&](GC_ERROR r) { answers.insert(r); },
                          [&] {
                              if (c.system)
                                  EXPECT_EQ(srv_->TLClose(tl), GC_ERR_SUCCESS);
                              else
                                  EXPECT_EQ(srv_->IFClose(itf), GC_ERR_SUCCESS);
                          },
                          3);
            answers.erase(open_answer);
            answers.erase(GC_ERR_INVALID_HANDLE);
            EXPECT_TRUE(answers.empty()) << "unexpected answer " << *answers.begin() << " in round " << round;
            // Opened again, the module's list starts empty.
            uint32_t count = 99;
            if (c.system) {
                TL_HANDLE again = nullptr;
                ASSERT_EQ(srv_->TLOpen(&again), GC_ERR_SUCCESS);
                EXPECT_EQ(srv_->TLGetNumInterfaces(again, &count), GC_ERR_SUCCESS);
            } else {
                IF_HANDLE again = nullptr;
                ASSERT_EQ(srv_->TLOpenInterface(tl, InterfaceID(tl).c_str(), &again), GC_ERR_SUCCESS);
                EXPECT_EQ(srv_->IFGetNumDevices(again, &count), GC_ERR_SUCCESS);
            }
            EXPECT_EQ(count, 0u) << "round " << round;
            ASSERT_EQ(srv_->GCCloseLib(), GC_ERR_SUCCESS);
        }
    }
}

// GCCloseLib and GCInitLib on one thread while another thread's calls are in flight: a registration on
// the closed library answers -1002, and GCInitLib answers -1004 until the call in flight has let go of
// the previous system; no answer is an abort.
TEST_F(CloseRaces, LibraryClosedAndInitializedUnderACallInFlight)
{
    std::atomic<bool> done{false};
    std::thread caller([&] {
        while (!done.load()) {
            TL_HANDLE tl = nullptr;
            if (srv_->TLOpen(&tl) != GC_ERR_SUCCESS)
                continue;
            uint32_t count = 0;
            srv_->TLGetNumInterfaces(tl, &count);
            srv_->TLUpdateInterfaceList(tl, nullptr, 0);
            char id[128];
            size_t size = sizeof id;
            if (srv_->TLGetInterfaceID(tl, 0, id, &size) == GC_ERR_SUCCESS) {
                IF_HANDLE itf = nullptr;
                if (srv_->TLOpenInterface(tl, id, &itf) == GC_ERR_SUCCESS)
                    srv_->IFUpdateDeviceList(itf, nullptr, 0);
            }
        }
    });
    std::set<GC_ERROR> init_answers;
    for (int round = 0; round < 2 * kRaceRounds; ++round) {
        EXPECT_EQ(srv_->GCCloseLib(), GC_ERR_SUCCESS);
        GC_ERROR answer = GC_ERR_ERROR;
        EXPECT_TRUE(testwait::WaitFor([&] {
            answer = srv_->GCInitLib();
            init_answers.insert(answer);
            return answer == GC_ERR_SUCCESS || answer != GC_ERR_RESOURCE_IN_USE;
        }));
        ASSERT_EQ(answer, GC_ERR_SUCCESS) << "round " << round;
    }
    done.store(true);
    caller.join();
    init_answers.erase(GC_ERR_SUCCESS);
    init_answers.erase(GC_ERR_RESOURCE_IN_USE);
    EXPECT_TRUE(init_answers.empty());
}

// An open interface that vanishes, returns and vanishes again is inaccessible after its close: the
// latest discovery's verdict stands, and the next open asks the discovery again instead of handing it
// out.
TEST_F(CloseRaces, InterfaceThatVanishedTwiceStaysInaccessibleAfterItsClose)
{
    TestSystem& system = *library_->System();
    const SmartPointer<InterfaceTag> if0(new TestInterfaceTag("IF0"));
    const SmartPointer<InterfaceTag> if1(new TestInterfaceTag("IF1"));
    system.ScriptRun({if0, if1});
    const TL_HANDLE tl = OpenSystem();
    const std::string id = InterfaceID(tl, 1);
    IF_HANDLE itf = nullptr;
    ASSERT_EQ(srv_->TLOpenInterface(tl, id.c_str(), &itf), GC_ERR_SUCCESS);
    for (const auto& run :
         {TestSystem::TagList{if0}, TestSystem::TagList{if0, if1}, TestSystem::TagList{if0}}) {
        system.ScriptRun(run);
        ASSERT_EQ(srv_->TLUpdateInterfaceList(tl, nullptr, 0), GC_ERR_SUCCESS);
    }
    ASSERT_EQ(srv_->IFClose(itf), GC_ERR_SUCCESS);
    const int runs_before = system.discover_calls.load();
    EXPECT_EQ(srv_->TLOpenInterface(tl, id.c_str(), &itf), GC_ERR_ACCESS_DENIED);
    EXPECT_EQ(system.discover_calls.load(), runs_before + 1);
    // Found again by a run, it opens.
    system.ScriptRun({if0, if1});
    EXPECT_EQ(srv_->TLOpenInterface(tl, id.c_str(), &itf), GC_ERR_SUCCESS);
}

// A consumer already waiting for a buffer when the acquisition starts: the delivery it gets is counted,
// whichever of the start and the hand-over comes first.
TEST_F(CloseRaces, DeliveryToAConsumerWaitingBeforeTheStartIsCounted)
{
    const Chain c = OpenChain();
    BUFFER_HANDLE buffer = nullptr;
    ASSERT_EQ(srv_->DSAllocAndAnnounceBuffer(c.ds, 1024, nullptr, &buffer), GC_ERR_SUCCESS);
    EVENT_HANDLE event = nullptr;
    ASSERT_EQ(srv_->GCRegisterEvent(c.ds, EVENT_NEW_BUFFER, &event), GC_ERR_SUCCESS);
    for (int round = 0; round < 2 * kRaceRounds; ++round) {
        ASSERT_EQ(srv_->DSQueueBuffer(c.ds, buffer), GC_ERR_SUCCESS);
        std::atomic<bool> waiting{false};
        GC_ERROR got = GC_ERR_ERROR;
        EVENT_NEW_BUFFER_DATA data{};
        std::thread waiter([&] {
            size_t size = sizeof data;
            waiting.store(true);
            got = srv_->EventGetData(event, &data, &size, testwait::kDeadline.count());
        });
        ASSERT_TRUE(testwait::WaitFor([&] { return waiting.load(); }));
        ASSERT_EQ(srv_->DSStartAcquisition(c.ds, ACQ_START_FLAGS_DEFAULT, GENTL_INFINITE), GC_ERR_SUCCESS);
        waiter.join();
        ASSERT_EQ(got, GC_ERR_SUCCESS) << "round " << round;
        EXPECT_EQ(data.BufferHandle, buffer);
        EXPECT_EQ(StreamInfoSize(c.ds, STREAM_INFO_NUM_DELIVERED), 1u) << "round " << round;
        ASSERT_EQ(srv_->DSStopAcquisition(c.ds, ACQ_STOP_FLAGS_DEFAULT), GC_ERR_SUCCESS);
        ASSERT_EQ(srv_->DSFlushQueue(c.ds, ACQ_QUEUE_ALL_DISCARD), GC_ERR_SUCCESS);
    }
}

} // namespace
