/*
 * Holds the emulated sensor's features in one ordered list and serves writes, reads, the XML
 * descriptor and the user-set payload from it. The constructor keeps a second copy of the list as
 * the defaults for a reset. Values are stored as the text the sensor would send: a write parses
 * the incoming text, checks it and stores a normalised form, which a read returns unchanged. Scan
 * size and payload size are derived values, recomputed after a reset and after a write to the
 * decimation. Nothing here locks, so a table shared between threads needs locking by its user.
 */
#include "tools/emulator/FeatureTable.h"

#include "tools/emulator/EmulatorConfig.h"
#include "tools/emulator/SensorContainer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace emu {

namespace {

// Tries a plain integer first, then a fixed-point float with a whole value. "500" and "500.000000"
// both give 500, while "500.5", "1e3", "12x" and an empty text give nothing.
std::optional<int64_t> parseInteger(std::string_view text)
{
    // std::from_chars does not accept a leading plus sign, so it is taken off first.
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    int64_t v = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The pointer check refuses trailing characters: from_chars itself would succeed on "12x" and
    // stop at the x.
    if (ec == std::errc() && ptr == text.data() + text.size() && !text.empty())
        return v;
    // A float form of a whole number ("500.000000") names the same integer.
    double d = 0.0;
    auto [p2, ec2] = std::from_chars(text.data(), text.data() + text.size(), d, std::chars_format::fixed);
    // The bound lies just below 2^53 (about 9.007e15), where a double still holds every whole
    // number exactly, so the cast neither rounds nor overflows.
    if (ec2 == std::errc() && p2 == text.data() + text.size() && !text.empty() && std::isfinite(d) &&
        d == std::floor(d) && std::fabs(d) < 9.0e15)
        return static_cast<int64_t>(d);
    return std::nullopt;
}

// Unlike the integer fallback this also takes exponents, so "1e3" reads as 1000.
std::optional<double> parseFloat(std::string_view text)
{
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    double d = 0.0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    // from_chars reads "inf" and "nan" as numbers. They must be refused here, because a NaN would
    // pass both limit comparisons in write().
    if (ec != std::errc() || ptr != text.data() + text.size() || text.empty() || !std::isfinite(d))
        return std::nullopt;
    return d;
}

// Changes ASCII letters only, so the result does not depend on the process locale.
std::string lower(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string jsonString(std::string_view s)
{
    std::string out = "\"";
    for (char c : s) {
        // Plain char may be signed. Without the cast, bytes from 0x80 up would be negative, count
        // as below 0x20 and be escaped instead of passing through as UTF-8.
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", u);
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// The limits are kept as doubles for both number types; only the value becomes text. An integer
// feature drops a fraction of the given value.
Feature num(std::string name, FeatureType type, Access access, double value, double min, double max,
            FeatureGroup group = FeatureGroup::Setting)
{
    Feature f{std::move(name), type, access, group, {}, min, max};
    f.value = type == FeatureType::Float ? FeatureTable::formatFloat(value)
                                         : std::to_string(static_cast<int64_t>(value));
    return f;
}

// The last two fields are the limits. For a text the upper one is its greatest length in bytes, so
// write() accepts up to 63.
Feature text(std::string name, std::string value, FeatureGroup group, Access access = Access::ReadOnly)
{
    return Feature{std::move(name), FeatureType::Text, access, group, std::move(value), 0.0, 63.0};
}

// Write-only access makes read() answer kNotAvailable, and the value stays empty because write()
// stores nothing for a command.
Feature command(std::string name)
{
    return Feature{
        std::move(name), FeatureType::Command, Access::WriteOnly, FeatureGroup::Setting, {}, 0.0, 0.0};
}

} // namespace

// The defaults are copied from features_, not from the parameter, which has been moved from by
// then. This relies on features_ being declared before defaults_ in the class, since members are
// initialised in declaration order.
FeatureTable::FeatureTable(std::vector<Feature> features)
    : features_(std::move(features)), defaults_(features_)
{
}

std::string FeatureTable::formatFloat(double v)
{
    // Without a precision, to_chars writes the shortest digits that read back as the same double:
    // 38.25 gives "38.25" and 10 gives "10", to which the point is added below. A value too long
    // for the buffer, such as 1e300, ends as "0.0".
    char buf[64];
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    std::string s = ec == std::errc() ? std::string(buf, ptr) : std::string("0");
    // A point marks the text as a float for whoever types the answer.
    if (s.find('.') == std::string::npos)
        s += ".0";
    return s;
}

// Writes a limit in the same form as the feature's value: 4095 reads "4095" for an integer feature
// and "4095.0" for a float one.
std::string FeatureTable::formatLimit(const Feature& f, double v)
{
    return f.type == FeatureType::Float ? formatFloat(v) : std::to_string(static_cast<int64_t>(v));
}

FeatureTable FeatureTable::makeDefault(const EmulatorConfig& c)
{
    using FT = FeatureType;
    using A = Access;
    using G = FeatureGroup;
    const double w = c.width, h = c.height;
    // The 16 bytes per pixel are 2 for intensity, 2 for confidence and 12 for the three range
    // floats. A 64 x 64 scan gives 544 + 65536 + 56 = 66136. followDecimation() repeats this
    // formula, so both must change together.
    const double payload = 544.0 + 16.0 * w * h + 56.0;
    // The order here is the order of the elements in the descriptor. Fixed numbers pass their
    // value as both limits, so a read reports all three alike. A configured frame rate of 0 is
    // shown as 10.0, because the feature's range starts at 0.1.
    std::vector<Feature> f = {
        text("DeviceVendorName", c.vendorName, G::General),
        text("DeviceModelName", c.modelName, G::General),
        text("DeviceArticleNumber", c.articleNumber, G::General),
        text("DeviceSerialNumber", c.serialNumber, G::General),
        text("DeviceType", c.deviceType, G::General),
        text("DeviceVersion", c.deviceVersion, G::General),
        text("DeviceFirmwareVersion", c.firmwareVersion, G::General),
        text("DeviceHardwareVersion", c.hardwareVersion, G::General),
        num("SensorWidth", FT::Integer, A::ReadOnly, w, w, w, G::General),
        num("SensorHeight", FT::Integer, A::ReadOnly, h, h, h, G::General),
        num("Scan3dAxisMinA", FT::Integer, A::ReadOnly, -250, -250, -250, G::General),
        num("Scan3dAxisMaxA", FT::Integer, A::ReadOnly, 250, 250, 250, G::General),
        num("Scan3dAxisMinB", FT::Integer, A::ReadOnly, -200, -200, -200, G::General),
        num("Scan3dAxisMaxB", FT::Integer, A::ReadOnly, 200, 200, 200, G::General),
        num("Scan3dAxisMinC", FT::Integer, A::ReadOnly, 400, 400, 400, G::General),
        num("Scan3dAxisMaxC", FT::Integer, A::ReadOnly, 900, 900, 900, G::General),
        num("Scan3dAxisMinStartA", FT::Integer, A::ReadOnly, -200, -200, -200, G::General),
        num("Scan3dAxisMaxStartA", FT::Integer, A::ReadOnly, 200, 200, 200, G::General),
        num("Scan3dAxisMinStartB", FT::Integer, A::ReadOnly, -150, -150, -150, G::General),
        num("Scan3dAxisMaxStartB", FT::Integer, A::ReadOnly, 150, 150, 150, G::General),
        text("MACAddress", c.macAddress, G::Network),
        text("IPAddress", c.address, G::Network),
        text("SubnetMask", c.subnetMask, G::Network),
        text("Gateway", c.gateway, G::Network),
        text("DeviceUserID", c.userName, G::Network),

        command("AcquisitionStart"),
        command("AcquisitionStop"),
        command("DeviceReset"),
        command("AutoAdjust"),
        command("TriggerSoftware"),
        num("GenDCDataStream", FT::Integer, A::ReadWrite, 0, 0, 1),
        num("Width", FT::Integer, A::ReadOnly, w, w, w),
        num("Height", FT::Integer, A::ReadOnly, h, h, h),
        num("PayloadSize", FT::Integer, A::ReadOnly, payload, payload, payload),
        num("AcquisitionMode", FT::Integer, A::ReadWrite, 0, 0, 2),
        num("AcquisitionFrameRate", FT::Float, A::ReadWrite, c.frameRate > 0 ? c.frameRate : 10.0, 0.1,
            10000.0),
        num("AcquisitionEngine", FT::Integer, A::ReadWrite, 0, 0, 1),
        num("Engine3D", FT::Integer, A::ReadWrite, 1, 0, 1),
        num("Decimation", FT::Integer, A::ReadWrite, 1, 1, 4),
        num("StackSize", FT::Integer, A::ReadWrite, 26, 1, 32),
        num("Projection2D", FT::Integer, A::ReadWrite, 0, 0, 1),
        num("ComponentEnableIntensity", FT::Integer, A::ReadWrite, 1, 0, 1),
        num("ComponentEnableConfidence", FT::Integer, A::ReadWrite, 1, 0, 1),
        num("ComponentEnableRange", FT::Integer, A::ReadWrite, 1, 0, 1),
        num("ExposureTime", FT::Integer, A::ReadWrite, 2000, 10, 100000),
        num("Gain", FT::Integer, A::ReadWrite, 0, 0, 24),
        num("LightBrightness", FT::Integer, A::ReadWrite, 100, 0, 100),
        num("HDREnable", FT::Integer, A::ReadWrite, 0, 0, 1),
        num("ConfidenceFilter", FT::Integer, A::ReadWrite, 0, 0, 1),
        num("ConfidenceThreshold", FT::Integer, A::ReadWrite, 100, 0, 4095),
        num("ExtendedWorkingArea", FT::Integer, A::ReadWrite, 0, 0, 1),
        num("MedianFilter", FT::Integer, A::ReadWrite, 0, 0, 1),
        num("AutoAdjustAOIWidth", FT::Integer, A::ReadWrite, w, 1, w),
        num("AutoAdjustAOIHeight", FT::Integer, A::ReadWrite, h, 1, h),
        num("AutoAdjustAOIOffsetX", FT::Integer, A::ReadWrite, 0, 0, w - 1),
        num("AutoAdjustAOIOffsetY", FT::Integer, A::ReadWrite, 0, 0, h - 1),
        num("TriggerSource", FT::Integer, A::ReadWrite, 0, 0, 5),
        num("SensorEnable", FT::Integer, A::ReadWrite, 0, 0, 4),
    };
    // Adds EA1LineMode, EA1LineSource and so on up to EA4LineSource.
    for (int line = 1; line <= 4; ++line) {
        f.push_back(num("EA" + std::to_string(line) + "LineMode", FT::Integer, A::ReadWrite, 0, 0, 1));
        f.push_back(num("EA" + std::to_string(line) + "LineSource", FT::Integer, A::ReadWrite, 0, 0, 2));
    }
    // A list of its own, so that these features follow the generated line features in the table.
    // With four user sets, UserSetDefault runs from 0 to 3.
    const std::vector<Feature> tail = {
        num("Timer0Duration", FT::Float, A::ReadWrite, 1000.0, 1.0, 1000000.0),
        num("Timer0Delay", FT::Float, A::ReadWrite, 0.0, 0.0, 1000000.0),
        num("Timer0Source", FT::Integer, A::ReadWrite, 0, 0, 1),
        num("UserSetDefault", FT::Integer, A::ReadWrite, 0, 0, c.userSetCount - 1),
        num("TemperatureCPU", FT::Float, A::ReadOnly, 45.5, -40.0, 125.0),
        num("TemperatureLightEngine", FT::Float, A::ReadOnly, 38.25, -40.0, 125.0),
        num("TemperatureImageSensor", FT::Float, A::ReadOnly, 41.0, -40.0, 125.0),
        num("TemperatureLED", FT::Float, A::ReadOnly, 36.5, -40.0, 125.0),
        num("TemperatureInternalHousing", FT::Float, A::ReadOnly, 33.75, -40.0, 125.0),
    };
    f.insert(f.end(), tail.begin(), tail.end());
    return FeatureTable(std::move(f));
}

// Names are compared exactly, including case. The pointer refers into the vector, so a later set()
// or remove() can make it invalid.
const Feature* FeatureTable::find(std::string_view name) const
{
    for (const auto& f : features_)
        if (f.name == name)
            return &f;
    return nullptr;
}

// Only the live list changes, not the defaults. After a reset, a read-write feature replaced by
// one of the same type gets the original default value, and a feature whose name is new keeps its
// own.
void FeatureTable::set(Feature feature)
{
    for (auto& f : features_) {
        if (f.name == feature.name) {
            f = std::move(feature);
            return;
        }
    }
    features_.push_back(std::move(feature));
}

// The defaults keep their entry, but resetToDefaults() walks the live list only, so a removed
// feature does not come back.
bool FeatureTable::remove(std::string_view name)
{
    auto it =
        std::find_if(features_.begin(), features_.end(), [&](const Feature& f) { return f.name == name; });
    if (it == features_.end())
        return false;
    features_.erase(it);
    return true;
}

// The checks run in a fixed order: name, access, form of the value, limits. The first that fails
// decides the code, and the stored value then stays as it was. For Gain, with limits 0 to 24,
// "abc" gives kInvalid, "25" gives kOutOfRange and "3.0" stores "3".
int FeatureTable::write(std::string_view name, std::optional<std::string_view> value)
{
    Feature* f = nullptr;
    for (auto& candidate : features_)
        if (candidate.name == name)
            f = &candidate;
    if (f == nullptr)
        return code::kUnknown;
    if (f->access == Access::ReadOnly)
        return code::kNotAvailable;
    switch (f->type) {
    case FeatureType::Command:
        // Returned before the value is looked at, so a command succeeds with or without one.
        // Carrying the command out is not done here.
        return code::kOk;
    case FeatureType::Integer: {
        // A missing value is treated like an unreadable one and gives kInvalid.
        const auto v = value ? parseInteger(*value) : std::nullopt;
        if (!v)
            return code::kInvalid;
        if (static_cast<double>(*v) < f->min || static_cast<double>(*v) > f->max)
            return code::kOutOfRange;
        // Stored from the parsed number, not from the received text, so "+007" is read back as
        // "7".
        f->value = std::to_string(*v);
        // Must come after the value is stored, because followDecimation() reads the factor from
        // the table.
        if (name == "Decimation")
            followDecimation();
        return code::kOk;
    }
    case FeatureType::Float: {
        const auto v = value ? parseFloat(*value) : std::nullopt;
        if (!v)
            return code::kInvalid;
        if (*v < f->min || *v > f->max)
            return code::kOutOfRange;
        // Normalised like the integers: "10" is stored and read back as "10.0".
        f->value = formatFloat(*v);
        return code::kOk;
    }
    case FeatureType::Text: {
        // A text written without a value becomes empty instead of being refused.
        const std::string_view v = value.value_or(std::string_view());
        if (static_cast<double>(v.size()) > f->max)
            return code::kOutOfRange;
        f->value = std::string(v);
        return code::kOk;
    }
    }
    return code::kInvalid;
}

// An exact name wins over the suffix form, so a feature whose own name ends in Min or Max answers
// with its own value.
GetAnswer FeatureTable::read(std::string_view name) const
{
    GetAnswer a;
    if (const Feature* f = find(name)) {
        if (f->access == Access::WriteOnly) {
            a.code = code::kNotAvailable;
            return a;
        }
        a.current = f->value;
        // Texts leave both limits unset, which tells the caller that there are none to report.
        if (f->type == FeatureType::Integer || f->type == FeatureType::Float) {
            a.min = formatLimit(*f, f->min);
            a.max = formatLimit(*f, f->max);
        }
        return a;
    }
    // "ExposureTimeMax" is cut to "ExposureTime" and answers "100000". The length check keeps a
    // bare "Min" from being looked up as an empty name.
    for (const char* suffix : {"Min", "Max"}) {
        const std::string_view s(suffix);
        if (name.size() > s.size() && name.substr(name.size() - s.size()) == s) {
            const Feature* base = find(name.substr(0, name.size() - s.size()));
            if (base && base->access != Access::WriteOnly &&
                (base->type == FeatureType::Integer || base->type == FeatureType::Float)) {
                a.current = formatLimit(*base, s == "Min" ? base->min : base->max);
                return a;
            }
        }
    }
    a.code = code::kUnknown;
    return a;
}

// Puts back values only; access and limits stay as they are now.
void FeatureTable::resetToDefaults()
{
    for (auto& f : features_) {
        if (f.access != Access::ReadWrite)
            continue;
        // The type must match as well, so that a default text is not put into a feature that was
        // replaced by one of another type.
        for (const auto& d : defaults_)
            if (d.name == f.name && d.type == f.type)
                f.value = d.value;
    }
    // Width, Height and PayloadSize are read-only and skipped by the loop, so they would still
    // show the old decimation without this call.
    followDecimation();
}

// Changes nothing if one of the three source features is missing or unreadable, or if the factor
// is below 1, which also rules out a division by zero.
void FeatureTable::followDecimation()
{
    const Feature* decimation = find("Decimation");
    const Feature* sensorWidth = find("SensorWidth");
    const Feature* sensorHeight = find("SensorHeight");
    if (decimation == nullptr || sensorWidth == nullptr || sensorHeight == nullptr)
        return;
    const auto factor = parseInteger(decimation->value);
    const auto fullWidth = parseInteger(sensorWidth->value);
    const auto fullHeight = parseInteger(sensorHeight->value);
    if (!factor || *factor < 1 || !fullWidth || !fullHeight)
        return;
    // Always divides the full sensor size, so repeated calls do not shrink the scan further. The
    // division rounds down: 2048 x 1536 with factor 3 gives 682 x 512.
    const int64_t w = *fullWidth / *factor, h = *fullHeight / *factor;
    const std::pair<const char*, double> sizes[] = {
        {"Width", static_cast<double>(w)},
        {"Height", static_cast<double>(h)},
        {"PayloadSize", 544.0 + 16.0 * static_cast<double>(w) * static_cast<double>(h) + 56.0},
    };
    // Writes the fields directly, since write() would refuse these read-only features. The limits
    // move with the value, so that a read stays consistent.
    for (auto& f : features_)
        for (const auto& [name, value] : sizes)
            if (f.name == name) {
                f.value = std::to_string(static_cast<int64_t>(value));
                f.min = f.max = value;
            }
}

std::string FeatureTable::userSetPayload() const
{
    // The pointers refer into features_, which stays unchanged while this runs.
    std::vector<std::pair<std::string, const Feature*>> items;
    for (const auto& f : features_)
        if (f.access == Access::ReadWrite && f.group == FeatureGroup::Setting && f.name != "UserSetDefault" &&
            f.name != "GenDCDataStream")
            items.emplace_back(lower(f.name), &f);
    if (items.empty())
        return "null";
    // Sorts by the lower-cased name, so table order has no effect on the payload.
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out = "{";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i)
            out += ',';
        // Numbers go out unquoted, in their stored form. The default table starts with
        // {"acquisitionengine":0,"acquisitionframerate":10.0.
        out += jsonString(items[i].first) + ':';
        out += items[i].second->type == FeatureType::Text ? jsonString(items[i].second->value)
                                                          : items[i].second->value;
    }
    return out + "}";
}

std::string FeatureTable::descriptorXml() const
{
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<device>\n  <factory>\n";
    // Takes the features of one group in table order. Values pass through xmlEscape but names do
    // not, so a name must be a valid XML element name.
    auto group = [&](const char* tag, FeatureGroup g) {
        x += std::string("    <") + tag + ">\n";
        for (const auto& f : features_)
            if (f.group == g)
                x += "      <" + f.name + ">" + xmlEscape(f.value) + "</" + f.name + ">\n";
        x += std::string("    </") + tag + ">\n";
    };
    group("general", FeatureGroup::General);
    group("network", FeatureGroup::Network);
    // Sensor 300 mm above its reference plane, looking straight down.
    x += "    <ExtrinsicCameraParameters>";
    const double extrinsic[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 300}, {0, 0, 0, 1}};
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
            // Row first, then column: the 300 mm offset is element T23.
            const std::string tag = "T" + std::to_string(r) + std::to_string(c);
            x += "<" + tag + ">" + formatFloat(extrinsic[r][c]) + "</" + tag + ">";
        }
    x += "</ExtrinsicCameraParameters>\n";
    x += "    "
         "<IntrinsicCameraParameters><FocalLength><first>2250.5</first><second>2251.25</second></FocalLength>"
         "<PrincipalPoint><first>1024.0</first><second>768.0</second></PrincipalPoint><Alpha>0.0</Alpha>"
         "<Distortion><k1>-0.125</k1><k2>0.0625</k2><k3>0.0</k3><p1>0.001</p1><p2>-0.002</p2></Distortion>"
         "</IntrinsicCameraParameters>\n";
    x += "  </factory>\n  <settings>\n";
    // Settings list access and limits but not their current values. Hidden features match neither
    // this loop nor the groups above, so they do not appear at all.
    for (const auto& f : features_) {
        if (f.group != FeatureGroup::Setting)
            continue;
        const char* mode = f.access == Access::ReadOnly ? "RO" : f.access == Access::ReadWrite ? "RW" : "WO";
        x += "    <" + f.name + "><accessmode>" + mode + "</accessmode>";
        if (f.type == FeatureType::Integer || f.type == FeatureType::Float)
            x += "<min>" + formatLimit(f, f.min) + "</min><max>" + formatLimit(f, f.max) + "</max>";
        x += "</" + f.name + ">\n";
    }
    x += "  </settings>\n</device>\n";
    return x;
}

} // namespace emu
