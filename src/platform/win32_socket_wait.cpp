/*
 * Maps Winsock failures onto errno values and lets one WSAPoll call wait on a caller's socket
 * together with a wake-up socket. The constructor starts Winsock and builds a nonblocking UDP
 * socket connected to its own loopback address, which serves as both read and write end. wake
 * sends one byte to that socket. wait polls it beside the caller's socket, drains it when
 * readable, and reports woken, readable and writable.
 */
#include "platform/win_types.hpp"  // windows.h, lean
// After windows.h, lean: it leaves the old sockets out.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cerrno>

#include "platform/socket_wait.hpp"

namespace nira::platform {

namespace {

SOCKET socketOf(long long end) {
    return static_cast<SOCKET>(end);
}

// A socket's reason as the errno the code above reads.
int fromWinsock(int error) {
    // Values below the Winsock base are already errno values, since socketError may pass errno
    // through, so they come back unchanged.
    if (error < WSABASEERR) {
        return error;
    }
    switch (error) {
        case 0:
            return 0;
        case WSAEWOULDBLOCK:
            return EWOULDBLOCK;
        case WSAEINPROGRESS:
            return EINPROGRESS;
        case WSAECONNREFUSED:
            return ECONNREFUSED;
        case WSAECONNRESET:
            return ECONNRESET;
        case WSAECONNABORTED:
            return ECONNABORTED;
        case WSAETIMEDOUT:
            return ETIMEDOUT;
        case WSAENETUNREACH:
            return ENETUNREACH;
        case WSAEHOSTUNREACH:
            return EHOSTUNREACH;
        case WSAENETDOWN:
            return ENETDOWN;
        case WSAEADDRNOTAVAIL:
            return EADDRNOTAVAIL;
        case WSAEACCES:
            return EACCES;
        // Any Winsock code not listed above collapses to EIO.
        default:
            return EIO;
    }
}

}  // namespace

// A nonzero errno wins over the Winsock last error; for example, errno 0 with WSAECONNRESET
// pending yields ECONNRESET.
int socketError() {
    // The library copies a socket's reason into errno as it is: both are read as one.
    return fromWinsock(errno != 0 ? errno : ::WSAGetLastError());
}

// Both sources are cleared together because socketError reads errno first, and a stale value there
// would hide the Winsock error.
void clearSocketError() {
    errno = 0;
    ::WSASetLastError(0);
}

int pendingSocketError(int socket) {
    int error = 0;
    int length = sizeof error;
    if (socket < 0 || ::getsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_ERROR,
                                   reinterpret_cast<char*>(&error), &length) != 0) {
        // A negative socket or a failed getsockopt reports 0, the same as no pending error.
        return 0;
    }
    return fromWinsock(error);
}

// No pipe can be waited on beside a socket here: a datagram socket on the loopback that sends to
// itself is the wake-up.
SocketWait::SocketWait() {
    WSADATA data{};
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        return;
    }
    const SOCKET self = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (self == INVALID_SOCKET) {
        return;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    u_long nonBlocking = 1;
    // The zeroed port lets the system choose one on the loopback, getsockname reads it back so
    // connect aims the socket at itself, and nonblocking mode keeps the drain loop in wait from
    // blocking.
    if (::bind(self, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(self, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::connect(self, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::ioctlsocket(self, FIONBIO, &nonBlocking) != 0) {
        ::closesocket(self);
        return;
    }
    ::SetHandleInformation(reinterpret_cast<HANDLE>(self), HANDLE_FLAG_INHERIT, 0);
    readEnd_ = static_cast<long long>(self);
    writeEnd_ = readEnd_;
}

SocketWait::~SocketWait() {
    if (readEnd_ >= 0) {
        ::closesocket(socketOf(readEnd_));
    }
    ::WSACleanup();
}

void SocketWait::wake() {
    const char byte = 1;
    // A full buffer already holds a wake-up.
    ::send(socketOf(writeEnd_), &byte, 1, 0);
}

SocketWait::Events SocketWait::wait(int socket, bool wantWrite, std::chrono::milliseconds limit) {
    WSAPOLLFD p[2] = {};
    ULONG count = 0;
    // Slots fill in order through count++, and 2 marks a slot not used; with a wake-up socket and
    // caller socket 7, mine is 0, theirs is 1 and count is 2.
    const ULONG mine = readEnd_ >= 0 ? count++ : 2;
    if (mine == 0) {
        p[0].fd = socketOf(readEnd_);
        p[0].events = POLLRDNORM;
    }
    const ULONG theirs = socket >= 0 ? count++ : 2;
    if (theirs != 2) {
        p[theirs].fd = static_cast<SOCKET>(socket);
        p[theirs].events = static_cast<SHORT>(POLLRDNORM | (wantWrite ? POLLWRNORM : 0));
    }
    // A negative limit is clamped to 0 so WSAPoll returns at once rather than waiting without end.
    const auto timeout = static_cast<INT>(std::max<long long>(limit.count(), 0));
    // With nothing to poll, the call only sleeps out the limit and reports no events.
    if (count == 0) {
        ::Sleep(static_cast<DWORD>(timeout));
        return {};
    }
    ::WSAPoll(p, count, timeout);
    Events events;
    if (mine == 0 && (p[0].revents & POLLRDNORM) != 0) {
        events.woken = true;
        char drain[64];
        // Every queued byte is read until recv fails on the empty nonblocking socket, so several
        // wake calls end just one wait.
        while (::recv(socketOf(readEnd_), drain, sizeof drain, 0) > 0) {
        }
    }
    if (theirs != 2) {
        // Hang-up and error count as readable so the caller's next read meets the failure.
        events.readable = (p[theirs].revents & (POLLRDNORM | POLLHUP | POLLERR)) != 0;
        events.writable = (p[theirs].revents & POLLWRNORM) != 0;
    }
    return events;
}

}  // namespace nira::platform
