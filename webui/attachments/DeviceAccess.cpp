#include "webui/attachments/DeviceAccess.h"

#include <atomic>

namespace velmora
{
namespace
{
// Constant-initialised, so the standalone program may set it from a static initialiser.
std::atomic<DeviceAccess*> standaloneAccess { nullptr };
} // namespace

DeviceAccess* DeviceAccess::getStandalone() noexcept           { return standaloneAccess.load(); }
void DeviceAccess::setStandalone (DeviceAccess* access) noexcept   { standaloneAccess.store (access); }

} // namespace velmora
