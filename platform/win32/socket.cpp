// Sockets of the FTP clients: the peer test for accepted data connections, shutdown and close,
// and the non-blocking connections of the side connections.
#include "platform/platform.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

namespace platform {

namespace {

// The code comes in as an argument because callers that hold a socket must save it before
// closesocket, which can overwrite the thread's last Winsock error.
[[noreturn]] void fail(const char* what, int error)
{
    throw PlatformError(std::string(what) + ": Winsock error " + std::to_string(error));
}

// Winsock is started once for the process (libcurl starts it too; the count is shared).
void ensureWinsock()
{
    // The result of the single attempt is kept, so after a failed start each later call throws
    // without trying again.
    static const bool started = [] {
        WSADATA data {};
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started)
        throw PlatformError("Winsock cannot be started");
}

// Accepts numeric addresses only and does no name lookup. The port is given in host byte order. On
// false, length is left untouched and out has no usable family.
bool socketAddressOf(
    const std::string& address, std::uint16_t port, sockaddr_storage& out, int& length)
{
    out = {};
    auto* in = reinterpret_cast<sockaddr_in*>(&out);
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

// The caller owns the returned socket; on failure nothing is left open.
SOCKET nonBlockingSocket(int family)
{
    // Without the no-inherit flag, a child process started with inherited handles would hold a
    // copy, and the connection or port would stay open after closeSocket.
    const SOCKET s = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET)
        fail("socket", WSAGetLastError());
    u_long on = 1;
    if (ioctlsocket(s, FIONBIO, &on) != 0) {
        const int error = WSAGetLastError();
        ::closesocket(s);
        fail("ioctlsocket", error);
    }
    return s;
}

} // namespace

// Compares addresses only, never ports. An unconnected socket or a text that is not a numeric
// address gives false rather than an exception.
bool socketPeerIs(SocketHandle socket, const std::string& address)
{
    sockaddr_storage peer {};
    int length = sizeof peer;
    if (getpeername(SOCKET(socket), reinterpret_cast<sockaddr*>(&peer), &length) != 0)
        return false;
    in_addr want4 {};
    in6_addr want6 {};
    const bool isV4 = inet_pton(AF_INET, address.c_str(), &want4) == 1;
    const bool isV6 = !isV4 && inet_pton(AF_INET6, address.c_str(), &want6) == 1;
    // An IPv4 address inside IPv6 is ten zero bytes, two 0xff bytes, then the four IPv4 bytes.
    // Both mixed cases below use this, so a.b.c.d and ::ffff:a.b.c.d count as the same peer.
    static const unsigned char kMappedPrefix[12] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff };
    if (peer.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&peer);
        if (isV4)
            return std::memcmp(&in->sin_addr, &want4, 4) == 0;
        return isV6 && std::memcmp(want6.s6_addr, kMappedPrefix, 12) == 0
            && std::memcmp(&want6.s6_addr[12], &in->sin_addr, 4) == 0;
    }
    if (peer.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&peer);
        if (isV6)
            return std::memcmp(&in6->sin6_addr, &want6, sizeof want6) == 0;
        // The reverse case: an IPv6 socket that also carries IPv4 reports its peer in mapped form,
        // while the wanted address is plain IPv4.
        return isV4 && std::memcmp(in6->sin6_addr.s6_addr, kMappedPrefix, 12) == 0
            && std::memcmp(&in6->sin6_addr.s6_addr[12], &want4, 4) == 0;
    }
    return false;
}

void shutdownSocket(SocketHandle socket)
{
    ::shutdown(SOCKET(socket), SD_BOTH);
}

void closeSocket(SocketHandle socket)
{
    ::closesocket(SOCKET(socket));
}

// Returns while the connection may still be in progress. The caller owns the socket, waits for it
// with a write watch in waitSockets, then calls finishConnect to learn the outcome.
SocketHandle beginConnect(const std::string& address, std::uint16_t port)
{
    ensureWinsock();
    sockaddr_storage to {};
    int length = 0;
    if (!socketAddressOf(address, port, to, length))
        throw PlatformError("not a numeric address: " + address);
    const SOCKET s = nonBlockingSocket(to.ss_family);
    if (::connect(s, reinterpret_cast<sockaddr*>(&to), length) != 0) {
        const int error = WSAGetLastError();
        // On a non-blocking socket this code means the connection is under way; any other one is
        // final, so the socket is closed here.
        if (error != WSAEWOULDBLOCK) {
            ::closesocket(s);
            fail("connect", error);
        }
    }
    return SocketHandle(s);
}

// Call only after waitSockets has reported the socket: while the connection is still pending,
// SO_ERROR is 0 too and would look like success. On failure the socket stays open and remains the
// caller's to close.
void finishConnect(SocketHandle socket)
{
    int error = 0;
    int length = sizeof error;
    if (getsockopt(SOCKET(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length)
        != 0)
        fail("connect", WSAGetLastError());
    if (error != 0)
        fail("connect", error);
}

// Listens on the same local address the connected socket uses, so the other side can reach it by
// the same route. The system picks the port, which socketLocalAddress can then read.
SocketHandle listenBeside(SocketHandle connected)
{
    sockaddr_storage local {};
    int length = sizeof local;
    if (getsockname(SOCKET(connected), reinterpret_cast<sockaddr*>(&local), &length) != 0)
        fail("getsockname", WSAGetLastError());
    // Port 0 asks bind for a free port; keeping the old number would collide with the connected
    // socket's own.
    if (local.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in*>(&local)->sin_port = 0;
    else if (local.ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6*>(&local)->sin6_port = 0;
    else
        throw PlatformError("listen: not an Internet socket");
    const SOCKET s = nonBlockingSocket(local.ss_family);
    // Nobody else may take over the port while it waits for the server.
    BOOL exclusive = TRUE;
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
        sizeof exclusive);
    // listen runs only if bind succeeded, so the error read next belongs to whichever call failed.
    if (::bind(s, reinterpret_cast<sockaddr*>(&local), length) != 0 || ::listen(s, 1) != 0) {
        const int error = WSAGetLastError();
        ::closesocket(s);
        fail("listen", error);
    }
    return SocketHandle(s);
}

// The port is returned in host byte order. An IPv4-mapped address is written as plain a.b.c.d, so
// callers see the same text whether the socket is IPv4 or dual-stack.
std::string socketLocalAddress(SocketHandle socket, std::uint16_t& port)
{
    sockaddr_storage local {};
    int length = sizeof local;
    if (getsockname(SOCKET(socket), reinterpret_cast<sockaddr*>(&local), &length) != 0)
        fail("getsockname", WSAGetLastError());
    static const unsigned char kMappedPrefix[12] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff };
    char text[INET6_ADDRSTRLEN] = {};
    if (local.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&local);
        port = ntohs(in->sin_port);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    } else if (local.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&local);
        port = ntohs(in6->sin6_port);
        if (std::memcmp(in6->sin6_addr.s6_addr, kMappedPrefix, 12) == 0)
            inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], text, sizeof text);
        else
            inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    } else {
        throw PlatformError("getsockname: not an Internet socket");
    }
    return text;
}

// kNoSocket means there is nothing to take at the moment and the listener is still usable. The
// peer's address is not examined here; socketPeerIs does that on the returned socket.
SocketHandle acceptConnection(SocketHandle listener)
{
    const SOCKET s = ::accept(SOCKET(listener), nullptr, nullptr);
    if (s == INVALID_SOCKET) {
        const int error = WSAGetLastError();
        // A reset here concerns one client that left before it was accepted, not the listener.
        if (error == WSAEWOULDBLOCK || error == WSAECONNRESET || error == WSAEINTR)
            return kNoSocket;
        fail("accept", error);
    }
    u_long on = 1;
    ioctlsocket(s, FIONBIO, &on);
    return SocketHandle(s);
}

// Returns how many bytes were taken, possibly fewer than size; 0 means the send buffer is full.
// The caller must send the rest from that offset.
std::size_t sendSome(SocketHandle socket, const char* bytes, std::size_t size)
{
    // send takes an int, so a larger size is capped: with 3 GiB to send, one call offers 1 GiB (1
    // << 30) and the remainder is left for later calls.
    const int chunk = size > 1u << 30 ? 1 << 30 : int(size);
    const int sent = ::send(SOCKET(socket), bytes, chunk, 0);
    if (sent != SOCKET_ERROR)
        return std::size_t(sent);
    const int error = WSAGetLastError();
    if (error == WSAEWOULDBLOCK || error == WSAEINTR)
        return 0;
    fail("send", error);
}

// The two empty outcomes differ: std::nullopt means no data yet, while 0 for a non-zero size means
// the peer has finished sending. Treating them alike would either end a transfer early or wait for
// ever.
std::optional<std::size_t> receiveSome(SocketHandle socket, char* buffer, std::size_t size)
{
    const int chunk = size > 1u << 30 ? 1 << 30 : int(size);
    const int got = ::recv(SOCKET(socket), buffer, chunk, 0);
    if (got != SOCKET_ERROR)
        return std::size_t(got);
    const int error = WSAGetLastError();
    if (error == WSAEWOULDBLOCK || error == WSAEINTR)
        return std::nullopt;
    fail("recv", error);
}

// Returns the index of the first ready watch in array order, or -1 on timeout. Other ready sockets
// are not lost; they are still ready at the next call. An empty list throws, since Winsock's
// select refuses three empty sets.
int waitSockets(const SocketWatch* watches, std::size_t count, int timeoutMs)
{
    // select rather than WSAPoll: WSAPoll of older Windows never reports a failed connection.
    if (count > FD_SETSIZE)
        throw PlatformError("select: too many sockets");
    fd_set reads, writes, failures;
    FD_ZERO(&reads);
    FD_ZERO(&writes);
    FD_ZERO(&failures);
    for (std::size_t i = 0; i < count; ++i) {
        const SOCKET s = SOCKET(watches[i].socket);
        if (watches[i].write) {
            FD_SET(s, &writes);
            // Winsock reports a failed connection in the exception set, not the write set; without
            // this a refused connection would only show up as a timeout.
            FD_SET(s, &failures);
        } else {
            FD_SET(s, &reads);
        }
    }
    timeval wait {};
    wait.tv_sec = timeoutMs / 1000;
    // The remainder goes in as microseconds: 2500 ms becomes 2 s and 500,000 µs.
    wait.tv_usec = (timeoutMs % 1000) * 1000;
    const int ready = ::select(0, &reads, &writes, &failures, &wait);
    if (ready == SOCKET_ERROR)
        fail("select", WSAGetLastError());
    // select has removed the sockets that are not ready from the sets, so membership now means
    // ready.
    for (std::size_t i = 0; i < count; ++i) {
        const SOCKET s = SOCKET(watches[i].socket);
        if (FD_ISSET(s, &reads) || FD_ISSET(s, &writes) || FD_ISSET(s, &failures))
            return int(i);
    }
    return -1;
}

} // namespace platform
