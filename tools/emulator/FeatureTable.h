#pragma once
// The sensor's features: one table drives both the device descriptor the emulator serves and its
// answers to "SetX=v" and "GetX".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace emu {

struct EmulatorConfig;

enum class FeatureType { Integer, Float, Text, Command };
enum class Access { ReadOnly, ReadWrite, WriteOnly };
// Where the descriptor lists a feature: factory general or network data, the settings list (with its
// access mode), or nowhere (the sensor still answers it).
enum class FeatureGroup { General, Network, Setting, Hidden };

struct Feature {
    std::string name;
    FeatureType type = FeatureType::Integer;
    Access access = Access::ReadWrite;
    FeatureGroup group = FeatureGroup::Setting;
    std::string value; // current value as the sensor writes it
    double min = 0.0;  // limits of numbers; for texts max is the longest text accepted
    double max = 0.0;
};

// Sensor return codes in replies.
namespace code {
constexpr int kOk = 0;
constexpr int kNotAvailable = -1; // read of a write-only or write of a read-only feature
constexpr int kUnknown = -2;      // no such feature or command word
constexpr int kBusy = -16;
constexpr int kInvalid = -22; // value that does not read as the feature's type
constexpr int kOutOfRange = -34;
} // namespace code

struct GetAnswer {
    int code = code::kOk;
    std::optional<std::string> current, min, max;
};

class FeatureTable {
public:
    FeatureTable() = default;
    explicit FeatureTable(std::vector<Feature> features);

    // The table a sensor of this configuration starts with.
    static FeatureTable makeDefault(const EmulatorConfig& config);

    const std::vector<Feature>& features() const { return features_; }
    const Feature* find(std::string_view name) const;
    void set(Feature feature); // adds at the end, or replaces one of the same name in its place
    bool remove(std::string_view name);

    // "Set" + name [+ "=" + value]: checks access, type and limits, stores the value. A command
    // feature accepts any value and stores nothing.
    int write(std::string_view name, std::optional<std::string_view> value);
    // "Get" + name: current value and, for numbers, limits. "Get" + name + "Min"/"Max" of a number
    // that has no feature of its own answers that limit as the current value.
    GetAnswer read(std::string_view name) const;

    // Restores every read-write value to what it was when the table was made.
    void resetToDefaults();

    // The scan shrinks with the decimation: width and height are the sensor's divided by it, and the
    // payload size follows them.
    void followDecimation();

    // The values of the read-write settings as a user-set payload: one flat JSON object, keys the
    // lower-cased names in ascending order, no white space.
    std::string userSetPayload() const;

    // Descriptor text: factory values, camera parameters, the settings with their access modes.
    std::string descriptorXml() const;

    static std::string formatFloat(double v);
    static std::string formatLimit(const Feature& f, double v);

private:
    std::vector<Feature> features_;
    std::vector<Feature> defaults_;
};

} // namespace emu
