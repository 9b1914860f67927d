#pragma once
// The few system calls the tests need that Linux and macOS spell
// differently, each behind one helper.
#include <sys/types.h>

#include <cstddef>
#include <optional>

namespace portable {

// A pipe whose two ends are closed on exec; false with errno on failure.
bool pipe_closed_on_exec(int fds[2]);

// Turns O_NONBLOCK on; false with errno on failure.
bool set_nonblocking(int fd);

// send() that fails with EPIPE instead of raising SIGPIPE when the peer has
// gone.
ssize_t send_without_signal(int socket, const void* data, std::size_t size);

// Bytes written to the socket that the peer has not yet acknowledged (Linux)
// or that are still unsent (macOS); nothing where the system does not say.
std::optional<int> unacknowledged_bytes(int socket);

// The kernel's id of the calling thread, as /proc/self/task names it.
long thread_id();

// Whether /proc shows this process (Linux), for the tests that read it.
bool has_proc();

// Whether /dev/full, whose every write fails with ENOSPC, exists (Linux).
bool has_dev_full();

}  // namespace portable
