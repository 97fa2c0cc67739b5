// A stand-in for database servers that are not packaged for this system
// (MongoDB, Elasticsearch, Vitess): copied under the server's program name,
// it looks like the server where discovery looks (its name, its command
// line, its listening ports) and answers what discovery asks.
//
//   tq_fake_server [--listen P]... [--mysql P]... [--health P TEXT]... [other arguments...]
//
// --listen P       listens on 127.0.0.1:P and accepts nothing
// --mysql P        listens on 127.0.0.1:P and greets every connection as a
//                  MySQL server does (Vitess's vtgate)
// --health P TEXT  listens on 127.0.0.1:P and answers every HTTP request with
//                  200 and TEXT (Vitess's /debug/health)
//
// P = 0 lets the kernel pick the port. Prints "ports" and the ports in the
// order given on one line (or "unavailable: <error>" when a port is taken),
// then serves until it is killed. Other arguments are ignored:
// they are there to be read back from /proc.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

enum class Kind { kSilent, kMySQL, kHealth };

struct Listener {
  Kind kind;
  int fd;
  std::string text;
};

int listenOn(int port, int* actual) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *actual = ntohs(addr.sin_port);
  return fd;
}

void writeAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// A protocol-10 handshake packet, as a MySQL server (or vtgate) sends first.
std::string greeting() {
  std::string payload;
  payload += '\x0a';
  payload += "8.0.30-Vitess";
  payload += '\0';
  payload.append("\x01\x00\x00\x00", 4);  // connection id
  payload.append("abcdefgh", 8);          // first part of the scramble
  payload += '\0';
  payload.append("\xff\xf7", 2);  // capabilities
  payload += '\x21';              // utf8
  payload.append("\x02\x00", 2);  // status
  payload.append("\xff\x81", 2);  // more capabilities
  payload += '\x15';
  payload.append(10, '\0');
  payload.append("ijklmnopqrst", 12);
  payload += '\0';
  payload += "mysql_native_password";
  payload += '\0';
  std::string packet;
  const size_t n = payload.size();
  packet += static_cast<char>(n & 0xff);
  packet += static_cast<char>((n >> 8) & 0xff);
  packet += static_cast<char>((n >> 16) & 0xff);
  packet += '\0';  // sequence number
  return packet + payload;
}

void answerHealth(int conn, const std::string& text) {
  // The request is read to its blank line (bounded), then answered.
  std::string request;
  char buf[1024];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 16384) {
    pollfd p{conn, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) return;
    ssize_t n = ::read(conn, buf, sizeof buf);
    if (n <= 0) return;
    request.append(buf, static_cast<size_t>(n));
  }
  writeAll(conn, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(text.size()) +
                     "\r\nConnection: close\r\n\r\n" + text);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Listener> listeners;
  std::string ports = "ports";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    Kind kind;
    if (arg == "--listen" && i + 1 < argc) {
      kind = Kind::kSilent;
    } else if (arg == "--mysql" && i + 1 < argc) {
      kind = Kind::kMySQL;
    } else if (arg == "--health" && i + 2 < argc) {
      kind = Kind::kHealth;
    } else {
      continue;
    }
    int actual = 0;
    const int fd = listenOn(std::atoi(argv[++i]), &actual);
    if (fd < 0) {
      std::printf("unavailable: port %s: %s\n", argv[i], std::strerror(errno));
      return 3;
    }
    listeners.push_back({kind, fd, kind == Kind::kHealth ? argv[++i] : ""});
    ports += " " + std::to_string(actual);
  }
  std::printf("%s\n", ports.c_str());
  std::fflush(stdout);

  std::vector<pollfd> watched;
  for (const auto& l : listeners) {
    if (l.kind != Kind::kSilent) watched.push_back({l.fd, POLLIN, 0});
  }
  if (watched.empty()) {
    while (true) ::pause();
  }
  while (true) {
    if (::poll(watched.data(), watched.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return 2;
    }
    for (size_t w = 0; w < watched.size(); ++w) {
      if ((watched[w].revents & POLLIN) == 0) continue;
      int conn = ::accept4(watched[w].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      for (const auto& l : listeners) {
        if (l.fd != watched[w].fd) continue;
        if (l.kind == Kind::kMySQL) writeAll(conn, greeting());
        if (l.kind == Kind::kHealth) answerHealth(conn, l.text);
      }
      ::close(conn);
    }
  }
}
