#include "vezer_izov/api/GenTLSrvLogged.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "vezer_izov/api/TraceFormat.h"
#include "vezer_izov/runtime/Logger.h"

namespace GenTLCore {

namespace {

constexpr const char* kTraceTag = "TLCall";

// Position of each operation in the function table.
enum class Op : uint8_t {
#define GENTL_TRACE_OP_ENUM(name, params, args) name,
    GENTL_FUNCTION_TABLE(GENTL_TRACE_OP_ENUM)
#undef GENTL_TRACE_OP_ENUM
        kCount
};
constexpr size_t kOpCount = static_cast<size_t>(Op::kCount);
static_assert(kOpCount == 64);

// What an argument is, as its parameter type says.  Every enumeration, GC_ERROR included, is an int32_t;
// size_t and uint64_t are one type here.
enum class ArgKind : uint8_t {
    kInt32,
    kUInt32,
    kUInt64,
    kText,       // char* or const char*
    kSizePtr,    // size_t*
    kUInt32Ptr,  // uint32_t*
    kInt32Ptr,   // INFO_DATATYPE* or GC_ERROR*
    kBool8Ptr,   // bool8_t*
    kPointerPtr, // a handle or pointer the callee writes
    kPointer,    // any other pointer
};
static_assert(std::is_same_v<size_t, uint64_t>);

template <typename T> constexpr ArgKind KindOf()
{
    if constexpr (std::is_same_v<T, int32_t>) {
        return ArgKind::kInt32;
    } else if constexpr (std::is_same_v<T, uint32_t>) {
        return ArgKind::kUInt32;
    } else if constexpr (std::is_same_v<T, uint64_t>) {
        return ArgKind::kUInt64;
    } else if constexpr (std::is_pointer_v<T>) {
        using P = std::remove_pointer_t<T>;
        if constexpr (std::is_same_v<std::remove_const_t<P>, char>)
            return ArgKind::kText;
        else if constexpr (std::is_same_v<P, size_t>)
            return ArgKind::kSizePtr;
        else if constexpr (std::is_same_v<P, uint32_t>)
            return ArgKind::kUInt32Ptr;
        else if constexpr (std::is_same_v<P, int32_t>)
            return ArgKind::kInt32Ptr;
        else if constexpr (std::is_same_v<P, bool8_t>)
            return ArgKind::kBool8Ptr;
        else if constexpr (std::is_same_v<P, void*>)
            return ArgKind::kPointerPtr;
        else
            return ArgKind::kPointer;
    } else {
        static_assert(!std::is_same_v<T, T>, "an argument type the trace does not know");
    }
}

constexpr size_t kMaxArgs = 8;

struct ArgKinds {
    size_t count = 0;
    std::array<ArgKind, kMaxArgs> kinds{};
};

template <typename F> struct Signature;
template <typename... A> struct Signature<GC_ERROR(A...)> {
    static_assert(sizeof...(A) <= kMaxArgs);
    static constexpr ArgKinds Kinds() { return ArgKinds{sizeof...(A), {KindOf<A>()...}}; }
};

struct OpInfo {
    std::string_view name;
    std::string_view arg_names; // "(a, b, c)" as the function table spells the argument list
    ArgKinds kinds;
};

constexpr OpInfo kOps[] = {
#define GENTL_TRACE_OP_INFO(name, params, args) OpInfo{#name, #args, Signature<GC_ERROR params>::Kinds()},
    GENTL_FUNCTION_TABLE(GENTL_TRACE_OP_INFO)
#undef GENTL_TRACE_OP_INFO
};
static_assert(std::size(kOps) == kOpCount);

// One argument as the trace sees it: an integer (int32 values sign-extended) or a pointer.
struct TraceArg {
    uint64_t value = 0;
    const void* pointer = nullptr;
};

template <typename T> TraceArg MakeTraceArg(T a) noexcept
{
    if constexpr (std::is_pointer_v<T>)
        return TraceArg{0, a};
    else if constexpr (std::is_signed_v<T>)
        return TraceArg{static_cast<uint64_t>(static_cast<int64_t>(a)), nullptr};
    else
        return TraceArg{static_cast<uint64_t>(a), nullptr};
}

template <typename... A> std::array<TraceArg, sizeof...(A)> TraceArgs(A... a) noexcept
{
    return {MakeTraceArg(a)...};
}

// How one shown value is written.
enum class Form : uint8_t {
    kEnd,         // no further field
    kAddr,        // pointer form of the argument
    kDec,         // decimal
    kHex,         // 0x and hexadecimal
    kEnum,        // value and name
    kSize,        // a size pointer and the size it points to
    kInText,      // an input text
    kInfoArgs,    // "piType", "pBuffer" and "piSize" of a get-info call
    kInfoOutputs, // what a get-info call wrote
    kDump,        // byte dump of an array whose element count is the extent argument
    kDumpCounted, // byte dump of an array whose element count the extent argument points to
    kPort,        // register-port bytes, as many as the extent argument points to
    kOutText,     // an output text, as long as the extent argument points to
    kPointee,     // the value an output pointer points to
};

struct Field {
    Form form = Form::kEnd;
    std::string_view label;  // printed before "="; without a leading '*' it names the argument shown
    std::string_view extent; // the argument holding the size or count, for the forms that need one
    uint8_t unit = 1;        // bytes per element counted by the extent
    TraceNameFn names = nullptr;
    uint8_t arg = 0;        // filled in from label
    uint8_t extent_arg = 0; // filled in from extent
};

constexpr Field MakeField(Form form, std::string_view label, std::string_view extent = {}, size_t unit = 1,
                          TraceNameFn names = nullptr)
{
    return Field{form, label, extent, static_cast<uint8_t>(unit), names, 0, 0};
}
constexpr Field Addr(std::string_view label)
{
    return MakeField(Form::kAddr, label);
}
constexpr Field Dec(std::string_view label)
{
    return MakeField(Form::kDec, label);
}
constexpr Field Hex(std::string_view label)
{
    return MakeField(Form::kHex, label);
}
constexpr Field Enum(std::string_view label, TraceNameFn names)
{
    return MakeField(Form::kEnum, label, {}, 1, names);
}
constexpr Field Size(std::string_view label)
{
    return MakeField(Form::kSize, label);
}
constexpr Field InText(std::string_view label)
{
    return MakeField(Form::kInText, label);
}
constexpr Field InfoArgs()
{
    return MakeField(Form::kInfoArgs, "piType", "piSize");
}
constexpr Field InfoOutputs()
{
    return MakeField(Form::kInfoOutputs, "piType", "piSize");
}
constexpr Field Dump(std::string_view label, std::string_view count, size_t unit)
{
    return MakeField(Form::kDump, label, count, unit);
}
constexpr Field DumpCounted(std::string_view label, std::string_view count, size_t unit)
{
    return MakeField(Form::kDumpCounted, label, count, unit);
}
constexpr Field Port(std::string_view label, std::string_view size)
{
    return MakeField(Form::kPort, label, size);
}
constexpr Field OutText(std::string_view label, std::string_view size)
{
    return MakeField(Form::kOutText, label, size);
}
constexpr Field Pointee(std::string_view label)
{
    return MakeField(Form::kPointee, label);
}

constexpr size_t kMaxCallFields = 6;
constexpr size_t kMaxReturnFields = 2;

struct Row {
    std::string_view name;
    std::array<Field, kMaxCallFields> call;
    std::array<Field, kMaxReturnFields> returned;
    uint8_t snapshot = 0; // arguments whose size or count is read before the call, one bit each
};

constexpr size_t kRegisterEntrySize = sizeof(PORT_REGISTER_STACK_ENTRY);
constexpr size_t kChunkRecordSize = sizeof(SINGLE_CHUNK_DATA);
constexpr size_t kSegmentEntrySize = 8;
constexpr size_t kBufferInfoRecordSize = sizeof(DS_BUFFER_INFO_STACKED);
constexpr size_t kPartInfoRecordSize = sizeof(DS_BUFFER_PART_INFO_STACKED);
static_assert(kRegisterEntrySize == 24 && kChunkRecordSize == 24);

// The shown arguments and outputs of every operation, in the order of the function table.  An
// argument not listed (the ids of TLGetInterfaceInfo and IFGetDeviceInfo) is passed on all the same.
constexpr Row kRowSpecs[] = {
    {"GCGetInfo", {Enum("iInfoCmd", TLInfoCmdName), InfoArgs()}, {InfoOutputs()}},
    {"GCGetLastError",
     {Addr("piErrorCode"), Addr("sErrText"), Size("piSize")},
     {Pointee("*piErrorCode"), OutText("*sErrText", "piSize")}},
    {"GCInitLib", {}, {}},
    {"GCCloseLib", {}, {}},
    {"GCReadPort",
     {Addr("hPort"), Hex("iAddress"), Addr("pBuffer"), Size("piSize")},
     {Port("*pBuffer", "piSize"), Pointee("*piSize")}},
    {"GCWritePort",
     {Addr("hPort"), Hex("iAddress"), Port("*pBuffer", "piSize"), Size("piSize")},
     {Pointee("*piSize")}},
    {"GCGetPortURL", {Addr("hPort"), Addr("sURL"), Size("piSize")}, {OutText("*sURL", "piSize")}},
    {"GCGetPortInfo", {Addr("hPort"), Enum("iInfoCmd", PortInfoCmdName), InfoArgs()}, {InfoOutputs()}},
    {"GCRegisterEvent",
     {Addr("hEventSrc"), Enum("iEventID", EventTypeName), Addr("phEvent")},
     {Pointee("*phEvent")}},
    {"GCUnregisterEvent", {Addr("hEventSrc"), Enum("iEventID", EventTypeName)}, {}},
    {"EventGetData",
     {Addr("hEvent"), Addr("pBuffer"), Size("piSize"), Dec("iTimeout")},
     {DumpCounted("*pBuffer", "piSize", 1), Pointee("*piSize")}},
    {"EventGetDataInfo",
     {Addr("hEvent"), Dump("*pInBuffer", "iInSize", 1), Dec("iInSize"),
      Enum("iInfoCmd", EventDataInfoCmdName), InfoArgs()},
     {InfoOutputs()}},
    {"EventGetInfo", {Addr("hEvent"), Enum("iInfoCmd", EventInfoCmdName), InfoArgs()}, {InfoOutputs()}},
    {"EventFlush", {Addr("hEvent")}, {}},
    {"EventKill", {Addr("hEvent")}, {}},
    {"TLOpen", {Addr("phTL")}, {Pointee("*phTL")}},
    {"TLClose", {Addr("hTL")}, {}},
    {"TLGetInfo", {Addr("hTL"), Enum("iInfoCmd", TLInfoCmdName), InfoArgs()}, {InfoOutputs()}},
    {"TLGetNumInterfaces", {Addr("hTL"), Addr("piNumIfaces")}, {Pointee("*piNumIfaces")}},
    {"TLGetInterfaceID",
     {Addr("hTL"), Dec("iIndex"), Addr("sInterfaceID"), Size("piSize")},
     {OutText("*sInterfaceID", "piSize"), Pointee("*piSize")}},
    {"TLGetInterfaceInfo",
     {Addr("hTL"), Enum("iInfoCmd", InterfaceInfoCmdName), InfoArgs()},
     {InfoOutputs()}},
    {"TLOpenInterface", {Addr("hTL"), InText("*sIfaceID"), Addr("phIface")}, {Pointee("*phIface")}},
    {"TLUpdateInterfaceList", {Addr("hTL"), Addr("pbChanged"), Dec("iTimeout")}, {Pointee("pbChanged")}},
    {"IFClose", {Addr("hIface")}, {}},
    {"IFGetInfo", {Addr("hIface"), Enum("iInfoCmd", InterfaceInfoCmdName), InfoArgs()}, {InfoOutputs()}},
    {"IFGetNumDevices", {Addr("hIface"), Addr("piNumDevices")}, {Pointee("*piNumDevices")}},
    {"IFGetDeviceID",
     {Addr("hIface"), Dec("iIndex"), Addr("sIDeviceID"), Size("piSize")},
     {OutText("*sIDeviceID", "piSize"), Pointee("*piSize")}},
    {"IFUpdateDeviceList", {Addr("hIface"), Addr("pbChanged"), Dec("iTimeout")}, {Pointee("pbChanged")}},
    {"IFGetDeviceInfo", {Addr("hIface"), Enum("iInfoCmd", DeviceInfoCmdName), InfoArgs()}, {InfoOutputs()}},
    {"IFOpenDevice",
     {Addr("hIface"), InText("*sDeviceID"), Enum("iOpenFlag", DeviceAccessFlagsName), Addr("phDevice")},
     {Pointee("*phDevice")}},
    {"DevGetPort", {Addr("hDevice"), Addr("phRemoteDevice")}, {Pointee("*phRemoteDevice")}},
    {"DevGetNumDataStreams", {Addr("hDevice"), Addr("piNumDataStreams")}, {Pointee("*piNumDataStreams")}},
    {"DevGetDataStreamID",
     {Addr("hDevice"), Dec("iIndex"), Addr("sDataStreamID"), Size("piSize")},
     {OutText("*sDataStreamID", "piSize"), Pointee("*piSize")}},
    {"DevOpenDataStream",
     {Addr("hDevice"), InText("*sDataStreamID"), Addr("phDataStream")},
     {Pointee("*phDataStream")}},
    {"DevGetInfo", {Addr("hDevice"), Enum("iInfoCmd", DeviceInfoCmdName), InfoArgs()}, {InfoOutputs()}},
    {"DevClose", {Addr("hDevice")}, {}},
    {"DSAnnounceBuffer",
     {Addr("hDataStream"), Addr("pBuffer"), Dec("iSize"), Addr("pPrivate"), Addr("phBuffer")},
     {Pointee("*phBuffer")}},
    {"DSAllocAndAnnounceBuffer",
     {Addr("hDataStream"), Dec("iSize"), Addr("pPrivate"), Addr("phBuffer")},
     {Pointee("*phBuffer")}},
    {"DSFlushQueue", {Addr("hDataStream"), Enum("iOperation", AcqQueueTypeName)}, {}},
    {"DSStartAcquisition",
     {Addr("hDataStream"), Enum("iStartFlags", AcqStartFlagsName), Dec("iNumToAcquire")},
     {}},
    {"DSStopAcquisition", {Addr("hDataStream"), Enum("iStopFlags", AcqStopFlagsName)}, {}},
    {"DSGetInfo", {Addr("hDataStream"), Enum("iInfoCmd", StreamInfoCmdName), InfoArgs()}, {InfoOutputs()}},
    {"DSGetBufferID", {Addr("hDataStream"), Dec("iIndex"), Addr("phBuffer")}, {Pointee("*phBuffer")}},
    {"DSClose", {Addr("hDataStream")}, {}},
    {"DSRevokeBuffer",
     {Addr("hDataStream"), Addr("hBuffer"), Addr("pBuffer"), Addr("pPrivate")},
     {Pointee("*pBuffer"), Pointee("*pPrivate")}},
    {"DSQueueBuffer", {Addr("hDataStream"), Addr("hBuffer")}, {}},
    {"DSGetBufferInfo",
     {Addr("hDataStream"), Addr("hBuffer"), Enum("iInfoCmd", BufferInfoCmdName), InfoArgs()},
     {InfoOutputs()}},
    {"GCGetNumPortURLs", {Addr("hPort"), Addr("piNumURLs")}, {Pointee("*piNumURLs")}},
    {"GCGetPortURLInfo",
     {Addr("hPort"), Dec("iURLIndex"), Enum("iInfoCmd", URLInfoCmdName), InfoArgs()},
     {InfoOutputs()}},
    {"GCReadPortStacked",
     {Addr("hPort"), Addr("pEntries"), Pointee("*piNumEntries")},
     {DumpCounted("*pEntries", "piNumEntries", kRegisterEntrySize), Pointee("*piNumEntries")}},
    {"GCWritePortStacked",
     {Addr("hPort"), DumpCounted("*pEntries", "piNumEntries", kRegisterEntrySize), Pointee("*piNumEntries")},
     {Pointee("*piNumEntries")}},
    {"DSGetBufferChunkData",
     {Addr("hDataStream"), Addr("hBuffer"), Addr("pChunkData"), Addr("piNumChunks")},
     {DumpCounted("*pChunkData", "piNumChunks", kChunkRecordSize), Pointee("*piNumChunks")}},
    {"IFGetParentTL", {Addr("hIface"), Addr("phSystem")}, {Pointee("*phSystem")}},
    {"DevGetParentIF", {Addr("hDevice"), Addr("phIface")}, {Pointee("*phIface")}},
    {"DSGetParentDev", {Addr("hDataStream"), Addr("phDevice")}, {Pointee("*phDevice")}},
    {"DSGetNumBufferParts",
     {Addr("hDataStream"), Addr("hBuffer"), Addr("piNumParts")},
     {Pointee("*piNumParts")}},
    {"DSGetBufferPartInfo",
     {Addr("hDataStream"), Addr("hBuffer"), Dec("iPartIndex"), Enum("iInfoCmd", BufferPartInfoCmdName),
      InfoArgs()},
     {InfoOutputs()}},
    {"DSAnnounceCompositeBuffer",
     {Addr("hDataStream"), Dec("iNumSegments"), Dump("*ppSegments", "iNumSegments", kSegmentEntrySize),
      Dump("*piSizes", "iNumSegments", kSegmentEntrySize), Addr("pPrivate"), Addr("phBuffer")},
     {Pointee("*phBuffer")}},
    {"DSGetBufferInfoStacked",
     {Addr("hDataStream"), Addr("hBuffer"), Dump("*pInfoStacked", "iNumInfos", kBufferInfoRecordSize),
      Dec("iNumInfos")},
     {Dump("*pInfoStacked", "iNumInfos", kBufferInfoRecordSize)}},
    {"DSGetBufferPartInfoStacked",
     {Addr("hDataStream"), Addr("hBuffer"), Dump("*pInfoStacked", "iNumInfos", kPartInfoRecordSize),
      Dec("iNumInfos")},
     {Dump("*pInfoStacked", "iNumInfos", kPartInfoRecordSize)}},
    {"DSGetNumFlows", {Addr("hDataStream"), Addr("piNumFlows")}, {Pointee("*piNumFlows")}},
    {"DSGetFlowInfo",
     {Addr("hDataStream"), Dec("iFlowIndex"), Enum("iInfoCmd", FlowInfoCmdName), InfoArgs()},
     {InfoOutputs()}},
    {"DSGetNumBufferSegments",
     {Addr("hDataStream"), Addr("hBuffer"), Addr("piNumSegments")},
     {Pointee("*piNumSegments")}},
    {"DSGetBufferSegmentInfo",
     {Addr("hDataStream"), Addr("hBuffer"), Dec("iSegmentIndex"), Enum("iInfoCmd", SegmentInfoCmdName),
      InfoArgs()},
     {InfoOutputs()}},
};
static_assert(std::size(kRowSpecs) == kOpCount);

// Position of `name` in an argument list spelt "(a, b, c)"; -1 when it is not there.
constexpr int ArgIndex(std::string_view list, std::string_view name)
{
    if (list.size() < 2)
        return -1;
    list = list.substr(1, list.size() - 2);
    for (int index = 0; !list.empty(); ++index) {
        const size_t comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        while (!item.empty() && item.front() == ' ')
            item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ')
            item.remove_suffix(1);
        if (item == name)
            return index;
        if (comma == std::string_view::npos)
            break;
        list.remove_prefix(comma + 1);
    }
    return -1;
}

constexpr bool IsPointerKind(ArgKind kind)
{
    return kind != ArgKind::kInt32 && kind != ArgKind::kUInt32 && kind != ArgKind::kUInt64;
}

// Ties each field to its argument by name and checks that its form fits the argument's type.  The table
// is resolved at compile time, so each throw below stops the build instead of reaching a caller.
consteval Field Resolve(Field field, const OpInfo& op)
{
    if (field.form == Form::kEnd)
        return field;
    std::string_view source = field.label;
    if (!source.empty() && source.front() == '*')
        source.remove_prefix(1);
    const int arg = ArgIndex(op.arg_names, source);
    if (arg < 0)
        throw "a label names no argument of its operation";
    field.arg = static_cast<uint8_t>(arg);
    int extent = 0;
    if (!field.extent.empty()) {
        extent = ArgIndex(op.arg_names, field.extent);
        if (extent < 0)
            throw "a size or count names no argument of its operation";
        field.extent_arg = static_cast<uint8_t>(extent);
    }
    const auto& kinds = op.kinds.kinds;
    const ArgKind kind = kinds[arg];
    bool fits = false;
    switch (field.form) {
    case Form::kEnd:
        break;
    case Form::kAddr:
        fits = IsPointerKind(kind);
        break;
    case Form::kDec:
        fits = kind == ArgKind::kUInt32 || kind == ArgKind::kUInt64;
        break;
    case Form::kHex:
        fits = kind == ArgKind::kUInt64;
        break;
    case Form::kEnum:
        fits = kind == ArgKind::kInt32;
        break;
    case Form::kSize:
        fits = kind == ArgKind::kSizePtr;
        break;
    case Form::kInText:
        fits = kind == ArgKind::kText;
        break;
    case Form::kInfoArgs:
    case Form::kInfoOutputs:
        fits = kind == ArgKind::kInt32Ptr && ArgIndex(op.arg_names, "pBuffer") == arg + 1 &&
               kinds[arg + 1] == ArgKind::kPointer && extent == arg + 2 && kinds[extent] == ArgKind::kSizePtr;
        break;
    case Form::kDump:
        fits = IsPointerKind(kind) && kinds[extent] == ArgKind::kUInt64 && field.unit > 0;
        break;
    case Form::kDumpCounted:
        fits = IsPointerKind(kind) && kinds[extent] == ArgKind::kSizePtr && field.unit > 0;
        break;
    case Form::kPort:
        fits = IsPointerKind(kind) && kinds[extent] == ArgKind::kSizePtr;
        break;
    case Form::kOutText:
        fits = kind == ArgKind::kText && kinds[extent] == ArgKind::kSizePtr;
        break;
    case Form::kPointee:
        fits = kind == ArgKind::kBool8Ptr || kind == ArgKind::kUInt32Ptr || kind == ArgKind::kSizePtr ||
               kind == ArgKind::kPointerPtr || kind == ArgKind::kInt32Ptr;
        break;
    }
    if (!fits)
        throw "a form does not fit the type of its argument";
    return field;
}

// A return-line field that reads a buffer or array within a size or count the call may change.
constexpr bool ReadsWithinCallerSize(Form form)
{
    return form == Form::kInfoOutputs || form == Form::kDumpCounted || form == Form::kPort ||
           form == Form::kOutText;
}

consteval std::array<Row, kOpCount> ResolveRows()
{
    std::array<Row, kOpCount> rows{};
    for (size_t i = 0; i < kOpCount; ++i) {
        const OpInfo& op = kOps[i];
        Row row = kRowSpecs[i];
        if (row.name != op.name)
            throw "the rows are not in the order of the function table";
        for (Field& field : row.call)
            field = Resolve(field, op);
        for (Field& field : row.returned) {
            field = Resolve(field, op);
            if (ReadsWithinCallerSize(field.form))
                row.snapshot = static_cast<uint8_t>(row.snapshot | (1u << field.extent_arg));
        }
        rows[i] = row;
    }
    return rows;
}

constexpr std::array<Row, kOpCount> kRows = ResolveRows();

// The two lines of one call.  Sizes and counts that bound what the return line reads are taken before
// the call: they are the caller's buffer sizes, and a failed call may leave a larger value there.
class CallTrace {
public:
    CallTrace(Op op, const TraceArg* args) noexcept
        : row_(kRows[static_cast<size_t>(op)]), kinds_(kOps[static_cast<size_t>(op)].kinds), args_(args)
    {
        for (size_t i = 0; i < kinds_.count; ++i) {
            before_[i] = SIZE_MAX;
            if (((row_.snapshot >> i) & 1u) != 0 && args_[i].pointer != nullptr)
                before_[i] = *static_cast<const size_t*>(args_[i].pointer);
        }
    }

    void WriteCallLine() const noexcept
    {
        try {
            std::string line;
            line.reserve(256);
            line += "Called ";
            line += row_.name;
            line += " (";
            const char* separator = "";
            for (const Field& field : row_.call) {
                if (field.form == Form::kEnd)
                    break;
                line += separator;
                separator = ", ";
                AppendField(line, field, false);
            }
            line += ')';
            WriteLine(line);
        } catch (...) {
            // Out of memory: the line is dropped, the call goes on.
        }
    }

    void WriteReturnLine(GC_ERROR result) const noexcept
    {
        if (!IsLogLevelEnabled(kLogLevelInfo))
            return;
        try {
            std::string line;
            line.reserve(256);
            line += "...returned ";
            AppendEnum(line, result, GCErrorName);
            for (const Field& field : row_.returned) {
                if (field.form == Form::kEnd)
                    break;
                line += ", ";
                AppendField(line, field, true);
            }
            WriteLine(line);
        } catch (...) {
            // Out of memory: the line is dropped, the result stands.
        }
    }

private:
    static void WriteLine(const std::string& text)
    {
        // A message that could not take the whole text is not sent (see TLLogMessage).
        TLLogMessage message(kTraceTag, kLogLevelInfo);
        message << text << std::endl;
    }

    template <typename T> const T* Pointer(size_t index) const noexcept
    {
        return static_cast<const T*>(args_[index].pointer);
    }

    void AppendField(std::string& out, const Field& field, bool after_call) const
    {
        static constexpr INFO_DATATYPE kStringType = INFO_DATATYPE_STRING;
        const TraceArg& arg = args_[field.arg];
        // What the caller's buffer holds, for the outputs read after the call.
        const size_t readable = after_call ? before_[field.extent_arg] : SIZE_MAX;
        if (field.form != Form::kInfoArgs && field.form != Form::kInfoOutputs) {
            out += field.label;
            out += '=';
        }
        switch (field.form) {
        case Form::kEnd:
            break;
        case Form::kAddr:
            AppendPointer(out, arg.pointer);
            break;
        case Form::kDec:
            AppendDecimal(out, arg.value);
            break;
        case Form::kHex:
            AppendHex(out, arg.value);
            break;
        case Form::kEnum:
            AppendEnum(out, static_cast<int32_t>(arg.value), field.names);
            break;
        case Form::kSize:
            AppendSizeArgument(out, Pointer<size_t>(field.arg));
            break;
        case Form::kInText:
            AppendInputText(out, Pointer<char>(field.arg));
            break;
        case Form::kInfoArgs:
            out += "piType=";
            AppendPointer(out, arg.pointer);
            out += ", pBuffer=";
            AppendPointer(out, args_[field.arg + 1].pointer);
            out += ", piSize=";
            AppendSizeArgument(out, Pointer<size_t>(field.extent_arg));
            break;
        case Form::kInfoOutputs:
            AppendInfoOutputs(out, Pointer<INFO_DATATYPE>(field.arg), args_[field.arg + 1].pointer,
                              Pointer<size_t>(field.extent_arg), readable);
            break;
        case Form::kDump: {
            const size_t bytes = SaturatedBytes(args_[field.extent_arg].value, field.unit);
            AppendByteDump(out, arg.pointer, &bytes);
            break;
        }
        case Form::kDumpCounted: {
            const size_t* count = Pointer<size_t>(field.extent_arg);
            if (count == nullptr) {
                AppendByteDump(out, arg.pointer, nullptr);
            } else {
                const size_t bytes = SaturatedBytes(std::min(*count, readable), field.unit);
                AppendByteDump(out, arg.pointer, &bytes);
            }
            break;
        }
        case Form::kPort:
            AppendPortBuffer(out, arg.pointer, Pointer<size_t>(field.extent_arg), readable);
            break;
        case Form::kOutText:
            AppendInfoValue(out, arg.pointer, &kStringType, Pointer<size_t>(field.extent_arg), readable);
            break;
        case Form::kPointee:
            AppendPointeeOf(out, field.arg);
            break;
        }
    }

    void AppendPointeeOf(std::string& out, size_t index) const
    {
        switch (kinds_.kinds[index]) {
        case ArgKind::kBool8Ptr:
            AppendPointee(out, Pointer<bool8_t>(index));
            break;
        case ArgKind::kUInt32Ptr:
            AppendPointee(out, Pointer<uint32_t>(index));
            break;
        case ArgKind::kSizePtr:
            AppendPointee(out, Pointer<size_t>(index));
            break;
        case ArgKind::kInt32Ptr:
            AppendPointee(out, Pointer<GC_ERROR>(index));
            break;
        default:
            AppendPointee(out, Pointer<void*>(index));
            break;
        }
    }

    // count * unit, held at the largest size instead of wrapping.
    static size_t SaturatedBytes(uint64_t count, size_t unit) noexcept
    {
        return count > SIZE_MAX / unit ? SIZE_MAX : static_cast<size_t>(count) * unit;
    }

    const Row& row_;
    const ArgKinds& kinds_;
    const TraceArg* args_;
    std::array<size_t, kMaxArgs> before_{};
};

// The traced path of one call, kept out of line so that the untraced path stays a level test and a jump.
template <typename Forward> struct TracedCall {
    Op op;
    Forward forward;

    template <typename... A> [[gnu::noinline]] GC_ERROR operator()(A... a) const
    {
        const std::array<TraceArg, sizeof...(A)> args = TraceArgs(a...);
        const CallTrace trace(op, args.data());
        trace.WriteCallLine();
        const GC_ERROR result = forward();
        trace.WriteReturnLine(result);
        return result;
    }
};

template <typename Forward> TracedCall<Forward> Traced(Op op, Forward forward)
{
    return TracedCall<Forward>{op, forward};
}

} // namespace

// Each operation: the call line, the call itself with every argument as given, the return line.  Below
// log level 4 nothing is formatted.  The return line is written only after a call line, so that the
// caller's sizes it reads within were taken before the call.
#define GENTL_TRACED_OPERATION(name, params, args)                                                           \
    GC_ERROR GenTLSrvLogged::name params                                                                     \
    {                                                                                                        \
        if (!IsLogLevelEnabled(kLogLevelInfo))                                                               \
            return wrapped_->name args;                                                                      \
        return Traced(Op::name, [=, this] { return wrapped_->name args; }) args;                             \
    }
GENTL_FUNCTION_TABLE(GENTL_TRACED_OPERATION)
#undef GENTL_TRACED_OPERATION

} // namespace GenTLCore
