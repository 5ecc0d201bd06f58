// Checks the assertion record of the test programs (AssertionRecord.h) on cases that must fail: a
// declaration that names another place than the assertion's, and a late assertion from a thread that
// outlived its test, with a test after it and without one.  Each case runs as a child of this program
// (the program itself with --case and a test filter), and the parent judges how it ended and what it
// said; so nothing here needs a death test.  Exit 0: every case ended as it should.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "tests/gentl/AssertionRecord.h"
#include "tests/support/WaitUntil.h"
#include "vezer_izov/runtime/MiscUtils.h"

namespace {

std::atomic<bool> g_lateStarted{false};
std::atomic<bool> g_lateAsserted{false};

// Two places that assert with the same text.
void PlaceA()
{
    GENTL_ASSERT_TEXT(false, "shared condition");
}
constexpr int kPlaceBLine = __LINE__ + 3;
void PlaceB()
{
    GENTL_ASSERT_TEXT(false, "shared condition");
}

TEST(AssertionGuardCase, DISABLED_DeclaredAtItsPlace)
{
    gentl_test::ExpectAssertion("shared condition", "PlaceA");
    PlaceA();
}

TEST(AssertionGuardCase, DISABLED_DeclaredByLine)
{
    gentl_test::ExpectAssertion("shared condition", "AssertionGuardCheck.cpp:" + std::to_string(kPlaceBLine));
    PlaceB();
}

TEST(AssertionGuardCase, DISABLED_DeclaredElsewhere)
{
    gentl_test::ExpectAssertion("shared condition", "PlaceA");
    PlaceB();
}

TEST(AssertionGuardCase, DISABLED_ThreadOutlivesItsTest)
{
    // The thread asserts once this test has been judged.
    const int judged = gentl_test::JudgedTests();
    g_lateStarted = true;
    std::thread([judged] {
        testwait::WaitFor([&] { return gentl_test::JudgedTests() > judged; });
        GENTL_ASSERT_TEXT(false, "late from a thread");
        g_lateAsserted = true;
    }).detach();
}

TEST(AssertionGuardCase, DISABLED_NextTest)
{
    EXPECT_TRUE(testwait::WaitFor([] { return g_lateAsserted.load(); }));
}

struct Case {
    const char* filter;
    bool passes;
    const char* says; // a text the output must hold (null: none)
};

constexpr Case kCases[] = {
    {"AssertionGuardCase.DISABLED_DeclaredAtItsPlace:AssertionGuardCase.DISABLED_DeclaredByLine", true,
     nullptr},
    {"AssertionGuardCase.DISABLED_DeclaredElsewhere", false,
     "internal-error assertion the test did not declare: shared condition"},
    {"AssertionGuardCase.DISABLED_ThreadOutlivesItsTest", false,
     "late from a thread (AssertionGuardCheck.cpp"},
    {"AssertionGuardCase.DISABLED_ThreadOutlivesItsTest:AssertionGuardCase.DISABLED_NextTest", false,
     "late from a thread (AssertionGuardCheck.cpp"},
};

// Runs one case in a child; true when it ended as it should.
bool RunCase(const char* self, const Case& c)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return false;
    const std::string filter = std::string("--gtest_filter=") + c.filter;
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(out[1], STDERR_FILENO);
        execl(self, self, "--case", "--gtest_also_run_disabled_tests", filter.c_str(), nullptr);
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char chunk[4096];
    for (ssize_t n; (n = read(out[0], chunk, sizeof chunk)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        text.append(chunk, static_cast<size_t>(n));
    }
    close(out[0]);
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child)
        return false;
    const bool exited = WIFEXITED(status);
    const bool passed = exited && WEXITSTATUS(status) == 0;
    const bool says = c.says == nullptr || text.find(c.says) != std::string::npos;
    const bool ok = exited && passed == c.passes && says;
    std::printf("%s %s: %s, expected %s%s%s\n", ok ? "ok  " : "FAIL", c.filter,
                !exited  ? "ended by a signal"
                : passed ? "passed"
                         : "failed",
                c.passes ? "to pass" : "to fail", c.says != nullptr ? " saying " : "",
                c.says != nullptr ? c.says : "");
    if (!ok)
        std::printf("---- its output:\n%s----\n", text.c_str());
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "--case") == 0) {
        const int result = RUN_ALL_TESTS();
        // A late assertion must come before the program ends, for its judgement at exit to see it.
        testwait::WaitFor([] { return !g_lateStarted.load() || g_lateAsserted.load(); });
        return result;
    }
    bool ok = true;
    for (const Case& c : kCases)
        ok = RunCase("/proc/self/exe", c) && ok;
    return ok ? 0 : 1;
}
