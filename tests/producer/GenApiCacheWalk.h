#pragma once
// A seeded random walk through a document in a GenApi engine that caches registers: Aravis in its
// checking mode (ARV_REGISTER_CACHE_POLICY_DEBUG), which answers every register read it would serve from
// its cache by the port as well, and reports a difference as "Current and cached value mismatch for
// '<register>'" on standard error (category "policies").  The walk writes one writable, available and
// unlocked feature at a time with a value within its limits (an entry the engine offers, a number
// between its minimum and maximum on its increment, a command run), then reads every feature under Root:
// availability, lock, value and the entries an enumeration offers.  A stale register shows up as a
// mismatch line naming it.
//
// Aravis ignores the invalidators of a port: a write that makes every register of the port stale
// (UserSetLoad, DeviceReset, SettingsWrite on the remote device) therefore ends a segment of the walk,
// and the next segment reads through a node map made anew, because Aravis 0.8 has no call that empties
// its register cache.  Such writes are not counted as differences.

#include <arv.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/producer/GenApiPortDevice.h"

namespace genapi_test {

// Standard error goes to a file while this lives, so that the engine's own reports can be searched.
class StderrCapture {
public:
    StderrCapture()
    {
        std::fflush(stderr);
        file_ = std::tmpfile();
        saved_ = dup(STDERR_FILENO);
        if (file_ != nullptr && saved_ >= 0)
            dup2(fileno(file_), STDERR_FILENO);
    }
    ~StderrCapture()
    {
        std::fflush(stderr);
        if (saved_ >= 0) {
            dup2(saved_, STDERR_FILENO);
            close(saved_);
        }
        if (file_ != nullptr)
            std::fclose(file_);
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    bool Capturing() const { return file_ != nullptr && saved_ >= 0; }

    // What was written since the last call.
    std::string Take()
    {
        std::fflush(stderr);
        std::string out;
        if (file_ == nullptr)
            return out;
        char buffer[4096];
        for (;;) {
            const ssize_t got = pread(fileno(file_), buffer, sizeof buffer, offset_);
            if (got <= 0)
                break;
            out.append(buffer, static_cast<size_t>(got));
            offset_ += got;
        }
        return out;
    }

private:
    FILE* file_ = nullptr;
    int saved_ = -1;
    off_t offset_ = 0;
};

using WalkSettings = std::vector<std::pair<const char*, const char*>>; // feature, value, in order

struct CacheWalkPlan {
    uint64_t seed = 1;
    int writes = 100;
    // A node map anew over the same port.
    std::function<std::unique_ptr<PortNodeMap>()> make;
    // Settings each segment begins with, taken in turn (none: the device as it is).
    std::vector<WalkSettings> starts;
    // Writes that end a segment: their effect reaches the engine only through the port's invalidators.
    std::set<std::string> segmentEnders;
    // Features the walk never writes (the caller says why).
    std::set<std::string> notWritten;
    // Write-only text features, written with the text another feature last read.
    std::map<std::string, std::string> textFrom;
    // Writes after which a segment ends anyway, so that every start is taken in turn.
    int segmentLength = 40;
    // Called around each write the walk makes, with the feature's name (and after it, what was done and
    // whether it was refused), before anything is read again: checks of the device's own state go here.
    // A segment ender's `afterWrite` runs before the next segment begins.
    std::function<void(const std::string& feature)> beforeWrite;
    std::function<void(const std::string& feature, const std::string& what, bool refused)> afterWrite;
};

struct CacheWalkFigures {
    uint64_t writes = 0;  // writes and commands tried
    uint64_t refused = 0; // of them refused by the engine or the device
    uint64_t reads = 0;   // feature reads (values, availability, locks, entries)
    uint64_t portReads = 0;
    uint64_t segments = 0;
    std::vector<std::string> mismatches; // "<write>: <engine report>"
    std::chrono::steady_clock::duration duration{};
};

// Walk length from the environment: ORT_GENAPI_WALK_WRITES (a long walk by hand) and
// ORT_GENAPI_WALK_SEED (to repeat a walk); else the given defaults.
inline int WalkWrites(int bounded)
{
    const char* text = std::getenv("ORT_GENAPI_WALK_WRITES");
    const int n = text != nullptr ? std::atoi(text) : 0;
    return n > 0 ? n : bounded;
}
inline uint64_t WalkSeed(uint64_t fallback)
{
    const char* text = std::getenv("ORT_GENAPI_WALK_SEED");
    return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 0) : fallback;
}

namespace walk_detail {

struct Seen {
    bool available = false;
    bool locked = false;
    ArvGcAccessMode mode = ARV_GC_ACCESS_MODE_RO;
    std::string value;
    std::vector<std::string> entries; // offered, for an enumeration
};

inline std::vector<std::string> FeatureNames(ArvGc* gc)
{
    std::vector<std::string> names;
    std::set<std::string> met;
    std::vector<std::string> pending = {"Root"};
    while (!pending.empty()) {
        const std::string name = pending.back();
        pending.pop_back();
        if (!met.insert(name).second)
            continue;
        ArvGcNode* node = arv_gc_get_node(gc, name.c_str());
        if (node == nullptr)
            continue;
        if (ARV_IS_GC_CATEGORY(node)) {
            for (const GSList* it = arv_gc_category_get_features(ARV_GC_CATEGORY(node)); it != nullptr;
                 it = it->next)
                pending.emplace_back(static_cast<const char*>(it->data));
        } else if (ARV_IS_GC_FEATURE_NODE(node)) {
            names.push_back(name);
        }
    }
    return names;
}

// Every feature read as a consumer shows it.  Errors of a read are kept as its value: a value that
// cannot be read at all is no cache difference, and the document checks elsewhere catch it.
inline std::map<std::string, Seen> ReadAll(ArvGc* gc, const std::vector<std::string>& names, uint64_t& reads)
{
    std::map<std::string, Seen> seen;
    for (const std::string& name : names) {
        ArvGcNode* node = arv_gc_get_node(gc, name.c_str());
        ArvGcFeatureNode* feature = ARV_GC_FEATURE_NODE(node);
        Seen& s = seen[name];
        GError* error = nullptr;
        const bool implemented = arv_gc_feature_node_is_implemented(feature, &error);
        g_clear_error(&error);
        s.available = implemented && arv_gc_feature_node_is_available(feature, &error);
        g_clear_error(&error);
        reads += 2;
        if (!s.available)
            continue;
        s.locked = arv_gc_feature_node_is_locked(feature, &error);
        g_clear_error(&error);
        s.mode = arv_gc_feature_node_get_actual_access_mode(feature);
        reads += 1;
        if (ARV_IS_GC_ENUMERATION(node)) {
            guint count = 0;
            const char** entries =
                arv_gc_enumeration_dup_available_string_values(ARV_GC_ENUMERATION(node), &count, &error);
            g_clear_error(&error);
            if (entries != nullptr)
                s.entries.assign(entries, entries + count);
            g_free(entries);
            reads += 1;
        }
        const bool readable = s.mode == ARV_GC_ACCESS_MODE_RO || s.mode == ARV_GC_ACCESS_MODE_RW;
        if (!readable || ARV_IS_GC_COMMAND(node) || ARV_IS_GC_REGISTER(node))
            continue;
        const char* value = arv_gc_feature_node_get_value_as_string(feature, &error);
        s.value =
            error == nullptr ? (value != nullptr ? value : "") : std::string("error: ") + error->message;
        g_clear_error(&error);
        reads += 1;
        if (ARV_IS_GC_INTEGER(node) && !ARV_IS_GC_ENUMERATION(node)) {
            arv_gc_integer_get_min(ARV_GC_INTEGER(node), &error);
            g_clear_error(&error);
            arv_gc_integer_get_max(ARV_GC_INTEGER(node), &error);
            g_clear_error(&error);
            reads += 2;
        } else if (ARV_IS_GC_FLOAT(node)) {
            arv_gc_float_get_min(ARV_GC_FLOAT(node), &error);
            g_clear_error(&error);
            arv_gc_float_get_max(ARV_GC_FLOAT(node), &error);
            g_clear_error(&error);
            reads += 2;
        }
    }
    return seen;
}

// A number within [lo, hi] on the grid of inc from lo: one of the limits or any point between.  Limits
// that stand for "no limit" are brought near the current value.
inline int64_t PickInteger(std::mt19937_64& random, int64_t lo, int64_t hi, int64_t inc, int64_t now)
{
    constexpr int64_t kSpan = 1 << 16;
    if (static_cast<double>(hi) - static_cast<double>(lo) > 4.0 * kSpan || hi < lo) {
        const int64_t centre = std::max<int64_t>(now, 0);
        lo = std::max(lo, centre - kSpan);
        hi = std::min(hi, centre + kSpan);
    }
    if (inc < 1)
        inc = 1;
    const int64_t steps = (hi - lo) / inc;
    switch (random() % 4) {
    case 0:
        return lo;
    case 1:
        return lo + steps * inc;
    default:
        return lo + static_cast<int64_t>(random() % static_cast<uint64_t>(steps + 1)) * inc;
    }
}

inline double PickFloat(std::mt19937_64& random, double lo, double hi, double inc)
{
    if (!(hi >= lo) || !std::isfinite(lo) || !std::isfinite(hi))
        return lo;
    double v = lo;
    switch (random() % 4) {
    case 0:
        v = lo;
        break;
    case 1:
        v = hi;
        break;
    default:
        v = lo + (hi - lo) * std::uniform_real_distribution<double>(0.0, 1.0)(random);
    }
    if (inc > 0.0)
        v = std::min(hi, lo + std::round((v - lo) / inc) * inc);
    return v;
}

// Writes one feature through the engine with a value it takes; returns what was done, with "refused"
// when the engine or the device said no.  Empty when the feature offers nothing to write.
inline std::string WriteOne(ArvGc* gc, const std::string& name, const Seen& seen, std::mt19937_64& random,
                            const CacheWalkPlan& plan, const std::map<std::string, Seen>& all, bool& refused)
{
    ArvGcNode* node = arv_gc_get_node(gc, name.c_str());
    GError* error = nullptr;
    std::string what = name;
    if (ARV_IS_GC_COMMAND(node)) {
        arv_gc_command_execute(ARV_GC_COMMAND(node), &error);
        what += " executed";
    } else if (ARV_IS_GC_ENUMERATION(node)) {
        if (seen.entries.empty())
            return {};
        const std::string& entry = seen.entries[random() % seen.entries.size()];
        arv_gc_enumeration_set_string_value(ARV_GC_ENUMERATION(node), entry.c_str(), &error);
        what += " = " + entry;
    } else if (ARV_IS_GC_BOOLEAN(node)) {
        const bool value = random() % 2 == 0;
        arv_gc_boolean_set_value(ARV_GC_BOOLEAN(node), value, &error);
        what += value ? " = true" : " = false";
    } else if (ARV_IS_GC_INTEGER(node)) {
        ArvGcInteger* number = ARV_GC_INTEGER(node);
        const int64_t lo = arv_gc_integer_get_min(number, &error);
        const int64_t hi = error == nullptr ? arv_gc_integer_get_max(number, &error) : 0;
        const int64_t inc = error == nullptr ? arv_gc_integer_get_inc(number, &error) : 1;
        const int64_t now = error == nullptr && seen.mode == ARV_GC_ACCESS_MODE_RW
                                ? arv_gc_integer_get_value(number, &error)
                                : 0;
        if (error != nullptr) {
            refused = true;
            what += " limits: " + std::string(error->message);
            g_clear_error(&error);
            return what;
        }
        const int64_t value = PickInteger(random, lo, hi, inc, now);
        arv_gc_integer_set_value(number, value, &error);
        what += " = " + std::to_string(value);
    } else if (ARV_IS_GC_FLOAT(node)) {
        ArvGcFloat* number = ARV_GC_FLOAT(node);
        const double lo = arv_gc_float_get_min(number, &error);
        const double hi = error == nullptr ? arv_gc_float_get_max(number, &error) : 0.0;
        const double inc = error == nullptr ? arv_gc_float_get_inc(number, &error) : 0.0;
        if (error != nullptr) {
            refused = true;
            what += " limits: " + std::string(error->message);
            g_clear_error(&error);
            return what;
        }
        const double value = PickFloat(random, lo, hi, inc);
        arv_gc_float_set_value(number, value, &error);
        what += " = " + std::to_string(value);
    } else if (ARV_IS_GC_STRING(node)) {
        std::string text = seen.value;
        const auto source = plan.textFrom.find(name);
        if (source != plan.textFrom.end()) {
            const auto read = all.find(source->second);
            text = read != all.end() ? read->second.value : "";
        } else if (seen.mode != ARV_GC_ACCESS_MODE_RW) {
            return {};
        }
        if (text.empty() || text.starts_with("error: "))
            return {};
        arv_gc_string_set_value(ARV_GC_STRING(node), text.c_str(), &error);
        what += " = <" + std::to_string(text.size()) + " characters>";
    } else {
        return {};
    }
    if (error != nullptr) {
        refused = true;
        what += " refused: " + std::string(error->message);
        g_clear_error(&error);
    }
    return what;
}

// The registers the engine reports as served stale from its cache.
inline std::vector<std::string> Mismatches(const std::string& text)
{
    std::vector<std::string> out;
    constexpr const char* kReport = "Current and cached value mismatch for '";
    for (size_t at = text.find(kReport); at != std::string::npos; at = text.find(kReport, at + 1)) {
        const size_t begin = at + std::char_traits<char>::length(kReport);
        const size_t end = text.find('\'', begin);
        out.push_back(text.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
    }
    return out;
}

} // namespace walk_detail

inline CacheWalkFigures RunCacheWalk(const CacheWalkPlan& plan)
{
    using namespace walk_detail;
    CacheWalkFigures figures;
    const auto began = std::chrono::steady_clock::now();
    std::mt19937_64 random(plan.seed);
    StderrCapture capture;
    EXPECT_TRUE(capture.Capturing()) << "standard error could not be captured";
    // The warnings of the checking mode are on by default; make sure the category is not switched off.
    arv_debug_enable("policies:1");

    std::unique_ptr<PortNodeMap> map;
    std::vector<std::string> names;
    std::map<std::string, Seen> seen;
    int inSegment = 0;
    size_t start = 0;
    auto beginSegment = [&] {
        map.reset(); // the old engine's farewell lines are no difference
        capture.Take();
        map = plan.make();
        arv_gc_set_register_cache_policy(map->Gc(), ARV_REGISTER_CACHE_POLICY_DEBUG);
        names = FeatureNames(map->Gc());
        ++figures.segments;
        inSegment = 0;
        if (!plan.starts.empty()) {
            for (const auto& [feature, value] : plan.starts[start++ % plan.starts.size()]) {
                std::string message;
                const bool command = ARV_IS_GC_COMMAND(arv_gc_get_node(map->Gc(), feature));
                EXPECT_TRUE(command ? map->Run(feature, &message) : map->SetText(feature, value, &message))
                    << feature << " = " << value << ": " << message;
            }
        }
        seen = ReadAll(map->Gc(), names, figures.reads);
        for (const std::string& reg : Mismatches(capture.Take()))
            figures.mismatches.push_back("segment start: " + reg);
    };
    beginSegment();

    for (int step = 0; step < plan.writes; ++step) {
        std::vector<std::string> candidates;
        for (const auto& [name, s] : seen)
            if (s.available && !s.locked && plan.notWritten.count(name) == 0 &&
                (s.mode == ARV_GC_ACCESS_MODE_RW || s.mode == ARV_GC_ACCESS_MODE_WO))
                candidates.push_back(name);
        if (candidates.empty()) {
            ADD_FAILURE() << "nothing to write at step " << step;
            break;
        }
        const std::string name = candidates[random() % candidates.size()];
        bool refused = false;
        map->Log().clear();
        if (plan.beforeWrite)
            plan.beforeWrite(name);
        const std::string what = WriteOne(map->Gc(), name, seen.at(name), random, plan, seen, refused);
        if (what.empty())
            continue;
        ++figures.writes;
        figures.refused += refused;
        if (plan.afterWrite)
            plan.afterWrite(name, what, refused);
        if (plan.segmentEnders.count(name) != 0) {
            // Every register is stale now, and this engine cannot know it.
            beginSegment();
            continue;
        }
        const bool ends = ++inSegment >= plan.segmentLength;
        seen = ReadAll(map->Gc(), names, figures.reads);
        for (const genapi_test::PortAccess& access : map->Log())
            figures.portReads += !access.write;
        for (const std::string& reg : Mismatches(capture.Take()))
            figures.mismatches.push_back("seed " + std::to_string(plan.seed) + " step " +
                                         std::to_string(step) + " after " + what + ": " + reg);
        if (ends)
            beginSegment();
    }
    map.reset();
    capture.Take();
    figures.duration = std::chrono::steady_clock::now() - began;
    return figures;
}

inline std::ostream& operator<<(std::ostream& out, const CacheWalkFigures& f)
{
    return out << f.writes << " writes (" << f.refused << " refused), " << f.reads << " feature reads, "
               << f.portReads << " port reads, " << f.segments << " segments, "
               << std::chrono::duration_cast<std::chrono::milliseconds>(f.duration).count() << " ms";
}

} // namespace genapi_test
