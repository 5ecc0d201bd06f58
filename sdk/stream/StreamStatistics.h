#pragma once
// The stream statistics of one GenDC connection, as the frame queue publishes them and the stream
// settings read them.  Rates are those of the last completed window; loss counts are current.

#include <cstdint>

struct StreamStatistics {
    float receiveFrequency = 0.0f; // containers offered per second (Hz)
    float receiveBitrate = 0.0f;   // Mbit/s (10^6 bits) offered
    float processFrequency = 0.0f; // containers handed to the listeners per second (Hz)
    bool filling = false;          // receive frequency > process frequency + 0.5
    uint64_t lostFramesSDK = 0;    // dropped by the SDK since the last reset
    uint64_t lostFramesDevice = 0; // skipped container ids (device or network) since the last reset
    bool lost = false;             // any drop or loss since the last reset
};
