/*
 * Opens libraries with dlopen and finds symbols with dlsym, logging each failure with the loader's
 * dlerror text; loadMutex gives loadTable one process-wide lock that is never destroyed.
 */
#include "platform/SharedLibrary.h"

#include "platform/Log.h"
#include "platform/NoDestructor.h"

#include <dlfcn.h>

#include <utility>

namespace quro::platform {
namespace {

constexpr const char* kLogCategory = "SharedLibrary";

std::string loaderError() {
    const char* error = dlerror();
    // dlerror answers null when no error was recorded since its last call.
    return error ? error : "no reason given";
}

} // namespace

std::unique_ptr<SharedLibrary> SharedLibrary::open(const std::string& soname) {
    void* handle = dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        log("Cannot load " + soname + ": " + loaderError(), kLogCategory);
        return nullptr;
    }
    return std::unique_ptr<SharedLibrary>(new SharedLibrary(soname, handle));
}

SharedLibrary::SharedLibrary(std::string soname, void* handle) : soname_(std::move(soname)), handle_(handle) {}

std::mutex& SharedLibrary::loadMutex() {
    static NoDestructor<std::mutex> mutex;
    return *mutex;
}

void* SharedLibrary::symbol(const char* name) const {
    // Clears any earlier loader error, so the text logged on failure belongs to this lookup.
    dlerror();
    void* address = dlsym(handle_, name);
    if (!address)
        log(soname_ + " has no " + name + ": " + loaderError(), kLogCategory);
    return address;
}

} // namespace quro::platform
