#include "line_reader.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace line_reader {
namespace {

// Whether a read would not wait, after waiting up to timeout_ms (-1: for as
// long as it takes).
bool readable(int fd, int timeout_ms) {
  pollfd wanted = {fd, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&wanted, 1, timeout_ms);
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

}  // namespace

LineReader::LineReader(ByteSource source, std::size_t max_bytes, std::function<Clock::time_point()> now)
    : source_(std::move(source)), max_bytes_(max_bytes), now_(std::move(now)) {
  unread_since_ = last_read_since_ = start_since_ = line_since_ = now_();
}

void LineReader::look_for_input() {
  if (!ended_ && !source_.holds_input()) unread_since_ = now_();
}

std::expected<std::string_view, NoLine> LineReader::next() {
  if (begin_ == end_) begin_ = end_ = 0;
  std::size_t scanned = 0;  // bytes after begin_ known to hold no LF
  while (true) {
    const char* data = buffer_.get();
    if (const void* lf =
            end_ > begin_ + scanned ? std::memchr(data + begin_ + scanned, '\n', end_ - begin_ - scanned) : nullptr) {
      // The buffer holds at most max_bytes and an LF: a line found is within the bound.
      const std::size_t start = begin_;
      const std::size_t length = static_cast<std::size_t>(static_cast<const char*>(lf) - data) - start;
      begin_ = start + length + 1;
      line_since_ = std::exchange(start_since_, last_read_since_);
      return std::string_view(data + start, length);
    }
    scanned = end_ - begin_;
    if (scanned > max_bytes_) return std::unexpected(skip_rest());
    if (!fill()) {
      const std::size_t start = std::exchange(begin_, end_);
      if (failed_ || start == end_) return std::unexpected(NoLine::end);
      line_since_ = start_since_;
      return std::string_view(buffer_.get() + start, end_ - start);
    }
  }
}

bool LineReader::fill() {
  // Once ended, the input is not read again: a terminal would wait for more.
  if (ended_) return false;
  if (end_ == capacity_) make_room();
  const bool already_there = source_.holds_input();
  const std::ptrdiff_t got = source_.read(std::span<char>(buffer_.get() + end_, capacity_ - end_));
  if (got <= 0) {
    ended_ = true;
    failed_ = got < 0;
    return false;
  }
  // Bytes the read waited for arrived as it returned; bytes already there
  // may have come at any time since the input was last seen empty.
  last_read_since_ = already_there ? unread_since_ : now_();
  unread_since_ = last_read_since_;
  if (begin_ == end_) start_since_ = last_read_since_;
  end_ += static_cast<std::size_t>(got);
  look_for_input();
  return true;
}

void LineReader::make_room() {
  if (begin_ > 0) {
    std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    if (end_ < capacity_) return;
  }
  // A line of max_bytes and its LF fit: anything longer is past the bound.
  const std::size_t grown = std::min(std::max(capacity_ * 2, first_capacity), max_bytes_ + 1);
  auto larger = std::make_unique_for_overwrite<char[]>(grown);
  if (end_ > 0) std::memcpy(larger.get(), buffer_.get(), end_);
  buffer_ = std::move(larger);
  capacity_ = grown;
}

NoLine LineReader::skip_rest() {
  while (true) {
    begin_ = end_ = 0;
    if (!fill()) return NoLine::too_long;
    if (const void* lf = std::memchr(buffer_.get(), '\n', end_)) {
      begin_ = static_cast<std::size_t>(static_cast<const char*>(lf) - buffer_.get()) + 1;
      start_since_ = last_read_since_;
      return NoLine::too_long;
    }
  }
}

ByteSource descriptor_source(int fd) {
  const auto read = [fd](std::span<char> into) -> std::ptrdiff_t {
    while (true) {
      const ssize_t got = ::read(fd, into.data(), into.size());
      if (got >= 0) return got;
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && readable(fd, -1)) continue;
      return -1;
    }
  };
  return {read, [fd] { return readable(fd, 0); }};
}

}  // namespace line_reader
