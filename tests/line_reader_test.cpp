#include "line_reader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "portable.hpp"
#include "shortcuts.hpp"
#include "timed_input.hpp"

namespace {

using line_reader::LineReader;
using line_reader::NoLine;

// What the reader gave, one entry a call: the line, or <too long> / <end>.
std::vector<std::string> read_all(LineReader& reader) {
  std::vector<std::string> got;
  while (true) {
    const auto line = reader.next();
    if (!line && line.error() == NoLine::end) break;
    got.push_back(line ? std::string(*line) : "<too long>");
  }
  got.push_back("<end>");
  return got;
}

// The input in pieces of at most piece bytes a read, then the end (or a
// failed read).
struct Pieces {
  std::string input;
  std::size_t piece;
  bool fails_at_end = false;
  std::size_t at = 0;
  int reads = 0;

  line_reader::ByteSource source() {
    const auto read = [this](std::span<char> into) -> std::ptrdiff_t {
      ++reads;
      const std::size_t taken = std::min({piece, into.size(), input.size() - at});
      if (taken == 0) return fails_at_end ? -1 : 0;
      std::memcpy(into.data(), input.data() + at, taken);
      at += taken;
      return static_cast<std::ptrdiff_t>(taken);
    };
    return {read, [] { return true; }};
  }
};

// Lines across read and buffer edges: the bound is 8 bytes, so the buffer
// never holds more than 9 and lines are moved to its front often.
TEST(LineReader, LinesWhateverPiecesTheyArriveIn) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"nothing", "", {"<end>"}},
      {"two lines", "ab\ncd\n", {"ab", "cd", "<end>"}},
      {"empty lines", "\n\n", {"", "", "<end>"}},
      {"a last line without LF", "ab\nlast", {"ab", "last", "<end>"}},
      {"CR kept for the caller", "a\r\n", {"a\r", "<end>"}},
      {"growing lines", "a\nbb\nccc\ndddd\neeeee\nffffff\n", {"a", "bb", "ccc", "dddd", "eeeee", "ffffff", "<end>"}},
      {"at the bound", "12345678\n12345678", {"12345678", "12345678", "<end>"}},
      {"past the bound", "123456789\nok\n", {"<too long>", "ok", "<end>"}},
      {"far past the bound", "x\n" + std::string(30, 'y') + "\nok", {"x", "<too long>", "ok", "<end>"}},
      {"past the bound at the end", "ok\n123456789", {"ok", "<too long>", "<end>"}},
      {"past the bound, not UTF-8", "\xff\xff\xff\xff\xff\xff\xff\xff\xff\n\xff\n", {"<too long>", "\xff", "<end>"}},
  };
  for (const Case& c : cases) {
    for (const std::size_t piece : {1, 2, 3, 5, 9, 1000}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      Pieces input{c.input, piece};
      LineReader reader(input.source(), 8);
      EXPECT_EQ(read_all(reader), c.lines);
    }
  }
}

// Lines longer than the first buffer grow it up to the bound and no further.
TEST(LineReader, LongLinesGrowTheBufferUpToTheBound) {
  const std::size_t bound = 3 * line_reader::first_capacity;
  const std::string at_bound(bound, 'a');
  const std::string past_bound(bound + 1, 'b');
  for (const std::size_t piece : {std::size_t{4096}, line_reader::first_capacity + 1, 4 * bound}) {
    SCOPED_TRACE(piece);
    Pieces input{"x\n" + at_bound + "\n" + past_bound + "\ny\n" + past_bound, piece};
    LineReader reader(input.source(), bound);
    EXPECT_EQ(read_all(reader), (std::vector<std::string>{"x", at_bound, "<too long>", "y", "<too long>", "<end>"}));
  }
}

// A line a failed read cut short is no line; once ended, the input is not
// read again (a terminal would wait for more).
TEST(LineReader, EndsAtAFailedReadAndReadsNoMore) {
  Pieces failing{"ab\ncd", 2, true};
  LineReader reader(failing.source(), 8);
  EXPECT_EQ(read_all(reader), (std::vector<std::string>{"ab", "<end>"}));

  Pieces ended{"ab", 100};
  LineReader again(ended.source(), 8);
  EXPECT_EQ(read_all(again), (std::vector<std::string>{"ab", "<end>"}));
  const int reads = ended.reads;
  EXPECT_EQ(again.next(), std::unexpected(NoLine::end));
  EXPECT_EQ(ended.reads, reads);
}

using std::chrono::seconds;
using Clock = line_reader::Clock;

// Since when each line may have been waiting: never later than its first
// byte arrived, and no earlier than the reader can tell. The bound is 8
// bytes, so a read takes 9 at most.
TEST(LineReader, EachLineCountsFromWhenItMayHaveArrived) {
  struct Step {
    seconds work{};     // the clock moves on before the line is asked for
    bool look = false;  // then the reader looks for input
    seconds after{};    // and the clock moves on again
    std::string line;
    seconds since;
  };
  struct Case {
    const char* name;
    std::vector<std::pair<seconds, std::string>> writes;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"waited for: from its arrival, however long the reader was idle",
       {{seconds(0), "a\n"}, {seconds(600), "b\n"}},
       {{.line = "a", .since = seconds(0)}, {.work = seconds(10), .line = "b", .since = seconds(600)}}},
      {"sent together: from the read that brought them",
       {{seconds(5), "a\nb\nc\n"}},
       {{.line = "a", .since = seconds(5)},
        {.work = seconds(14), .line = "b", .since = seconds(5)},
        {.work = seconds(14), .line = "c", .since = seconds(5)}}},
      {"sent during a line's work: from when the input was last seen empty",
       {{seconds(0), "a\n"}, {seconds(5), "b\n"}},
       {{.line = "a", .since = seconds(0)}, {.work = seconds(14), .line = "b", .since = seconds(0)}}},
      {"sent after a look found nothing: from the look",
       {{seconds(0), "a\n"}, {seconds(15), "b\n"}},
       {{.line = "a", .since = seconds(0)},
        {.work = seconds(14), .look = true, .after = seconds(2), .line = "b", .since = seconds(14)}}},
      {"a look that finds input changes nothing",
       {{seconds(0), "a\n"}, {seconds(5), "b\n"}},
       {{.line = "a", .since = seconds(0)}, {.work = seconds(14), .look = true, .line = "b", .since = seconds(0)}}},
      {"a line in two reads: from its first byte",
       {{seconds(0), "ab"}, {seconds(10), "c\nd\n"}},
       {{.line = "abc", .since = seconds(0)}, {.work = seconds(1), .line = "d", .since = seconds(10)}}},
      {"a full read leaves older bytes behind, counted from the same moment",
       {{seconds(0), "x\n"}, {seconds(2), "aaaa\nbbbb\ncc\n"}},
       {{.line = "x", .since = seconds(0)},
        {.work = seconds(1), .look = true, .after = seconds(29), .line = "aaaa", .since = seconds(1)},
        {.work = seconds(14), .line = "bbbb", .since = seconds(1)},
        {.work = seconds(14), .line = "cc", .since = seconds(1)}}},
      {"after a line past the bound",
       {{seconds(0), "123456789"}, {seconds(3), "0\nok\n"}},
       {{.line = "<too long>", .since = seconds(0)}, {.line = "ok", .since = seconds(3)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Clock::time_point now{};
    TimedInput pipe(now);
    for (const auto& [at, bytes] : c.writes) pipe.write_at(Clock::time_point(at), bytes);
    pipe.close();
    LineReader reader(pipe.source(), 8, [&now] { return now; });
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.line);
      now += step.work;
      if (step.look) reader.look_for_input();
      now += step.after;
      const auto line = reader.next();
      if (!line) {
        EXPECT_EQ(line.error(), NoLine::too_long);
        EXPECT_EQ(step.line, "<too long>");
        continue;
      }
      EXPECT_EQ(*line, step.line);
      EXPECT_EQ(reader.waiting_since(), Clock::time_point(step.since));
    }
  }
}

// A stream has no writer to wait for: what it holds counts from the start.
TEST(LineReader, AStreamsLinesCountFromTheStart) {
  std::istringstream in("a\nb\n");
  Clock::time_point now{};
  LineReader reader(line_reader::stream_source(in), 8, [&now] { return now; });
  ASSERT_EQ(reader.next(), "a");
  now += seconds(30);
  ASSERT_EQ(reader.next(), "b");
  EXPECT_EQ(reader.waiting_since(), Clock::time_point{});
}

// A descriptor tells whether a read would wait, without reading.
TEST(LineReader, ADescriptorTellsWhetherInputIsWaiting) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const line_reader::ByteSource source = line_reader::descriptor_source(fds[0]);
  EXPECT_FALSE(source.holds_input());
  ASSERT_EQ(::write(fds[1], "a\n", 2), 2);
  EXPECT_TRUE(source.holds_input());
  std::array<char, 8> bytes{};
  EXPECT_EQ(source.read(bytes), 2);
  EXPECT_FALSE(source.holds_input());
  ::close(fds[1]);
  EXPECT_TRUE(source.holds_input()) << "the end does not wait";
  EXPECT_EQ(source.read(bytes), 0);
  ::close(fds[0]);
}

// The state letter of one of this process's threads ('S' while it waits).
char thread_state(long thread) {
  std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
  std::string text;
  std::getline(stat, text);
  const std::size_t after_name = text.rfind(") ");
  return after_name == std::string::npos ? '?' : text[after_name + 2];
}

// A non-blocking input with nothing in it yet is waited for, not taken for
// its end: more arrives only once the reader is found waiting.
TEST(LineReader, WaitsForANonBlockingDescriptor) {
  if (!portable::has_proc()) GTEST_SKIP() << "finds the reader waiting through /proc, which this system lacks";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
  ASSERT_EQ(::write(fds[1], "one\n", 4), 4);
  std::atomic<long> reader_thread = 0;
  std::atomic<bool> done = false;
  std::vector<std::string> lines;
  std::thread reading([&] {
    reader_thread = portable::thread_id();
    LineReader reader(line_reader::descriptor_source(fds[0]), 8);
    lines = read_all(reader);
    done = true;
  });
  // Bounded, so that a reader never found waiting fails the test instead of
  // holding it.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool waiting = false;
  while (!done && !waiting && std::chrono::steady_clock::now() < give_up) {
    waiting = reader_thread != 0 && thread_state(reader_thread) == 'S';
    if (!waiting) std::this_thread::yield();
  }
  EXPECT_EQ(::write(fds[1], "two\n", 4), 4);
  ::close(fds[1]);
  reading.join();
  ::close(fds[0]);
  EXPECT_TRUE(waiting) << "the reader was never found waiting";
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "<end>"}));
}

}  // namespace
