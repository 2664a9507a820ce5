// A helper program a test starts beside itself (a private bus, a bus monitor) that ends with the
// test process however that ends, an abort included: the kernel kills it when the thread that
// started it ends. It runs in a process group of its own and holds none of the test's descriptors,
// so that it never keeps open the test's standard output and error, which ctest reads until the
// last holder has closed them. Start it from the test's own thread (the main thread), not from a
// worker that ends first.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace quro::testing {

/// Starts `arguments[0]` (looked up in PATH) with `arguments`; its standard input and error are
/// /dev/null, its standard output `output` (a descriptor this process keeps) or else /dev/null.
/// Answers its process id, or -1 when the program is not found or the fork failed.
pid_t startTiedProcess(const std::vector<std::string>& arguments, int output = -1);

/// Asks it to end (SIGTERM) and waits until it has.
void endTiedProcess(pid_t process);

} // namespace quro::testing
