/*
 * Reports internal errors through a replaceable handler, builds the text ids of the GenTL objects,
 * and holds small character and path helpers. A failed assertion is logged first and then passed
 * to the handler, with the asserting function's name kept per thread while the handler runs. Ids
 * are put together from the current branding at each call, whereas the composite-id separator is
 * cached once a product branding is installed. Handler and separator are process-wide atomics, so
 * neither needs a lock.
 */
#include "vezer_izov/runtime/MiscUtils.h"

#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdlib>

#include "platform/ModulePath.h"
#include "vezer_izov/runtime/GenTLBranding.h"
#include "vezer_izov/runtime/Logger.h"

namespace GenTLCore {

namespace {

[[noreturn]] void AbortingHandler(const char*, const char*, int)
{
    std::abort();
}

// Holds a callable handler at all times: it starts with the aborting one and SetAssertionHandler
// replaces null, so AssertionFailed calls it without a test.
std::atomic<AssertionHandler> g_assertion_handler{&AbortingHandler};
// The function whose assertion the handler on this thread serves: a plain pointer, nothing to destroy.
thread_local const char* t_failed_function = nullptr;

} // namespace

AssertionHandler SetAssertionHandler(AssertionHandler handler) noexcept
{
    return g_assertion_handler.exchange(handler != nullptr ? handler : &AbortingHandler);
}

void AssertionFailed(const char* condition, const char* source, int line, const char* function)
{
    // Null texts become "" because inserting a null character pointer into a stream is undefined.
    const char* cond = condition != nullptr ? condition : "";
    const char* src = source != nullptr ? source : "";
    const char* fn = function != nullptr ? function : "";
    // A failure to build the line is swallowed, so that the handler is still called when memory
    // has run out.
    try {
        // Written at any log level: an internal error must be visible to whoever debugs the process.
        TLLogMessage msg("Assert", kLogLevelAlways);
        msg << "Assertion failed: " << cond << " (" << src << ":" << line << (*fn != '\0' ? ", " : "") << fn
            << ")" << std::endl;
    } catch (...) {
    }
    // A handler may throw (tests install such); the name is restored on either way out.
    const char* const outer = t_failed_function;
    // The pointer is kept, not a copy, so the name must outlive the handler; the macros pass
    // __func__, which has static storage. If the handler itself asserts, the inner call restores
    // this name on its way out.
    t_failed_function = fn;
    try {
        g_assertion_handler.load()(cond, src, line);
    } catch (...) {
        t_failed_function = outer;
        throw;
    }
    t_failed_function = outer;
}

const char* FailedAssertionFunction() noexcept
{
    return t_failed_function != nullptr ? t_failed_function : "";
}

std::string ToLower(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool IsSpaceChar(char c) noexcept
{
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}
bool IsDigitChar(char c) noexcept
{
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
}
bool IsHexDigitChar(char c) noexcept
{
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

namespace {

// Where every module's register map serves its GenApi document.
constexpr uint64_t kDocumentRegisterAddress = 0xF0000000u;

void AppendHex(std::string& out, uint64_t value)
{
    // 64 bits need at most 16 hexadecimal digits, so to_chars cannot run out of room and its error
    // code needs no test. It writes no terminator, hence the append by range.
    char digits[16];
    const auto result = std::to_chars(digits, digits + sizeof(digits), value, 16);
    out.append(digits, result.ptr);
}

const char* EventWord(EVENT_TYPE event_type)
{
    switch (event_type) {
    case EVENT_ERROR:
        return "err";
    case EVENT_NEW_BUFFER:
        return "newbuf";
    case EVENT_FEATURE_INVALIDATE:
        return "ftrinv";
    case EVENT_FEATURE_CHANGE:
        return "ftrchn";
    case EVENT_REMOTE_DEVICE:
        return "rmtdev";
    case EVENT_MODULE:
        return "mod";
    default:
        break;
    }
    GENTL_ASSERT_TEXT(false, "Unknown event type");
    return "unknown";
}

// The composite-id separator.  Remembered only once the product branding is installed, so that an early
// query cannot fix the default branding's answer for the rest of the process.
std::atomic<int> g_separator{-1};

char CompositeSeparator()
{
    // -1 means not cached yet. The separator is stored as an unsigned byte, 0 to 255, so a
    // character above 0x7F is not mistaken for that mark.
    const int cached = g_separator.load(std::memory_order_acquire);
    if (cached >= 0)
        return static_cast<char>(cached);
    const char sep = GetBranding().CompositeIDSeparator();
    if (GetBrandingControl()->Installed() != nullptr) {
        g_separator.store(static_cast<unsigned char>(sep), std::memory_order_release);
    }
    return sep;
}

} // namespace

std::string MakeSystemID()
{
    return GetBranding().IDPrefix() + "_SYSTEM";
}

std::string MakeInterfaceID(const std::string& unique_str)
{
    GENTL_ASSERT_TEXT(!unique_str.empty(), "!unique_str.empty ()");
    return GetBranding().IDPrefix() + "_ITF_" + unique_str;
}

std::string MakeDeviceID(const std::string& device_tag_id, const std::string& vendor,
                         const std::string& model)
{
    // An empty custom id means the branding has none and the generated form is used.
    std::string custom = GetBranding().CustomDeviceID(device_tag_id, vendor, model);
    if (!custom.empty())
        return custom;
    return GetBranding().IDPrefix() + "_DEV_" + device_tag_id;
}

std::string MakeRemoteDeviceID(const std::string& device_tag_id)
{
    return GetBranding().IDPrefix() + "_RMT_" + device_tag_id;
}

std::string MakeStreamID(const std::string& dev_unique_str, const std::string& stream_id_suffix)
{
    GENTL_ASSERT_TEXT(!dev_unique_str.empty(), "!dev_unique_str.empty ()");
    std::string custom = GetBranding().CustomStreamID(dev_unique_str, stream_id_suffix);
    if (!custom.empty())
        return custom;
    return GetBranding().IDPrefix() + "_STM" + stream_id_suffix + "_" + dev_unique_str;
}

std::string MakeBufferID(const std::string& dev_unique_str, const std::string& stream_id_suffix,
                         uint32_t buffer_number)
{
    return MakeStreamID(dev_unique_str, stream_id_suffix) + "_BUF" + std::to_string(buffer_number);
}

std::string MakeEventID(EVENT_TYPE event_type)
{
    return GetBranding().IDPrefix() + "_EVT" + EventWord(event_type);
}

bool IsKeyValueID(const std::string& id)
{
    const char sep = CompositeSeparator();
    // The zero test comes first, otherwise an id starting with a NUL character would count as
    // composite.
    return sep != '\0' && !id.empty() && id.front() == sep;
}

void SplitKeyValueID(const std::string& id, std::string& key, std::string& value)
{
    key.clear();
    value.clear();
    if (!IsKeyValueID(id))
        return;
    const size_t second = id.find(CompositeSeparator(), 1);
    if (second == std::string::npos)
        return;
    key = id.substr(1, second - 1);
    value = id.substr(second + 1);
}

std::string GetProducerPath()
{
    // The function's own address lies inside this library, which leads to the library's path and
    // not to that of the host program.
    return platform::ModulePathOf(reinterpret_cast<const void*>(&GetProducerPath));
}

std::string ExtractFileName(const std::string& path)
{
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string MakeLocalURL(const std::string& file_name, const std::string& document)
{
    std::string url = "local:" + file_name + ";";
    AppendHex(url, kDocumentRegisterAddress);
    url += ';';
    // A document of 4096 bytes ends the URL with "1000".
    AppendHex(url, document.size());
    return url;
}

} // namespace GenTLCore
