#pragma once
// A GenApi engine over one of our ports: an Aravis device whose memory reads and writes are port reads
// and writes (each one logged), the node map loaded from the document the port itself serves at
// 0xF0000000 with range and access checks on, and a sweep that walks the feature tree from Root and reads
// every readable, implemented and available feature and checks that an integer or float lies within its
// minimum and maximum.  The port is a module's own, in process, or any
// port reached through functions (GCReadPort and GCWritePort of a loaded producer).

#include <arv.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "vezer_izov/runtime/GenTL.h"

namespace genapi_test {

struct PortAccess {
    bool write;
    uint64_t address;
    uint32_t size;
    std::vector<uint8_t> bytes; // what a write carried
};

// How the device reaches its port.
struct PortFunctions {
    std::function<GC_ERROR(uint64_t address, void* buffer, size_t* size)> read;
    std::function<GC_ERROR(uint64_t address, const void* buffer, size_t* size)> write;
    // The information of the port's first URL.
    std::function<GC_ERROR(URL_INFO_CMD cmd, INFO_DATATYPE* type, void* buffer, size_t* size)> url_info;
};

// A module's port in process.
template <class Port> PortFunctions ModulePortFunctions(Port& port)
{
    return {
        [&port](uint64_t address, void* buffer, size_t* size) {
            return port.ReadPort(address, buffer, size);
        },
        [&port](uint64_t address, const void* buffer, size_t* size) {
            return port.WritePort(address, buffer, size);
        },
        [&port](URL_INFO_CMD cmd, INFO_DATATYPE* type, void* buffer, size_t* size) {
            return port.GetPortURLInfo(0, cmd, type, buffer, size);
        },
    };
}

// What the device needs of the test, kept beside the GObject.
struct PortDeviceState {
    PortFunctions port;
    ArvGc* gc = nullptr;
    std::vector<PortAccess> log;
};

} // namespace genapi_test

G_BEGIN_DECLS
typedef struct {
    ArvDevice parent_instance;
} OrtPortDevice;
typedef struct {
    ArvDeviceClass parent_class;
} OrtPortDeviceClass;
G_END_DECLS

// Defined once per program in GenApiPortDevice.cpp.
GType ort_port_device_get_type(void);

namespace genapi_test {

inline PortDeviceState* StateOf(ArvDevice* device)
{
    return static_cast<PortDeviceState*>(g_object_get_data(G_OBJECT(device), "ort-port-state"));
}

inline gboolean PortRead(ArvDevice* device, guint64 address, guint32 size, void* buffer, GError** error)
{
    PortDeviceState* state = StateOf(device);
    state->log.push_back({false, address, size, {}});
    size_t done = size;
    const GC_ERROR result = state->port.read(address, buffer, &done);
    if (result == GC_ERR_SUCCESS && done == size)
        return TRUE;
    g_set_error(error, ARV_DEVICE_ERROR, ARV_DEVICE_ERROR_PROTOCOL_ERROR,
                "port read of %u bytes at 0x%llx: %d", size, static_cast<unsigned long long>(address),
                result);
    return FALSE;
}

inline gboolean PortWrite(ArvDevice* device, guint64 address, guint32 size, void* buffer, GError** error)
{
    PortDeviceState* state = StateOf(device);
    const auto* data = static_cast<const uint8_t*>(buffer);
    state->log.push_back({true, address, size, std::vector<uint8_t>(data, data + size)});
    size_t done = size;
    const GC_ERROR result = state->port.write(address, buffer, &done);
    if (result == GC_ERR_SUCCESS && done == size)
        return TRUE;
    g_set_error(error, ARV_DEVICE_ERROR, ARV_DEVICE_ERROR_PROTOCOL_ERROR,
                "port write of %u bytes at 0x%llx: %d", size, static_cast<unsigned long long>(address),
                result);
    return FALSE;
}

inline gboolean PortReadRegister(ArvDevice* device, guint64 address, guint32* value, GError** error)
{
    return PortRead(device, address, sizeof *value, value, error);
}

inline gboolean PortWriteRegister(ArvDevice* device, guint64 address, guint32 value, GError** error)
{
    return PortWrite(device, address, sizeof value, &value, error);
}

inline ArvGc* PortGenicam(ArvDevice* device)
{
    return StateOf(device)->gc;
}

} // namespace genapi_test

namespace genapi_test {

// One feature met by the sweep.
struct FeatureState {
    bool implemented = false;
    bool available = false;
    bool readable = false;
    std::string value; // when read
    std::string error; // when a check or the read failed
};

class PortNodeMap {
public:
    // Reads the document through the port at the address and size its URL information announces.
    explicit PortNodeMap(PortFunctions port)
    {
        state_.port = std::move(port);
        device_ = ARV_DEVICE(g_object_new(ort_port_device_get_type(), nullptr));
        g_object_set_data(G_OBJECT(device_), "ort-port-state", &state_);

        INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
        uint64_t address = 0;
        uint64_t size = 0;
        size_t info_size = sizeof address;
        EXPECT_EQ(state_.port.url_info(URL_INFO_FILE_REGISTER_ADDRESS, &type, &address, &info_size),
                  GC_ERR_SUCCESS);
        info_size = sizeof size;
        EXPECT_EQ(state_.port.url_info(URL_INFO_FILE_SIZE, &type, &size, &info_size), GC_ERR_SUCCESS);
        std::string document(size, '\0');
        GError* error = nullptr;
        EXPECT_TRUE(
            arv_device_read_memory(device_, address, static_cast<guint32>(size), document.data(), &error))
            << (error != nullptr ? error->message : "");
        g_clear_error(&error);
        state_.gc = arv_gc_new(device_, document.data(), document.size());
        arv_gc_set_range_check_policy(state_.gc, ARV_RANGE_CHECK_POLICY_ENABLE);
        arv_gc_set_access_check_policy(state_.gc, ARV_ACCESS_CHECK_POLICY_ENABLE);
        state_.log.clear();
    }
    // Over a module's own port.
    template <class Port>
    requires(!std::is_same_v<std::remove_cvref_t<Port>, PortFunctions>) explicit PortNodeMap(Port& port)
        : PortNodeMap(ModulePortFunctions(port))
    {
    }
    ~PortNodeMap()
    {
        g_clear_object(&state_.gc);
        g_clear_object(&device_);
    }
    PortNodeMap(const PortNodeMap&) = delete;
    PortNodeMap& operator=(const PortNodeMap&) = delete;

    ArvGc* Gc() { return state_.gc; }
    std::vector<PortAccess>& Log() { return state_.log; }

    ArvGcFeatureNode* Feature(const char* name)
    {
        ArvGcNode* node = arv_gc_get_node(state_.gc, name);
        EXPECT_NE(node, nullptr) << name;
        EXPECT_TRUE(node == nullptr || ARV_IS_GC_FEATURE_NODE(node)) << name;
        return node != nullptr && ARV_IS_GC_FEATURE_NODE(node) ? ARV_GC_FEATURE_NODE(node) : nullptr;
    }
    bool IsAvailable(const char* name)
    {
        GError* error = nullptr;
        const bool available = arv_gc_feature_node_is_available(Feature(name), &error);
        EXPECT_EQ(error, nullptr) << name << ": " << (error != nullptr ? error->message : "");
        g_clear_error(&error);
        return available;
    }
    int64_t Integer(const char* name)
    {
        GError* error = nullptr;
        const int64_t value = arv_gc_integer_get_value(ARV_GC_INTEGER(Feature(name)), &error);
        EXPECT_EQ(error, nullptr) << name << ": " << (error != nullptr ? error->message : "");
        g_clear_error(&error);
        return value;
    }
    std::string Text(const char* name)
    {
        GError* error = nullptr;
        const char* value = arv_gc_feature_node_get_value_as_string(Feature(name), &error);
        EXPECT_EQ(error, nullptr) << name << ": " << (error != nullptr ? error->message : "");
        g_clear_error(&error);
        return value != nullptr ? value : "";
    }
    // Through the engine, with its checks: false with the engine's message when refused.
    bool SetInteger(const char* name, int64_t value, std::string* message = nullptr)
    {
        GError* error = nullptr;
        arv_gc_integer_set_value(ARV_GC_INTEGER(Feature(name)), value, &error);
        if (error != nullptr && message != nullptr)
            *message = error->message;
        const bool ok = error == nullptr;
        g_clear_error(&error);
        return ok;
    }
    // Any feature from its text form (an entry name, a number), through the engine with its checks.
    bool SetText(const char* name, const char* value, std::string* message = nullptr)
    {
        GError* error = nullptr;
        arv_gc_feature_node_set_value_from_string(Feature(name), value, &error);
        if (error != nullptr && message != nullptr)
            *message = error->message;
        const bool ok = error == nullptr;
        g_clear_error(&error);
        return ok;
    }
    // A command through the engine with its checks: false with the engine's message when refused.
    bool Run(const char* name, std::string* message = nullptr)
    {
        GError* error = nullptr;
        arv_gc_command_execute(ARV_GC_COMMAND(Feature(name)), &error);
        if (error != nullptr && message != nullptr)
            *message = error->message;
        const bool ok = error == nullptr;
        g_clear_error(&error);
        return ok;
    }
    void Execute(const char* name)
    {
        GError* error = nullptr;
        arv_gc_command_execute(ARV_GC_COMMAND(Feature(name)), &error);
        EXPECT_EQ(error, nullptr) << name << ": " << (error != nullptr ? error->message : "");
        g_clear_error(&error);
    }

    // Every feature under Root, by name.  Readable means an access mode that allows reading.
    std::map<std::string, FeatureState> Sweep()
    {
        std::map<std::string, FeatureState> seen;
        Visit("Root", seen);
        return seen;
    }

private:
    void Visit(const char* name, std::map<std::string, FeatureState>& seen)
    {
        if (seen.count(name) != 0)
            return;
        ArvGcNode* node = arv_gc_get_node(state_.gc, name);
        FeatureState& feature = seen[name];
        if (node == nullptr || !ARV_IS_GC_FEATURE_NODE(node)) {
            feature.error = "no feature node";
            return;
        }
        ArvGcFeatureNode* fnode = ARV_GC_FEATURE_NODE(node);
        GError* error = nullptr;
        feature.implemented = arv_gc_feature_node_is_implemented(fnode, &error);
        if (error == nullptr)
            feature.available = arv_gc_feature_node_is_available(fnode, &error);
        if (error != nullptr) {
            feature.error = error->message;
            g_clear_error(&error);
            return;
        }
        if (ARV_IS_GC_CATEGORY(node)) {
            for (const GSList* it = arv_gc_category_get_features(ARV_GC_CATEGORY(node)); it != nullptr;
                 it = it->next)
                Visit(static_cast<const char*>(it->data), seen);
            return;
        }
        const ArvGcAccessMode mode = arv_gc_feature_node_get_actual_access_mode(fnode);
        feature.readable = mode == ARV_GC_ACCESS_MODE_RO || mode == ARV_GC_ACCESS_MODE_RW;
        if (!feature.readable || !feature.implemented || !feature.available || ARV_IS_GC_COMMAND(node))
            return;
        const char* value = arv_gc_feature_node_get_value_as_string(fnode, &error);
        if (error != nullptr) {
            feature.error = error->message;
            g_clear_error(&error);
            return;
        }
        feature.value = value != nullptr ? value : "";
        feature.error = OutOfRange(node);
    }

    // Empty when a number lies within its limits (or the node is no number), else what is wrong.
    static std::string OutOfRange(ArvGcNode* node)
    {
        GError* error = nullptr;
        std::string out;
        if (ARV_IS_GC_INTEGER(node) && !ARV_IS_GC_ENUMERATION(node)) {
            ArvGcInteger* number = ARV_GC_INTEGER(node);
            const gint64 v = arv_gc_integer_get_value(number, &error);
            const gint64 lo = error == nullptr ? arv_gc_integer_get_min(number, &error) : 0;
            const gint64 hi = error == nullptr ? arv_gc_integer_get_max(number, &error) : 0;
            if (error == nullptr && (v < lo || v > hi))
                out = std::to_string(v) + " outside " + std::to_string(lo) + " to " + std::to_string(hi);
        } else if (ARV_IS_GC_FLOAT(node)) {
            ArvGcFloat* number = ARV_GC_FLOAT(node);
            const double v = arv_gc_float_get_value(number, &error);
            const double lo = error == nullptr ? arv_gc_float_get_min(number, &error) : 0.0;
            const double hi = error == nullptr ? arv_gc_float_get_max(number, &error) : 0.0;
            if (error == nullptr && !(v >= lo && v <= hi))
                out = std::to_string(v) + " outside " + std::to_string(lo) + " to " + std::to_string(hi);
        }
        if (error != nullptr)
            out = error->message;
        g_clear_error(&error);
        return out;
    }

    PortDeviceState state_;
    ArvDevice* device_ = nullptr;
};

} // namespace genapi_test
