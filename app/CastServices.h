// Casting for the process, set up at its place in the launch.
#pragma once

#include "interfaces/PageCasting.h"
#include "webhost/MyMainViewController.h"

#include <memory>

namespace quro {

/// Once, on the main thread: the cast sender with the receiver application of the settings and
/// discovery through Avahi, and the cast session holder speaking to `host`'s page. Answers the
/// holder (later calls answer the same one).
std::shared_ptr<PageCasting> startCastServices(MyMainViewController& host);

} // namespace quro
