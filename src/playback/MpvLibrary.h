// libmpv, loaded when the player first sets up its engine rather than with the application: the
// engine pulls in the whole decoding stack, which the first page load does not need.
//
// The table holds a pointer for each libmpv function the player calls, named like the function,
// so a call reads `libmpv().mpv_command(handle, arguments)`. `load` opens the library by its
// soname once and answers null when it, or any of the functions, is missing (logged: "libmpv.so.2
// could not be loaded: the player is unavailable"); it then tries again at the next call.
// `libmpv()` is for code that holds an engine handle or render context, which only a loaded
// library gives.
//
// Threads: any thread.
#pragma once

#include <mpv/client.h>
#include <mpv/render.h>

namespace quro {

struct MpvLibrary {
    decltype(&::mpv_create) mpv_create = nullptr;
    decltype(&::mpv_initialize) mpv_initialize = nullptr;
    decltype(&::mpv_terminate_destroy) mpv_terminate_destroy = nullptr;
    decltype(&::mpv_error_string) mpv_error_string = nullptr;
    decltype(&::mpv_event_name) mpv_event_name = nullptr;
    decltype(&::mpv_free) mpv_free = nullptr;
    decltype(&::mpv_request_log_messages) mpv_request_log_messages = nullptr;
    decltype(&::mpv_set_option_string) mpv_set_option_string = nullptr;
    decltype(&::mpv_command) mpv_command = nullptr;
    decltype(&::mpv_command_async) mpv_command_async = nullptr;
    decltype(&::mpv_command_node) mpv_command_node = nullptr;
    decltype(&::mpv_command_string) mpv_command_string = nullptr;
    decltype(&::mpv_get_property) mpv_get_property = nullptr;
    decltype(&::mpv_get_property_string) mpv_get_property_string = nullptr;
    decltype(&::mpv_set_property) mpv_set_property = nullptr;
    decltype(&::mpv_set_property_string) mpv_set_property_string = nullptr;
    decltype(&::mpv_set_property_async) mpv_set_property_async = nullptr;
    decltype(&::mpv_observe_property) mpv_observe_property = nullptr;
    decltype(&::mpv_wait_event) mpv_wait_event = nullptr;
    decltype(&::mpv_set_wakeup_callback) mpv_set_wakeup_callback = nullptr;
    decltype(&::mpv_hook_add) mpv_hook_add = nullptr;
    decltype(&::mpv_hook_continue) mpv_hook_continue = nullptr;
    decltype(&::mpv_render_context_create) mpv_render_context_create = nullptr;
    decltype(&::mpv_render_context_set_update_callback) mpv_render_context_set_update_callback = nullptr;
    decltype(&::mpv_render_context_render) mpv_render_context_render = nullptr;
    decltype(&::mpv_render_context_update) mpv_render_context_update = nullptr;
    decltype(&::mpv_render_context_free) mpv_render_context_free = nullptr;

    /// The loaded table, or null (logged) when libmpv or one of its functions is missing.
    static const MpvLibrary* load();
};

/// The loaded table; only for callers that hold what a loaded library made.
const MpvLibrary& libmpv();

} // namespace quro
