// A count of outstanding pieces of work that one thread can wait on until all have ended.
//
//     CompletionGroup group;
//     group.enter();
//     startRequest([&] { ...; group.leave(); });   // on any thread
//     group.wait();                                // returns once every enter has its leave
//
// Thread-safety: every operation may be called from any thread. A `leave` without a matching
// `enter` is ignored (logged under "CompletionGroup") instead of letting the count go negative.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace quro {

class CompletionGroup {
public:
    CompletionGroup() = default;
    CompletionGroup(const CompletionGroup&) = delete;
    CompletionGroup& operator=(const CompletionGroup&) = delete;

    void enter();
    void leave();
    /// Blocks until the count is 0; returns at once when nothing was entered.
    void wait();
    std::size_t outstanding() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable idle_;
    std::size_t outstanding_ = 0;
};

} // namespace quro
