/*
 * Defines the abstract tags' virtual destructors out of line, once each.
 */
#include "vezer_izov/modules/DiscoveryTags.h"

namespace GenTLCore {

DeviceTag::~DeviceTag() = default;
InterfaceTag::~InterfaceTag() = default;
StreamTag::~StreamTag() = default;

} // namespace GenTLCore
