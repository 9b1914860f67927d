// Sends one request whose host name no name server ever answers, in user,
// mount and network namespaces of its own, and prints the request's text.
// STALLED_LOOKUP_ENDS_BY names what is to end it: "deadline" (a 1 s request
// deadline) or "budget" (the call's budget with 1 s left). Exits 77 with the
// reason on standard output where the namespaces cannot be made.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <iostream>
#include <string>

#include "client.hpp"
#include "temp_dir.hpp"

namespace {

constexpr int skipped = 77;

std::unexpected<std::string> failed(const std::string& step) {
  return std::unexpected(step + ": " + std::strerror(errno));
}

bool write_file(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool whole = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return whole;
}

// Root in a user namespace of our own, with a mount and a network namespace
// whose only interface is the loopback.
std::expected<void, std::string> own_namespaces() {
  const std::string uid = std::to_string(::getuid());
  const std::string gid = std::to_string(::getgid());
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) != 0) return failed("unshare");
  if (!write_file("/proc/self/setgroups", "deny") || !write_file("/proc/self/uid_map", "0 " + uid + " 1") ||
      !write_file("/proc/self/gid_map", "0 " + gid + " 1")) {
    return failed("user namespace map");
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failed("private mounts");
  const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq loopback{};
  std::strncpy(loopback.ifr_name, "lo", IFNAMSIZ - 1);
  const bool up = probe >= 0 && ::ioctl(probe, SIOCGIFFLAGS, &loopback) == 0 &&
                  (loopback.ifr_flags |= IFF_UP, ::ioctl(probe, SIOCSIFFLAGS, &loopback) == 0);
  if (probe >= 0) ::close(probe);
  if (!up) return failed("loopback up");
  return {};
}

// Name servers on 127.0.0.1 that receive every query and answer none, with
// the most patience glibc takes: a lookup would wait 5 attempts of 30 s.
// Returns the socket, which must stay open.
std::expected<int, std::string> silent_name_servers(const TempDir& dir) {
  dir.write("resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n");
  const std::string conf = (dir.path() / "resolv.conf").string();
  if (::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) return failed("bind resolv.conf");
  const int silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(53);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (silent < 0 || ::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return failed("bind 127.0.0.1:53");
  }
  return silent;
}

}  // namespace

int main() {
  const char* ends_by = std::getenv("STALLED_LOOKUP_ENDS_BY");
  const bool by_budget = ends_by && std::string(ends_by) == "budget";
  const TempDir dir;
  auto isolated = own_namespaces();
  auto silent = isolated ? silent_name_servers(dir) : std::unexpected(isolated.error());
  if (!silent) {
    std::cout << silent.error() << "\n";
    return skipped;
  }
  dir.write("board-token.txt", "board-secret");

  // The budget's clock runs 49 s ahead once the call has begun: 1 s is left.
  std::chrono::seconds ahead{0};
  ClientHooks hooks{.now = [&ahead] { return login::Clock::now() + ahead; }};
  if (!by_budget) hooks.test.deadline = std::chrono::milliseconds(1000);
  const Client client(dir.path(), "http://api.veltrun.test/api", std::move(hooks));
  const auto budget = client.budget_call(client.clock()());
  if (by_budget) ahead = client_http::call_budget - std::chrono::seconds(1);
  const auto sent = client.send("GET", "board/projects", false);
  std::cout << (sent ? "answered" : sent.error().text) << "\n";
  ::close(*silent);
  return 0;
}
