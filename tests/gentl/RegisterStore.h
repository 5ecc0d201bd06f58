/*
 * Turns a register map class into a test double that holds its registers in maps and records the
 * calls it receives. The map logic under test stays in the base class, which reaches the values
 * through the virtual typed operations overridden here. Those operations share one pattern: write
 * a log entry, refuse if the id is in the failing set, then touch the store. A test fills the
 * maps, drives the base through the re-exported functions, and compares the log and the stored
 * values afterwards.
 */
#pragma once
// An owner of a register map whose typed operations keep the values in memory, keyed by id, and log
// every call ("R u32 5", "WC str 10002", "VS 7" ...), so tests can see which operation the map chose and
// whether a write read the register first.  Shared by the register map, module and port tests, the
// port fuzz target and the port benchmark.

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "vezer_izov/runtime/ErrorHandling.h"
#include "vezer_izov/runtime/GenTLRegisterMap.h"

namespace gentl_test {

// The using declarations sit in a public section, so a test can call these base members directly
// even where Base declares them protected.
template <class Base> class RegisterStore : public Base {
public:
    using Base::AddFloat32Register;
    using Base::AddFloat64Register;
    using Base::AddInt32Register;
    using Base::AddInt64Register;
    using Base::AddRawRegister;
    using Base::AddRegister;
    using Base::AddRegisters;
    using Base::AddStringRegister;
    using Base::AddUInt32Register;
    using Base::AddUInt64Register;
    using Base::DefineCustomRegisters;
    using Base::FinalizeRegMap;
    using Base::FindRegister;
    using Base::ReadFromRegMap;
    using Base::RegMapEnd;
    using Base::RegMapStart;
    using Base::WriteToRegMap;

    // One map per value type, so the same id in two maps names two independent values: writing id
    // 5 as u32 leaves i32[5] as it was.
    std::map<uint32_t, uint32_t> u32;
    std::map<uint32_t, int32_t> i32;
    std::map<uint32_t, uint64_t> u64;
    std::map<uint32_t, int64_t> i64;
    std::map<uint32_t, float> f32;
    std::map<uint32_t, double> f64;
    std::map<uint32_t, std::string> str;
    std::map<uint32_t, std::vector<uint8_t>> raw;
    // Shared by the plain and the custom size queries; only the log word, VS or VSC, tells them
    // apart.
    std::map<uint32_t, uint64_t> var_size;
    // Uses find rather than operator[] when read, so asking for the mode of an unknown id adds no
    // entry here.
    std::map<uint32_t, int32_t> custom_mode;
    // Ids whose typed operations fail with GC_ERR_IO (reads and writes alike).
    std::set<uint32_t> failing;
    // Entries stand in call order, and a refused operation is logged too, because logging comes
    // before the failure check.
    std::vector<std::string> calls;
    // Runs inside DefineTLRegisters, the only moment custom registers are accepted.
    std::function<void(RegisterStore&)> define_custom;
    // When false, no call is logged (benchmarks, fuzzing).
    bool log_calls = true;

    // An id without an entry in custom_mode is reported as not implemented. The failing set is not
    // consulted here, as there is no error code to return.
    int32_t GetCustomAccessMode(uint32_t id) override
    {
        Log("M", id);
        const auto it = custom_mode.find(id);
        return it == custom_mode.end() ? GenTLCore::kRegAccessNI : it->second;
    }
    void DefineTLRegisters() override
    {
        // Calling an empty std::function would throw std::bad_function_call, so a test that sets
        // no callback simply defines nothing.
        if (define_custom)
            define_custom(*this);
    }
    GC_ERROR GetVariableSize(uint32_t id, uint64_t& size) override { return Size("VS", id, size); }
    GC_ERROR GetCustomVariableSize(uint32_t id, uint64_t& size) override { return Size("VSC", id, size); }

// Makes the four overrides for one type. Plain and custom variants use the same map, so a value
// written by one is seen by the other, and only the log prefix differs. The word must be a string
// literal, since "RC " and "u32" are joined by the preprocessor's adjacent literals into "RC u32".
#define GENTL_TEST_STORE_OPS(Name, store, T, ReadT, WriteT, word)                                            \
    GC_ERROR Read##Name(uint32_t id, ReadT value) override                                                   \
    {                                                                                                        \
        return Get("R " word, id, store, value);                                                             \
    }                                                                                                        \
    GC_ERROR Write##Name(uint32_t id, WriteT value) override                                                 \
    {                                                                                                        \
        return Put("W " word, id, store, value);                                                             \
    }                                                                                                        \
    GC_ERROR ReadCustom##Name(uint32_t id, ReadT value) override                                             \
    {                                                                                                        \
        return Get("RC " word, id, store, value);                                                            \
    }                                                                                                        \
    GC_ERROR WriteCustom##Name(uint32_t id, WriteT value) override                                           \
    {                                                                                                        \
        return Put("WC " word, id, store, value);                                                            \
    }
    GENTL_TEST_STORE_OPS(UInt32, u32, uint32_t, uint32_t&, uint32_t, "u32")
    GENTL_TEST_STORE_OPS(Int32, i32, int32_t, int32_t&, int32_t, "i32")
    GENTL_TEST_STORE_OPS(UInt64, u64, uint64_t, uint64_t&, uint64_t, "u64")
    GENTL_TEST_STORE_OPS(Int64, i64, int64_t, int64_t&, int64_t, "i64")
    GENTL_TEST_STORE_OPS(Float32, f32, float, float&, float, "f32")
    GENTL_TEST_STORE_OPS(Float64, f64, double, double&, double, "f64")
    GENTL_TEST_STORE_OPS(String, str, std::string, std::string&, const std::string&, "str")
    GENTL_TEST_STORE_OPS(Raw, raw, std::vector<uint8_t>, std::vector<uint8_t>&, const std::vector<uint8_t>&,
                         "raw")
#undef GENTL_TEST_STORE_OPS

private:
    void Log(const char* what, uint32_t id)
    {
        if (log_calls)
            calls.push_back(std::string(what) + " " + std::to_string(id));
    }
    // On a refusal the caller's value is left untouched.
    template <class M, class V> GC_ERROR Get(const char* what, uint32_t id, M& store, V& value)
    {
        Log(what, id);
        if (failing.count(id) != 0)
            return GenTLCore::ReportError(GC_ERR_IO, "test register failure");
        // operator[] inserts a default, so reading an id that was never set succeeds with zero or
        // an empty value.
        value = store[id];
        return GC_ERR_SUCCESS;
    }
    // The refusal returns before the assignment, so a failed write keeps the old value.
    template <class M, class V> GC_ERROR Put(const char* what, uint32_t id, M& store, const V& value)
    {
        Log(what, id);
        if (failing.count(id) != 0)
            return GenTLCore::ReportError(GC_ERR_IO, "test register failure");
        store[id] = value;
        return GC_ERR_SUCCESS;
    }
    GC_ERROR Size(const char* what, uint32_t id, uint64_t& size)
    {
        Log(what, id);
        if (failing.count(id) != 0)
            return GenTLCore::ReportError(GC_ERR_IO, "test register failure");
        // A size that was never set reads as 0 with success.
        size = var_size[id];
        return GC_ERR_SUCCESS;
    }
};

using TestRegisterMap = RegisterStore<GenTLCore::GenTLRegisterMap>;

} // namespace gentl_test
