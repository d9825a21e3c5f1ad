#pragma once
// Small blocking-socket helpers for the simulator.

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace engine::sim {

// A listening TCP socket on a numeric address (IPv4 or IPv6, optionally with %scope).
// Returns the descriptor and the bound port, or -1 after printing the reason.
int listenTcp(const std::string& address, int port, int& boundPort);

// Writes every byte of the pieces, in order, or returns false.
bool sendAll(int fd, iovec* pieces, int count);
bool sendAll(int fd, const void* data, size_t length);

// Reads exactly `length` bytes; false on end of stream or error.
bool recvAll(int fd, uint8_t* data, size_t length);

std::string peerText(const sockaddr_storage& address);

}  // namespace engine::sim
