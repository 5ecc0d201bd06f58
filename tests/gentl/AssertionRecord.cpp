/*
 * Sorts each assertion that reaches the record by whether a test is running, and turns the ones
 * nobody declared into failures. A static initialiser hooks up a GoogleTest listener, the
 * recording handler and an exit function before main runs. During a test, assertions and
 * declarations gather in one mutex-guarded state and are matched when the test ends. Outside a
 * test, assertions are stored as finished texts, which the next test start or the exit function
 * takes and reports.
 */
#include "tests/gentl/AssertionRecord.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "vezer_izov/runtime/MiscUtils.h"

namespace gentl_test {

namespace {

struct Seen {
    std::string condition;
    std::string file; // the source file's name, without its folders
    int line = 0;
    std::string function;

    std::string Text() const
    {
        return condition + " (" + file + ":" + std::to_string(line) +
               (function.empty() ? "" : ", " + function) + ")";
    }
};

struct Declared {
    std::string condition;
    std::string place;

    bool Covers(const Seen& seen) const
    {
        // The condition must match exactly, and the place must equal either the function name or
        // file and line, such as "A.cpp:12".
        return seen.condition == condition &&
               (place == seen.function || place == seen.file + ":" + std::to_string(seen.line));
    }
};

struct AssertionRecordState {
    std::mutex mutex;
    bool inTest = false;
    std::string lastTest;   // the test that ended last
    std::vector<Seen> seen; // during the running test
    std::vector<Declared> declared;
    std::vector<std::string> late; // between tests, each with the test that ended before it
    int judged = 0;
};

AssertionRecordState& TheAssertionRecord()
{
    // Never destroyed: threads of the library may still assert while the program exits.
    static AssertionRecordState* record = new AssertionRecordState;
    return *record;
}

std::vector<std::string> TakeLate()
{
    AssertionRecordState& r = TheAssertionRecord();
    std::lock_guard<std::mutex> guard(r.mutex);
    std::vector<std::string> late;
    // Swapping empties the shared list under the lock, so each late assertion is reported once.
    late.swap(r.late);
    return late;
}

// A late assertion with no test after it fails the program: at exit, after everything else it ran.
void JudgeLateAtExit()
{
    const std::vector<std::string> late = TakeLate();
    if (late.empty())
        return;
    for (const std::string& text : late)
        std::fprintf(stderr, "FAILED: internal-error assertion %s\n", text.c_str());
    // _exit skips the stdio flush and the remaining exit handlers, so buffered output must be
    // flushed first. Its status 1 replaces whatever main returned.
    std::fflush(nullptr);
    _exit(1);
}

// Judges each test's record when it ends, while its result can still take a failure; and what came
// between two tests when the next one starts.
class AssertionRecordGuard : public testing::EmptyTestEventListener {
public:
    void OnTestStart(const testing::TestInfo&) override
    {
        // TakeLate locks the mutex itself, and std::mutex is not recursive, so this runs before
        // the guard below. The failure is non-fatal, so the test body still runs.
        for (const std::string& text : TakeLate())
            ADD_FAILURE() << "internal-error assertion " << text;
        AssertionRecordState& r = TheAssertionRecord();
        std::lock_guard<std::mutex> guard(r.mutex);
        r.seen.clear();
        r.declared.clear();
        r.inTest = true;
    }

    void OnTestEnd(const testing::TestInfo& info) override
    {
        std::vector<std::string> undeclared;
        std::vector<std::string> missing;
        {
            AssertionRecordState& r = TheAssertionRecord();
            std::lock_guard<std::mutex> guard(r.mutex);
            for (const Seen& s : r.seen)
                if (std::none_of(r.declared.begin(), r.declared.end(),
                                 [&](const Declared& d) { return d.Covers(s); }))
                    undeclared.push_back(s.Text());
            for (const Declared& d : r.declared)
                if (std::none_of(r.seen.begin(), r.seen.end(), [&](const Seen& s) { return d.Covers(s); }))
                    missing.push_back(d.condition + "\" at " + d.place);
            // Cleared under the same lock as the matching above, so an assertion from another
            // thread is either judged with this test or counted as late.
            r.inTest = false;
            r.lastTest = std::string(info.test_suite_name()) + "." + info.name();
            ++r.judged;
        }
        // Reported only after the lock is released, so no GoogleTest code runs while the mutex is
        // held.
        for (const std::string& text : undeclared)
            ADD_FAILURE() << "internal-error assertion the test did not declare: " << text;
        for (const std::string& text : missing)
            ADD_FAILURE() << "the test declared the assertion \"" << text << ", which did not happen";
    }
};

[[maybe_unused]] const bool g_assertion_record_installed = [] {
    // GoogleTest takes ownership of the listener. It calls end events in reverse order of
    // appending, so failures added here come before the default printer shows the test's result.
    testing::UnitTest::GetInstance()->listeners().Append(new AssertionRecordGuard);
    GenTLCore::SetAssertionHandler(&RecordingHandler);
    std::atexit(&JudgeLateAtExit);
    return true;
}();

} // namespace

void RecordAssertion(const char* condition, const char* source, int line)
{
    Seen s;
    s.condition = condition != nullptr ? condition : "";
    const std::string path = source != nullptr ? source : "";
    // Without a slash, find_last_of returns npos, and npos + 1 wraps to 0, which keeps the whole
    // name.
    s.file = path.substr(path.find_last_of('/') + 1);
    s.line = line;
    s.function = GenTLCore::FailedAssertionFunction();
    AssertionRecordState& r = TheAssertionRecord();
    std::lock_guard<std::mutex> guard(r.mutex);
    if (r.inTest)
        r.seen.push_back(std::move(s));
    else
        r.late.push_back(s.Text() + (r.lastTest.empty() ? " came before the first test"
                                                        : " came after the test " + r.lastTest +
                                                              " had ended (from a thread that outlived it)"));
}

void ExpectAssertion(const std::string& condition, const std::string& place)
{
    AssertionRecordState& r = TheAssertionRecord();
    std::lock_guard<std::mutex> guard(r.mutex);
    // Matching waits for the test's end, so a declaration may come before or after its assertion,
    // but one made before the test starts is cleared.
    r.declared.push_back({condition, place});
}

std::vector<std::string> RecordedAssertions()
{
    AssertionRecordState& r = TheAssertionRecord();
    std::lock_guard<std::mutex> guard(r.mutex);
    std::vector<std::string> conditions;
    // Late assertions are not included; the list stays readable after a test ends, until the next
    // one starts.
    for (const Seen& s : r.seen)
        conditions.push_back(s.condition);
    return conditions;
}

int JudgedTests()
{
    AssertionRecordState& r = TheAssertionRecord();
    std::lock_guard<std::mutex> guard(r.mutex);
    // The count rises in the same locked step that ends the test, so a thread that sees it grow
    // knows that test no longer accepts assertions.
    return r.judged;
}

void RecordingHandler(const char* condition, const char* source, int line)
{
    RecordAssertion(condition, source, line);
}

} // namespace gentl_test
