// The publisher's wait: a wake-up from another thread ends it and is never lost or doubled, and
// the broker's socket is seen readable, writable and closed; a refused connection says so.
#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#else
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/socket_wait.hpp"

namespace nira::platform {
namespace {

using std::chrono::milliseconds;
constexpr milliseconds kLong{60000};  // never reached unless the wake-up is lost
constexpr milliseconds kShort{50};

// Two connected stream sockets, as a broker connection is one.
class SocketPair {
  public:
    SocketPair() {
#ifdef _WIN32
        WSADATA data{};
        ::WSAStartup(MAKEWORD(2, 2), &data);
        const SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int length = sizeof address;
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener, 1);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        ends_[0] = static_cast<int>(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
        ::connect(static_cast<SOCKET>(ends_[0]), reinterpret_cast<sockaddr*>(&address),
                  sizeof address);
        ends_[1] = static_cast<int>(::accept(listener, nullptr, nullptr));
        ::closesocket(listener);
#else
        ::socketpair(AF_UNIX, SOCK_STREAM, 0, ends_);
#endif
    }
    ~SocketPair() {
        close(0);
        close(1);
#ifdef _WIN32
        ::WSACleanup();
#endif
    }
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;

    int operator[](int i) const {
        return ends_[i];
    }
    void send(int i) {
        const char byte = 'x';
        ASSERT_EQ(::send(ends_[i], &byte, 1, 0), 1);
    }
    void close(int i) {
        if (ends_[i] >= 0) {
#ifdef _WIN32
            ::closesocket(static_cast<SOCKET>(ends_[i]));
#else
            ::close(ends_[i]);
#endif
            ends_[i] = -1;
        }
    }

  private:
    int ends_[2] = {-1, -1};
};

TEST(SocketWait, AWakeUpFromAnotherThreadEndsTheWaitOnceHoweverOftenGiven) {
    SocketWait wait;
    std::thread other([&] { wait.wake(); });
    EXPECT_TRUE(wait.wait(-1, false, kLong).woken);
    other.join();

    // Given before the wait began, and three times: one wake-up, not lost and not three.
    wait.wake();
    wait.wake();
    wait.wake();
    EXPECT_TRUE(wait.wait(-1, false, kLong).woken);
    EXPECT_FALSE(wait.wait(-1, false, kShort).woken);
}

TEST(SocketWait, TheSocketIsSeenReadableWritableAndClosed) {
    SocketWait wait;
    SocketPair pair;
    ASSERT_GE(pair[0], 0);
    ASSERT_GE(pair[1], 0);

    auto events = wait.wait(pair[0], false, kShort);
    EXPECT_FALSE(events.readable || events.writable || events.woken) << "nothing happened";
    EXPECT_TRUE(wait.wait(pair[0], true, kLong).writable);

    pair.send(1);
    events = wait.wait(pair[0], false, kLong);
    EXPECT_TRUE(events.readable);
    EXPECT_FALSE(events.writable) << "not asked for";

    // Woken while the socket is quiet: the wake-up is told, the socket not.
    std::thread other([&] { wait.wake(); });
    char byte = 0;
    ASSERT_EQ(::recv(pair[0], &byte, 1, 0), 1);
    events = wait.wait(pair[0], false, kLong);
    other.join();
    EXPECT_TRUE(events.woken);
    EXPECT_FALSE(events.readable);

    pair.close(1);
    EXPECT_TRUE(wait.wait(pair[0], false, kLong).readable) << "the end of the connection";
}

// A broker that is not there: a connection made without blocking, as the MQTT library makes
// it, to a loopback port nobody listens on, is seen to end, and the reason is "refused".
TEST(SocketWait, ARefusedConnectionIsSeenAndToldAsRefused) {
    SocketWait wait;  // on Windows, also the sockets' start-up
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
#ifdef _WIN32
    using Socket = SOCKET;
    using Length = int;
#else
    using Socket = int;
    using Length = socklen_t;
#endif
    // A port free a moment ago: bound, named, and given back.
    Socket probe = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    Length length = sizeof address;
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const Socket client = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
#ifdef _WIN32
    ::closesocket(probe);
    u_long nonBlocking = 1;
    ASSERT_EQ(::ioctlsocket(client, FIONBIO, &nonBlocking), 0);
#else
    ::close(probe);
    ASSERT_EQ(::fcntl(client, F_SETFL, ::fcntl(client, F_GETFL) | O_NONBLOCK), 0);
#endif
    clearSocketError();
    const int made = ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
    const int handle = static_cast<int>(client);
    // Refused at once (Linux, on the loopback), or later, seen by the wait (Windows).
    int reason = made == 0 ? 0 : socketError();
    if (reason == EINPROGRESS || reason == EWOULDBLOCK) {
        const auto events = wait.wait(handle, true, kLong);
        EXPECT_TRUE(events.readable || events.writable) << "the failed connection is not seen";
        reason = pendingSocketError(handle);
    }
    EXPECT_EQ(reason, ECONNREFUSED) << "the reason given: " << reason;
#ifdef _WIN32
    ::closesocket(client);
#else
    ::close(client);
#endif
}

}  // namespace
}  // namespace nira::platform
