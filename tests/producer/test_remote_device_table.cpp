// The remote device's register table against the remote-device document the producer serves: each row's
// register node stands on the port Device at the row's address, with its length, value type and access;
// the nodes on that port are the rows, in the order of their ids; and every access the document allows
// is one the row serves.
#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "gentl_producers/GenTessarune/FeatureRegisters.h"
#include "gentl_producers/GenTessarune/GenTLRemoteDeviceQV.h"
#include "gentl_producers/GenTessarune/genapi/GenApiDocuments.h"

namespace {

using namespace GenTLCore;
using namespace GenTLCore::Quorvel;

// A register node of the document as it declares itself.
struct DocumentRegister {
    std::string name;
    std::string kind; // IntReg, FloatReg, StringReg or Register
    std::string address;
    std::string length;  // empty when the length comes from another node
    std::string plength; // that node
    std::string access;
    std::string sign;
};

std::string ChildText(const tinyxml2::XMLElement& node, const char* name)
{
    const tinyxml2::XMLElement* child = node.FirstChildElement(name);
    return child != nullptr && child->GetText() != nullptr ? child->GetText() : "";
}

// The register nodes on the port Device, in document order.
std::vector<DocumentRegister> DeviceRegisters()
{
    const std::string_view text = GenApiDocumentText(GenApiDocumentKind::kRemoteDevice);
    tinyxml2::XMLDocument document;
    if (document.Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS)
        ADD_FAILURE() << "the served remote-device document does not parse: " << document.ErrorStr();
    std::vector<DocumentRegister> out;
    const tinyxml2::XMLElement* root = document.RootElement();
    for (const tinyxml2::XMLElement* node = root != nullptr ? root->FirstChildElement() : nullptr;
         node != nullptr; node = node->NextSiblingElement()) {
        const std::string kind = node->Name();
        if ((kind != "IntReg" && kind != "FloatReg" && kind != "StringReg" && kind != "Register") ||
            ChildText(*node, "pPort") != "Device")
            continue;
        out.push_back({node->Attribute("Name") != nullptr ? node->Attribute("Name") : "", kind,
                       ChildText(*node, "Address"), ChildText(*node, "Length"), ChildText(*node, "pLength"),
                       ChildText(*node, "AccessMode"), ChildText(*node, "Sign")});
    }
    return out;
}

const std::vector<DocumentRegister>& ServedRegisters()
{
    static const std::vector<DocumentRegister> registers = DeviceRegisters();
    return registers;
}

std::string AddressText(uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(value));
    return text;
}

const char* AccessName(int32_t access)
{
    switch (access) {
    case kRegAccessRO:
        return "RO";
    case kRegAccessWO:
        return "WO";
    case kRegAccessRW:
        return "RW";
    default:
        return "?";
    }
}

// The node kind (and sign) that declares a register of the value type.
std::string KindOf(int32_t type)
{
    switch (type) {
    case kRegTypeUInt32:
        return "IntReg Unsigned";
    case kRegTypeFloat32:
        return "FloatReg ";
    case kRegTypeString:
        return "StringReg ";
    case kRegTypeRaw:
        return "Register ";
    default:
        return "?";
    }
}

bool Reads(int32_t access)
{
    return access == kRegAccessRO || access == kRegAccessRW;
}

bool Writes(int32_t access)
{
    return access == kRegAccessWO || access == kRegAccessRW;
}

// Whether the row answers a read (or a write) of its own value type: a handler of its own, or a plain
// command of a kind with that direction.
bool ServesRead(const FeatureRegister& row)
{
    const RegisterHandlers& h = row.handlers;
    switch (row.type) {
    case kRegTypeUInt32:
        return h.read_uint != nullptr ||
               (row.command.Reads() && row.command.kind != CommandKind::kLimitQuery);
    case kRegTypeFloat32:
        return h.read_float != nullptr || row.command.Reads();
    case kRegTypeString:
        return h.read_text != nullptr || row.command.Reads();
    case kRegTypeRaw:
        return h.read_raw != nullptr && h.size != nullptr;
    default:
        return false;
    }
}

bool ServesWrite(const FeatureRegister& row)
{
    const RegisterHandlers& h = row.handlers;
    switch (row.type) {
    case kRegTypeUInt32:
        return h.write_uint != nullptr || row.command.Writes();
    case kRegTypeFloat32:
        return row.command.Writes();
    case kRegTypeString:
        return h.write_text != nullptr;
    default:
        return false;
    }
}

class RemoteDeviceTableRow : public ::testing::TestWithParam<FeatureRegister> {};

TEST_P(RemoteDeviceTableRow, StandsInTheServedDocumentAsTheTableSays)
{
    const FeatureRegister& row = GetParam();
    const DocumentRegister* node = nullptr;
    for (const DocumentRegister& r : ServedRegisters()) {
        if (r.name == row.node)
            node = &r;
    }
    ASSERT_NE(node, nullptr) << row.node << " is no register node on the port Device";
    EXPECT_EQ(node->address, AddressText(row.address));
    EXPECT_EQ(node->access, AccessName(row.access));
    EXPECT_EQ(node->kind + " " + node->sign, KindOf(row.type));
    if (row.variable_size) {
        // The length is another register's value, which the table must hold too.
        EXPECT_TRUE(node->length.empty()) << "a variable register with a fixed Length " << node->length;
        bool length_register = false;
        for (const FeatureRegister& other : FeatureRegisterTable::kRows)
            length_register = length_register || node->plength == other.node;
        EXPECT_TRUE(length_register) << "pLength " << node->plength << " is no register of the table";
    } else {
        EXPECT_EQ(node->length, std::to_string(row.length));
        EXPECT_TRUE(node->plength.empty());
    }
}

// PixelFormat's register is declared but never accessed: the document answers the feature itself.
TEST_P(RemoteDeviceTableRow, ServesEveryAccessItsModeAllows)
{
    const FeatureRegister& row = GetParam();
    if (std::string_view(row.node) == "PixelFormat_Val")
        GTEST_SKIP() << "never accessed";
    if (Reads(row.access)) {
        EXPECT_TRUE(ServesRead(row)) << row.node << " is readable but nothing reads it";
    }
    if (Writes(row.access)) {
        EXPECT_TRUE(ServesWrite(row)) << row.node << " is writable but nothing writes it";
    }
}

// The map takes the rows as they stand.
TEST_P(RemoteDeviceTableRow, ReachesTheRegisterMapUnchanged)
{
    const FeatureRegister& row = GetParam();
    const std::vector<RegisterDef>& defs = GenTLRemoteDeviceQV::RegisterTable();
    const size_t index = row.id - GenTLRemoteDeviceQV::kFirstCustomRegisterId;
    ASSERT_LT(index, defs.size());
    const RegisterDef& def = defs[index];
    EXPECT_EQ(def.id, row.id);
    EXPECT_EQ(def.type, row.type);
    EXPECT_EQ(def.address, row.address);
    EXPECT_EQ(def.size, row.length);
    EXPECT_EQ(def.access_mode, row.access);
    EXPECT_EQ(def.variable_size, row.variable_size);
}

INSTANTIATE_TEST_SUITE_P(Rows, RemoteDeviceTableRow, ::testing::ValuesIn(FeatureRegisterTable::kRows),
                         [](const ::testing::TestParamInfo<FeatureRegister>& row) {
                             return std::to_string(row.param.id) + "_" + row.param.node;
                         });

// Ids follow the document's order of the register nodes on the port, and neither side has one the other
// lacks.
TEST(RemoteDeviceTable, RowsAreTheDocumentsRegistersInOrder)
{
    std::vector<std::string> document_names;
    for (const DocumentRegister& r : ServedRegisters())
        document_names.push_back(r.name);
    std::vector<std::string> table_names;
    for (const FeatureRegister& row : FeatureRegisterTable::kRows)
        table_names.push_back(row.node);
    EXPECT_EQ(table_names, document_names);
    EXPECT_EQ(table_names.size(), GenTLRemoteDeviceQV::kCustomRegisterCount);
}

} // namespace
