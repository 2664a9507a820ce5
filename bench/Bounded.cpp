/*
 * Ends the whole process when a watched call runs too long: the constructor starts a thread that
 * waits up to the bound for the destructor to set the flag, and otherwise reports and exits with
 * status 3.
 */
#include "Bounded.h"

#include <cstdio>
#include <cstdlib>

namespace quro::bench {

Watchdog::Watchdog(std::string what, std::chrono::seconds bound)
    : thread_([this, what = std::move(what), bound] {
          std::unique_lock lock(mutex_);
          // The predicate also covers a destructor that set done_ before this wait began, so its
          // notification is not lost.
          if (returned_.wait_for(lock, bound, [this] { return done_; }))
              return;
          std::fprintf(stderr, "quro_benchmarks: %s did not return within %lld s; the run ends here\n", what.c_str(),
                       static_cast<long long>(bound.count()));
          // Flushed by hand because _Exit skips the stream flushing that exit would do.
          std::fflush(stdout);
          std::fflush(stderr);
          std::_Exit(3);
      }) {}

Watchdog::~Watchdog() {
    {
        std::lock_guard lock(mutex_);
        done_ = true;
    }
    returned_.notify_all();
    thread_.join();
}

} // namespace quro::bench
