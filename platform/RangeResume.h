// How a download continues from a partial file: which validator to keep, what to ask for, and
// what the server's answer means for the bytes already on the disk.
//
// Pure functions; any thread.
#pragma once

#include "platform/HttpRequest.h"

#include <cstdint>
#include <string>

namespace quro::platform {

/// The validator a response offers for a later If-Range: its ETag when strong, else its
/// Last-Modified date; empty when it has neither (such a body cannot be continued safely).
std::string resumeValidatorOf(const HttpHeaders& responseHeaders);

/// Sets "Range: bytes=<offset>-" and "If-Range: <validator>" on `headers` for a continuation, or
/// removes both when `offset` is 0.
void setResumeFields(HttpHeaders& headers, std::int64_t offset, const std::string& validator);

/// What the answer to a request sent from `offset` means for the partial file.
enum class ResumeVerdict {
    /// 206 starting at `offset` from the same representation: append.
    append,
    /// The whole body comes (200, or any answer to a request from 0): begin the file again with it.
    replace,
    /// A 416, a 206 for other bytes or from a changed representation: drop the partial file and
    /// ask again for everything.
    restartFromZero,
    /// A 5xx: try again later, the partial file kept.
    retryLater,
    /// Any other answer (404, ...): the partial file is dropped and this body is the task's.
    final,
};

/// `validator` is the one the partial file's bytes came with (empty when none). A 200 that carries a
/// Content-Range is judged as the 206 it is.
ResumeVerdict judgeResumeAnswer(int status, const HttpHeaders& responseHeaders, std::int64_t offset,
                                const std::string& validator);

/// The whole representation's length from a 206's "Content-Range: bytes a-b/total"; -1 when absent
/// or "*".
std::int64_t completeLengthOf(const HttpHeaders& responseHeaders);

} // namespace quro::platform
