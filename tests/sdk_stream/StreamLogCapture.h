#pragma once
#include "tests/support/LogCapture.h"

using StreamLogCapture = LogCapture;
