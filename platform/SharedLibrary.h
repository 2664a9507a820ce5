// A shared library opened by its soname when a feature first needs it, so that the application
// does not pay for loading it (and everything it pulls in) at start-up.
//
// `open` loads the library with its symbols bound at once and kept local to it, so a missing
// library or function is found there and not at the first call. Failures answer null and write
// one log line (category "SharedLibrary") naming the library and the loader's reason; the caller
// tells its own user. A library stays loaded for the life of the process once opened.
//
// `loadTable` is the usual form: one table of function pointers per library, filled once from
// the library and kept for the life of the process; while that fails it answers null and tries
// again at the next call.
//
// Threads: every member may be called from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace quro::platform {

class SharedLibrary {
public:
    /// The library, or null (logged) when the loader cannot open it.
    static std::unique_ptr<SharedLibrary> open(const std::string& soname);

    /// Binds `function` to the library's symbol `name`; false (logged) when it has none.
    template <typename Function>
    bool resolve(const char* name, Function*& function) const {
        function = reinterpret_cast<Function*>(symbol(name));
        return function != nullptr;
    }

    const std::string& soname() const { return soname_; }

    /// The one `Table` filled by `resolveAll` from `soname`, or null (logged) when that fails.
    template <typename Table>
    static const Table* loadTable(const std::string& soname, bool (*resolveAll)(const SharedLibrary&, Table&)) {
        // Never destroyed: the functions may be called from other services' exit work.
        static std::atomic<const Table*> loaded{nullptr};
        if (const Table* table = loaded.load(std::memory_order_acquire))
            return table;
        std::lock_guard lock(loadMutex());
        if (const Table* table = loaded.load(std::memory_order_acquire))
            return table;
        const auto library = open(soname);
        auto table = std::make_unique<Table>();
        if (!library || !resolveAll(*library, *table))
            return nullptr;
        loaded.store(table.release(), std::memory_order_release);
        return loaded.load(std::memory_order_acquire);
    }

    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;
    /// Leaves the library loaded: functions resolved from it may still be called.
    ~SharedLibrary() = default;

private:
    SharedLibrary(std::string soname, void* handle);
    void* symbol(const char* name) const;
    static std::mutex& loadMutex();

    std::string soname_;
    void* handle_;
};

} // namespace quro::platform
