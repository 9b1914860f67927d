#pragma once
// Request lines handed out where their read put them: a line is never copied
// after it is read. Each line also tells since when it may have been waiting.
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <iosfwd>
#include <memory>
#include <span>
#include <string_view>

namespace line_reader {

using Clock = std::chrono::steady_clock;

// Where the lines come from.
struct ByteSource {
  // Reads at most into.size() bytes into into: how many, 0 at the end of the
  // input, or a negative number when the input cannot be read.
  std::function<std::ptrdiff_t(std::span<char> into)> read;
  // Whether a read now would return without waiting for the writer (the end
  // and an error included).
  std::function<bool()> holds_input;
};

// Why no line came: a line past the bound, read past and dropped, or the end
// of the input (a read error included).
enum class NoLine { too_long, end };

// How much a reader holds at first; a longer line doubles it, up to the bound.
inline constexpr std::size_t first_capacity = std::size_t{64} << 10;

class LineReader {
 public:
  // A line longer than max_bytes (without its LF) is read past in pieces
  // and never held whole. Input already waiting when the reader starts
  // counts from then.
  LineReader(ByteSource source, std::size_t max_bytes, std::function<Clock::time_point()> now = Clock::now);

  // The next line without its LF, valid until the next call. A last line
  // without LF is still a line.
  std::expected<std::string_view, NoLine> next();

  // The earliest moment the line last handed out may have been waiting in
  // the input: when its first byte arrived, if its read had to wait for it,
  // else when the input was last seen without it.
  Clock::time_point waiting_since() const { return line_since_; }

  // Looks whether the input holds anything unread: whatever arrives after an
  // empty look counts from it. Worth doing just before a reply goes out, as
  // a host may answer it at once.
  void look_for_input();

 private:
  // Reads more after what is held; false at the end of the input.
  bool fill();
  // Room after what is held: the handed-out lines go, then the buffer grows.
  void make_room();
  // Drops the rest of a line past the bound, through its LF.
  NoLine skip_rest();

  ByteSource source_;
  std::size_t max_bytes_;
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;  // the first byte not handed out yet
  std::size_t end_ = 0;    // one past the last byte read
  bool ended_ = false;     // the input has ended or failed
  bool failed_ = false;    // a read failed: a line it cut short is dropped
  std::function<Clock::time_point()> now_;
  // Since when whatever the input holds unread may have been waiting there.
  Clock::time_point unread_since_;
  Clock::time_point last_read_since_;  // of the bytes the latest read brought
  Clock::time_point start_since_;      // of the byte at begin_, if held
  Clock::time_point line_since_;       // of the line last handed out
};

// Reads a descriptor, waiting for input when it is non-blocking.
ByteSource descriptor_source(int fd);

}  // namespace line_reader
