// Sockets of the FTP client: the peer test for accepted data connections, shutdown and close.
#include "platform/platform.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

namespace platform {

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

} // namespace platform
