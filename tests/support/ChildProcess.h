// A part of a test that runs in a process of its own, to be killed half-way. The child is this
// test binary started afresh (fork, then exec), never a bare fork: a fork of a process whose
// threads run (servers, transfer engines, the sanitizers' own) can wait forever in the child on a
// lock one of them held.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace quro::testing {

/// What a child runs; it should not return (the child exits with 0 when it does).
using ChildMain = void (*)(const std::vector<std::string>& arguments);

/// Registers `main` under `name`; for a static initialiser of the test file. Returns true.
bool registerChildMain(const char* name, ChildMain main);

/// Starts this binary again as the child `name` with `arguments`, in the current data root.
/// Returns its process id, or -1 when it could not be started.
pid_t startChild(const std::string& name, const std::vector<std::string>& arguments);

/// First thing in the test main: when this process was started as a child, runs it and exits.
void runChildIfAsked(int argc, char** argv);

} // namespace quro::testing
