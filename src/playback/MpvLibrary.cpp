/*
 * Loads libmpv only when asked, by a soname built from the client API version the player was
 * compiled against, and fills an MpvLibrary with one pointer per function through
 * SharedLibrary::loadTable. resolveAll is the resolver that loadTable is given. load logs and
 * answers null when the table cannot be built. libmpv() dereferences load's answer without a
 * check, so it must only be called after a load has succeeded.
 */
#include "playback/MpvLibrary.h"

#include "platform/Log.h"
#include "platform/NoDestructor.h"
#include "platform/SharedLibrary.h"

#include <string>

namespace quro {
namespace {

// The soname's number follows the client API's major version (libmpv.so.2 for API 2.x).
// Made once: every call into the library asks for its table, and so for this name.
const std::string& soname() {
    // MPV_CLIENT_API_VERSION keeps the major version in its upper 16 bits, so an API of 2.1 (2 <<
    // 16 | 1) gives "libmpv.so.2".
    static const platform::NoDestructor<std::string> name("libmpv.so." +
                                                          std::to_string(MPV_CLIENT_API_VERSION >> 16));
    return *name;
}

bool resolveAll(const platform::SharedLibrary& library, MpvLibrary& table) {
// The macro turns the member name into the symbol name and resolves into the member of the same
// name, so each field must be spelled exactly like a libmpv export.
#define QURO_RESOLVE(name) library.resolve(#name, table.name)
    // The && chain answers false at the first symbol that does not resolve, and the symbols after
    // it are not tried.
    return QURO_RESOLVE(mpv_create) && QURO_RESOLVE(mpv_initialize) && QURO_RESOLVE(mpv_terminate_destroy) &&
           QURO_RESOLVE(mpv_error_string) && QURO_RESOLVE(mpv_event_name) && QURO_RESOLVE(mpv_free) &&
           QURO_RESOLVE(mpv_request_log_messages) && QURO_RESOLVE(mpv_set_option_string) &&
           QURO_RESOLVE(mpv_command) && QURO_RESOLVE(mpv_command_async) && QURO_RESOLVE(mpv_command_node) &&
           QURO_RESOLVE(mpv_command_string) && QURO_RESOLVE(mpv_get_property) &&
           QURO_RESOLVE(mpv_get_property_string) && QURO_RESOLVE(mpv_set_property) &&
           QURO_RESOLVE(mpv_set_property_string) && QURO_RESOLVE(mpv_set_property_async) &&
           QURO_RESOLVE(mpv_observe_property) && QURO_RESOLVE(mpv_wait_event) &&
           QURO_RESOLVE(mpv_set_wakeup_callback) && QURO_RESOLVE(mpv_hook_add) && QURO_RESOLVE(mpv_hook_continue) &&
           QURO_RESOLVE(mpv_render_context_create) &&
           QURO_RESOLVE(mpv_render_context_set_update_callback) && QURO_RESOLVE(mpv_render_context_render) &&
           QURO_RESOLVE(mpv_render_context_update) && QURO_RESOLVE(mpv_render_context_free);
#undef QURO_RESOLVE
}

} // namespace

const MpvLibrary* MpvLibrary::load() {
    const auto* table = platform::SharedLibrary::loadTable<MpvLibrary>(soname(), resolveAll);
    if (!table)
        log(soname() + " could not be loaded: the player is unavailable", "NativeMpvPlayer");
    return table;
}

const MpvLibrary& libmpv() {
    // A load that fails answers null here, so this relies on the library having already loaded.
    return *MpvLibrary::load();
}

} // namespace quro
