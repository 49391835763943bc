// Sockets of the FTP client: the peer test for accepted data connections, shutdown and close.
#include "platform/platform.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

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

void shutdownSocket(SocketHandle socket)
{
    ::shutdown(int(socket), SHUT_RDWR);
}

void closeSocket(SocketHandle socket)
{
    ::close(int(socket));
}

} // namespace platform
