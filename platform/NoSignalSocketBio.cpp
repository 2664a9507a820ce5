/*
 * Builds a custom OpenSSL BIO type, made once and shared, whose read and write go straight to a
 * descriptor with recv and send, so TLS on it raises no SIGPIPE; setNoSignalSocket attaches one
 * such BIO to an SSL.
 */
#include "platform/NoSignalSocketBio.h"

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstdint>
#include <sys/socket.h>

namespace quro::platform {
namespace {

bool retriable(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

int fdOf(BIO* bio) { return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio))); }

int writeBio(BIO* bio, const char* data, int length) {
    BIO_clear_retry_flags(bio);
    const auto sent = ::send(fdOf(bio), data, static_cast<std::size_t>(length), MSG_NOSIGNAL);
    // Marking EAGAIN, EWOULDBLOCK and EINTR as retriable lets OpenSSL report want-write or
    // want-read instead of failure; a 0 from recv passes through as end of stream.
    if (sent < 0 && retriable(errno))
        BIO_set_retry_write(bio);
    return static_cast<int>(sent);
}

int readBio(BIO* bio, char* data, int length) {
    BIO_clear_retry_flags(bio);
    const auto received = ::recv(fdOf(bio), data, static_cast<std::size_t>(length), 0);
    if (received < 0 && retriable(errno))
        BIO_set_retry_read(bio);
    return static_cast<int>(received);
}

// send and recv keep no buffer, so a flush succeeds at once; other commands report 0.
long controlBio(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int createBio(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

BIO_METHOD* method() {
    static BIO_METHOD* const made = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "no-signal socket");
        BIO_meth_set_write(m, writeBio);
        BIO_meth_set_read(m, readBio);
        BIO_meth_set_ctrl(m, controlBio);
        BIO_meth_set_create(m, createBio);
        return m;
    }();
    return made;
}

} // namespace

bool setNoSignalSocket(SSL* ssl, int fd) {
    BIO* bio = method() ? BIO_new(method()) : nullptr;
    if (!bio)
        return false;
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
    // One BIO serves both directions and the SSL takes it over; the descriptor stays the caller's
    // to close.
    SSL_set_bio(ssl, bio, bio);
    return true;
}

} // namespace quro::platform
