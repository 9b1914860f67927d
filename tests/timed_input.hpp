#pragma once
// Input that a writer sends on a fake clock: a read takes what has been
// written by then, and with nothing written it waits (the clock jumps) to the
// next write. Once closed and read out it ends; before, a read with nothing
// left to come fails, as no host would answer it.
#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "line_reader.hpp"

class TimedInput {
 public:
  using TimePoint = line_reader::Clock::time_point;

  explicit TimedInput(TimePoint& clock) : clock_(clock) {}

  // Writes in time order.
  void write_at(TimePoint at, std::string bytes) { writes_.emplace_back(at, std::move(bytes)); }
  TimePoint written_at(std::size_t write) const { return writes_.at(write).first; }
  void close() { closed_ = true; }

  line_reader::ByteSource source() {
    const auto read = [this](std::span<char> into) -> std::ptrdiff_t {
      if (next_ == writes_.size()) return closed_ ? 0 : -1;
      if (!arrived()) clock_ = writes_[next_].first;
      std::size_t taken = 0;
      while (taken < into.size() && arrived()) {
        const std::string& bytes = writes_[next_].second;
        const std::size_t piece = std::min(into.size() - taken, bytes.size() - offset_);
        std::copy_n(bytes.data() + offset_, piece, into.data() + taken);
        taken += piece;
        offset_ += piece;
        if (offset_ == bytes.size()) {
          ++next_;
          offset_ = 0;
        }
      }
      return static_cast<std::ptrdiff_t>(taken);
    };
    return {read, [this] { return (closed_ && next_ == writes_.size()) || arrived(); }};
  }

 private:
  bool arrived() const { return next_ < writes_.size() && writes_[next_].first <= clock_; }

  TimePoint& clock_;
  std::vector<std::pair<TimePoint, std::string>> writes_;
  std::size_t next_ = 0;
  std::size_t offset_ = 0;  // into writes_[next_]
  bool closed_ = false;
};
