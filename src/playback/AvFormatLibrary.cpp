/*
 * Loads libavformat's function table on demand: load hands the versioned soname and resolveAll to
 * the shared-library helper and logs when no table comes back.
 */
#include "playback/AvFormatLibrary.h"

#include "platform/Log.h"
#include "platform/NoDestructor.h"
#include "platform/SharedLibrary.h"

#include <string>

namespace quro {
namespace {

// Made once: every call into the library asks for its table, and so for this name.
const std::string& soname() {
    // Built from the compiled headers' major version; the NoDestructor keeps the string valid
    // during static destruction.
    static const platform::NoDestructor<std::string> name("libavformat.so." + std::to_string(LIBAVFORMAT_VERSION_MAJOR));
    return *name;
}

// Resolution stops at the first missing name, and any miss fails the whole table.
bool resolveAll(const platform::SharedLibrary& library, AvFormatLibrary& table) {
    return library.resolve("avformat_alloc_context", table.avformat_alloc_context) &&
           library.resolve("avformat_open_input", table.avformat_open_input) &&
           library.resolve("avformat_find_stream_info", table.avformat_find_stream_info) &&
           library.resolve("avformat_close_input", table.avformat_close_input);
}

} // namespace

const AvFormatLibrary* AvFormatLibrary::load() {
    const auto* table = platform::SharedLibrary::loadTable<AvFormatLibrary>(soname(), resolveAll);
    if (!table)
        log(soname() + " could not be loaded: durations are not read", "DeviceStreamAndSave");
    return table;
}

} // namespace quro
