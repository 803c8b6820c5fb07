// A minimal websocket client over raw loopback sockets for the web benchmarks: connecting, the
// opening handshake with a sub-protocol, masked client text frames and the server's frames.
// Every wait is bounded by the caller's milliseconds; nothing here measures time.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>

namespace tm_bench {

// Sends the whole text; false on an error.
inline bool send_all(int fd, const std::string& text) {
  size_t at = 0;
  while (at < text.size()) {
    const ssize_t n = send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// Appends what one read within ms brings; false on the peer's end, an error or a time-out.
inline bool read_some(int fd, std::string& into, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, ms) != 1) return false;
  char buf[65536];
  const ssize_t n = recv(fd, buf, sizeof buf, 0);
  if (n <= 0) return false;
  into.append(buf, static_cast<size_t>(n));
  return true;
}

inline int connect_loopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

inline std::string base64(const unsigned char* data, size_t len) {
  static const char* d = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < len; i += 3) {
    const uint32_t b0 = data[i];
    const uint32_t b1 = i + 1 < len ? data[i + 1] : 0;
    const uint32_t b2 = i + 2 < len ? data[i + 2] : 0;
    const uint32_t v = (b0 << 16) | (b1 << 8) | b2;
    out.push_back(d[(v >> 18) & 63]);
    out.push_back(d[(v >> 12) & 63]);
    out.push_back(i + 1 < len ? d[(v >> 6) & 63] : '=');
    out.push_back(i + 2 < len ? d[v & 63] : '=');
  }
  return out;
}

// A masked text frame from the client (final, opcode 1) carrying text.
inline std::string client_text_frame(const std::string& text, std::mt19937& random) {
  std::string f;
  f.push_back(static_cast<char>(0x81));
  const size_t n = text.size();
  if (n < 126) {
    f.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xFFFF) {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>((n >> 8) & 0xFF));
    f.push_back(static_cast<char>(n & 0xFF));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    const uint64_t n64 = n;
    for (int s = 56; s >= 0; s -= 8) f.push_back(static_cast<char>((n64 >> s) & 0xFF));
  }
  unsigned char mask[4];
  for (unsigned char& m : mask) m = static_cast<unsigned char>(random() & 0xFF);
  f.append(reinterpret_cast<const char*>(mask), 4);
  for (size_t i = 0; i < n; ++i) f.push_back(static_cast<char>(text[i] ^ mask[i & 3]));
  return f;
}

// The payload of the first whole server frame at the start of data (unmasked from the
// server); false while data holds less than a whole frame.
inline bool server_frame(const std::string& data, std::string& payload) {
  if (data.size() < 2) return false;
  const unsigned char b1 = static_cast<unsigned char>(data[1]);
  uint64_t n = b1 & 0x7F;
  size_t at = 2;
  if (n == 126) {
    if (data.size() < 4) return false;
    n = (uint64_t{static_cast<unsigned char>(data[2])} << 8) | static_cast<unsigned char>(data[3]);
    at = 4;
  } else if (n == 127) {
    if (data.size() < 10) return false;
    n = 0;
    for (size_t i = 2; i < 10; ++i) n = (n << 8) | static_cast<unsigned char>(data[i]);
    at = 10;
  }
  unsigned char mask[4] = {0, 0, 0, 0};
  const bool masked = (b1 & 0x80) != 0;
  if (masked) {
    if (data.size() < at + 4) return false;
    std::memcpy(mask, data.data() + at, 4);
    at += 4;
  }
  if (n > data.size() - at) return false;
  payload = data.substr(at, static_cast<size_t>(n));
  if (masked)
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i & 3]);
  return true;
}

// Takes the payloads of the whole server frames at the front of data (unmasked from the
// server) into payloads; what is left is a frame not yet whole.
inline void take_frames(std::string& data, std::string& payloads) {
  for (;;) {
    if (data.size() < 2) return;
    uint64_t n = static_cast<unsigned char>(data[1]) & 0x7F;
    size_t at = 2;
    if (n == 126) {
      if (data.size() < 4) return;
      n = (uint64_t{static_cast<unsigned char>(data[2])} << 8) | static_cast<unsigned char>(data[3]);
      at = 4;
    } else if (n == 127) {
      if (data.size() < 10) return;
      n = 0;
      for (size_t i = 2; i < 10; ++i) n = (n << 8) | static_cast<unsigned char>(data[i]);
      at = 10;
    }
    if (n > data.size() - at) return;
    payloads.append(data, at, static_cast<size_t>(n));
    data.erase(0, at + static_cast<size_t>(n));
  }
}

// Connects to the loopback port and opens a websocket with the sub-protocol: the socket, with
// what came after the handshake's answer in rest; -1 when any step fails (nothing left open).
inline int ws_open(int port, const std::string& protocol, std::mt19937& random, std::string& rest, int io_ms) {
  const int fd = connect_loopback(port);
  if (fd < 0) return -1;
  unsigned char key[16];
  for (unsigned char& k : key) k = static_cast<unsigned char>(random() & 0xFF);
  const std::string request =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + base64(key, 16) +
      "\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: " + protocol + "\r\n\r\n";
  std::string got;
  size_t end = std::string::npos;
  if (send_all(fd, request)) {
    while ((end = got.find("\r\n\r\n")) == std::string::npos && read_some(fd, got, io_ms)) {
    }
  }
  if (end == std::string::npos || got.compare(0, 12, "HTTP/1.1 101") != 0) {
    close(fd);
    return -1;
  }
  rest = got.substr(end + 4);
  return fd;
}

}  // namespace tm_bench
