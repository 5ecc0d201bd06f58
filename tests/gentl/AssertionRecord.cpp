#include "tests/gentl/AssertionRecord.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "vezer_izov/runtime/MiscUtils.h"

namespace gentl_test {

namespace {

struct AssertionRecordState {
    std::mutex mutex;
    std::vector<std::string> seen; // "condition (source:line)" as logged
    std::vector<std::string> conditions;
    std::set<std::string> declared;
};

AssertionRecordState& TheAssertionRecord()
{
    // Never destroyed: threads of the library may still assert while the program exits.
    static AssertionRecordState* record = new AssertionRecordState;
    return *record;
}

// Judges each test's record when it ends, while its result can still take a failure.
class AssertionRecordGuard : public testing::EmptyTestEventListener {
public:
    void OnTestStart(const testing::TestInfo&) override
    {
        AssertionRecordState& r = TheAssertionRecord();
        std::lock_guard<std::mutex> guard(r.mutex);
        r.seen.clear();
        r.conditions.clear();
        r.declared.clear();
    }

    void OnTestEnd(const testing::TestInfo&) override
    {
        std::vector<std::string> undeclared;
        std::vector<std::string> missing;
        {
            AssertionRecordState& r = TheAssertionRecord();
            std::lock_guard<std::mutex> guard(r.mutex);
            for (size_t i = 0; i < r.conditions.size(); ++i)
                if (r.declared.count(r.conditions[i]) == 0)
                    undeclared.push_back(r.seen[i]);
            for (const std::string& d : r.declared)
                if (std::find(r.conditions.begin(), r.conditions.end(), d) == r.conditions.end())
                    missing.push_back(d);
        }
        for (const std::string& text : undeclared)
            ADD_FAILURE() << "internal-error assertion the test did not declare: " << text;
        for (const std::string& text : missing)
            ADD_FAILURE() << "the test declared the assertion \"" << text << "\", which did not happen";
    }
};

[[maybe_unused]] const bool g_assertion_record_installed = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new AssertionRecordGuard);
    GenTLCore::SetAssertionHandler(&RecordingHandler);
    return true;
}();

} // namespace

void RecordAssertion(const char* condition, const char* source, int line)
{
    const std::string cond = condition != nullptr ? condition : "";
    std::string text = cond + " (" + (source != nullptr ? source : "") + ":" + std::to_string(line) + ")";
    AssertionRecordState& r = TheAssertionRecord();
    std::lock_guard<std::mutex> guard(r.mutex);
    r.conditions.push_back(cond);
    r.seen.push_back(std::move(text));
}

void ExpectAssertion(const std::string& condition)
{
    AssertionRecordState& r = TheAssertionRecord();
    std::lock_guard<std::mutex> guard(r.mutex);
    r.declared.insert(condition);
}

std::vector<std::string> RecordedAssertions()
{
    AssertionRecordState& r = TheAssertionRecord();
    std::lock_guard<std::mutex> guard(r.mutex);
    return r.conditions;
}

void RecordingHandler(const char* condition, const char* source, int line)
{
    RecordAssertion(condition, source, line);
}

} // namespace gentl_test
