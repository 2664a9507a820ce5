/*
 * Builds the mpv_node tree for a named-argument "loadfile": a root map of name, url and flags,
 * plus a nested map of per-file options when there are any. Every string pointer in the tree
 * points into load_, which this object owns, or into string literals. The node is therefore valid
 * only while this object lives and load_ stays unchanged.
 */
#include "playback/MpvLoadCommand.h"

#include <utility>

namespace quro {
namespace {

// The engine only reads the node; its API spells the pointers without const.
char* text(const std::string& value) {
    // The pointer stays valid only while the string is neither changed nor destroyed; here every
    // such string lives in load_.
    return const_cast<char*>(value.c_str());
}

char* text(const char* value) {
    return const_cast<char*>(value);
}

mpv_node stringNode(char* value) {
    mpv_node node{};
    node.format = MPV_FORMAT_STRING;
    node.u.string = value;
    return node;
}

} // namespace

MpvLoadNode::MpvLoadNode(MpvLoad load) : load_(std::move(load)) {
    for (const auto& [name, value] : load_.options) {
        optionKeys_.push_back(text(name));
        optionValues_.push_back(stringNode(text(value)));
    }
    // The list takes data() only after the loop has finished, because push_back may reallocate and
    // move the vectors' storage.
    optionList_ = {static_cast<int>(optionValues_.size()), optionValues_.data(), optionKeys_.data()};

    argumentKeys_ = {text("name"), text("url"), text("flags")};
    argumentValues_ = {stringNode(text("loadfile")), stringNode(text(load_.url)), stringNode(text(load_.flags))};
    if (!optionValues_.empty()) {
        mpv_node options{};
        options.format = MPV_FORMAT_NODE_MAP;
        options.u.list = &optionList_;
        argumentKeys_.push_back(text("options"));
        argumentValues_.push_back(options);
    }
    // This is built after the optional "options" push for the same reason: the two vectors must
    // not grow once their data() is taken.
    argumentList_ = {static_cast<int>(argumentValues_.size()), argumentValues_.data(), argumentKeys_.data()};
    root_.format = MPV_FORMAT_NODE_MAP;
    root_.u.list = &argumentList_;
}

} // namespace quro
