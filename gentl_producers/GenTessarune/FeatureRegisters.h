/*
 * Builds the register map as a constant array, so look-ups need no setup at run time and a badly
 * formed table stops the build. Each row joins a register's address data to either a SensorCommand
 * or a set of plain function pointers, which are instances of small templates bound to
 * SensorInterface methods. Find goes from a register id to its row by arithmetic, which holds
 * because ids run without a gap. CommandNamed goes from a method name to the same row's command by
 * comparing words. RowsAreConsistent, asserted at the end, keeps the rule Find rests on and checks
 * that plain commands suit their value types.
 */
#pragma once
// The remote device's register table: one row per register of the remote-device document, giving its id,
// the document's register node, value type, address, length, access and whether its size varies, the
// selector that must name an entry of its table for the register to be accessed, and what an access
// does.  A register backed by a plain sensor command names the command's kind, its words as they are
// sent and its cache; the remote device's generic handlers serve those, and SensorInterface's command
// methods of the same names run the same rows.  The others name a handler of their own per direction.
//
// Adding a feature register: a row here (in document order: ids follow without a gap), its register node
// in the remote-device document and, for a plain command, a row in SensorCommandTable.h for its named
// command methods and cache.

#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "gentl_producers/GenTessarune/CommandResult.h"
#include "gentl_producers/GenTessarune/SensorCommandTable.h"
#include "gentl_producers/GenTessarune/SensorInterface.h"
#include "vezer_izov/runtime/GenTL.h"
#include "vezer_izov/runtime/GenTLRegisterMap.h"

namespace GenTLCore::Quorvel {

// The selector whose value a register depends on.  While it names no entry of its table the access is
// refused and nothing is sent to the sensor.
enum class RegisterSelector : uint8_t { kNone, kTrigger, kLine, kCoordinate };

// Handlers of a register without a plain command (or, for AutoAdjust, of the direction its command does
// not serve); null where the register has none of that type and direction.
struct RegisterHandlers {
    // Plain function pointers keep a row a compile-time constant. Rows fill these with designated
    // initializers, which C++ accepts in declaration order only, so .read_uint must come before
    // .write_uint and .read_raw before .size; moving a field here breaks rows that name both.
    GC_ERROR (*read_uint)(SensorInterface&, uint32_t&) = nullptr;
    // The value arrives as the raw 32-bit register content; a handler whose method takes another
    // type converts it itself, as RunWith and StoreAs do.
    GC_ERROR (*write_uint)(SensorInterface&, uint32_t) = nullptr;
    // There is no float write to match: the writable kFloat32 rows (15003, 15019, 15022 and 15065)
    // are written through plain Float or Microseconds commands.
    GC_ERROR (*read_float)(SensorInterface&, float&) = nullptr;
    GC_ERROR (*read_text)(SensorInterface&, std::string&) = nullptr;
    // Text writes have no plain kind, so a writable text register such as row 15110 has to bring
    // this handler.
    GC_ERROR (*write_text)(SensorInterface&, const std::string&) = nullptr;
    GC_ERROR (*read_raw)(SensorInterface&, std::vector<uint8_t>&) = nullptr;
    // Goes with variable_size: rows 15100 and 15101 set both. Their size comes from the same
    // getters that answer the length registers 15033 and 15034, so a client sees one figure by
    // either way.
    GC_ERROR (*size)(SensorInterface&, uint64_t&) = nullptr;
};

// One row of the table. It owns nothing: its strings are literals, its handlers are static
// functions, and its command refers to a cache by member pointer, so a row names a cache without
// belonging to any one SensorInterface object.
struct FeatureRegister {
    // Having a constructor makes a row with a forgotten column fail to compile, where a plain
    // aggregate would zero the rest silently. The handlers alone may be left out, as rows with
    // just a plain command do.
    constexpr FeatureRegister(uint32_t id_, const char* node_, int32_t type_, uint64_t address_,
                              uint64_t length_, int32_t access_, bool variable_size_,
                              RegisterSelector selector_, SensorCommand command_,
                              RegisterHandlers handlers_ = {})
        : id(id_), node(node_), type(type_), address(address_), length(length_), access(access_),
          variable_size(variable_size_), selector(selector_), command(command_), handlers(handlers_)
    {
    }

    // Must equal kFirstId plus the row's position. Find trusts this without comparing the id, and
    // RowsAreConsistent enforces it.
    uint32_t id;
    const char* node; // the register node of the remote-device document
    // For a plain command this must agree with the command's kind, for example kFloat32 with Float
    // or LimitQuery; a mismatch fails the static_assert below.
    int32_t type;
    // Addresses do not rise with the ids: row 15027 sits at 0x50000F80 and row 15028 goes back to
    // 0x50000018. A search by address therefore cannot assume sorted rows.
    uint64_t address;
    // In bytes: 4 for the integer and float rows, 64 for the device text rows, and 256 or 4096 for
    // the larger text and raw blocks.
    uint64_t length;
    // Set by hand and not derived from the command: row 15074 is RO although its Int command has a
    // set word, which CommandNamed can still find.
    int32_t access;
    // True for the two raw rows, 15100 and 15101. The long text rows have a fixed length of 4096
    // and leave it false.
    bool variable_size;
    // The rows that write a selector (15007, 15011 and 15099) carry kNone themselves. If they
    // depended on their own selector, a value outside its table could not be replaced by a good
    // one.
    RegisterSelector selector;
    // Written as {} in rows served by handlers alone; RowsAreConsistent passes over those because
    // their kind is kNone.
    SensorCommand command;
    // Left empty beside a plain command, except in row 15048, where the command serves the write
    // and a handler serves the read.
    RegisterHandlers handlers;
};

// The words the rows are written in: value types, access modes, selectors and the plain kinds, each kind
// with the words it has.
struct FeatureRowVocabulary {
    // Short names for the row columns. FeatureRegisterTable inherits them privately, so its rows
    // can write them bare while code outside the table does not see them through it.
    static constexpr int32_t kUInt32 = kRegTypeUInt32;
    static constexpr int32_t kFloat32 = kRegTypeFloat32;
    static constexpr int32_t kText = kRegTypeString;
    static constexpr int32_t kRaw = kRegTypeRaw;
    static constexpr int32_t RO = kRegAccessRO;
    static constexpr int32_t WO = kRegAccessWO;
    static constexpr int32_t RW = kRegAccessRW;
    // This is the selector's kNone. Rows without a plain command have CommandKind::kNone, a
    // different enumerator, which is reached through the command's kind.
    static constexpr RegisterSelector kNone = RegisterSelector::kNone;
    static constexpr RegisterSelector kTrigger = RegisterSelector::kTrigger;
    static constexpr RegisterSelector kLine = RegisterSelector::kLine;
    static constexpr RegisterSelector kCoordinate = RegisterSelector::kCoordinate;
    using Custom = RegisterHandlers;

    // The plain kinds, each with the words it has.
    static constexpr SensorCommand Int(const char* set, const char* get, CacheRef c)
    {
        // The set word must end in "=" for CommandNamed to find it, as in "SetGain="; the get word
        // has no suffix, as in "GetGain". The same holds for the other kinds that take both words.
        return {CommandKind::kInt, set, get, c};
    }
    static constexpr SensorCommand IntRead(const char* get, CacheRef c)
    {
        // A null set word marks a value that can be read but not written. CommandNamed then finds
        // the row through its get word, so "ExposureTimeMin" matches "GetExposureTimeMin".
        return {CommandKind::kIntRead, nullptr, get, c};
    }
    static constexpr SensorCommand Int32(const char* set, const char* get, CacheRef c)
    {
        // Takes the same arguments as Int and differs in the kind alone. The register stays
        // kUInt32 in both cases, so the choice between them depends on the cache and the sensor's
        // value, and the type check does not tell them apart.
        return {CommandKind::kInt32, set, get, c};
    }
    static constexpr SensorCommand Int32Read(const char* get, CacheRef c)
    {
        return {CommandKind::kInt32Read, nullptr, get, c};
    }
    static constexpr SensorCommand Float(const char* set, const char* get, CacheRef c)
    {
        // Belongs on a kFloat32 register; on a kUInt32 row the consistency check fails the build.
        return {CommandKind::kFloat, set, get, c};
    }
    static constexpr SensorCommand FloatRead(const char* get, CacheRef c)
    {
        return {CommandKind::kFloatRead, nullptr, get, c};
    }
    static constexpr SensorCommand TextRead(const char* get, CacheRef c)
    {
        // The one plain kind accepted on a kText register. A plain command on a kRaw register is
        // refused whatever its kind.
        return {CommandKind::kTextRead, nullptr, get, c};
    }
    static constexpr SensorCommand Command(const char* set)
    {
        // A bare word without "=", since no value goes with it, and with neither get word nor
        // cache. A register that must also be readable needs a read_uint handler, as AutoAdjust in
        // row 15048 has.
        return {CommandKind::kCommand, set, nullptr, {}};
    }
    static constexpr SensorCommand Code012(const char* set, const char* get, CacheRef c)
    {
        // Has the same words and cache argument as Int, and the kind is what sets it apart; on the
        // register side it counts as an integer.
        return {CommandKind::kCode012, set, get, c};
    }
    static constexpr SensorCommand Flag(const char* set, const char* get, CacheRef c)
    {
        // Counts as an integer kind, so its register is kUInt32, as in row 15025.
        return {CommandKind::kFlag, set, get, c};
    }
    static constexpr SensorCommand Microseconds(const char* set, const char* get, CacheRef c)
    {
        // Counts as a float kind: the timer duration and delay registers that use it are kFloat32.
        return {CommandKind::kMicroseconds, set, get, c};
    }
    static constexpr SensorCommand LimitQuery(const char* get, CacheRef c)
    {
        // Read-only and a float kind like Microseconds, whose registers it accompanies: rows
        // 15020, 15021, 15023 and 15024 give the limits of the timer duration and delay.
        return {CommandKind::kLimitQuery, nullptr, get, c};
    }
};

// A friend of SensorInterface: its rows name the interface's caches.
struct FeatureRegisterTable : private FeatureRowVocabulary {
    // Shared by Find and RowsAreConsistent. With 110 rows the last id is 15001 + 109 = 15110.
    // Changing this value means renumbering every row, or the static_assert fails.
    static constexpr uint32_t kFirstId = 15001;

    // The row of a register id; null for an id outside the table.
    static constexpr const FeatureRegister* Find(uint32_t id);
    // The command that SensorInterface's method `name` runs: the row whose set word is "Set" name "=" (or
    // "Set" name for a bare command) or whose get word is "Get" name.  Only ever evaluated when the program
    // is compiled, where a name without a row fails the build.
    static consteval const SensorCommand& CommandNamed(std::string_view name);

private:
    using S = SensorInterface;

    // Handlers of their own, most of them naming the SensorInterface methods they run.
    //
    // Answers a value of the interface, no command sent.
    template <auto kValue, typename Out> static GC_ERROR Answer(S& s, Out& value)
    {
        // Out is deduced from the handler field the instance is assigned to, so one template
        // serves integers, floats, text and raw bytes. Answer<&S::GetDescriptorSize> fills a
        // uint32_t as read_uint in row 15034 and a uint64_t as size in row 15101.
        value = static_cast<Out>((s.*kValue)());
        return GC_ERR_SUCCESS;
    }
    // Runs the read and answers the value it leaves, whatever the code: a failed read answers the last
    // known value.
    template <CommandResult (S::*kRead)(), auto kValue> static GC_ERROR ReadThrough(S& s, uint32_t& value)
    {
        // The read has to come first, because the getter below returns what the interface holds
        // afterwards; swapped, the client would get the value from before this read.
        const CommandResult result = (s.*kRead)();
        value = static_cast<uint32_t>((s.*kValue)());
        // Since value is filled on failure too, the returned code is the one sign that it may be
        // stale.
        return CommandResultToError(result);
    }
    // Runs the command; the written value only triggers it.
    template <CommandResult (S::*kRun)()> static GC_ERROR Run(S& s, uint32_t)
    {
        // The parameter has no name because it is ignored: writing 0 runs the command just as
        // writing 1 does.
        return CommandResultToError((s.*kRun)());
    }
    // Runs the command with the written value.
    template <CommandResult (S::*kRun)(uint64_t)> static GC_ERROR RunWith(S& s, uint32_t value)
    {
        // The 32-bit value widens to uint64_t without sign, so 0xFFFFFFFF reaches the method as
        // 4294967295 and not as -1.
        return CommandResultToError((s.*kRun)(value));
    }
    // Stores the written value, bit for bit, in a selector: a value outside its table is refused where it
    // is used.
    template <auto kSet> static GC_ERROR Select(S& s, uint32_t value)
    {
        // Reports success for whatever value is written, so a client that writes a bad selector
        // sees the error on a later access and not here.
        StoreAs(s, kSet, value);
        return GC_ERR_SUCCESS;
    }
    // Select knows its setter just as an auto pointer; passing it here lets the compiler deduce
    // the parameter type T to cast to. With a signed 32-bit T, 0xFFFFFFFF is stored as -1, the
    // same bits.
    template <typename T> static void StoreAs(S& s, void (S::*set)(T), uint32_t value)
    {
        (s.*set)(static_cast<T>(value));
    }
    // Serves the write of row 15010 in place of RunWith, which can do no more than pass the value
    // to one method. The read of that row still goes through ReadThrough.
    static GC_ERROR TriggerModeWrite(S& s, uint32_t value);
    static GC_ERROR ChunkScan3dOutputModeRead(S& s, uint32_t& value);
    // Supplies the read that the plain SetAutoAdjust command of row 15048 lacks, as that command
    // has neither get word nor cache.
    static GC_ERROR AutoAdjustRead(S& s, uint32_t& value);
    // Takes the place of Answer for the bytes of row 15101, while the size of that row is still a
    // plain Answer.
    static GC_ERROR DescriptorRead(S& s, std::vector<uint8_t>& value);
    // Receives the whole written text of row 15110. Its counterpart for reading is split in two: a
    // write to row 15108 runs SaveUserSetToString, and row 15109 answers SettingsText.
    static GC_ERROR SettingsWriteWrite(S& s, const std::string& value);
    // Whether line kLine may serve as a trigger source.
    template <int32_t kLine> static GC_ERROR LineAvailable(S& s, uint32_t& value)
    {
        // Filled in by the call below through the pointer, so it must not be read before that
        // call. Inside this template kLine is the line number, hiding the selector of the same
        // name.
        CommandResult confirmed;
        value = s.IsLineTriggerSourceAvailable(kLine, &confirmed);
        // Value is set whether or not the check was confirmed; a caller should use it only when
        // this returns success.
        return CommandResultToError(confirmed);
    }
    // An availability answer from the copy of the triggers and lines, made sure of first: a re-read the
    // sensor did not answer fails the read.
    template <bool (S::*kAvailable)(CommandResult*)> static GC_ERROR Confirmed(S& s, uint32_t& value)
    {
        // Same pattern as LineAvailable, but for methods without a line number: rows 15018 and
        // 15090 use it. The bool answer reaches the register as 0 or 1.
        CommandResult confirmed;
        value = (s.*kAvailable)(&confirmed);
        return CommandResultToError(confirmed);
    }

public:
    // id, document register node, type, address, length, access, variable size, selector; then the plain
    // command, or {} and the handlers.
    // clang-format off
    static constexpr FeatureRegister kRows[] = {
        {15001, "ROIWidth_Val",                    kUInt32,  0x50000000, 4,    RO, false, kNone,
         IntRead("GetWidth", &S::width)},
        {15002, "ROIHeight_Val",                   kUInt32,  0x50000004, 4,    RO, false, kNone,
         IntRead("GetHeight", &S::height)},
        {15003, "AcquisitionFrameRate_Val",        kFloat32, 0x50000008, 4,    RW, false, kNone,
         Float("SetAcquisitionFrameRate=", "GetAcquisitionFrameRate", &S::acquisition_frame_rate)},
        {15004, "AcquisitionFrameRateMin_Val",     kFloat32, 0x5000000C, 4,    RO, false, kNone,
         FloatRead("GetAcquisitionFrameRateMin", &S::acquisition_frame_rate_min)},
        {15005, "AcquisitionFrameRateMax_Val",     kFloat32, 0x50000010, 4,    RO, false, kNone,
         FloatRead("GetAcquisitionFrameRateMax", &S::acquisition_frame_rate_max)},
        {15006, "PayloadSize_Val",                 kUInt32,  0x50000014, 4,    RO, false, kNone,
         IntRead("GetPayloadSize", &S::payload_size)},
        {15007, "TriggerSelector_Val",             kUInt32,  0x50000F30, 4,    RW, false, kNone,
         {}, Custom{.read_uint = Answer<&S::GetTriggerSelector>, .write_uint = Select<&S::SetTriggerSelector>}},
        {15008, "TriggerSoftware_Val",             kUInt32,  0x50000F34, 4,    WO, false, kTrigger,
         {}, Custom{.write_uint = Run<&S::SetTriggerSoftware>}},
        {15009, "TriggerSource_Val",               kUInt32,  0x50000F38, 4,    RW, false, kTrigger,
         {}, Custom{.read_uint = ReadThrough<&S::ReadTriggerState, &S::TriggerSource>,
                    .write_uint = RunWith<&S::WriteTriggerSource>}},
        {15010, "TriggerMode_Val",                 kUInt32,  0x50000F3C, 4,    RW, false, kTrigger,
         {}, Custom{.read_uint = ReadThrough<&S::ReadTriggerState, &S::TriggerMode>,
                    .write_uint = TriggerModeWrite}},
        {15011, "LineSelector_Val",                kUInt32,  0x50000F40, 4,    RW, false, kNone,
         {}, Custom{.read_uint = Answer<&S::GetLineSelector>, .write_uint = Select<&S::SetLineSelector>}},
        {15012, "LineMode_Val",                    kUInt32,  0x50000F44, 4,    RW, false, kLine,
         {}, Custom{.read_uint = ReadThrough<&S::GetLineMode, &S::LineMode>, .write_uint = RunWith<&S::SetLineMode>}},
        {15013, "LineSource_Val",                  kUInt32,  0x50000F48, 4,    RW, false, kLine,
         {}, Custom{.read_uint = ReadThrough<&S::GetLineSource, &S::LineSource>,
                    .write_uint = RunWith<&S::SetLineSource>}},
        {15014, "Line1_TriggerSource_Avail_Calc",  kUInt32,  0x50000F4C, 4,    RO, false, kNone,
         {}, Custom{.read_uint = LineAvailable<1>}},
        {15015, "Line2_TriggerSource_Avail_Calc",  kUInt32,  0x50000F50, 4,    RO, false, kNone,
         {}, Custom{.read_uint = LineAvailable<2>}},
        {15016, "Line3_TriggerSource_Avail_Calc",  kUInt32,  0x50000F54, 4,    RO, false, kNone,
         {}, Custom{.read_uint = LineAvailable<3>}},
        {15017, "Line4_TriggerSource_Avail_Calc",  kUInt32,  0x50000F58, 4,    RO, false, kNone,
         {}, Custom{.read_uint = LineAvailable<4>}},
        {15018, "LineOutput_Avail_Calc",           kUInt32,  0x50000F5C, 4,    RO, false, kNone,
         {}, Custom{.read_uint = Confirmed<&S::IsLineOutputAvailable>}},
        {15019, "TimerDuration_Val",               kFloat32, 0x50000F60, 4,    RW, false, kNone,
         Microseconds("SetTimer0Duration=", "GetTimer0Duration", &S::timer0_duration)},
        {15020, "TimerDurationMin_Val",            kFloat32, 0x50000F64, 4,    RO, false, kNone,
         LimitQuery("GetTimer0DurationMin", &S::timer0_duration_min)},
        {15021, "TimerDurationMax_Val",            kFloat32, 0x50000F68, 4,    RO, false, kNone,
         LimitQuery("GetTimer0DurationMax", &S::timer0_duration_max)},
        {15022, "TimerDelay_Val",                  kFloat32, 0x50000F6C, 4,    RW, false, kNone,
         Microseconds("SetTimer0Delay=", "GetTimer0Delay", &S::timer0_delay)},
        {15023, "TimerDelayMin_Val",               kFloat32, 0x50000F70, 4,    RO, false, kNone,
         LimitQuery("GetTimer0DelayMin", &S::timer0_delay_min)},
        {15024, "TimerDelayMax_Val",               kFloat32, 0x50000F74, 4,    RO, false, kNone,
         LimitQuery("GetTimer0DelayMax", &S::timer0_delay_max)},
        {15025, "TimerTriggerSource_Val",          kUInt32,  0x50000F78, 4,    RW, false, kNone,
         Flag("SetTimer0Source=", "GetTimer0Source", &S::timer0_source)},
        {15026, "AcquisitionMode_Val",             kUInt32,  0x50000F7C, 4,    RW, false, kNone,
         Int("SetAcquisitionMode=", "GetAcquisitionMode", &S::acquisition_mode)},
        {15027, "HDREnable_Val",                   kUInt32,  0x50000F80, 4,    RW, false, kNone,
         Int("SetHDREnable=", "GetHDREnable", &S::hdr_enable)},
        {15028, "AcquisitionStart_Val",            kUInt32,  0x50000018, 4,    WO, false, kNone,
         {}, Custom{.write_uint = Run<&S::SetAcquisitionStart>}},
        {15029, "AcquisitionStop_Val",             kUInt32,  0x5000001C, 4,    WO, false, kNone,
         {}, Custom{.write_uint = Run<&S::SetAcquisitionStop>}},
        {15030, "ChunkModeActive_Val",             kUInt32,  0x50000020, 4,    RO, false, kNone,
         {}, Custom{.read_uint = Answer<&S::GetChunkModeActive>}},
        {15031, "ChunkScan3dOutputMode_Val",       kUInt32,  0x50000024, 4,    RO, false, kNone,
         {}, Custom{.read_uint = ChunkScan3dOutputModeRead}},
        {15032, "AcquisitionPriority_Val",         kUInt32,  0x50000028, 4,    RW, false, kNone,
         Code012("SetAcquisitionPriority=", "GetAcquisitionPriority", &S::acquisition_priority)},
        {15033, "GenDCFlowMappingTable_Len",       kUInt32,  0x50000048, 4,    RO, false, kNone,
         {}, Custom{.read_uint = Answer<&S::GetFlowMappingTableSize>}},
        {15034, "GenDCDescriptor_Len",             kUInt32,  0x5000004C, 4,    RO, false, kNone,
         {}, Custom{.read_uint = Answer<&S::GetDescriptorSize>}},
        {15035, "LightBrightness_Val",             kUInt32,  0x50000050, 4,    RW, false, kNone,
         Int("SetLightBrightness=", "GetLightBrightness", &S::light_brightness)},
        {15036, "ExposureTime_Val",                kUInt32,  0x50000054, 4,    RW, false, kNone,
         Int("SetExposureTime=", "GetExposureTime", &S::exposure_time)},
        {15037, "ExposureTimeMin_Val",             kUInt32,  0x5000005C, 4,    RO, false, kNone,
         IntRead("GetExposureTimeMin", &S::exposure_time_min)},
        {15038, "ExposureTimeMax_Val",             kUInt32,  0x50000060, 4,    RO, false, kNone,
         IntRead("GetExposureTimeMax", &S::exposure_time_max)},
        {15039, "AutoAdjustAOIWidth_Val",          kUInt32,  0x50000064, 4,    RW, false, kNone,
         Int("SetAutoAdjustAOIWidth=", "GetAutoAdjustAOIWidth", &S::auto_adjust_aoi_width)},
        {15040, "AutoAdjustAOIWidthMax_Val",       kUInt32,  0x50000068, 4,    RO, false, kNone,
         IntRead("GetAutoAdjustAOIWidthMax", &S::auto_adjust_aoi_width_max)},
        {15041, "AutoAdjustAOIOffsetX_Val",        kUInt32,  0x5000006C, 4,    RW, false, kNone,
         Int("SetAutoAdjustAOIOffsetX=", "GetAutoAdjustAOIOffsetX", &S::auto_adjust_aoi_offset_x)},
        {15042, "AutoAdjustAOIOffsetXMax_Val",     kUInt32,  0x50000070, 4,    RO, false, kNone,
         IntRead("GetAutoAdjustAOIOffsetXMax", &S::auto_adjust_aoi_offset_x_max)},
        {15043, "AutoAdjustAOIHeight_Val",         kUInt32,  0x50000074, 4,    RW, false, kNone,
         Int("SetAutoAdjustAOIHeight=", "GetAutoAdjustAOIHeight", &S::auto_adjust_aoi_height)},
        {15044, "AutoAdjustAOIHeightMax_Val",      kUInt32,  0x50000078, 4,    RO, false, kNone,
         IntRead("GetAutoAdjustAOIHeightMax", &S::auto_adjust_aoi_height_max)},
        {15045, "AutoAdjustAOIOffsetY_Val",        kUInt32,  0x5000007C, 4,    RW, false, kNone,
         Int("SetAutoAdjustAOIOffsetY=", "GetAutoAdjustAOIOffsetY", &S::auto_adjust_aoi_offset_y)},
        {15046, "AutoAdjustAOIOffsetYMax_Val",     kUInt32,  0x50000080, 4,    RO, false, kNone,
         IntRead("GetAutoAdjustAOIOffsetYMax", &S::auto_adjust_aoi_offset_y_max)},
        {15047, "Decimation_Val",                  kUInt32,  0x50000084, 4,    RW, false, kNone,
         Int("SetDecimation=", "GetDecimation", &S::decimation)},
        {15048, "AutoAdjust_Val",                  kUInt32,  0x50000088, 4,    RW, false, kNone,
         Command("SetAutoAdjust"), Custom{.read_uint = AutoAdjustRead}},
        {15049, "Gain_Val",                        kUInt32,  0x5000008C, 4,    RW, false, kNone,
         Int("SetGain=", "GetGain", &S::gain)},
        {15050, "DeviceModelName_Val",             kText,    0x50000090, 64,   RO, false, kNone,
         TextRead("GetDeviceModelName", &S::device_model_name)},
        {15051, "DeviceVendorName_Val",            kText,    0x500000D0, 64,   RO, false, kNone,
         TextRead("GetDeviceVendorName", &S::device_vendor_name)},
        {15052, "DeviceVersion_Val",               kText,    0x50000110, 64,   RO, false, kNone,
         TextRead("GetDeviceVersion", &S::device_version)},
        {15053, "DeviceFirmwareVersion_Val",       kText,    0x50000150, 64,   RO, false, kNone,
         TextRead("GetDeviceFirmwareVersion", &S::device_firmware_version)},
        {15054, "DeviceSerialNumber_Val",          kText,    0x50000190, 64,   RO, false, kNone,
         TextRead("GetDeviceSerialNumber", &S::device_serial_number)},
        {15055, "DeviceTemperatureCPU_Val",        kFloat32, 0x500001D0, 4,    RO, false, kNone,
         FloatRead("GetTemperatureCPU", &S::temperature_cpu)},
        {15056, "DeviceTemperatureLightEngine_Val", kFloat32, 0x500001D8, 4,    RO, false, kNone,
         FloatRead("GetTemperatureLightEngine", &S::temperature_light_engine)},
        {15057, "DeviceTemperatureImageSensor_Val", kFloat32, 0x500001DC, 4,    RO, false, kNone,
         FloatRead("GetTemperatureImageSensor", &S::temperature_image_sensor)},
        {15058, "DeviceTemperatureLED_Val",        kFloat32, 0x500001E0, 4,    RO, false, kNone,
         FloatRead("GetTemperatureLED", &S::temperature_led)},
        {15059, "DeviceTemperatureInternalHousing_Val", kFloat32, 0x500001E4, 4,    RO, false, kNone,
         FloatRead("GetTemperatureInternalHousing", &S::temperature_internal_housing)},
        {15060, "Engine3D_Val",                    kUInt32,  0x500001E8, 4,    RW, false, kNone,
         Int("SetEngine3D=", "GetEngine3D", &S::engine_3d)},
        {15061, "StackSize_Val",                   kUInt32,  0x500001EC, 4,    RW, false, kNone,
         Int("SetStackSize=", "GetStackSize", &S::stack_size)},
        {15062, "Projection2D_Val",                kUInt32,  0x500001F0, 4,    RW, false, kNone,
         Int("SetProjection2D=", "GetProjection2D", &S::projection_2d)},
        {15063, "MedianFilterEnable_Val",          kUInt32,  0x500001F4, 4,    RW, false, kNone,
         Int("SetMedianFilter=", "GetMedianFilter", &S::median_filter)},
        {15064, "OutlierFilterEnable_Val",         kUInt32,  0x500001F8, 4,    RW, false, kNone,
         Int("SetOutlierFilter=", "GetOutlierFilter", &S::outlier_filter)},
        {15065, "OutlierFilterSigma_Val",          kFloat32, 0x500001FC, 4,    RW, false, kNone,
         Float("SetOutlierFilterSigma=", "GetOutlierFilterSigma", &S::outlier_filter_sigma)},
        {15066, "OutlierFilterSigmaMin_Val",       kFloat32, 0x50000200, 4,    RO, false, kNone,
         FloatRead("GetOutlierFilterSigmaMin", &S::outlier_filter_sigma_min)},
        {15067, "OutlierFilterSigmaMax_Val",       kFloat32, 0x50000204, 4,    RO, false, kNone,
         FloatRead("GetOutlierFilterSigmaMax", &S::outlier_filter_sigma_max)},
        {15068, "OutlierFilterMinClusterSize_Val", kUInt32,  0x50000208, 4,    RW, false, kNone,
         Int("SetOutlierFilterMinCluster=", "GetOutlierFilterMinCluster", &S::outlier_filter_min_cluster)},
        {15069, "OutlierFilterMinClusterSizeMin_Val", kUInt32,  0x5000020C, 4,    RO, false, kNone,
         IntRead("GetOutlierFilterMinClusterMin", &S::outlier_filter_min_cluster_min)},
        {15070, "OutlierFilterMinClusterSizeMax_Val", kUInt32,  0x50000210, 4,    RO, false, kNone,
         IntRead("GetOutlierFilterMinClusterMax", &S::outlier_filter_min_cluster_max)},
        {15071, "ExtendedWorkingArea_Val",         kUInt32,  0x50000224, 4,    RW, false, kNone,
         Int("SetExtendedWorkingArea=", "GetExtendedWorkingArea", &S::extended_working_area)},
        {15072, "ComponentEnableIntensity_Val",    kUInt32,  0x50000228, 4,    RW, false, kNone,
         Int("SetComponentEnableIntensity=", "GetComponentEnableIntensity", &S::component_enable_intensity)},
        {15073, "ComponentEnableConfidence_Val",   kUInt32,  0x5000022C, 4,    RW, false, kNone,
         Int("SetComponentEnableConfidence=", "GetComponentEnableConfidence", &S::component_enable_confidence)},
        {15074, "ComponentEnableRange_Val",        kUInt32,  0x50000230, 4,    RO, false, kNone,
         Int("SetComponentEnableRange=", "GetComponentEnableRange", &S::component_enable_range)},
        {15075, "SmoothingFilterEnable_Val",       kUInt32,  0x50000234, 4,    RW, false, kNone,
         Int("SetSmoothingFilter=", "GetSmoothingFilter", &S::smoothing_filter)},
        {15076, "SmoothingFilterKernel_Val",       kUInt32,  0x50000238, 4,    RW, false, kNone,
         Int("SetSmoothingFilterKernel=", "GetSmoothingFilterKernel", &S::smoothing_filter_kernel)},
        {15077, "SmoothingFilterKernelMin_Val",    kUInt32,  0x5000023C, 4,    RO, false, kNone,
         IntRead("GetSmoothingFilterKernelMin", &S::smoothing_filter_kernel_min)},
        {15078, "SmoothingFilterKernelMax_Val",    kUInt32,  0x50000240, 4,    RO, false, kNone,
         IntRead("GetSmoothingFilterKernelMax", &S::smoothing_filter_kernel_max)},
        {15079, "WorkingAreaCFilter_Val",          kUInt32,  0x50000244, 4,    RW, false, kNone,
         Int("SetWorkingAreaCFilter=", "GetWorkingAreaCFilter", &S::working_area_c_filter)},
        {15080, "WorkingAreaCMin_Val",             kUInt32,  0x50000248, 4,    RW, false, kNone,
         Int("SetWorkingAreaCMin=", "GetWorkingAreaCMin", &S::working_area_c_min)},
        {15081, "WorkingAreaCMinMin_Val",          kUInt32,  0x5000024C, 4,    RO, false, kNone,
         IntRead("GetWorkingAreaCMinMin", &S::working_area_c_min_min)},
        {15082, "WorkingAreaCMinMax_Val",          kUInt32,  0x50000250, 4,    RO, false, kNone,
         IntRead("GetWorkingAreaCMinMax", &S::working_area_c_min_max)},
        {15083, "WorkingAreaCMax_Val",             kUInt32,  0x50000254, 4,    RW, false, kNone,
         Int("SetWorkingAreaCMax=", "GetWorkingAreaCMax", &S::working_area_c_max)},
        {15084, "WorkingAreaCMaxMin_Val",          kUInt32,  0x50000258, 4,    RO, false, kNone,
         IntRead("GetWorkingAreaCMaxMin", &S::working_area_c_max_min)},
        {15085, "WorkingAreaCMaxMax_Val",          kUInt32,  0x5000025C, 4,    RO, false, kNone,
         IntRead("GetWorkingAreaCMaxMax", &S::working_area_c_max_max)},
        {15086, "ConfidenceThreshold_Val",         kUInt32,  0x50001F30, 4,    RW, false, kNone,
         Int32("SetConfidenceThreshold=", "GetConfidenceThreshold", &S::confidence_threshold)},
        {15087, "ConfidenceThresholdMax_Val",      kUInt32,  0x50001F34, 4,    RO, false, kNone,
         Int32Read("GetConfidenceThresholdMax", &S::confidence_threshold_max)},
        {15088, "ConfidenceThresholdMin_Val",      kUInt32,  0x50001F38, 4,    RO, false, kNone,
         Int32Read("GetConfidenceThresholdMin", &S::confidence_threshold_min)},
        {15089, "ConfidenceFilterEnable_Val",      kUInt32,  0x50001F3C, 4,    RW, false, kNone,
         Int("SetConfidenceFilter=", "GetConfidenceFilter", &S::confidence_filter)},
        {15090, "Timer0Assigned_Calc",             kUInt32,  0x50001F40, 4,    RO, false, kNone,
         {}, Custom{.read_uint = Confirmed<&S::IsTimer0Assigned>}},
        {15091, "PixelFormat_Val",                 kUInt32,  0x50000A24, 4,    RW, false, kNone,
         {}, Custom{}},
        {15092, "AcquisitionEngine_Val",           kUInt32,  0x50000A28, 4,    RW, false, kNone,
         Int("SetAcquisitionEngine=", "GetAcquisitionEngine", &S::acquisition_engine)},
        {15093, "Scan3dCoordinateScale_Val",       kFloat32, 0x50000A2C, 4,    RO, false, kCoordinate,
         {}, Custom{.read_float = Answer<&S::GetScan3dCoordinateScale>}},
        {15094, "Scan3dCoordinateOffset_Val",      kFloat32, 0x50000A30, 4,    RO, false, kCoordinate,
         {}, Custom{.read_float = Answer<&S::GetScan3dCoordinateOffset>}},
        {15095, "Scan3dAxisMin_Val",               kFloat32, 0x50000A34, 4,    RO, false, kCoordinate,
         {}, Custom{.read_float = Answer<&S::Scan3dAxisMin>}},
        {15096, "Scan3dAxisMax_Val",               kFloat32, 0x50000A38, 4,    RO, false, kCoordinate,
         {}, Custom{.read_float = Answer<&S::Scan3dAxisMax>}},
        {15097, "Scan3dAxisMinStart_Val",          kFloat32, 0x50000A3C, 4,    RO, false, kCoordinate,
         {}, Custom{.read_float = Answer<&S::Scan3dAxisMinStart>}},
        {15098, "Scan3dAxisMaxStart_Val",          kFloat32, 0x50000A40, 4,    RO, false, kCoordinate,
         {}, Custom{.read_float = Answer<&S::Scan3dAxisMaxStart>}},
        {15099, "Scan3dCoordinateSelector_Val",    kUInt32,  0x50000A44, 4,    RW, false, kNone,
         {}, Custom{.read_uint = Answer<&S::GetScan3dCoordinateSelector>,
                    .write_uint = Select<&S::SetScan3dCoordinateSelector>}},
        {15100, "GenDCFlowMappingTable",           kRaw,     0x50001000, 256,  RO, true,  kNone,
         {}, Custom{.read_raw = Answer<&S::GetFlowMappingTable>, .size = Answer<&S::GetFlowMappingTableSize>}},
        {15101, "GenDCDescriptor",                 kRaw,     0x50002000, 4096, RO, true,  kNone,
         {}, Custom{.read_raw = DescriptorRead, .size = Answer<&S::GetDescriptorSize>}},
        {15102, "UserSetSelector_Val",             kUInt32,  0x50003000, 4,    RW, false, kNone,
         {}, Custom{.read_uint = Answer<&S::UserSetSelector>, .write_uint = Select<&S::SetUserSetSelector>}},
        {15103, "UserSetCurrent_Val",              kUInt32,  0x50003004, 4,    RO, false, kNone,
         Int32Read("GetUserSetCurrent", &S::user_set_current)},
        {15104, "UserSetLoad_Val",                 kUInt32,  0x50003008, 4,    WO, false, kNone,
         {}, Custom{.write_uint = Run<&S::UserSetLoad>}},
        {15105, "UserSetSave_Val",                 kUInt32,  0x5000300C, 4,    WO, false, kNone,
         {}, Custom{.write_uint = Run<&S::UserSetSave>}},
        {15106, "UserSetDefault_Val",              kUInt32,  0x50003010, 4,    RW, false, kNone,
         Int32("SetUserSetDefault=", "GetUserSetDefault", &S::user_set_default)},
        {15107, "DeviceReset_Val",                 kUInt32,  0x50003014, 4,    WO, false, kNone,
         {}, Custom{.write_uint = Run<&S::DeviceReset>}},
        {15108, "SettingsRead_Val",                kUInt32,  0x50009018, 4,    WO, false, kNone,
         {}, Custom{.write_uint = Run<&S::SaveUserSetToString>}},
        {15109, "SettingsReadContent_Val",         kText,    0x50007018, 4096, RO, false, kNone,
         {}, Custom{.read_text = Answer<&S::SettingsText>}},
        {15110, "SettingsWrite_Val",               kText,    0x50008018, 4096, WO, false, kNone,
         {}, Custom{.write_text = SettingsWriteWrite}},
    };
    // clang-format on
};

// The returned pointer refers into the constant table, so it stays valid for the whole run and
// must not be freed.
constexpr const FeatureRegister* FeatureRegisterTable::Find(uint32_t id)
{
    // Index arithmetic instead of a search: id 15048 gives 15048 - 15001 = 47, the AutoAdjust row.
    // The first test rejects smaller ids before the unsigned subtraction can wrap; the second
    // rejects 15111 and above, whose index of 110 or more lies past the last row.
    return id >= kFirstId && id - kFirstId < std::size(kRows) ? &kRows[id - kFirstId] : nullptr;
}

// Returns a reference into kRows, not a copy, so SensorInterface's methods and the register
// handlers work from one and the same command.
consteval const SensorCommand& FeatureRegisterTable::CommandNamed(std::string_view name)
{
    // The scan is linear and the first match wins, but it costs nothing at run time because it is
    // evaluated during compilation.
    for (const FeatureRegister& row : kRows) {
        const SensorCommand& c = row.command;
        // The name is taken from the sensor words, not the document node: row 15063 is found as
        // "MedianFilter", although its node is MedianFilterEnable_Val. Read-only kinds pass a null
        // set word here and commands a null get word.
        if (WordNames(c.set_word, "Set", name, "=") || WordNames(c.get_word, "Get", name, "") ||
            (c.kind == CommandKind::kCommand && WordNames(c.set_word, "Set", name, "")))
            return c;
    }
    // Reaching a throw is not allowed in a constant expression, so an unknown name becomes a
    // compile error at the place that asks for it. Nothing is thrown at run time.
    throw "no register row sends a word of this name";
}

namespace feature_register_checks {

// Tells whether a kind may stand on a kUInt32 register.
constexpr bool IntegerKind(CommandKind kind)
{
    switch (kind) {
    case CommandKind::kInt:
    case CommandKind::kIntRead:
    case CommandKind::kInt32:
    case CommandKind::kInt32Read:
    case CommandKind::kCode012:
    case CommandKind::kFlag:
    // A bare command counts as an integer because a client starts it by writing a number to its
    // register, even though that number is not sent.
    case CommandKind::kCommand:
        return true;
    // Covers the float kinds, kTextRead and kNone. A new integer kind must be added above, or the
    // static_assert rejects the first row that uses it.
    default:
        return false;
    }
}

// Tells whether a kind may stand on a kFloat32 register. The timer kinds belong here beside the
// plain floats, and a new float kind has to be added too.
constexpr bool FloatKind(CommandKind kind)
{
    return kind == CommandKind::kFloat || kind == CommandKind::kFloatRead ||
           kind == CommandKind::kMicroseconds || kind == CommandKind::kLimitQuery;
}

// Ids follow the rows without a gap, and a plain command suits its register's value type.
constexpr bool RowsAreConsistent()
{
    uint32_t id = FeatureRegisterTable::kFirstId;
    for (const FeatureRegister& row : FeatureRegisterTable::kRows) {
        // The post-increment compares first and then moves on: the first row must be 15001, the
        // next 15002. A skipped, repeated or swapped id fails here, which is what makes the index
        // in Find correct.
        if (row.id != id++)
            return false;
        const CommandKind kind = row.command.kind;
        // Rows served by handlers alone have no kind to compare; their types are held to account
        // by the handler fields' own signatures. The id test above has already run for them.
        if (kind == CommandKind::kNone)
            continue;
        // Any other register type, kRaw included, gives false, so such a register cannot take a
        // plain command. Addresses, lengths, access and selectors are not compared here and have
        // to be checked by hand when a row is added.
        const bool suits = row.type == kRegTypeUInt32    ? IntegerKind(kind)
                           : row.type == kRegTypeFloat32 ? FloatKind(kind)
                           : row.type == kRegTypeString  ? kind == CommandKind::kTextRead
                                                         : false;
        if (!suits)
            return false;
    }
    return true;
}
// Runs in every source file that includes this header, so a bad row stops the build before Find
// could return the wrong register.
static_assert(RowsAreConsistent());

} // namespace feature_register_checks

} // namespace GenTLCore::Quorvel
