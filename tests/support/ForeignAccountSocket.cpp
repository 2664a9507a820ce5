/*
 * Creates a socket owned by another account by forking a child that drops to that account, opens
 * the socket and passes its descriptor back over a socket pair with SCM_RIGHTS. The parent
 * receives the descriptor and then reaps the child.
 */
#include "support/ForeignAccountSocket.h"

#include <cstring>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quro::testing {

namespace {

// Runs in a bare fork of a process with threads: system calls only, no allocation, no locks.
[[noreturn]] void createAndSend(uid_t account, int family, int channel) {
    // The group id takes the same number as the account.
    const gid_t group = account;
    // Supplementary groups and the group are changed first, because they can no longer be changed
    // after the user id drops.
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, group, group, group) != 0 ||
        ::syscall(SYS_setresuid, account, account, account) != 0)
        ::_exit(1);
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        ::_exit(2);
    char byte = 0;
    iovec data{&byte, 1};
    // CMSG_FIRSTHDR and CMSG_DATA need control storage aligned for cmsghdr.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    ::_exit(::sendmsg(channel, &message, MSG_NOSIGNAL) == 1 ? 0 : 3);
}

} // namespace

int socketOfAccount(uid_t account, int family) {
    if (::geteuid() != 0)
        return -1;
    int channel[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0)
        return -1;
    const pid_t child = ::fork();
    if (child == 0)
        createAndSend(account, family, channel[1]);
    ::close(channel[1]);
    int received = -1;
    if (child > 0) {
        char byte = 0;
        iovec data{&byte, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr message{};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        // The one data byte carries the descriptor; MSG_CMSG_CLOEXEC marks the received descriptor
        // close-on-exec.
        if (::recvmsg(channel[0], &message, MSG_CMSG_CLOEXEC) == 1)
            if (cmsghdr* header = CMSG_FIRSTHDR(&message); header && header->cmsg_type == SCM_RIGHTS)
                std::memcpy(&received, CMSG_DATA(header), sizeof received);
        // Reaps the child; its exit status is not used.
        int status = 0;
        ::waitpid(child, &status, 0);
    }
    ::close(channel[0]);
    return received;
}

} // namespace quro::testing
