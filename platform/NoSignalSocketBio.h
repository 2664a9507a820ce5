// OpenSSL's socket BIO writes with write(2), so a peer that resets the connection raises SIGPIPE
// and ends the process. This BIO sends with MSG_NOSIGNAL instead: the write fails with EPIPE.
#pragma once

typedef struct ssl_st SSL;

namespace quro::platform {

/// Gives `ssl` a BIO on `fd` (not owned) for both directions; false when OpenSSL refused.
bool setNoSignalSocket(SSL* ssl, int fd);

} // namespace quro::platform
