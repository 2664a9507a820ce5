// Replies that are small on the wire and large once decoded, and the process's peak memory, for
// tests of the ceiling on reply bodies.
#pragma once

#include "support/FakeQuroServer.h"
#include "support/OversizedBody.h"

#include <httplib.h>

#include <zlib.h>

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quro::testing {

/// A gzip member whose content is `prefix` (stored as it is, less than 64 KiB) and then
/// `inflatedSize` zero bytes (a multiple of 1 MiB). Deflating 2 GiB takes a minute, so one MiB is
/// deflated with a full flush, which leaves a byte-aligned block that decodes the same anywhere in
/// the stream, and that block is repeated; the trailer's CRC is combined arithmetically.
inline std::string gzipOfZeros(std::uint64_t inflatedSize, const std::string& prefix = {}) {
    constexpr std::uint64_t kBlock = 1 << 20;
    if (inflatedSize % kBlock != 0)
        throw std::invalid_argument("gzipOfZeros: not a multiple of 1 MiB");
    const std::string zeros(kBlock, '\0');
    z_stream stream{};
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("gzipOfZeros: no deflate stream");
    auto deflateBlock = [&] {
        std::string out(kBlock, '\0');
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
        stream.avail_in = static_cast<uInt>(zeros.size());
        stream.next_out = reinterpret_cast<Bytef*>(out.data());
        stream.avail_out = static_cast<uInt>(out.size());
        deflate(&stream, Z_FULL_FLUSH);
        out.resize(out.size() - stream.avail_out);
        return out;
    };
    const std::string first = deflateBlock();
    const std::string block = deflateBlock();
    deflateEnd(&stream);
    // The first output is the 10-byte gzip header followed by the same block.
    if (first.size() != 10 + block.size() || first.compare(10, std::string::npos, block) != 0)
        throw std::runtime_error("gzipOfZeros: the flushed blocks differ");

    if (prefix.size() >= 0xffff)
        throw std::invalid_argument("gzipOfZeros: the prefix passes a stored block");

    const auto blocks = inflatedSize / kBlock;
    std::string gzip = first.substr(0, 10);
    gzip.reserve(10 + 5 + prefix.size() + blocks * block.size() + 10);
    if (!prefix.empty()) {
        // A stored block: its header byte (not final, stored), its length and the length's complement.
        const auto length = static_cast<std::uint16_t>(prefix.size());
        const auto complement = static_cast<std::uint16_t>(~length);
        gzip.push_back('\0');
        for (const auto value : {length, complement}) {
            gzip.push_back(static_cast<char>(value & 0xff));
            gzip.push_back(static_cast<char>(value >> 8));
        }
        gzip += prefix;
    }
    for (std::uint64_t index = 0; index < blocks; ++index)
        gzip += block;
    // An empty final block with fixed codes.
    gzip += std::string("\x03\x00", 2);
    const uLong blockCrc = crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(zeros.size()));
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(prefix.data()), static_cast<uInt>(prefix.size()));
    for (std::uint64_t index = 0; index < blocks; ++index)
        crc = crc32_combine(crc, blockCrc, static_cast<z_off_t>(kBlock));
    auto putLittleEndian = [&gzip](std::uint32_t value) {
        for (int shift = 0; shift < 32; shift += 8)
            gzip.push_back(static_cast<char>((value >> shift) & 0xff));
    };
    putLittleEndian(static_cast<std::uint32_t>(crc));
    putLittleEndian(static_cast<std::uint32_t>((prefix.size() + inflatedSize) & 0xffffffffu));
    return gzip;
}

/// `gzip` sent as it stands with "Content-Encoding: gzip" (typed so that the server does not
/// compress it again).
inline FakeReply gzipReply(std::string gzip) {
    return FakeReply(200, std::move(gzip)).withContentType("application/octet-stream").withHeader("Content-Encoding", "gzip");
}

/// Answers GET `path` with `gzip` encoded "gzip" as a body of `type`, 2 KiB every 10 ms, so that a
/// client which gives up ends it well before its end; `body` records what was written and whether
/// the client dropped the connection first (its `total` is set here).
inline void routeSlowGzip(FakeQuroServer& server, const std::string& path, const std::string& type,
                          std::shared_ptr<const std::string> gzip, std::shared_ptr<OversizedBody> body) {
    body->total = gzip->size();
    server.routeHandler("GET", path, [type, gzip, body](const httplib::Request&, httplib::Response& response) {
        response.set_header("Access-Control-Allow-Origin", "*");
        response.set_header("Content-Encoding", "gzip");
        response.set_chunked_content_provider(
            type,
            [gzip, body](std::size_t offset, httplib::DataSink& sink) {
                if (offset >= gzip->size()) {
                    body->finished = true;
                    sink.done();
                    return true;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                const auto length = std::min<std::size_t>(2048, gzip->size() - offset);
                if (!sink.write(gzip->data() + offset, length)) {
                    body->dropped = true;
                    return false;
                }
                body->written += length;
                return true;
            },
            [body](bool sent) {
                if (!sent && !body->finished)
                    body->dropped = true;
            });
    });
}

/// False in builds whose sanitizers add shadow memory and quarantines to every byte the program
/// touches: there a resident size says nothing about what the program holds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kResidentSizeIsTheProgramsOwn = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kResidentSizeIsTheProgramsOwn = false;
#else
inline constexpr bool kResidentSizeIsTheProgramsOwn = true;
#endif
#else
inline constexpr bool kResidentSizeIsTheProgramsOwn = true;
#endif

/// The peak resident size of this process, or of the process `pid`, in bytes (VmHWM), or none
/// where /proc does not tell it.
inline std::optional<std::uint64_t> peakResidentBytes(const std::string& pid = "self") {
    std::ifstream status("/proc/" + pid + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stoull(line.substr(6)) * 1024;
    return std::nullopt;
}

/// Starts the peak resident size of this process, or of the process `pid`, again from the current
/// one, so that a later reading shows what came after; false where the kernel does not allow it.
inline bool resetPeakResidentBytes(const std::string& pid = "self") {
    std::ofstream clear("/proc/" + pid + "/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

/// The processes below this one (children, and theirs, as a sandbox launcher starts them) whose
/// name, as /proc/PID/comm gives it (cut to 15 characters), starts with `name`.
inline std::vector<std::string> descendantsNamed(const std::string& name) {
    std::map<std::string, std::string> parents;
    std::vector<std::string> named;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const auto pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string stat;
        std::getline(std::ifstream(entry.path() / "stat"), stat);
        // "PID (COMM) STATE PPID ...": the name may hold spaces and parentheses, the last ")" ends it.
        const auto end = stat.rfind(')');
        if (end == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(end + 1));
        std::string state, parent;
        rest >> state >> parent;
        parents[pid] = parent;
        std::string comm;
        std::getline(std::ifstream(entry.path() / "comm"), comm);
        if (comm.rfind(name, 0) == 0)
            named.push_back(pid);
    }
    const auto self = std::to_string(::getpid());
    std::vector<std::string> below;
    for (const auto& pid : named) {
        auto at = parents.find(pid);
        for (int depth = 0; at != parents.end() && depth < 64; ++depth) {
            if (at->second == self) {
                below.push_back(pid);
                break;
            }
            at = parents.find(at->second);
        }
    }
    return below;
}

} // namespace quro::testing
