#pragma once
// Turns a device descriptor into settings: factory values (general and network data, the extrinsic and
// intrinsic camera parameters) become read-only settings the SDK answers itself, and each listed sensor
// setting becomes a setting whose reads and writes are commands to the sensor.
//
// The descriptor comes from the network: anything malformed is reported on standard error and skipped;
// only a name that clashes with a registered setting throws (the settings interface's error), which
// fails the connect.

#include <memory>
#include <set>
#include <string>

#include "sdk/stream/SettingsInterface.h"

namespace tinyxml2 {
class XMLElement;
}

class DeviceDescriptorParser {
public:
    using ReadFunction = SettingsInterface::RemoteSettingKvor::ReadFunction;
    using WriteFunction = SettingsInterface::RemoteSettingKvor::WriteFunction;

    DeviceDescriptorParser(std::shared_ptr<SettingsInterface> settings, ReadFunction read,
                           WriteFunction write);

    // True when the document has a root element; false on an XML error or a document without one.
    bool ParseDescriptor(const std::string& text);

    // Access mode of a sensor setting from its "accessmode" text: the first of "RO", "RW", "WO" found
    // in it decides.  False when none is there.
    static bool parseAccessMode(const char* text, AccessMode& mode);

private:
    void AddLocalSettings(const tinyxml2::XMLElement& element);
    void ParseExtrinsics(const tinyxml2::XMLElement& element);
    void ParseIntrinsics(const tinyxml2::XMLElement& element);
    void AddRemoteSetting(const tinyxml2::XMLElement& element);

    ReadFunction read_;
    WriteFunction write_;
    std::shared_ptr<SettingsInterface> settings_;
    std::set<std::string> excludedNames_;
};

// The leading number of a text, as a C library conversion reads it (leading white space skipped, the
// rest after the number ignored), in the C locale whatever locale the process uses.  False when the
// text does not start with a number.
bool readLeadingDouble(const char* text, double& value);
