// Start-up and teardown of the framework in a process.  Each case runs in a child process of its own,
// because the configuration happens once per process: the tracing cases load the test producer (whose
// static initialisation configures it, reading the variables then), the teardown cases configure the
// framework themselves and call the teardown a test may call.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/gentl/GenTLTestSupport.h"
#include "tests/gentl_product/TestBranding.h"
#include "tests/gentl_product/TestLibrary.h"
#include "vezer_izov/api/GenTLCore.h"
#include "vezer_izov/runtime/ErrorHandling.h"
#include "vezer_izov/runtime/GenTL.h"

namespace {

// Ends the child: 0 when there is no complaint, else the complaint on standard error and 1.
[[noreturn]] void Finish(const std::string& complaint)
{
    if (!complaint.empty())
        std::fprintf(stderr, "CHILD FAILURE: %s\n", complaint.c_str());
    // _exit below does not flush stdio buffers, so anything still held for standard error is
    // pushed out here.
    std::fflush(stderr);
    // _exit skips static destructors and atexit handlers, so the child ends without starting a
    // further teardown of the framework. The exit code is what EXPECT_EXIT compares with 0.
    _exit(complaint.empty() ? 0 : 1);
}

// ---- Tracing chosen at load ----------------------------------------------------------------------------

struct TraceCase {
    const char* name;
    const char* trace_value; // null: variable absent at load
    // The cases expect trace lines at "4" and none at "3", with the other variable set to "1" in
    // both.
    const char* level;
    // When true, the logging variable is set only once the producer is loaded, which must no
    // longer have an effect.
    bool set_after_load;
    bool expect_trace;
};

// Loads the test producer with standard error going to a file, makes a succeeding and a failing call,
// and returns what was written.
std::string RunProducer(const TraceCase& c, std::string& complaint)
{
    // Both variables must be settled before dlopen, which runs the producer's static initialisers.
    // The unsetenv matters because the child inherits the environment of the test run, where the
    // variable may be present.
    if (c.trace_value != nullptr)
        setenv("DEZOZUZORO_LOGGING", c.trace_value, 1);
    else
        unsetenv("DEZOZUZORO_LOGGING");
    setenv("DEZOZUZORO_LOG_LEVEL", c.level, 1);
    std::FILE* capture = std::tmpfile();
    // After dup2, descriptor 2 and the capture stream share one open file and therefore one file
    // offset. Redirecting before the load also catches what the producer writes while it
    // initialises.
    dup2(fileno(capture), 2);
    // RTLD_NOW makes an unresolved symbol fail here rather than at a later call. RTLD_LOCAL keeps
    // the producer's symbols from being used to resolve those of libraries loaded afterwards.
    void* library = dlopen(GENTL_TEST_PRODUCER, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        complaint = dlerror();
        return {};
    }
    if (c.set_after_load)
        setenv("DEZOZUZORO_LOGGING", "1", 1);
    const auto init = reinterpret_cast<PGCInitLib>(dlsym(library, "GCInitLib"));
    const auto close = reinterpret_cast<PGCCloseLib>(dlsym(library, "GCCloseLib"));
    // The order matters: the second GCInitLib is refused because the first succeeded, and
    // GCCloseLib then ends the first. The || stops at the first unexpected result, so later calls
    // are not made in that case.
    if (init() != GC_ERR_SUCCESS || init() != GC_ERR_RESOURCE_IN_USE || close() != GC_ERR_SUCCESS)
        complaint = "unexpected results of GCInitLib, GCInitLib, GCCloseLib";
    std::fflush(stderr);
    std::string text;
    // The shared offset stands at the end of the written text, so reading without the rewind would
    // find nothing.
    std::rewind(capture);
    char chunk[4096];
    size_t n;
    // fread does not terminate the chunk with a zero, so the count it returns decides how much is
    // appended.
    while ((n = std::fread(chunk, 1, sizeof chunk, capture)) > 0)
        text.append(chunk, n);
    return text;
}

// Splits the text at newlines and keeps the lines that begin with the tag; a tag further inside a
// line does not count.
std::vector<std::string> LinesWith(const std::string& text, const std::string& tag)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A last line without a newline runs to the end of the text; start then becomes size + 1
        // and the loop ends.
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        // rfind with position 0 can match only at the start of the line, which makes it a prefix
        // test.
        if (line.rfind(tag, 0) == 0)
            lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

void TraceChild(const TraceCase& c)
{
    std::string complaint;
    const std::string text = RunProducer(c, complaint);
    if (!complaint.empty())
        Finish(complaint);
    const std::vector<std::string> calls = LinesWith(text, "TLCall");
    if (!c.expect_trace) {
        // Finish does not return, so the checks below run only for cases that expect a trace.
        Finish(calls.empty() ? "" : "trace lines written: " + text);
    }
    // Three calls, each between its "Called" and "...returned" line; the failing one's TLErr in between.
    if (calls.size() != 6)
        Finish("expected 6 trace lines, got: " + text);
    // Searching from one past the first match finds the second call. If there is no first match,
    // npos + 1 wraps to 0 and the outer search also yields npos.
    const size_t second_call = text.find("Called GCInitLib", text.find("Called GCInitLib") + 1);
    const size_t refusal = text.find("TLErr");
    // -1004 is GC_ERR_RESOURCE_IN_USE in the GenTL standard, the result RunProducer requires of
    // the second GCInitLib.
    const size_t second_return = text.find("...returned -1004");
    // The npos tests are needed beside the ordering: npos is the largest size_t, so a missing
    // return line would otherwise pass as coming after the refusal.
    if (second_call == std::string::npos || refusal == std::string::npos ||
        second_return == std::string::npos || !(second_call < refusal && refusal < second_return))
        Finish("the refusal is not between the second call's trace lines: " + text);
    Finish("");
}

class StartupTracing : public testing::TestWithParam<TraceCase> {};

TEST_P(StartupTracing, TraceFollowsTheVariableAtLoad)
{
    EXPECT_EXIT(TraceChild(GetParam()), testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, StartupTracing,
                         testing::Values(TraceCase{"set", "1", "4", false, true},
                                         TraceCase{"empty", "", "4", false, true},
                                         TraceCase{"level3", "1", "3", false, false},
                                         TraceCase{"absent", nullptr, "4", false, false},
                                         TraceCase{"after_load", nullptr, "4", true, false}),
                         [](const testing::TestParamInfo<TraceCase>& param_info) {
                             // The name becomes part of the test's name, so it has to be unique
                             // and made of letters, digits and underscores.
                             return std::string(param_info.param.name);
                         });

// ---- Teardown ------------------------------------------------------------------------------------------

std::atomic<int> g_library_destroyed{0};
std::atomic<int> g_system_closes{0};
// The factories take no arguments, so TeardownChild hands its choice to MakeBranding through this
// variable.
bool g_close_on_unload = false;
// Holds no reference, so it does not keep the library alive; it may be dereferenced only when the
// library was not destroyed.
GenTLCore::GenTLLibrary* g_library = nullptr;

class CountedLibrary : public gentl_test::TestLibrary {
public:
    ~CountedLibrary() override { g_library_destroyed.fetch_add(1); }
    bool CloseTLSpecific() override
    {
        // Counted before the base class does the work, so an attempt to close counts whatever its
        // result.
        g_system_closes.fetch_add(1);
        return TestLibrary::CloseTLSpecific();
    }
};

GenTLCore::SmartPointer<GenTLCore::GenTLBranding> MakeBranding()
{
    GenTLCore::SmartPointer<gentl_test::TestBranding> branding(new gentl_test::TestBranding());
    branding->close_library_on_unload = g_close_on_unload;
    branding->log_level_env_var = "GENTL_STARTUP_TEST_LEVEL";
    return branding;
}

GenTLCore::SmartPointer<GenTLCore::GenTLLibrary> MakeLibrary()
{
    GenTLCore::SmartPointer<CountedLibrary> library(new CountedLibrary());
    g_library = library.Get();
    return library;
}

void TeardownChild(bool close_on_unload)
{
    // Has to be set before ConfigureGenTLCore, since MakeBranding copies it into the branding.
    g_close_on_unload = close_on_unload;
    setenv("GENTL_STARTUP_TEST_LEVEL", "6", 1);
    GenTLCore::AcquireCoreStatics();
    GenTLCore::GenTLCoreConfig config;
    config.fn_create_branding = &MakeBranding;
    config.fn_create_library = &MakeLibrary;
    GenTLCore::GenTLSrv* srv = GenTLCore::ConfigureGenTLCore(config);
    if (srv == nullptr)
        Finish("no service");
    // The level is set to 6 at this point, yet no tracing service may exist: a level alone does
    // not turn tracing on.
    if (GenTLCore::ConfiguredTracingService() != nullptr)
        Finish("tracing without a variable");
    TL_HANDLE tl = nullptr;
    // The system is left open on purpose, with neither TLClose nor GCCloseLib called, so that the
    // teardown meets a library in use.
    if (srv->GCInitLib() != GC_ERR_SUCCESS || srv->TLOpen(&tl) != GC_ERR_SUCCESS)
        Finish("cannot open the system");
    // Capturing starts just before the release, so the check concerns the output of the teardown
    // and not that of the set-up.
    gentl_test::CapturedOutput output;
    GenTLCore::ReleaseCoreStatics();
    if (!output.Lines().empty())
        Finish("the teardown wrote: " + output.Lines().front());
    if (close_on_unload) {
        // Exactly one of each is required, so a second close or a second destruction fails as
        // well. Only the counters are read here, because g_library dangles once the library is
        // destroyed.
        if (g_system_closes.load() != 1 || g_library_destroyed.load() != 1)
            Finish("the library was not closed and destroyed");
    } else {
        if (g_system_closes.load() != 0 || g_library_destroyed.load() != 0)
            Finish("the library was closed or destroyed");
        // The object stays alive and initialized (its lock and flag are still usable).
        if (!g_library->IsInitialized())
            Finish("the library is no longer initialized");
    }
    Finish("");
}

TEST(StartupTeardown, CloseOnUnloadClosesEverythingSilently)
{
    EXPECT_EXIT(TeardownChild(true), testing::ExitedWithCode(0), "");
}

TEST(StartupTeardown, WithoutCloseOnUnloadTheLibraryStaysInitializedAndAlive)
{
    EXPECT_EXIT(TeardownChild(false), testing::ExitedWithCode(0), "");
}

// A second configuration is an internal error and changes nothing: the first service is answered.
TEST(StartupTeardown, SecondConfigurationAnswersTheFirstService)
{
    // The counting handler lets the process go on after the internal error, so the answer of the
    // second call can be examined. The count must grow by exactly one, and the pointer must equal
    // the first one.
    EXPECT_EXIT(
        {
            gentl_test::ScopedAssertionHandler handler(gentl_test::CountingHandler);
            GenTLCore::AcquireCoreStatics();
            GenTLCore::GenTLCoreConfig config;
            config.fn_create_branding = &MakeBranding;
            config.fn_create_library = &MakeLibrary;
            GenTLCore::GenTLSrv* first = GenTLCore::ConfigureGenTLCore(config);
            const int before = gentl_test::g_assertions_seen.load();
            GenTLCore::GenTLSrv* second = GenTLCore::ConfigureGenTLCore(config);
            Finish(first != nullptr && second == first && gentl_test::g_assertions_seen.load() == before + 1
                       ? ""
                       : "second configuration not refused");
        },
        testing::ExitedWithCode(0), "");
}

} // namespace
