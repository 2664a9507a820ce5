// Replies that are small on the wire and large once decoded, and the process's peak memory, for
// tests of the ceiling on reply bodies.
#pragma once

#include "support/FakeQuroServer.h"

#include <zlib.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

namespace quro::testing {

/// A gzip member whose content is `inflatedSize` zero bytes (a multiple of 1 MiB). Deflating 2 GiB
/// takes a minute, so one MiB is deflated with a full flush, which leaves a byte-aligned block that
/// decodes the same anywhere in the stream, and that block is repeated; the trailer's CRC is
/// combined arithmetically.
inline std::string gzipOfZeros(std::uint64_t inflatedSize) {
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

    const auto blocks = inflatedSize / kBlock;
    std::string gzip = first.substr(0, 10);
    gzip.reserve(10 + blocks * block.size() + 10);
    for (std::uint64_t index = 0; index < blocks; ++index)
        gzip += block;
    // An empty final block with fixed codes.
    gzip += std::string("\x03\x00", 2);
    const uLong blockCrc = crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(zeros.size()));
    uLong crc = 0;
    for (std::uint64_t index = 0; index < blocks; ++index)
        crc = crc32_combine(crc, blockCrc, static_cast<z_off_t>(kBlock));
    auto putLittleEndian = [&gzip](std::uint32_t value) {
        for (int shift = 0; shift < 32; shift += 8)
            gzip.push_back(static_cast<char>((value >> shift) & 0xff));
    };
    putLittleEndian(static_cast<std::uint32_t>(crc));
    putLittleEndian(static_cast<std::uint32_t>(inflatedSize & 0xffffffffu));
    return gzip;
}

/// `gzip` sent as it stands with "Content-Encoding: gzip" (typed so that the server does not
/// compress it again).
inline FakeReply gzipReply(std::string gzip) {
    return FakeReply(200, std::move(gzip)).withContentType("application/octet-stream").withHeader("Content-Encoding", "gzip");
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

/// The peak resident size of this process in bytes (VmHWM), or none where /proc does not tell it.
inline std::optional<std::uint64_t> peakResidentBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stoull(line.substr(6)) * 1024;
    return std::nullopt;
}

/// Starts the peak resident size again from the current one, so that a later reading shows what
/// came after; false where the kernel does not allow it.
inline bool resetPeakResidentBytes() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

} // namespace quro::testing
