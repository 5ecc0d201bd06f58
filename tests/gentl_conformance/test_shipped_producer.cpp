// The shipped producer as a consumer meets it: the library loaded by path with dlopen and every GenTL
// function found with dlsym, nothing of it linked in.  The system's identity, its one interface across
// updates, init-close-init, the refused custom information, and the system document read by a GenApi
// engine (Aravis) through GCReadPort and GCWritePort on the system handle.
//
// What happens at load (threads, files, the two environment variables) is seen in child processes: this
// program started again as "--child NAME", which loads the library afresh with the environment the case
// gives it and reports on its standard output; the library's log lines go to its standard error.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "tests/producer/GenApiPortDevice.h"
#include "tests/producer/SystemDocumentSuite.h"
#include "tests/support/WaitFor.h"
#include "vezer_izov/runtime/GenTL.h"

extern char** environ;

namespace {

using genapi_test::SystemDocumentInEngine;

constexpr const char* kInterfaceID = "DEZOZUZORO_ITF_Interface";

// The exported functions of one loaded library.
struct Producer {
#define ORT_DECLARE_POINTER(name, params, args) P##name name = nullptr;
    GENTL_FUNCTION_TABLE(ORT_DECLARE_POINTER)
#undef ORT_DECLARE_POINTER
};

// Loads the shipped library and resolves all its GenTL functions; a message on failure.
std::string LoadProducer(Producer& producer)
{
    void* library = dlopen(ORT_CTI_PATH, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr)
        return std::string("cannot load the producer: ") + dlerror();
#define ORT_RESOLVE(name, params, args)                                                                      \
    producer.name = reinterpret_cast<P##name>(dlsym(library, #name));                                        \
    if (producer.name == nullptr)                                                                            \
        return #name " is not exported";
    GENTL_FUNCTION_TABLE(ORT_RESOLVE)
#undef ORT_RESOLVE
    return {};
}

// ---- Child processes -----------------------------------------------------------------------------------

// The names and targets of the open descriptors, and the number of threads.
struct ProcessResources {
    std::map<int, std::string> descriptors;
    size_t threads = 0;
};

size_t CountEntries(const char* dir_path, std::map<int, std::string>* targets)
{
    DIR* dir = opendir(dir_path);
    if (dir == nullptr)
        return 0;
    size_t count = 0;
    while (const dirent* entry = readdir(dir)) {
        // The listing's own descriptor is not counted.
        if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == dirfd(dir))
            continue;
        ++count;
        if (targets != nullptr) {
            char target[512] = {};
            const std::string link = std::string(dir_path) + "/" + entry->d_name;
            const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            (*targets)[std::atoi(entry->d_name)] = n > 0 ? std::string(target, static_cast<size_t>(n)) : "?";
        }
    }
    closedir(dir);
    return count;
}

ProcessResources Resources()
{
    ProcessResources resources;
    CountEntries("/proc/self/fd", &resources.descriptors);
    resources.threads = CountEntries("/proc/self/task", nullptr);
    return resources;
}

// Loading and resolving every function starts no thread and leaves no descriptor (file, socket) open.
int ChildLoad()
{
    const ProcessResources before = Resources();
    Producer producer;
    const std::string error = LoadProducer(producer);
    if (!error.empty()) {
        std::printf("%s\n", error.c_str());
        return 1;
    }
    const ProcessResources after = Resources();
    int failures = 0;
    if (after.threads != before.threads) {
        std::printf("threads: %zu before the load, %zu after\n", before.threads, after.threads);
        ++failures;
    }
    for (const auto& [fd, target] : after.descriptors) {
        const auto found = before.descriptors.find(fd);
        if (found == before.descriptors.end() || found->second != target) {
            std::printf("descriptor %d opened by the load: %s\n", fd, target.c_str());
            ++failures;
        }
    }
    // The library is alive: its functions answer (the library is not initialized yet).
    INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
    char text[64] = {};
    size_t size = sizeof text;
    if (producer.TLGetInfo(nullptr, TL_INFO_ID, &type, text, &size) != GC_ERR_NOT_INITIALIZED) {
        std::printf("TLGetInfo before GCInitLib did not answer -1002\n");
        ++failures;
    }
    return failures == 0 ? 0 : 1;
}

// A short session with one failing call (the second GCInitLib); the log shows on standard error.
int ChildCalls()
{
    Producer producer;
    const std::string error = LoadProducer(producer);
    if (!error.empty()) {
        std::printf("%s\n", error.c_str());
        return 1;
    }
    TL_HANDLE tl = nullptr;
    INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
    char text[64] = {};
    size_t size = sizeof text;
    const bool as_expected =
        producer.GCInitLib() == GC_ERR_SUCCESS && producer.GCInitLib() == GC_ERR_RESOURCE_IN_USE &&
        producer.TLOpen(&tl) == GC_ERR_SUCCESS &&
        producer.TLGetInfo(tl, TL_INFO_ID, &type, text, &size) == GC_ERR_SUCCESS &&
        producer.TLClose(tl) == GC_ERR_SUCCESS && producer.GCCloseLib() == GC_ERR_SUCCESS;
    std::fflush(stderr);
    if (!as_expected) {
        std::printf("unexpected results of the calls\n");
        return 1;
    }
    return 0;
}

struct ChildResult {
    int exit_code = -1;
    std::string out; // the child's report
    std::string err; // the library's log
};

std::string ReadAll(std::FILE* file)
{
    std::string text;
    std::fflush(file);
    std::rewind(file);
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0)
        text.append(chunk, n);
    return text;
}

// Starts this program again as "--child name" with the two variables of the library as given (null:
// absent) and everything else of this process's environment; waits for it with a generous deadline.
ChildResult RunChild(const char* name, const char* logging, const char* level)
{
    std::vector<std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, "DEZOZUZORO_", 11) != 0)
            variables.emplace_back(*entry);
    }
    if (logging != nullptr)
        variables.push_back(std::string("DEZOZUZORO_LOGGING=") + logging);
    if (level != nullptr)
        variables.push_back(std::string("DEZOZUZORO_LOG_LEVEL=") + level);
    std::vector<char*> envp;
    for (std::string& v : variables)
        envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe";
    std::string flag = "--child";
    std::string child = name;
    char* argv[] = {self.data(), flag.data(), child.data(), nullptr};

    ChildResult result;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::tmpfile(), &std::fclose);
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> err(std::tmpfile(), &std::fclose);
    if (!out || !err) {
        ADD_FAILURE() << "no temporary files";
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fileno(out.get()), 1);
    posix_spawn_file_actions_adddup2(&actions, fileno(err.get()), 2);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start the child: " << std::strerror(spawned);
        return result;
    }
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        pollfd ready{pidfd, POLLIN, 0};
        if (poll(&ready, 1, 120000) != 1) {
            ADD_FAILURE() << "child " << name << " did not end within 120 s";
            kill(pid, SIGKILL);
        }
        close(pidfd);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = ReadAll(out.get());
    result.err = ReadAll(err.get());
    return result;
}

std::vector<std::string> LinesStartingWith(const std::string& text, const std::string& tag)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        if (text.compare(start, tag.size(), tag) == 0)
            lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

struct LoadCase {
    const char* name;
    const char* logging;
    const char* level;
};

void PrintTo(const LoadCase& c, std::ostream* out)
{
    *out << c.name;
}

class ShippedLoad : public testing::TestWithParam<LoadCase> {};

TEST_P(ShippedLoad, OpensNoThreadSocketOrFile)
{
    const ChildResult child = RunChild("load", GetParam().logging, GetParam().level);
    EXPECT_EQ(child.exit_code, 0) << child.out << child.err;
    EXPECT_EQ(child.out, "");
}

INSTANTIATE_TEST_SUITE_P(Environments, ShippedLoad,
                         testing::Values(LoadCase{"quiet", nullptr, nullptr},
                                         LoadCase{"tracing_and_every_line", "1", "6"}),
                         [](const testing::TestParamInfo<LoadCase>& param_info) {
                             return param_info.param.name;
                         });

struct LogCase {
    const char* name;
    const char* logging; // null: absent
    const char* level;   // null: absent
    bool call_lines;     // "TLCall" lines of the tracing service
    bool error_lines;    // "TLErr" line of the failing call
    bool info_lines;     // the library's Info line at GCInitLib
};

void PrintTo(const LogCase& c, std::ostream* out)
{
    *out << c.name;
}

class ShippedLogging : public testing::TestWithParam<LogCase> {};

TEST_P(ShippedLogging, VariablesAtLoadChooseTheLines)
{
    const LogCase& c = GetParam();
    const ChildResult child = RunChild("calls", c.logging, c.level);
    ASSERT_EQ(child.exit_code, 0) << child.out << child.err;

    const std::vector<std::string> calls = LinesStartingWith(child.err, "TLCall");
    const std::vector<std::string> errors = LinesStartingWith(child.err, "TLErr");
    const std::vector<std::string> library = LinesStartingWith(child.err, "Library");
    EXPECT_EQ(!calls.empty(), c.call_lines) << child.err;
    EXPECT_EQ(errors.size(), c.error_lines ? 1u : 0u) << child.err;
    EXPECT_EQ(library.size(), c.info_lines ? 1u : 0u) << child.err;
    if (c.call_lines) {
        // Every one of the six calls, each with its call and its return line.
        for (const char* call : {"GCInitLib", "TLOpen", "TLGetInfo", "TLClose", "GCCloseLib"})
            EXPECT_NE(child.err.find(std::string("Called ") + call), std::string::npos) << call << child.err;
        EXPECT_EQ(calls.size(), 12u) << child.err;
        EXPECT_NE(child.err.find("...returned -1004"), std::string::npos) << child.err;
        EXPECT_NE(calls.front().find("Info"), std::string::npos) << calls.front();
    }
    if (c.error_lines) {
        EXPECT_NE(errors.front().find("GC_ERR_RESOURCE_IN_USE"), std::string::npos) << errors.front();
    }
    if (c.info_lines) {
        EXPECT_NE(library.front().find("Initializing the GenTL Producer: Zentrov Ortivane 1.0.0 (GenTL Core "
                                       "version 3.2)"),
                  std::string::npos)
            << library.front();
    }
    if (!c.call_lines && !c.error_lines && !c.info_lines) {
        EXPECT_EQ(child.err, "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Variables, ShippedLogging,
    testing::Values(LogCase{"tracing_level_4", "1", "4", true, true, true},
                    // Present is enough, whatever the value; the level in hexadecimal.
                    LogCase{"tracing_empty_value_hex_level", "", "0x4", true, true, true},
                    LogCase{"tracing_below_info", "1", "3", false, true, false},
                    LogCase{"no_tracing_level_6", nullptr, "6", false, true, true},
                    LogCase{"no_tracing_octal_level_2", nullptr, "02", false, true, false},
                    LogCase{"tracing_level_1", "1", "1", false, false, false},
                    LogCase{"tracing_level_absent", "1", nullptr, false, false, false}),
    [](const testing::TestParamInfo<LogCase>& param_info) { return param_info.param.name; });

// ---- The library in this process -----------------------------------------------------------------------

Producer& Shipped()
{
    static Producer producer;
    static const std::string error = LoadProducer(producer);
    EXPECT_EQ(error, "");
    return producer;
}

struct LastError {
    GC_ERROR code = GC_ERR_SUCCESS;
    std::string text;
};

class ShippedProducer : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(p_.GCInitLib, nullptr);
        ASSERT_EQ(p_.GCInitLib(), GC_ERR_SUCCESS);
        ASSERT_EQ(p_.TLOpen(&tl_), GC_ERR_SUCCESS);
    }
    void TearDown() override
    {
        if (p_.GCCloseLib != nullptr) {
            EXPECT_EQ(p_.GCCloseLib(), GC_ERR_SUCCESS);
        }
    }

    LastError GetLastError()
    {
        LastError last;
        char text[512] = {};
        size_t size = sizeof text;
        EXPECT_EQ(p_.GCGetLastError(&last.code, text, &size), GC_ERR_SUCCESS);
        last.text = text;
        return last;
    }

    // A text through TLGetInfo on the system handle or GCGetInfo.
    std::string TextInfo(bool through_system, TL_INFO_CMD cmd)
    {
        INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
        char text[256] = {};
        size_t size = sizeof text;
        const GC_ERROR result = through_system ? p_.TLGetInfo(tl_, cmd, &type, text, &size)
                                               : p_.GCGetInfo(cmd, &type, text, &size);
        EXPECT_EQ(result, GC_ERR_SUCCESS) << cmd;
        EXPECT_EQ(type, INFO_DATATYPE_STRING) << cmd;
        EXPECT_EQ(size, std::strlen(text) + 1) << cmd;
        return text;
    }

    std::string InterfaceIdAt(uint32_t index)
    {
        char id[256] = {};
        size_t size = sizeof id;
        EXPECT_EQ(p_.TLGetInterfaceID(tl_, index, id, &size), GC_ERR_SUCCESS);
        return id;
    }
    uint32_t NumInterfaces()
    {
        uint32_t count = 99;
        EXPECT_EQ(p_.TLGetNumInterfaces(tl_, &count), GC_ERR_SUCCESS);
        return count;
    }
    bool UpdateInterfaceList()
    {
        bool8_t changed = 99;
        EXPECT_EQ(p_.TLUpdateInterfaceList(tl_, &changed, 1000), GC_ERR_SUCCESS);
        EXPECT_TRUE(changed == 0 || changed == 1) << int{changed};
        return changed != 0;
    }

    // Lists the interface and opens through it the sensor at `address`, by "#ip#" and the address.
    void OpenSensor(const std::string& address, IF_HANDLE& itf, DEV_HANDLE& dev)
    {
        ASSERT_TRUE(UpdateInterfaceList());
        ASSERT_EQ(p_.TLOpenInterface(tl_, kInterfaceID, &itf), GC_ERR_SUCCESS);
        ASSERT_EQ(p_.IFOpenDevice(itf, ("#ip#" + address).c_str(), DEVICE_ACCESS_CONTROL, &dev),
                  GC_ERR_SUCCESS)
            << GetLastError().text;
    }

    Producer& p_ = Shipped();
    TL_HANDLE tl_ = nullptr;
};

TEST_F(ShippedProducer, IdentityThroughBothInformationCalls)
{
    const struct {
        TL_INFO_CMD cmd;
        const char* value;
    } cases[] = {
        {TL_INFO_ID, "Ortivane_GenTL_1_6"},
        {TL_INFO_VENDOR, "Zentrov"},
        {TL_INFO_MODEL, "Ortivane"},
    };
    for (const bool through_system : {true, false}) {
        for (const auto& c : cases)
            EXPECT_EQ(TextInfo(through_system, c.cmd), c.value) << c.cmd << " system " << through_system;
    }
}

TEST_F(ShippedProducer, CustomInformationIsRefusedAndWritesNothing)
{
    for (const TL_INFO_CMD cmd :
         {TL_INFO_CMD{TL_INFO_CUSTOM_ID}, TL_INFO_CMD{1001}, TL_INFO_CMD{0x7FFFFFFF}}) {
        for (const bool through_system : {true, false}) {
            INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
            uint32_t value = 0xA5A5A5A5;
            size_t size = sizeof value;
            const GC_ERROR result = through_system ? p_.TLGetInfo(tl_, cmd, &type, &value, &size)
                                                   : p_.GCGetInfo(cmd, &type, &value, &size);
            EXPECT_EQ(result, GC_ERR_NOT_IMPLEMENTED) << cmd;
            const LastError last = GetLastError();
            EXPECT_EQ(last.code, GC_ERR_NOT_IMPLEMENTED) << cmd;
            EXPECT_EQ(last.text, "GetTLInfo: unknown system info command requested") << cmd;
            EXPECT_EQ(value, 0xA5A5A5A5u) << cmd;
        }
    }
}

TEST_F(ShippedProducer, EveryUpdateGivesTheSameInterfaceAndKeepsItsHandle)
{
    EXPECT_EQ(NumInterfaces(), 0u);
    EXPECT_TRUE(UpdateInterfaceList());
    ASSERT_EQ(NumInterfaces(), 1u);
    ASSERT_EQ(InterfaceIdAt(0), kInterfaceID);
    IF_HANDLE itf = nullptr;
    ASSERT_EQ(p_.TLOpenInterface(tl_, kInterfaceID, &itf), GC_ERR_SUCCESS);

    EXPECT_FALSE(UpdateInterfaceList());
    ASSERT_EQ(NumInterfaces(), 1u);
    EXPECT_EQ(InterfaceIdAt(0), kInterfaceID);
    // The handle opened before the second update still names the interface.
    INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
    char id[256] = {};
    size_t size = sizeof id;
    EXPECT_EQ(p_.IFGetInfo(itf, INTERFACE_INFO_ID, &type, id, &size), GC_ERR_SUCCESS);
    EXPECT_STREQ(id, kInterfaceID);
    TL_HANDLE parent = nullptr;
    EXPECT_EQ(p_.IFGetParentTL(itf, &parent), GC_ERR_SUCCESS);
    EXPECT_EQ(parent, tl_);
    EXPECT_EQ(p_.IFClose(itf), GC_ERR_SUCCESS);
}

// The emulator program on a loopback address of its own, for as long as the object lives; it has
// started once its first line has come.
class EmulatorProcess {
public:
    explicit EmulatorProcess(const std::string& address)
    {
        int out[2];
        int in[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            return;
        if (pipe2(in, O_CLOEXEC) != 0) {
            close(out[0]);
            close(out[1]);
            return;
        }
        // Only this process holds the other end of the emulator's input: it ends with this test, even
        // one killed for taking too long.
        input_ = in[1];
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::vector<std::string> words = {ORT_EMULATOR_PATH, "--address", address,
                                          "--probe-port",    "0",         "--exit-at-input-end"};
        std::vector<char*> argv;
        for (std::string& w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, ORT_EMULATOR_PATH, &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        // Its first line says it listens (or it ended: then the read sees the end of the pipe).
        char c = 0;
        while (pid_ > 0 && read(out[0], &c, 1) == 1 && c != '\n')
            first_line_ += c;
        close(out[0]);
    }
    ~EmulatorProcess()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (input_ >= 0)
            close(input_);
    }
    // Closes the emulator's input, as this process's end would; true once the emulator has ended, false
    // when it still runs at the wait's deadline.
    bool EndsWhenItsInputEnds()
    {
        close(input_);
        input_ = -1;
        if (!testwait::WaitFor([this] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }))
            return false;
        pid_ = -1;
        return true;
    }
    bool Listening() const { return first_line_.find("sensor-emulator: serial") == 0; }
    const std::string& FirstLine() const { return first_line_; }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    std::string first_line_;
};

// The emulator program these tests start ends when the test process does, however it ends (killed for
// taking too long included): the end of its input, which only the test process holds, stops it.
TEST(EmulatorProgram, EndsWhenTheProgramThatStartedItEnds)
{
    const std::string address = "127.0." + std::to_string(getpid() % 200 + 20) + ".63";
    EmulatorProcess emulator(address);
    ASSERT_TRUE(emulator.Listening()) << emulator.FirstLine();
    EXPECT_TRUE(emulator.EndsWhenItsInputEnds()) << "the emulator still runs after its input ended";
}

// A sensor that no discovery listed is opened by "#ip#" and its address: the interface probes it, and the
// device's id is made of the sensor's model and serial number.
TEST_F(ShippedProducer, OpensASensorByItsAddress)
{
    const std::string address = "127.0." + std::to_string(getpid() % 200 + 20) + ".61";
    EmulatorProcess emulator(address);
    ASSERT_TRUE(emulator.Listening()) << emulator.FirstLine();
    IF_HANDLE itf = nullptr;
    DEV_HANDLE dev = nullptr;
    ASSERT_NO_FATAL_FAILURE(OpenSensor(address, itf, dev));
    INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
    char id[256] = {};
    size_t size = sizeof id;
    EXPECT_EQ(p_.DevGetInfo(dev, DEVICE_INFO_ID, &type, id, &size), GC_ERR_SUCCESS);
    EXPECT_NE(std::string(id).find("22110042"), std::string::npos) << id;
    uint32_t streams = 0;
    EXPECT_EQ(p_.DevGetNumDataStreams(dev, &streams), GC_ERR_SUCCESS);
    EXPECT_EQ(streams, 1u);
    // The remote device serves the sensor's registers: the GenDC descriptor's length (GenDCDescriptor_Len).
    PORT_HANDLE remote = nullptr;
    ASSERT_EQ(p_.DevGetPort(dev, &remote), GC_ERR_SUCCESS);
    uint32_t descriptor_length = 0;
    size_t length_size = sizeof descriptor_length;
    EXPECT_EQ(p_.GCReadPort(remote, 0x5000004C, &descriptor_length, &length_size), GC_ERR_SUCCESS);
    EXPECT_EQ(descriptor_length, 544u);
    EXPECT_EQ(p_.DevClose(dev), GC_ERR_SUCCESS);
    EXPECT_EQ(p_.IFClose(itf), GC_ERR_SUCCESS);
}

TEST_F(ShippedProducer, InitCloseInitStartsAgainFromAnEmptyList)
{
    EXPECT_TRUE(UpdateInterfaceList());
    IF_HANDLE itf = nullptr;
    ASSERT_EQ(p_.TLOpenInterface(tl_, kInterfaceID, &itf), GC_ERR_SUCCESS);
    // Closed with the interface still open: everything goes with it.
    ASSERT_EQ(p_.GCCloseLib(), GC_ERR_SUCCESS);
    uint32_t count = 0;
    EXPECT_EQ(p_.TLGetNumInterfaces(tl_, &count), GC_ERR_NOT_INITIALIZED);

    ASSERT_EQ(p_.GCInitLib(), GC_ERR_SUCCESS);
    ASSERT_EQ(p_.TLOpen(&tl_), GC_ERR_SUCCESS);
    EXPECT_EQ(NumInterfaces(), 0u);
    EXPECT_TRUE(UpdateInterfaceList());
    EXPECT_EQ(InterfaceIdAt(0), kInterfaceID);
    EXPECT_EQ(TextInfo(true, TL_INFO_ID), "Ortivane_GenTL_1_6");
}

// ---- The system document through the exported port functions ------------------------------------------

genapi_test::PortFunctions ExportedPort(Producer& p, PORT_HANDLE port)
{
    return {
        [&p, port](uint64_t address, void* buffer, size_t* size) {
            return p.GCReadPort(port, address, buffer, size);
        },
        [&p, port](uint64_t address, const void* buffer, size_t* size) {
            return p.GCWritePort(port, address, buffer, size);
        },
        [&p, port](URL_INFO_CMD cmd, INFO_DATATYPE* type, void* buffer, size_t* size) {
            return p.GCGetPortURLInfo(port, 0, cmd, type, buffer, size);
        },
    };
}

// The shipped library's system module through its exported functions, between GCInitLib and GCCloseLib.
class ShippedSystem : public genapi_test::SystemSide {
public:
    ShippedSystem() : p_(Shipped())
    {
        opened_ = p_.GCInitLib != nullptr && p_.GCInitLib() == GC_ERR_SUCCESS;
        opened_ = opened_ && p_.TLOpen(&tl_) == GC_ERR_SUCCESS;
    }
    ~ShippedSystem() override
    {
        if (p_.GCCloseLib != nullptr) {
            EXPECT_EQ(p_.GCCloseLib(), GC_ERR_SUCCESS);
        }
    }
    genapi_test::PortFunctions Port() override { return ExportedPort(p_, tl_); }
    uint32_t NumInterfaces() override
    {
        uint32_t count = 99;
        EXPECT_EQ(p_.TLGetNumInterfaces(tl_, &count), GC_ERR_SUCCESS);
        return count;
    }
    std::string FileName() override { return "GenTessarune.cti"; }
    // The path is the loaded file's own.
    std::string Path() override
    {
        char* loaded = realpath(ORT_CTI_PATH, nullptr);
        EXPECT_NE(loaded, nullptr);
        const std::string path = loaded != nullptr ? loaded : "(no path)";
        std::free(loaded);
        return path;
    }
    bool Opened() const { return opened_; }

private:
    Producer& p_;
    TL_HANDLE tl_ = nullptr;
    bool opened_ = false;
};

INSTANTIATE_TEST_SUITE_P(Shipped, SystemDocumentInEngine,
                         testing::Values(genapi_test::SystemSideCase{
                             "ExportedPort",
                             []() -> std::unique_ptr<genapi_test::SystemSide> {
                                 auto side = std::make_unique<ShippedSystem>();
                                 EXPECT_TRUE(side->Opened()) << "GCInitLib and TLOpen";
                                 if (!side->Opened())
                                     return nullptr;
                                 return side;
                             }}),
                         genapi_test::SystemSideName);

// ---- Every module of an opened sensor through the exported port functions ------------------------------

// The interface, local device, data stream and remote device documents read by the GenApi engine through
// GCReadPort on the handles a consumer holds, with the sensor (the emulator program) behind them.  Only
// features that cannot be read without a delivered event or buffer answer with an error, and that error.
TEST_F(ShippedProducer, EveryModuleOfASensorSweepsThroughTheExportedPorts)
{
    const std::string address = "127.0." + std::to_string(getpid() % 200 + 20) + ".62";
    EmulatorProcess emulator(address);
    ASSERT_TRUE(emulator.Listening()) << emulator.FirstLine();
    IF_HANDLE itf = nullptr;
    DEV_HANDLE dev = nullptr;
    ASSERT_NO_FATAL_FAILURE(OpenSensor(address, itf, dev));
    PORT_HANDLE remote = nullptr;
    ASSERT_EQ(p_.DevGetPort(dev, &remote), GC_ERR_SUCCESS);
    char stream_id[256] = {};
    size_t size = sizeof stream_id;
    ASSERT_EQ(p_.DevGetDataStreamID(dev, 0, stream_id, &size), GC_ERR_SUCCESS);
    DS_HANDLE ds = nullptr;
    ASSERT_EQ(p_.DevOpenDataStream(dev, stream_id, &ds), GC_ERR_SUCCESS);

    const struct {
        const char* module;
        PORT_HANDLE port;
        // Features that answer an error without a delivered event or buffer, with a piece of that error.
        std::map<std::string, std::string> not_readable;
        // Values the sensor decides.
        std::map<std::string, std::string> values;
        // Features read at least (a device opened by address is not in the interface's list).
        size_t min_read;
    } modules[] = {
        {"interface", itf, {}, {{"InterfaceType", "Custom"}}, 3},
        {"local device",
         dev,
         {{"EventDeviceLost", ""}},
         {{"DeviceSerialNumber", "22110042"},
          {"DeviceAccessStatus", "OpenReadWrite"},
          {"DeviceConnectionStatus", "Active"}},
         10},
        {"data stream",
         ds,
         {{"EventBuffersDiscarded", "Events not implemented"},
          {"EventBuffersDiscardedDeviceCount", "Events not implemented"},
          {"EventBuffersDiscardedProducerCount", "Events not implemented"}},
         {},
         10},
        {"remote device",
         remote,
         {{"ChunkTimestamp", "Buffer not found"},
          {"ChunkOvertriggerCounter", "Buffer not found"},
          {"ChunkCRC", "Buffer not found"},
          {"GenDCDescriptor", "Don't know how to set value from string"},
          {"GenDCFlowMappingTable", "Don't know how to set value from string"}},
         {{"DeviceSerialNumber", "22110042"}, {"Width", "64"}, {"Height", "64"}},
         50},
    };
    for (const auto& m : modules) {
        SCOPED_TRACE(m.module);
        genapi_test::PortNodeMap node_map(ExportedPort(p_, m.port));
        const std::map<std::string, genapi_test::FeatureState> features = node_map.Sweep();
        size_t read = 0;
        for (const auto& [name, feature] : features) {
            const auto known = m.not_readable.find(name);
            if (known != m.not_readable.end())
                EXPECT_NE(feature.error.find(known->second), std::string::npos)
                    << name << ": " << feature.error;
            else
                EXPECT_EQ(feature.error, "") << name;
            read += feature.readable && feature.available && feature.implemented && feature.error.empty();
        }
        EXPECT_GE(read, m.min_read);
        for (const auto& [name, value] : m.values) {
            ASSERT_EQ(features.count(name), 1u) << name;
            EXPECT_EQ(features.at(name).value, value) << name;
        }
    }
    EXPECT_EQ(p_.DSClose(ds), GC_ERR_SUCCESS);
    EXPECT_EQ(p_.DevClose(dev), GC_ERR_SUCCESS);
    EXPECT_EQ(p_.IFClose(itf), GC_ERR_SUCCESS);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--child") == 0) {
        if (std::strcmp(argv[2], "load") == 0)
            return ChildLoad();
        if (std::strcmp(argv[2], "calls") == 0)
            return ChildCalls();
        return 2;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
