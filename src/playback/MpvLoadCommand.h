// One "loadfile" as the engine takes it by argument name. libmpv 0.38 put a playlist index before
// the per-file options, so no list of positional arguments means the same to libmpv 0.35 and 0.40;
// named arguments do. The options go as a map: each value reaches its option whole, whatever it
// holds (commas, equal signs, quotes), so no value can add an option of its own.
#pragma once

#include "playback/MpvMediaOptions.h"

#include <mpv/client.h>

#include <string>
#include <vector>

namespace quro {

struct MpvLoad {
    std::string url;
    /// "replace" or "append".
    std::string flags = "replace";
    /// For this file alone.
    MpvOptionList options;

    bool operator==(const MpvLoad&) const = default;
};

/// `load` as the argument map of `mpv_command_node`: "name" ("loadfile"), "url", "flags" and,
/// with any options, "options" (a map of option name to value). The node points into this object.
class MpvLoadNode {
public:
    explicit MpvLoadNode(MpvLoad load);
    MpvLoadNode(const MpvLoadNode&) = delete;
    MpvLoadNode& operator=(const MpvLoadNode&) = delete;

    mpv_node* node() { return &root_; }

private:
    MpvLoad load_;
    std::vector<char*> optionKeys_;
    std::vector<mpv_node> optionValues_;
    mpv_node_list optionList_{};
    std::vector<char*> argumentKeys_;
    std::vector<mpv_node> argumentValues_;
    mpv_node_list argumentList_{};
    mpv_node root_{};
};

} // namespace quro
