/*
 * Implements the socket wait with poll() over the socket and a non-blocking pipe. wake() writes
 * one byte into the pipe; wait() polls both and drains every pending byte, so several wake-ups end
 * only one wait. Socket errors come straight from errno, or from SO_ERROR while a connection is
 * being made.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/socket_wait.hpp"

namespace nira::platform {

int socketError() {
    return errno;
}

void clearSocketError() {
    errno = 0;
}

// A negative socket or a failed getsockopt reports 0, the same as no error.
int pendingSocketError(int socket) {
    int error = 0;
    socklen_t length = sizeof error;
    if (socket < 0 || ::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        return 0;
    }
    return error;
}

SocketWait::SocketWait() {
    int ends[2] = {-1, -1};
    // If the pipe cannot be made, both ends stay -1: poll ignores a negative descriptor, so waits
    // still time out, but wake() has no effect.
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
        readEnd_ = ends[0];
        writeEnd_ = ends[1];
    }
}

SocketWait::~SocketWait() {
    if (readEnd_ >= 0) {
        ::close(static_cast<int>(readEnd_));
        ::close(static_cast<int>(writeEnd_));
    }
}

void SocketWait::wake() {
    const char byte = 1;
    // A full pipe already holds a wake-up.
    [[maybe_unused]] const ssize_t n = ::write(static_cast<int>(writeEnd_), &byte, 1);
}

SocketWait::Events SocketWait::wait(int socket, bool wantWrite, std::chrono::milliseconds limit) {
    pollfd p[2] = {
        {static_cast<int>(readEnd_), POLLIN, 0},
        {socket, static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0)), 0},
    };
    ::poll(p, socket >= 0 ? 2 : 1, static_cast<int>(std::max<long long>(limit.count(), 0)));
    Events events;
    if ((p[0].revents & POLLIN) != 0) {
        events.woken = true;
        char drain[64];
        while (::read(static_cast<int>(readEnd_), drain, sizeof drain) > 0) {
        }
    }
    events.readable = socket >= 0 && (p[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    events.writable = socket >= 0 && (p[1].revents & POLLOUT) != 0;
    return events;
}

}  // namespace nira::platform
