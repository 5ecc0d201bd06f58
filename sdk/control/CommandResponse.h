#pragma once
// One reply of the sensor to a text command, and the parser of the reply's XML.
//
// A reply is a handful of top-level XML elements without an enclosing root element ("return",
// "command", "current", "min", "max"); it arrives from the network and is parsed as untrusted text.

#include <cstdint>
#include <string>

struct CommandResponse {
    std::string command;    // the command the reply answers; empty when the element is absent
    int32_t returnCode = 0; // the sensor's result mapped to an SDK code
    std::string current;
    std::string min;
    std::string max;
};

// The sensor's result values that have an SDK code of their own; any other value passes unchanged.
int32_t mapSensorReturnCode(int32_t sensorValue);

// Reads the leading decimal number of a "return" text: optional white space, an optional sign and at
// least one digit; what follows the digits is ignored.  False when there are no digits or the number
// does not fit in 32 bits.
bool parseReturnValue(const char* text, int32_t& value);

// Parses `length` bytes of reply payload (the text ends at its first zero byte, if any).  False for an
// empty text, broken XML, or a missing or non-numeric "return"; `response` is then left unchanged.
bool parseCommandResponse(const uint8_t* payload, uint32_t length, CommandResponse& response);
