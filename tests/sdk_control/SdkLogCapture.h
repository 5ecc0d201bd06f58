#pragma once
#include "tests/support/LogCapture.h"

using SdkLogCapture = LogCapture;
