/*
 * Keeps the active flag in a process-wide atomic, starting true, read and written without locks.
 */
#include "platform/ApplicationActivity.h"

#include <atomic>

namespace quro::platform {
namespace {

std::atomic<bool> active{true};

} // namespace

bool ApplicationActivity::isActive() { return active.load(); }

void ApplicationActivity::setActive(bool value) { active.store(value); }

} // namespace quro::platform
