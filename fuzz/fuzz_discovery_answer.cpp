// Discovery and set-up answers arrive from anyone on the local network: neither parser may crash,
// and every text it copies must end inside its field.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "sdk/control/Discovery.h"

namespace {

// The search stays within size bytes, whereas strlen would run past a field that has no
// terminator.
void checkTerminated(const char* field, size_t size)
{
    if (std::memchr(field, 0, size) == nullptr)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    DeviceInfo_t record;
    // The nonzero fill exposes fields the parser leaves untouched: they hold no zero byte and so
    // trap below, while a zeroed record would pass unnoticed.
    std::memset(&record, 0x5A, sizeof record);
    std::string error;
    // Only an accepted record is checked; a refused answer merely has to return.
    if (parseDiscoveryAnswer(text, record, error) == AnswerVerdict::Accepted) {
        if (record.size != 840 || record.authentication > 1 || record.padding[0] != 0)
            __builtin_trap();
        checkTerminated(record.serialNumber, sizeof record.serialNumber);
        checkTerminated(record.ip, sizeof record.ip);
        checkTerminated(record.state, sizeof record.state);
        checkTerminated(record.userDefinedName, sizeof record.userDefinedName);
        checkTerminated(record.oruappConnectedTo, sizeof record.oruappConnectedTo);
    }
    int32_t result = 0;
    // The same bytes go to the second parser whatever the first one decided. An accepted result
    // must be 0 or one of four known negative codes.
    if (parseSetupAnswer(text, result, error) == AnswerVerdict::Accepted) {
        if (result != 0 && result != -4 && result != -108 && result != -102 && result != -203)
            __builtin_trap();
    }
    return 0;
}
