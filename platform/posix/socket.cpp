// Sockets of the FTP clients: the peer test for accepted data connections, shutdown and close,
// and the non-blocking connections of the side connections.
#include "platform/platform.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

// Takes the error as a value, so a caller can save errno before a cleanup call overwrites it.
// Being noreturn, it can end a function that owes a return value.
[[noreturn]] void fail(const char* what, int error)
{
    throw PlatformError(std::string(what) + ": " + std::strerror(error));
}

// The socket address of a numeric address text and a port; false when the text is no address.
bool socketAddressOf(
    const std::string& address, std::uint16_t port, sockaddr_storage& out, socklen_t& length)
{
    // Zeroing also clears the IPv6 scope and flow fields, which the text cannot set here.
    out = {};
    auto* in = reinterpret_cast<sockaddr_in*>(&out);
    // inet_pton reads numeric text alone, so a host name gives false rather than a DNS lookup that
    // could block.
    if (inet_pton(AF_INET, address.c_str(), &in->sin_addr) == 1) {
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        length = sizeof(sockaddr_in);
        return true;
    }
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
    if (inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        length = sizeof(sockaddr_in6);
        return true;
    }
    return false;
}

} // namespace

// Compares the address and not the port. A socket with no peer, or text that is no address, gives
// false rather than an exception.
bool socketPeerIs(SocketHandle socket, const std::string& address)
{
    sockaddr_storage peer {};
    socklen_t length = sizeof peer;
    if (getpeername(int(socket), reinterpret_cast<sockaddr*>(&peer), &length) != 0)
        return false;
    in_addr want4 {};
    in6_addr want6 {};
    const bool isV4 = inet_pton(AF_INET, address.c_str(), &want4) == 1;
    const bool isV6 = !isV4 && inet_pton(AF_INET6, address.c_str(), &want6) == 1;
    if (peer.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&peer);
        if (isV4)
            return in->sin_addr.s_addr == want4.s_addr;
        // A mapped address (::ffff:a.b.c.d) keeps its four IPv4 bytes at indexes 12 to 15, so it
        // equals the plain IPv4 form; the IPv6 branch below does the same the other way round.
        return isV6 && IN6_IS_ADDR_V4MAPPED(&want6)
            && std::memcmp(&want6.s6_addr[12], &in->sin_addr, 4) == 0;
    }
    if (peer.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&peer);
        if (isV6)
            return std::memcmp(&in6->sin6_addr, &want6, sizeof want6) == 0;
        return isV4 && IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)
            && std::memcmp(&in6->sin6_addr.s6_addr[12], &want4, 4) == 0;
    }
    return false;
}

// Ends both directions but keeps the descriptor, which still has to go to closeSocket.
void shutdownSocket(SocketHandle socket)
{
    ::shutdown(int(socket), SHUT_RDWR);
}

void closeSocket(SocketHandle socket)
{
    ::close(int(socket));
}

// Returns while the handshake may still be running. The caller waits until the socket is writable
// (waitSockets with `write` set), then asks finishConnect for the outcome; the returned socket is
// the caller's to close.
SocketHandle beginConnect(const std::string& address, std::uint16_t port)
{
    sockaddr_storage to {};
    socklen_t length = 0;
    if (!socketAddressOf(address, port, to, length))
        throw PlatformError("not a numeric address: " + address);
    const int fd = ::socket(to.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        fail("socket", errno);
    // EINPROGRESS is the usual answer of a non-blocking connect, not a failure.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), length) != 0 && errno != EINPROGRESS) {
        const int error = errno;
        ::close(fd);
        fail("connect", error);
    }
    return SocketHandle(fd);
}

// Call it only once the socket has been reported ready: SO_ERROR is also 0 while the connection is
// still pending. A failure throws but leaves the socket open.
void finishConnect(SocketHandle socket)
{
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(int(socket), SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        fail("connect", errno);
    if (error != 0)
        fail("connect", error);
}

// Listens on the same local address as `connected`, with port 0 so that the kernel picks a free
// one; socketLocalAddress then tells which.
SocketHandle listenBeside(SocketHandle connected)
{
    sockaddr_storage local {};
    socklen_t length = sizeof local;
    if (getsockname(int(connected), reinterpret_cast<sockaddr*>(&local), &length) != 0)
        fail("getsockname", errno);
    if (local.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in*>(&local)->sin_port = 0;
    else if (local.ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6*>(&local)->sin6_port = 0;
    else
        throw PlatformError("listen: not an Internet socket");
    const int fd = ::socket(local.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        fail("socket", errno);
    // Without the bind, listen would take connections on every local address.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), length) != 0 || ::listen(fd, 1) != 0) {
        const int error = errno;
        ::close(fd);
        fail("listen", error);
    }
    return SocketHandle(fd);
}

// `port` is set in host byte order, and only for an Internet socket.
std::string socketLocalAddress(SocketHandle socket, std::uint16_t& port)
{
    sockaddr_storage local {};
    socklen_t length = sizeof local;
    if (getsockname(int(socket), reinterpret_cast<sockaddr*>(&local), &length) != 0)
        fail("getsockname", errno);
    char text[INET6_ADDRSTRLEN] = {};
    if (local.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&local);
        port = ntohs(in->sin_port);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    } else if (local.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&local);
        port = ntohs(in6->sin6_port);
        // An IPv4 connection on an IPv6 socket shows a mapped address; it is written in dotted
        // form, as an IPv4 socket would give it.
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr))
            inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], text, sizeof text);
        else
            inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    } else {
        throw PlatformError("getsockname: not an Internet socket");
    }
    return text;
}

SocketHandle acceptConnection(SocketHandle listener)
{
    // On Linux an accepted socket does not inherit the listener's non-blocking mode, so the flags
    // are given again.
    const int fd = ::accept4(int(listener), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0)
        return SocketHandle(fd);
    // A connection that was reset before it was taken is no connection to take.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
        return kNoSocket;
    fail("accept", errno);
}

// May take fewer bytes than offered: of 1000, a return of 400 leaves the caller to send the last
// 600. 0 means to try again once the socket is writable.
std::size_t sendSome(SocketHandle socket, const char* bytes, std::size_t size)
{
    // MSG_NOSIGNAL turns a send to a closed connection into an EPIPE error instead of a SIGPIPE,
    // which would by default end the process.
    const ssize_t sent = ::send(int(socket), bytes, size, MSG_NOSIGNAL);
    if (sent >= 0)
        return std::size_t(sent);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return 0;
    fail("send", errno);
}

// Nothing to read yet is nullopt; 0, for a non-zero `size`, means the peer has ended its side. The
// two must not be confused.
std::optional<std::size_t> receiveSome(SocketHandle socket, char* buffer, std::size_t size)
{
    const ssize_t got = ::recv(int(socket), buffer, size, 0);
    if (got >= 0)
        return std::size_t(got);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return std::nullopt;
    fail("recv", errno);
}

// Gives the index of the first ready watch, or -1. With watches 1 and 2 both ready it returns 1;
// poll reports 2 again next time, so earlier entries go first. A negative timeout waits without
// limit.
int waitSockets(const SocketWatch* watches, std::size_t count, int timeoutMs)
{
    std::vector<pollfd> fds(count);
    for (std::size_t i = 0; i < count; ++i) {
        fds[i].fd = int(watches[i].socket);
        fds[i].events = short(watches[i].write ? POLLOUT : POLLIN);
    }
    const int ready = ::poll(fds.data(), nfds_t(count), timeoutMs);
    if (ready < 0) {
        // A signal ends the wait early, so -1 does not prove that the full timeout has passed.
        if (errno == EINTR)
            return -1;
        fail("poll", errno);
    }
    for (std::size_t i = 0; i < count; ++i) {
        // Tests for any bit, since poll also reports errors and hang-ups nobody asked for; the
        // next call on that socket then meets the error.
        if (fds[i].revents != 0)
            return int(i);
    }
    return -1;
}

} // namespace platform
