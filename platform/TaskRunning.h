// What the queues and the timers share about running a task.
#pragma once

#include <functional>
#include <string_view>

namespace quro::platform {

/// Runs `task` and keeps its exception from escaping into a worker loop or a GLib dispatch: the
/// exception is logged under `category` as "<owner> threw: <what>". Returns whether `task`
/// returned normally.
bool runLoggingFailure(const std::function<void()>& task, std::string_view owner, std::string_view category);

/// Hands `fn` to `post` (which runs it elsewhere, later) and blocks until it has run; rethrows
/// what `fn` threw.
void postAndWait(const std::function<void(std::function<void()>)>& post, const std::function<void()>& fn);

} // namespace quro::platform
