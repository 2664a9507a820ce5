// libavformat, loaded when a saved stream's duration is first read rather than with the
// application: the first page load does not need the container library.
//
// The table holds a pointer for each function the reader calls, named like the function. `load`
// opens the library by its soname once and answers null (logged) when it, or any of the functions,
// is missing; it then tries again at the next call.
//
// Threads: any thread.
#pragma once

extern "C" {
#include <libavformat/avformat.h>
}

namespace quro {

struct AvFormatLibrary {
    decltype(&::avformat_alloc_context) avformat_alloc_context = nullptr;
    decltype(&::avformat_open_input) avformat_open_input = nullptr;
    decltype(&::avformat_find_stream_info) avformat_find_stream_info = nullptr;
    decltype(&::avformat_close_input) avformat_close_input = nullptr;

    /// The loaded table, or null (logged) when libavformat or one of its functions is missing.
    static const AvFormatLibrary* load();
};

} // namespace quro
