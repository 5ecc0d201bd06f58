#pragma once
// The settings that answer text calls made without a sensor.  Nothing registers a setting in it, so
// such a call finds no name; it exists so that those calls take the same road as any other.

#include <memory>

#include "sdk/stream/SettingsInterface.h"

SettingsInterface& globalSettings();
