#pragma once
// Names of pixel formats by their PFNC code, for the component descriptions callers read.

#include <cstdint>

// The format's PFNC name; "InvalidPixelFormat" for 0 and "UnknownPixelFormat" for a code the table
// does not hold.  The text is a constant of the library.
const char* pixelFormatName(uint32_t code);
