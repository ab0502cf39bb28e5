#pragma once
// Plain TCP clients of the monitoring API server on 127.0.0.1, for tests of
// clients that misbehave (silent, half-sent, crowding) where libcurl would
// behave too well.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devfee/monitor/api_server.hpp"

namespace zelk::test {

// The port the server listens on (its address ends in ":<port>").
inline std::uint16_t port_of(const ApiServer& server) {
    const std::string& address = server.address();
    return static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

// A plain TCP connection to 127.0.0.1:port, or -1. Its sends and receives
// give up after 30 s, so that a server that never answers fails the test
// instead of hanging it.
inline int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    timeval timeout{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    return fd;
}

// Connections a test opened, closed when it ends.
class Connections {
public:
    Connections() = default;
    Connections(const Connections&) = delete;
    Connections& operator=(const Connections&) = delete;
    ~Connections() {
        for (int fd : fds_)
            ::close(fd);
    }
    // Keeps `fd` (a failed connection, -1, fails the test) and returns it.
    int add(int fd) {
        EXPECT_GE(fd, 0);
        if (fd >= 0) fds_.push_back(fd);
        return fd;
    }

private:
    std::vector<int> fds_;
};

} // namespace zelk::test
