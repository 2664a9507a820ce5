// A TCP socket created by a process of another local account, for tests of what a server tells
// apart by the owner of its peer's socket. Only root may switch accounts: elsewhere there is none.
#pragma once

#include <sys/types.h>

namespace quro::testing {

/// The account tests use as "another user": nobody.
inline constexpr uid_t kOtherAccount = 65534;

/// A new, unconnected TCP socket of `family` (AF_INET or AF_INET6) that a child process running
/// as `account` created and handed over; the caller closes it. -1 when this process is not root.
int socketOfAccount(uid_t account, int family);

} // namespace quro::testing
