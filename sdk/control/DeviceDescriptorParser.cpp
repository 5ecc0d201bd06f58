/*
 * Parses the descriptor with tinyxml2 and walks two optional branches below the root. Values under
 * "factory" are registered as read-only local settings, and the children of "settings" as remote
 * settings that use the read and write functions given to the constructor. ParseDescriptor drives
 * the walk, and one helper handles each kind of element, leaving out what it cannot use. Both
 * camera parameter sets get their numbers through readLeadingDouble and are registered as one
 * setting each, only after every required element was found.
 */
#include "sdk/control/DeviceDescriptorParser.h"

#include <charconv>
#include <cstdio>
#include <cstring>

#include <tinyxml2.h>

#include "sdk/stream/SDKLogger.h"

using tinyxml2::XMLElement;

namespace {

bool isSpace(char c)
{
    // A fixed list instead of the library's test, so the process locale cannot change what is
    // skipped.
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The element's text when its first child is a text node.
const char* leadingText(const XMLElement& element)
{
    // Only the first child counts: an empty element, or one that starts with a nested element,
    // gives null.
    const tinyxml2::XMLNode* first = element.FirstChild();
    const tinyxml2::XMLText* text = first != nullptr ? first->ToText() : nullptr;
    return text != nullptr ? text->Value() : nullptr;
}

void registerReadOnly(SettingsInterface& settings, const std::string& name, SettingValue value)
{
    settings.AddSetting(name, std::make_shared<SettingsInterface::LocalSetting>(READ_ONLY, std::move(value)));
}

// Element text read as a double; 0.0 when it is no number.
double childDouble(const XMLElement& element)
{
    double value = 0.0;
    if (!readLeadingDouble(element.GetText(), value))
        value = 0.0;
    return value;
}

} // namespace

// White space and the sign are handled by hand because from_chars accepts neither leading blanks
// nor a plus. For "  -12.5mm" the blanks are skipped, the minus is remembered, from_chars stops at
// the "m" with 12.5, and the result is -12.5. `value` is written only on success.
bool readLeadingDouble(const char* text, double& value)
{
    if (text == nullptr)
        return false;
    while (isSpace(*text))
        ++text;
    const char* begin = text;
    bool negative = false;
    if (*begin == '+' || *begin == '-') {
        negative = *begin == '-';
        ++begin;
    }
    // Only a sign of its own: from_chars would otherwise take a second sign.
    if (*begin == '+' || *begin == '-')
        return false;
    double parsed = 0.0;
    const auto [end, ec] =
        std::from_chars(begin, begin + std::strlen(begin), parsed, std::chars_format::general);
    // Nothing was consumed, so the text holds no number at this place.
    if (end == begin)
        return false;
    // A number outside the range of a double still counts as a number.
    if (ec != std::errc() && ec != std::errc::result_out_of_range)
        return false;
    value = negative ? -parsed : parsed;
    return true;
}

// Entries of the exclusion set must be spelled the way NormalizeName returns them, because
// AddRemoteSetting looks names up in that form.
DeviceDescriptorParser::DeviceDescriptorParser(std::shared_ptr<SettingsInterface> settings, ReadFunction read,
                                               WriteFunction write)
    : read_(std::move(read)), write_(std::move(write)),
      settings_(std::move(settings)), excludedNames_{"xmldescriptor"}
{
}

bool DeviceDescriptorParser::parseAccessMode(const char* text, AccessMode& mode)
{
    if (text == nullptr)
        return false;
    struct Mode {
        const char* word;
        AccessMode access;
    };
    static constexpr Mode kModes[] = {{"RO", READ_ONLY}, {"RW", READ_WRITE}, {"WO", WRITE_ONLY}};
    // The order of the table decides, not the position in the text: "RW/RO" gives READ_ONLY
    // because "RO" is tried first. The search is case-sensitive and accepts the word anywhere in
    // the text; `mode` is unchanged when nothing matches.
    for (const Mode& candidate : kModes) {
        if (std::strstr(text, candidate.word) != nullptr) {
            mode = candidate.access;
            return true;
        }
    }
    return false;
}

bool DeviceDescriptorParser::ParseDescriptor(const std::string& text)
{
    // tinyxml2 reads no DTD and resolves no external entity, and it limits the nesting depth, so a
    // hostile descriptor can neither reach outside nor exhaust the stack.
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    const tinyxml2::XMLError error = document.Parse(text.data(), text.size());
    if (error != tinyxml2::XML_SUCCESS) {
        std::fprintf(stderr, "Fehler beim Parsen: %s\n", tinyxml2::XMLDocument::ErrorIDToName(error));
        std::fflush(stderr);
        return false;
    }
    // The root's name is not checked; whichever element comes first at the top level is taken.
    const XMLElement* root = document.FirstChildElement();
    if (root == nullptr) {
        std::fputs("Kein Root-Element gefunden\n", stderr);
        std::fflush(stderr);
        return false;
    }
    // Without an interface the call only checks that the text parses and has a root.
    if (!settings_)
        return true;

    if (const XMLElement* factory = root->FirstChildElement("factory")) {
        // The group name does not become part of the setting's name, so "general" and "network"
        // share one set of names with each other and with all other settings.
        for (const char* group : {"general", "network"}) {
            if (const XMLElement* values = factory->FirstChildElement(group)) {
                for (const XMLElement* child = values->FirstChildElement(); child != nullptr;
                     child = child->NextSiblingElement())
                    AddLocalSettings(*child);
            }
        }
        if (const XMLElement* extrinsics = factory->FirstChildElement("ExtrinsicCameraParameters"))
            ParseExtrinsics(*extrinsics);
        if (const XMLElement* intrinsics = factory->FirstChildElement("IntrinsicCameraParameters"))
            ParseIntrinsics(*intrinsics);
    }
    if (const XMLElement* list = root->FirstChildElement("settings")) {
        for (const XMLElement* child = list->FirstChildElement(); child != nullptr;
             child = child->NextSiblingElement())
            AddRemoteSetting(*child);
    }
    return true;
}

void DeviceDescriptorParser::AddLocalSettings(const XMLElement& element)
{
    // An element without leading text gets no setting at all, rather than one with an empty value.
    const char* text = leadingText(element);
    if (text == nullptr)
        return;
    registerReadOnly(*settings_, element.Name(), parseSettingValue(text));
}

void DeviceDescriptorParser::ParseExtrinsics(const XMLElement& element)
{
    SDKLogger& logger = getLogger();
    logger.LogMessage(DEBUG, "Parse Extrinsics");
    // Filled completely before it is registered, so a partly read matrix never becomes visible as
    // a setting.
    auto matrix = std::make_shared<cv::Matx44d>();
    for (int row = 0; row < 4; ++row) {
        for (int column = 0; column < 4; ++column) {
            // Builds the cell's element name from row and column: row 0, column 3 gives "T03". One
            // digit each is enough for a 4 by 4 matrix.
            const char name[] = {'T', static_cast<char>('0' + row), static_cast<char>('0' + column), '\0'};
            const XMLElement* cell = element.FirstChildElement(name);
            double value = 0.0;
            // One missing or non-numeric cell drops the whole matrix; the log line names the first
            // such cell.
            if (cell == nullptr || !readLeadingDouble(cell->GetText(), value)) {
                logger.LogMessage(DEBUG, "Failed %s", name);
                return;
            }
            (*matrix)(row, column) = value;
        }
    }
    registerReadOnly(*settings_, "ExtrinsicCameraParameters", std::move(matrix));
    logger.LogMessage(DEBUG, "Parsing Extrinsics successfull");
}

void DeviceDescriptorParser::ParseIntrinsics(const XMLElement& element)
{
    // Each lookup passes a missing parent on as null, so the single loop below covers absent
    // groups as well as absent members. In both pairs "first" is the x value and "second" the y
    // value.
    const XMLElement* focal = element.FirstChildElement("FocalLength");
    const XMLElement* focalX = focal ? focal->FirstChildElement("first") : nullptr;
    const XMLElement* focalY = focal ? focal->FirstChildElement("second") : nullptr;
    const XMLElement* principal = element.FirstChildElement("PrincipalPoint");
    const XMLElement* principalX = principal ? principal->FirstChildElement("first") : nullptr;
    const XMLElement* principalY = principal ? principal->FirstChildElement("second") : nullptr;
    const XMLElement* alpha = element.FirstChildElement("Alpha");
    const XMLElement* distortion = element.FirstChildElement("Distortion");
    const XMLElement* k1 = distortion ? distortion->FirstChildElement("k1") : nullptr;
    const XMLElement* k2 = distortion ? distortion->FirstChildElement("k2") : nullptr;
    const XMLElement* k3 = distortion ? distortion->FirstChildElement("k3") : nullptr;
    const XMLElement* p1 = distortion ? distortion->FirstChildElement("p1") : nullptr;
    const XMLElement* p2 = distortion ? distortion->FirstChildElement("p2") : nullptr;
    // Only presence is required here. An element that exists but holds no number is read as 0.0
    // and the set is still registered, unlike the extrinsic matrix, which is then dropped.
    for (const XMLElement* required : {focalX, focalY, principalX, principalY, alpha, k1, k2, k3, p1, p2}) {
        if (required == nullptr)
            return;
    }
    auto parameters = std::make_shared<IntrinsicCameraParameters>();
    parameters->focal_length_x = childDouble(*focalX);
    parameters->focal_length_y = childDouble(*focalY);
    parameters->optical_center_x = childDouble(*principalX);
    parameters->optical_center_y = childDouble(*principalY);
    parameters->alpha = childDouble(*alpha);
    parameters->k1 = childDouble(*k1);
    parameters->k2 = childDouble(*k2);
    parameters->k3 = childDouble(*k3);
    parameters->p1 = childDouble(*p1);
    parameters->p2 = childDouble(*p2);
    registerReadOnly(*settings_, "IntrinsicCameraParameters", std::move(parameters));
}

void DeviceDescriptorParser::AddRemoteSetting(const XMLElement& element)
{
    SDKLogger& logger = getLogger();
    const std::string name = element.Name();
    // Only the comparison uses the normalized form; the setting is registered under the name as
    // the descriptor spells it.
    if (excludedNames_.count(SettingsInterface::NormalizeName(name)) != 0) {
        logger.LogMessage(INFO, "Command listed in exceptions - discarding sensor setting: %s", name.c_str());
        return;
    }
    const XMLElement* accessElement = element.FirstChildElement("accessmode");
    if (accessElement == nullptr) {
        logger.LogMessage(INFO, "No Acces mode specified - discarding sensor setting: %s", name.c_str());
        return;
    }
    AccessMode access = READ_ONLY;
    // An absent or unknown mode text drops the setting without a log line, so no access right is
    // ever assumed.
    if (!parseAccessMode(accessElement->GetText(), access))
        return;
    const bool readable = access == READ_ONLY || access == READ_WRITE;
    const bool writable = access == WRITE_ONLY || access == READ_WRITE;
    // The direction the mode does not allow gets a null function: for "WO" the read function is
    // null and `write_` is passed, for "RO" it is the other way round.
    settings_->AddSetting(name, std::make_shared<SettingsInterface::RemoteSettingKvor>(
                                    name, access, readable ? read_ : nullptr, writable ? write_ : nullptr));
}
