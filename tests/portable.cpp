/*
 * Wraps the descriptor, socket, thread and filesystem calls that Linux and macOS spell
 * differently, so each test need maps to one helper. Failure comes back as a return value (false,
 * nullopt or -1) rather than an exception. The socket and thread helpers pick their branch at
 * compile time from the platform macros.
 */
#include "portable.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/sockios.h>
#include <sys/syscall.h>
#endif
#ifdef __APPLE__
#include <pthread.h>
#endif

#include <cstdint>
#include <filesystem>

namespace portable {

bool pipe_closed_on_exec(int fds[2]) {
  // pipe() opens no descriptor when it fails, so there is nothing to close on this path.
  if (::pipe(fds) != 0) return false;
  // The tests start no child between pipe() and these calls.
  if (::fcntl(fds[0], F_SETFD, FD_CLOEXEC) == 0 && ::fcntl(fds[1], F_SETFD, FD_CLOEXEC) == 0) return true;
  ::close(fds[0]);
  ::close(fds[1]);
  return false;
}

bool set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  // The flags are read first so that adding O_NONBLOCK keeps the others; a negative F_GETFL result
  // stops before the second call.
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

ssize_t send_without_signal(int socket, const void* data, std::size_t size) {
#ifdef MSG_NOSIGNAL
  return ::send(socket, data, size, MSG_NOSIGNAL);
#else
  // macOS: a flag of the socket instead of the call.
  const int on = 1;
  ::setsockopt(socket, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
  return ::send(socket, data, size, 0);
#endif
}

std::optional<int> unacknowledged_bytes([[maybe_unused]] int socket) {
#if defined(__linux__)
  int bytes = 0;
  // SIOCOUTQ reports bytes still queued and not yet acknowledged; a failed call falls through to
  // nullopt, as does a system with neither branch.
  if (::ioctl(socket, SIOCOUTQ, &bytes) == 0) return bytes;
#elif defined(SO_NWRITE)
  int bytes = 0;
  socklen_t length = sizeof bytes;
  if (::getsockopt(socket, SOL_SOCKET, SO_NWRITE, &bytes, &length) == 0) return bytes;
#endif
  return std::nullopt;
}

long thread_id() {
#ifdef __linux__
  return ::syscall(SYS_gettid);
#elif defined(__APPLE__)
  std::uint64_t id = 0;
  ::pthread_threadid_np(nullptr, &id);
  return static_cast<long>(id);
#else
  return -1;
#endif
}

bool has_proc() {
  std::error_code error;
  // The error_code overload turns a failed lookup into false instead of an exception.
  return std::filesystem::exists("/proc/self/stat", error);
}

bool has_dev_full() {
  std::error_code error;
  return std::filesystem::exists("/dev/full", error);
}

}  // namespace portable
