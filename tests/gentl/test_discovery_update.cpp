// The discovery update of a published list, run on test children with the interface rules and with the
// device rules: tables of discovery sequences (added, removed, re-found, without publication, probe-only,
// empty id, one candidate twice, engine and allocation failures) with the published and unpublished parts,
// the inaccessible marks and the changed flag after each step; the release of dropped children and
// candidate tags; and the log lines of a run.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "tests/gentl/GenTLTestSupport.h"
#include "tests/gentl_product/TestTags.h"
#include "vezer_izov/modules/DiscoveryUpdate.h"
#include "vezer_izov/runtime/GenTLHandle.h"

namespace {

using namespace GenTLCore;
using gentl_test::TestDeviceTag;
using TagPtr = SmartPointer<TestDeviceTag>;

// A child module reduced to what the procedure uses: a handle with an id made from its tag.
class Child : public GenTLHandle {
public:
    // The child shares its tag with whoever else holds it, so a candidate that becomes a child
    // lives on after the candidate list is gone. The vector is borrowed and must outlive the
    // child, because the destructor writes to it.
    Child(const TagPtr& tag, std::vector<std::string>* destroyed, bool out_of_memory_when_finished)
        : tag_(tag), destroyed_(destroyed), out_of_memory_when_finished_(out_of_memory_when_finished)
    {
    }
    // Records the tag id at the moment of destruction, so a test can tell removal from the list
    // apart from the end of the object. The tag is still readable here, since members are
    // destroyed after this body.
    ~Child() override { destroyed_->push_back(tag_->id); }
    // The prefix makes the child's id differ from its tag's id. A log line with ID_A therefore
    // speaks of the child, one with plain A of the candidate.
    std::string GetID() const override { return "ID_" + tag_->id; }
    TestDeviceTag& Tag() const { return *tag_; }

protected:
    // A failure here comes after the constructor has completed and Create has handed the child
    // over, which is a different point from create_throws_at. The procedure must drop such a child
    // without listing it: with "throw-finish 2" and candidates "B C A" on "A |", B stays as
    // unpublished and C does not appear.
    void OnFinishConstruction() override
    {
        if (out_of_memory_when_finished_)
            throw std::bad_alloc();
    }

private:
    TagPtr tag_;
    // Not owned; it points at Owner::destroyed.
    std::vector<std::string>* destroyed_;
    bool out_of_memory_when_finished_;
};

// Plays both the owner of the list and the discovery engine. Tests set the answers and faults
// before a run, the policy functions consume them and count the calls, and the procedure edits
// children and published in place.
struct Owner {
    // Candidate lists, one per run.
    std::deque<std::vector<TagPtr>> runs;
    // Stays in force until changed, unlike the creation faults below, which fire once.
    GC_ERROR discover_result = GC_ERR_SUCCESS;
    GC_ERROR probe_result = GC_ERR_SUCCESS;
    // Null together with a successful probe_result means that the probe worked and found nothing.
    TagPtr probe_answer;
    // Counts down on creations, not on candidates, and switches itself off. With 2, the first
    // creation lowers it to 1, the second lowers it to 0 and gives null, and later ones pass
    // because the test for a value above 0 fails.
    int create_null_at = 0;   // the n-th creation from now (1 = the next) gives null
    int create_throws_at = 0; // ... runs out of memory
    int finish_throws_at = 0; // ... gives a child that runs out of memory while it is finished
    // Counts attempts, including those that give null or throw.
    int creates = 0;
    int discovers = 0;
    int probes = 0;
    std::string probed; // "key/value" of the last probe
    // Declared before children on purpose: members are destroyed in reverse order, so children
    // still in the list can write their ids here when the owner goes away.
    std::vector<std::string> destroyed;
    std::vector<SmartPointer<Child>> children;
    // Length of the published part: children[0] up to children[published - 1] are published, the
    // rest are known but unpublished. It must not exceed children.size().
    uint32_t published = 0;
};

// Connects DiscoveryUpdate to the fake owner through static functions. The same fakes serve both
// rule sets, so differences in the results between the two instantiations come from kDevices in
// the procedure, not from the test side.
template <bool kDeviceRules> struct TestPolicy {
    using Owner = ::Owner;
    using Child = ::Child;
    using Tag = TestDeviceTag;
    static constexpr bool kDevices = kDeviceRules;
    // Noun and article appear in the log texts that LogLinesNameTheListAndEachCandidate compares,
    // such as "An interface could not be added".
    static constexpr const char* kNoun = kDeviceRules ? "device" : "interface";
    static constexpr const char* kArticle = kDeviceRules ? "A" : "An";
    // Hands out one scripted list per call. The timeout is ignored, as nothing here waits. Once
    // the scripted lists are used up, a call succeeds and leaves candidates as it was passed in.
    static GC_ERROR Discover(Owner& owner, std::vector<TagPtr>& candidates, uint64_t)
    {
        ++owner.discovers;
        // Returns before the script is touched, so a failed call leaves its list at the front of
        // runs.
        if (owner.discover_result != GC_ERR_SUCCESS)
            return owner.discover_result;
        if (!owner.runs.empty()) {
            candidates = owner.runs.front();
            // Drops the owner's references to the tags. From here the candidate vector and the
            // children made from it keep them alive, which the release test relies on when it
            // counts destroyed tags.
            owner.runs.pop_front();
        }
        return GC_ERR_SUCCESS;
    }
    static GC_ERROR Probe(Owner& owner, const std::string& key, const std::string& value, TagPtr& out)
    {
        ++owner.probes;
        // Recorded before the failure check, so a failing probe also shows what it was asked.
        owner.probed = key + "/" + value;
        if (owner.probe_result != GC_ERR_SUCCESS)
            return owner.probe_result;
        out = owner.probe_answer;
        return GC_ERR_SUCCESS;
    }
    static SmartPointer<Child> Create(Owner& owner, const TagPtr& tag)
    {
        // The order of the checks matters when several faults are armed: a creation that gives
        // null returns before the other two countdowns move.
        ++owner.creates;
        if (owner.create_null_at > 0 && --owner.create_null_at == 0)
            return SmartPointer<Child>();
        if (owner.create_throws_at > 0 && --owner.create_throws_at == 0)
            throw std::bad_alloc();
        // Decides now, but the throw comes later from OnFinishConstruction, so this function still
        // returns a valid child.
        const bool finish_throws = owner.finish_throws_at > 0 && --owner.finish_throws_at == 0;
        return SmartPointer<Child>(new Child(tag, &owner.destroyed, finish_throws));
    }
    static bool IsSame(Child& child, const TagPtr& candidate) { return child.Tag().IsSameDevice(*candidate); }
    // Changes the child's own tag in place instead of swapping the pointer. The child object and
    // its tag stay the same, and the candidate's tag can be released after the run.
    static void TakeOver(Child& child, const TagPtr& candidate) { child.Tag().Update(*candidate); }
};

// Candidates from a text: "A B" are tags A and B; "A@2" gives A the address 2; "_" is a tag without id.
std::vector<TagPtr> Candidates(const std::string& text)
{
    // Words are split at white space, so an empty text gives an empty vector, which stands for an
    // engine that found nothing.
    std::vector<TagPtr> tags;
    std::istringstream in(text);
    std::string word;
    while (in >> word) {
        const size_t at = word.find('@');
        // Without '@' the position is npos, and substr then returns the whole word.
        const std::string id = word.substr(0, at);
        TagPtr tag(new TestDeviceTag(id == "_" ? "" : id));
        if (id == "_")
            tag->identity = "nameless";
        if (at != std::string::npos)
            tag->address = word.substr(at + 1);
        tags.push_back(tag);
    }
    return tags;
}

// The list as text: published tag ids, " | ", the unpublished ones; '!' marks an inaccessible child and
// '*' an open one.
std::string Describe(const Owner& owner)
{
    // Example: children A, C and B with published == 2, B open and inaccessible, give "A C | B*!".
    // The bar is written just before the child at index published.
    std::string text;
    for (size_t i = 0; i < owner.children.size(); ++i) {
        if (i == owner.published)
            text += "| ";
        const Child& child = *owner.children[i];
        text += child.Tag().id + (child.IsOpen() ? "*" : "") + (child.IsInaccessible() ? "!" : "") + " ";
    }
    // With everything published the loop never reaches the bar's position, so it is added here:
    // two published children give "A B |" and an empty list gives "|". A published count beyond
    // the end would look the same, which is why RunSequence checks that bound separately.
    if (owner.published >= owner.children.size())
        text += "|";
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

// Searches the published and the unpublished part by tag id, not by GetID(). The pointer is
// borrowed and holds good while the child is kept alive by the list or another reference; an
// unknown id gives null.
Child* Find(Owner& owner, const std::string& id)
{
    for (auto& child : owner.children)
        if (child->Tag().id == id)
            return child.Get();
    return nullptr;
}

// Outside 0 to 255, so it cannot be mistaken for a flag byte read back after a run.
constexpr int kNotReported = -1;

struct Step {
    // "publish" (the change report), "quiet" (a run without publication), "probe" (a run without
    // publication asking the probe for key "ip" and the given value; arg "" = the probe finds nothing),
    // "open" / "close" (a child by id), "fail-create" (the n-th creation from now gives null;
    // "throw-create": runs out of memory; "throw-finish": its child runs out of memory when finished),
    // "fail-engine" (the engine or probe fails from now on with GC_ERR_IO).
    const char* action;
    // Candidate text, child id or a decimal count, depending on the action; "fail-engine" does not
    // use it.
    const char* arg;
    GC_ERROR result;
    // Compared in the form made by Describe after every step, including steps that merely arm a
    // fault and so must leave the list as it was.
    const char* list;
    int changed; // 0 / 1, or kNotReported (also: the flag must stay untouched)
};

// One table row. The steps share a single Owner, so the list, the open children and armed faults
// carry over from one step to the next.
struct Sequence {
    const char* name;
    bool devices;
    std::vector<Step> steps;
};

// Takes the rule set as a template argument because the policy is fixed at compile time. Each step
// performs its action, then compares result, list text and changed flag with the row.
template <bool kDevices> void RunSequence(const Sequence& sequence)
{
    using Update = DiscoveryUpdate<TestPolicy<kDevices>>;
    Owner owner;
    for (size_t n = 0; n < sequence.steps.size(); ++n) {
        const Step& step = sequence.steps[n];
        SCOPED_TRACE(std::string(sequence.name) + ", step " + std::to_string(n + 1) + " (" + step.action +
                     " " + step.arg + ")");
        const std::string action = step.action;
        GC_ERROR result = GC_ERR_SUCCESS;
        int changed = kNotReported;
        if (action == "publish") {
            // The list is queued first because Discover takes it from runs during the call below.
            owner.runs.push_back(Candidates(step.arg));
            // A byte that is neither false nor true shows whether the flag was written at all; it is only
            // ever read back as a byte.
            bool flag = false;
            const unsigned char sentinel = 0x5A;
            std::memcpy(&flag, &sentinel, 1);
            result = Update::RunAndReportChange(owner, owner.children, owner.published, &flag, 100);
            unsigned char raw = 0;
            std::memcpy(&raw, &flag, 1);
            // If the byte still holds the sentinel, changed stays kNotReported. The failing
            // "publish" rows expect this: a run that ends in an error must not write the flag.
            if (raw != sentinel)
                changed = raw;
        } else if (action == "quiet") {
            owner.runs.push_back(Candidates(step.arg));
            // There is no flag to report through on this path, so changed keeps kNotReported.
            result = Update::Run(owner, owner.children, owner.published, false, 100);
        } else if (action == "probe") {
            const std::vector<TagPtr> answer = Candidates(step.arg);
            owner.probe_answer = answer.empty() ? TagPtr() : answer.front();
            // The procedure passes the text on as the probe value, but the fake answers from
            // probe_answer whatever the value is. For "" the key "ip" still goes in with an empty
            // value.
            result = Update::Run(owner, owner.children, owner.published, false, 0, "ip", step.arg);
        } else if (action == "open") {
            Child* child = Find(owner, step.arg);
            ASSERT_NE(child, nullptr);
            result = child->Open();
        } else if (action == "close") {
            Child* child = Find(owner, step.arg);
            ASSERT_NE(child, nullptr);
            result = child->Close();
        } else if (action == "fail-create") {
            // Arms the fault for a later step; this step itself must show an unchanged list.
            owner.create_null_at = std::stoi(step.arg);
        } else if (action == "throw-create") {
            owner.create_throws_at = std::stoi(step.arg);
        } else if (action == "throw-finish") {
            owner.finish_throws_at = std::stoi(step.arg);
        } else if (action == "fail-engine") {
            // Both are set so that publishing, quiet and probe-only runs all fail from here on.
            owner.discover_result = GC_ERR_IO;
            owner.probe_result = GC_ERR_IO;
        } else {
            // Turns a misspelt action in the table into a failure instead of a step that silently
            // does nothing.
            FAIL() << "unknown action " << action;
        }
        EXPECT_EQ(result, step.result);
        EXPECT_EQ(Describe(owner), step.list);
        EXPECT_EQ(changed, step.changed);
        EXPECT_LE(owner.published, owner.children.size());
    }
    // A closing owner releases its list.
    for (auto& child : owner.children)
        if (child->IsOpen())
            child->Close();
    // Cleared while owner.destroyed still exists and after the open children were closed by the
    // loop above.
    owner.children.clear();
}

// Known children keep their places and new ones go behind them: "C A B" on "B A |" gives "B A C
// |". For a failure, take "A B C D" on "A |" with "fail-create 2": A is known, B is the first
// creation, C the second and gives null, so the run ends before D. B stays, but unpublished: "A |
// B". A result of 0 is GC_ERR_SUCCESS.
const Sequence kSequences[] = {
    // Both rule sets.
    {"added in engine order behind the known ones",
     false,
     {{"publish", "B A", 0, "B A |", 1},
      {"publish", "C A B", 0, "B A C |", 1},
      {"publish", "A B C", 0, "B A C |", 0}}},
    {"added, device rules",
     true,
     {{"publish", "B A", 0, "B A |", 1},
      {"publish", "C A B", 0, "B A C |", 1},
      {"publish", "B C A", 0, "B A C |", 0}}},
    {"a closed child not found is removed",
     false,
     {{"publish", "A B C", 0, "A B C |", 1},
      {"publish", "A C", 0, "A C |", 1},
      {"publish", "", 0, "|", 1},
      {"publish", "", 0, "|", 0}}},
    {"a closed device not found is removed",
     true,
     {{"publish", "A B C", 0, "A B C |", 1}, {"publish", "C A", 0, "A C |", 1}}},
    {"an open interface not found stays, inaccessible, until a run after its close",
     false,
     {{"publish", "A B C", 0, "A B C |", 1},
      {"open", "B", 0, "A B* C |", kNotReported},
      {"publish", "A C", 0, "A C | B*!", 1},
      {"publish", "A C", 0, "A C | B*!", 0},
      {"close", "B", 0, "A C | B!", kNotReported},
      {"publish", "A C", 0, "A C |", 0}}},
    {"an open device not found stays usable and unpublished until a run after its close",
     true,
     {{"publish", "A B C", 0, "A B C |", 1},
      {"open", "B", 0, "A B* C |", kNotReported},
      {"publish", "A C", 0, "A C | B*", 1},
      {"close", "B", 0, "A C | B", kNotReported},
      {"publish", "A C", 0, "A C |", 0}}},
    {"an engine reporting nothing empties the published list",
     true,
     {{"publish", "A B", 0, "A B |", 1},
      {"open", "A", 0, "A* B |", kNotReported},
      {"publish", "", 0, "| A*", 1}}},
    {"re-found device keeps its object and takes over the new data",
     true,
     {{"publish", "A@1 B", 0, "A B |", 1}, {"publish", "B@5 A@2", 0, "A B |", 0}}},
    {"an interface found again while open stays inaccessible until its close",
     false,
     {{"publish", "A", 0, "A |", 1},
      {"open", "A", 0, "A* |", kNotReported},
      {"quiet", "", 0, "A*! |", kNotReported},
      {"quiet", "A", 0, "A*! |", kNotReported},
      {"close", "A", 0, "A |", kNotReported},
      {"publish", "A", 0, "A |", 0}}},
    {"without publication: new children unpublished, missing ones marked where they stand",
     false,
     {{"publish", "A B", 0, "A B |", 1},
      {"quiet", "A C", 0, "A B! | C", kNotReported},
      {"quiet", "B A C", 0, "A B | C", kNotReported},
      {"publish", "C A", 0, "A C |", 1}}},
    {"a device missed without publication is marked unless it is open",
     true,
     {{"publish", "A B", 0, "A B |", 1},
      {"open", "A", 0, "A* B |", kNotReported},
      {"quiet", "", 0, "A* B! |", kNotReported},
      {"publish", "A B", 0, "A* B |", 1}}},
    {"probe-only run: one candidate, every other closed device marked",
     true,
     {{"publish", "A B", 0, "A B |", 1},
      {"open", "A", 0, "A* B |", kNotReported},
      {"probe", "C", 0, "A* B! | C", kNotReported},
      {"probe", "", 0, "A* B! | C!", kNotReported},
      {"probe", "B", 0, "A* B | C!", kNotReported},
      {"close", "A", 0, "A B | C!", kNotReported},
      {"publish", "A B", 0, "A B |", 0}}},
    {"a removed child found again is a new object at its old position: changed",
     true,
     {{"publish", "A B", 0, "A B |", 1},
      {"probe", "A", 0, "A B! |", kNotReported},
      {"publish", "A B", 0, "A B |", 1}}},
    {"a freed child's address never hides a change",
     false,
     {{"publish", "A", 0, "A |", 1}, {"quiet", "", 0, "A! |", kNotReported}, {"publish", "B", 0, "B |", 1}}},
    {"a candidate without id is skipped and the run goes on",
     false,
     {{"publish", "A _ B", 0, "A B |", 1}, {"quiet", "_", 0, "A! B! |", kNotReported}}},
    {"a candidate without id, device rules", true, {{"publish", "_ A", 0, "A |", 1}}},
    {"one candidate twice: one child", false, {{"publish", "A A B A", 0, "A B |", 1}}},
    {"one candidate twice, device rules", true, {{"publish", "A@1 A@2", 0, "A |", 1}}},
    {"an engine failure changes nothing",
     true,
     {{"publish", "A B", 0, "A B |", 1},
      {"quiet", "A", 0, "A B! |", kNotReported},
      {"fail-engine", "", 0, "A B! |", kNotReported},
      {"publish", "C", GC_ERR_IO, "A B! |", kNotReported},
      {"probe", "C", GC_ERR_IO, "A B! |", kNotReported}}},
    {"allocation failure: the children added before stay unpublished",
     false,
     {{"publish", "A", 0, "A |", 1},
      {"fail-create", "2", 0, "A |", kNotReported},
      {"publish", "A B C D", GC_ERR_OUT_OF_MEMORY, "A | B", kNotReported}}},
    {"allocation failure after removals: the published part loses exactly the removed",
     false,
     {{"publish", "A B C", 0, "A B C |", 1},
      {"quiet", "C A", 0, "A B! C |", kNotReported},
      {"quiet", "C A D", 0, "A B! C | D", kNotReported},
      {"fail-create", "2", 0, "A B! C | D", kNotReported},
      {"publish", "C A E F", GC_ERR_OUT_OF_MEMORY, "A C | D E", kNotReported}}},
    {"memory running out while a child is created or finished",
     false,
     {{"publish", "A", 0, "A |", 1},
      {"throw-create", "1", 0, "A |", kNotReported},
      {"publish", "A B", GC_ERR_OUT_OF_MEMORY, "A |", kNotReported},
      {"throw-finish", "2", 0, "A |", kNotReported},
      {"publish", "B C A", GC_ERR_OUT_OF_MEMORY, "A | B", kNotReported},
      {"publish", "B C A", 0, "A B C |", 1}}},
    {"allocation failure after removals, device rules",
     true,
     {{"publish", "A B", 0, "A B |", 1},
      {"probe", "A", 0, "A B! |", kNotReported},
      {"fail-create", "1", 0, "A B! |", kNotReported},
      {"publish", "A C", GC_ERR_OUT_OF_MEMORY, "A |", kNotReported},
      {"publish", "A C", 0, "A C |", 1}}},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// Sequence. Without it a failing case would print the raw bytes of the struct instead of its name.
void PrintTo(const Sequence& sequence, std::ostream* os)
{
    *os << sequence.name;
}

class DiscoverySequences : public testing::TestWithParam<Sequence> {};

TEST_P(DiscoverySequences, PublishedListAfterEachStep)
{
    // Turns the row's runtime flag into the template argument.
    if (GetParam().devices)
        RunSequence<true>(GetParam());
    else
        RunSequence<false>(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Table, DiscoverySequences, testing::ValuesIn(kSequences),
                         [](const testing::TestParamInfo<Sequence>& param_info) {
                             // Test names may hold only letters, digits and underscores, which the
                             // sentences in the table do not meet, so the index is used. A row
                             // inserted in the middle renumbers the cases after it; the readable
                             // name appears in the trace.
                             return "case" + std::to_string(param_info.index);
                         });

TEST(DiscoveryUpdate, RefreshesDevicesFromCandidatesButNeverInterfaces)
{
    for (const bool devices : {true, false}) {
        SCOPED_TRACE(devices ? "device rules" : "interface rules");
        Owner owner;
        owner.runs.push_back(Candidates("A@1"));
        // Two candidates for the one known device, to show that each match is taken over, in the
        // order reported.
        owner.runs.push_back(Candidates("A@2 A@3"));
        if (devices) {
            DiscoveryUpdate<TestPolicy<true>>::Run(owner, owner.children, owner.published, true, 0);
            DiscoveryUpdate<TestPolicy<true>>::Run(owner, owner.children, owner.published, true, 0);
        } else {
            DiscoveryUpdate<TestPolicy<false>>::Run(owner, owner.children, owner.published, true, 0);
            DiscoveryUpdate<TestPolicy<false>>::Run(owner, owner.children, owner.published, true, 0);
        }
        ASSERT_EQ(owner.children.size(), 1u);
        // One creation over both runs shows that A was recognised again and not replaced by a new
        // object.
        EXPECT_EQ(owner.creates, 1);
        EXPECT_EQ(owner.children[0]->Tag().address, devices ? "3" : "1");
        // Under device rules the second run updates the tag from A@2 and then from A@3, so there
        // are 2 updates and the address is 3. Under interface rules the tag keeps address 1 and is
        // not updated.
        EXPECT_EQ(owner.children[0]->Tag().updates, devices ? 2 : 0);
        owner.children.clear();
    }
}

TEST(DiscoveryUpdate, ReleasesDroppedChildrenAndUnkeptCandidates)
{
    using Update = DiscoveryUpdate<TestPolicy<true>>;
    // Declared before owner, so it outlives the tags that count their destruction in it.
    std::atomic<int> tags_destroyed{0};
    Owner owner;
    auto tag = [&](const std::string& id) { return TagPtr(new TestDeviceTag(id, &tags_destroyed)); };
    // The tags are temporaries, so after this statement the scripted list is their sole holder.
    owner.runs.push_back({tag("A"), tag("B")});
    ASSERT_EQ(Update::Run(owner, owner.children, owner.published, true, 0), GC_ERR_SUCCESS);
    EXPECT_EQ(tags_destroyed, 0) << "both candidates became children and are kept by them";

    // A found again (its candidate is dropped after the run), B gone (destroyed with its own tag), C new.
    owner.runs.push_back({tag("A"), tag("C")});
    ASSERT_EQ(Update::Run(owner, owner.children, owner.published, true, 0), GC_ERR_SUCCESS);
    EXPECT_EQ(owner.destroyed, std::vector<std::string>({"B"}));
    EXPECT_EQ(tags_destroyed, 2) << "B's tag with B, and the second candidate for A after the run";

    // A child somebody else still holds outlives its removal from the list.
    SmartPointer<Child> held = owner.children[0];
    owner.runs.push_back({tag("C")});
    ASSERT_EQ(Update::Run(owner, owner.children, owner.published, true, 0), GC_ERR_SUCCESS);
    // A has left the list but must not show up here yet, because held still refers to it.
    EXPECT_EQ(owner.destroyed, std::vector<std::string>({"B"}));
    EXPECT_EQ(held->Tag().id, "A");
    held = SmartPointer<Child>();
    // Giving up the last reference destroys A at once, which proves that the procedure kept no
    // reference of its own.
    EXPECT_EQ(owner.destroyed, std::vector<std::string>({"B", "A"}));
    owner.children.clear();
}

TEST(DiscoveryUpdate, ProbeAsksOnlyTheProbeWithKeyAndValue)
{
    Owner owner;
    // A different id from the probe value makes clear that the child comes from the probe's
    // answer.
    owner.probe_answer = Candidates("X").front();
    ASSERT_EQ(DiscoveryUpdate<TestPolicy<true>>::Run(owner, owner.children, owner.published, false, 0, "ip",
                                                     "10.1.2.3"),
              GC_ERR_SUCCESS);
    EXPECT_EQ(owner.probes, 1);
    EXPECT_EQ(owner.discovers, 0);
    EXPECT_EQ(owner.probed, "ip/10.1.2.3");
    // X is listed behind the bar because the run was made without publication.
    EXPECT_EQ(Describe(owner), "| X");
    owner.children.clear();
}

// Lines of one run, header cut off (the text after the level name and the thread and tick fields).
std::vector<std::string> RunAndCaptureLines(bool devices, const std::string& candidates)
{
    // The expected lines need at least this level, and both guards must be in place before the run
    // starts.
    gentl_test::ScopedLogLevel level(kLogLevelInfo);
    gentl_test::CapturedOutput out;
    Owner owner;
    if (devices) {
        // Takes the first candidate alone, since a probe gives one answer; the text must therefore
        // name at least one when devices is true.
        owner.probe_answer = Candidates(candidates).front();
        DiscoveryUpdate<TestPolicy<true>>::Run(owner, owner.children, owner.published, false, 0, "ip",
                                               "1.2.3.4");
    } else {
        owner.runs.push_back(Candidates(candidates));
        DiscoveryUpdate<TestPolicy<false>>::Run(owner, owner.children, owner.published, true, 0);
    }
    owner.children.clear();
    return out.Lines();
}

// The texts must occur in this order, but other lines may stand between them. One line satisfies
// at most one text, so a text listed twice needs two lines.
void ExpectLinesInOrder(const std::vector<std::string>& lines, const std::vector<std::string>& texts)
{
    size_t next = 0;
    for (const std::string& line : lines) {
        if (next < texts.size() && line.find(texts[next]) != std::string::npos) {
            // Checked just for the matched lines; the lines in between may come from elsewhere.
            EXPECT_NE(line.find("DevDisc"), std::string::npos) << line;
            ++next;
        }
    }
    // next stops at the first text that was not found, so the message names that one even if later
    // texts were present.
    EXPECT_EQ(next, texts.size()) << "missing: " << (next < texts.size() ? texts[next] : "");
}

TEST(DiscoveryUpdate, LogLinesNameTheListAndEachCandidate)
{
    // The three candidates cover three outcomes: the first A is added, the one without id is
    // refused, and the second A is skipped as already listed.
    const std::vector<std::string> itf = RunAndCaptureLines(false, "A _ A");
    // "Considering candidate tagged as " with nothing behind it would match any candidate's line.
    // Its place after "Added the interface" makes it match the one without id.
    ExpectLinesInOrder(
        itf, {"Started new interface discovery procedure including update of the published interface list",
              "Asking the discovery engine for updated interface list",
              "Checking for dead interface objects to be destroyed",
              "Inspecting candidates reported by discovery engine", "Considering candidate tagged as A",
              "Added the interface to the list as ID_A", "Considering candidate tagged as ",
              "An interface could not be added to the list due to missing identity (unique string).",
              "The interface is already in the list as ID_A, skipping.",
              "Checking for existing interface objects that were not rediscovered"});
    // This loop alone would pass if the message were missing, but the ordered check above has
    // already required it. What it adds is that the line carries the Error level.
    for (const std::string& line : itf) {
        if (line.find("missing identity") != std::string::npos) {
            EXPECT_NE(line.find("Error"), std::string::npos) << line;
        }
    }

    const std::vector<std::string> dev = RunAndCaptureLines(true, "D");
    ExpectLinesInOrder(dev,
                       {"Started new device discovery procedure without update of the published device list",
                        "Asking the discovery engine for updated device list",
                        "Direct discovery with device probe key/value ip/1.2.3.4",
                        "Inspecting candidates reported by discovery engine",
                        "Considering candidate tagged as D", "Added the device to the list as ID_D",
                        "Checking for existing device objects that were not rediscovered"});
    // The publishing run above expects "Checking for dead interface objects to be destroyed"; a
    // run without publication marks missing children but removes none, so no such line may appear.
    for (const std::string& line : dev)
        EXPECT_EQ(line.find("dead"), std::string::npos) << "no removal without publication";
}

} // namespace
