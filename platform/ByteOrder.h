#pragma once
// Loads and stores of fixed-order numbers at any alignment: the one reader and writer of every wire
// format in the library (the sensor's containers, GenDC, event packets, register bytes).  Each is a
// plain memcpy that the compiler turns into a single load or store on a little-endian host; only a
// big-endian host pays for reversing the bytes.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace platform {

namespace byte_order_detail {
template <class T> inline T Reversed(T value) noexcept
{
    unsigned char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    for (size_t i = 0; i < sizeof(T) / 2; ++i) {
        const unsigned char b = bytes[i];
        bytes[i] = bytes[sizeof(T) - 1 - i];
        bytes[sizeof(T) - 1 - i] = b;
    }
    std::memcpy(&value, bytes, sizeof(T));
    return value;
}

template <class T, std::endian Order> inline T Load(const void* at) noexcept
{
    static_assert(std::is_trivially_copyable_v<T>, "only plain numbers travel as bytes");
    T value;
    std::memcpy(&value, at, sizeof(T));
    if constexpr (Order != std::endian::native)
        value = Reversed(value);
    return value;
}

template <class T, std::endian Order> inline void Store(void* at, T value) noexcept
{
    static_assert(std::is_trivially_copyable_v<T>, "only plain numbers travel as bytes");
    if constexpr (Order != std::endian::native)
        value = Reversed(value);
    std::memcpy(at, &value, sizeof(T));
}
} // namespace byte_order_detail

// A number of type T (integer or floating point) in little-endian order at `at`.
template <class T> inline T LoadLE(const void* at) noexcept
{
    return byte_order_detail::Load<T, std::endian::little>(at);
}
template <class T> inline void StoreLE(void* at, T value) noexcept
{
    byte_order_detail::Store<T, std::endian::little>(at, value);
}

inline uint16_t LoadLE16(const void* at) noexcept
{
    return LoadLE<uint16_t>(at);
}
inline uint32_t LoadLE32(const void* at) noexcept
{
    return LoadLE<uint32_t>(at);
}
inline uint64_t LoadLE64(const void* at) noexcept
{
    return LoadLE<uint64_t>(at);
}
inline void StoreLE16(void* at, uint16_t value) noexcept
{
    StoreLE(at, value);
}
inline void StoreLE32(void* at, uint32_t value) noexcept
{
    StoreLE(at, value);
}
inline void StoreLE64(void* at, uint64_t value) noexcept
{
    StoreLE(at, value);
}

// Network (big-endian) order, for the few formats that use it (GigE Vision event packets).
inline uint16_t LoadBE16(const void* at) noexcept
{
    return byte_order_detail::Load<uint16_t, std::endian::big>(at);
}
inline void StoreBE16(void* at, uint16_t value) noexcept
{
    byte_order_detail::Store<uint16_t, std::endian::big>(at, value);
}

} // namespace platform
