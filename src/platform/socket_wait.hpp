#pragma once
// A thread's wait for a network socket, which other threads can cut short: the publisher sleeps
// on its broker connection until the broker sends, it may send, or the receiver has news.

#include <chrono>

namespace nira::platform {

// Why the last network call failed, as an errno (Windows keeps its sockets' reasons apart from
// errno); 0 if it did not say. Cleared before the call.
int socketError();
void clearSocketError();
// Why the connection `socket` was making failed, as an errno; 0 while it has not failed. Windows
// tells a refused connection only this way: a read then says no more than that it is closed.
int pendingSocketError(int socket);

class SocketWait {
  public:
    SocketWait();
    ~SocketWait();
    SocketWait(const SocketWait&) = delete;
    SocketWait& operator=(const SocketWait&) = delete;

    // Ends the waiting thread's wait, or its next one; from any thread. Wake-ups given while
    // one is pending are one.
    void wake();

    struct Events {
        bool readable = false;  // data, the end of the connection or its failure
        bool writable = false;
        bool woken = false;
    };
    // Up to `limit`, for `socket` (none if negative) to be readable, or writable if asked, or for
    // a wake-up, which this takes.
    Events wait(int socket, bool wantWrite, std::chrono::milliseconds limit);

  private:
    long long readEnd_ = -1;  // a pipe's end; on Windows a socket that sends to itself
    long long writeEnd_ = -1;
};

}  // namespace nira::platform
