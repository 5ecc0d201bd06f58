#include "sdk/stream/BaseDataConsumer.h"

BaseDataConsumer::~BaseDataConsumer() = default;
