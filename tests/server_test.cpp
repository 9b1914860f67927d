/*
 * Tests the line-oriented request loop: server::serve reads one JSON-RPC request per LF-ended line
 * from an istream, answers through a ReplySink callback, and lends one Session and Client, built
 * over a fake service and a temporary home, to every call. The Serve fixture wires these together,
 * Capture records or refuses writes, and GeneratedInput streams very long lines without storing
 * them. Further tests check that the descriptor sink writes each reply whole with its LF and
 * reports write errors as strerror text, and that app_dir accepts only an absolute home.
 */
#include "server.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_service.hpp"
#include "portable.hpp"
#include "shortcuts.hpp"
#include "temp_dir.hpp"
#include "tool_table.hpp"

namespace {

// Collects reply lines; can be told to fail from a given write on.
struct Capture {
  std::vector<std::string> lines;
  // Index of the first write to refuse. With 1, the first reply is stored (lines.size() is 0) and
  // every later write fails because lines.size() is then 1; SIZE_MAX never trips.
  std::size_t fail_from = SIZE_MAX;

  // The lambda captures this, so the Capture must outlive every serve call given its sink; the
  // fixture member does.
  server::ReplySink sink() {
    return [this](std::string_view line) -> std::expected<void, std::string> {
      if (lines.size() >= fail_from) return std::unexpected("disk on fire");
      lines.emplace_back(line);
      return {};
    };
  }
};

class Serve : public ::testing::Test {
 protected:
  // str() replaces the text but leaves the stream's state flags as they are; each test here calls
  // it once on a fresh fixture.
  std::expected<void, std::string> serve(const std::string& input) {
    in.str(input);
    return server::serve(in, capture.sink(), session, client);
  }
  // Reads all that serve left unread, up to a NUL or the end, so a test can see exactly where the
  // loop stopped consuming input.
  std::string rest() {
    std::string unread;
    std::getline(in, unread, '\0');
    return unread;
  }

  TempDir home;
  fake::Service service;
  // Declared after home and service: members are built in declaration order, so both exist when
  // their path and URL are passed here.
  Client client{home.path(), service.base_url()};
  Session session;
  std::istringstream in;
  Capture capture;
};

// With fail_from 1, reply 1 is stored and the write of reply 2 fails; serve must return that error
// text unchanged and read no further.
TEST_F(Serve, StopsReadingAtTheFirstFailedWrite) {
  capture.fail_from = 1;
  const auto served = serve(R"({"id":1,"method":"ping"})"
                            "\n"
                            R"({"id":2,"method":"ping"})"
                            "\n"
                            R"({"id":3,"method":"ping"})"
                            "\n");
  EXPECT_EQ(served, std::unexpected(std::string("disk on fire")));
  EXPECT_EQ(capture.lines, std::vector<std::string>{R"({"id":1,"jsonrpc":"2.0","result":{}})"});
  // Request 2 was read and answered before its write failed, so only request 3 remains in the
  // stream.
  EXPECT_EQ(rest(), R"({"id":3,"method":"ping"})"
                    "\n");
}

// A 0xff byte can start no UTF-8 sequence. serve still returns success, but nothing after that
// line is read, so request 2 is left unanswered in the stream.
TEST_F(Serve, StopsAtALineThatIsNotUtf8) {
  const auto served = serve(R"({"id":1,"method":"ping"})"
                            "\n"
                            "\xff\n"
                            R"({"id":2,"method":"ping"})"
                            "\n");
  EXPECT_TRUE(served);
  EXPECT_EQ(capture.lines, std::vector<std::string>{R"({"id":1,"jsonrpc":"2.0","result":{}})"});
  EXPECT_EQ(rest(), R"({"id":2,"method":"ping"})"
                    "\n");
}

// The compact ping reply the tests expect: id, jsonrpc and an empty result object, in that order.
std::string pong(int id) { return R"({"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","result":{}})"; }

// Input produced as it is read, from texts and runs of one byte: a line of
// 16 MiB costs the test no 16 MiB of its own.
class GeneratedInput : public std::streambuf {
 public:
  GeneratedInput& text(std::string text) {
    // A part with an empty text counts as a run, so text("") would read as a run of count zero and
    // add no bytes.
    parts_.push_back({std::move(text), 0, 0});
    return *this;
  }
  GeneratedInput& run(char byte, std::size_t count) {
    parts_.push_back({{}, byte, count});
    return *this;
  }

 protected:
  // Fills the 64 KiB buffer from as many parts as fit, resuming inside a part at offset_. For
  // example a 70000-byte run gives 65536 bytes on one call and the remaining 4464, followed by the
  // next part's bytes, on the next.
  int_type underflow() override {
    std::size_t filled = 0;
    while (filled < buffer_.size() && part_ < parts_.size()) {
      const Part& part = parts_[part_];
      const std::size_t length = part.text.empty() ? part.count : part.text.size();
      const std::size_t taken = std::min(buffer_.size() - filled, length - offset_);
      if (part.text.empty()) {
        std::memset(buffer_.data() + filled, part.byte, taken);
      } else {
        std::memcpy(buffer_.data() + filled, part.text.data() + offset_, taken);
      }
      filled += taken;
      offset_ += taken;
      // Moves to the next part only once this one is fully copied; otherwise the next underflow
      // resumes here at offset_.
      if (offset_ == length) {
        offset_ = 0;
        ++part_;
      }
    }
    // Every part is used up: end of stream.
    if (filled == 0) return traits_type::eof();
    setg(buffer_.data(), buffer_.data(), buffer_.data() + filled);
    return traits_type::to_int_type(buffer_[0]);
  }

 private:
  struct Part {
    std::string text;  // empty for a run
    char byte;
    std::size_t count;
  };
  std::vector<Part> parts_;
  std::size_t part_ = 0;
  std::size_t offset_ = 0;
  // 1 << 16 is 65536 bytes, so a line of megabytes is served over many underflow calls.
  std::array<char, 1 << 16> buffer_{};
};

// A line past the bound is skipped without being judged, even when it is not
// UTF-8; a line at the bound is answered, the last one without LF included.
TEST_F(Serve, LinePastTheBoundIsSkippedUnjudged) {
  const std::string first = R"({"id":1,"method":"ping"})";
  const std::string third = R"({"id":3,"method":"ping"})";
  GeneratedInput input;
  input.text(first + "\xff")
      .run(' ', server::max_line_bytes - first.size())
      .text(
          "\n"
          R"({"id":2,"method":"ping"})"
          "\n" +
          third)
      .run(' ', server::max_line_bytes - third.size());
  std::istream lines(&input);
  EXPECT_TRUE(server::serve(lines, capture.sink(), session, client));
  EXPECT_EQ(capture.lines, (std::vector<std::string>{pong(2), pong(3)}));
}

// The request object, its three members and the elements of "params" count.
TEST_F(Serve, RequestPastTheValueBoundGetsNoReply) {
  // A ping whose params array holds count zeros.
  auto with_params = [](int id, std::size_t count) {
    std::string line = R"({"id":)" + std::to_string(id) + R"(,"method":"ping","params":[0)";
    for (std::size_t i = 1; i < count; ++i) line += ",0";
    return line + "]}\n";
  };
  // Request 1 counts 1 + 3 + (max_request_values - 4) = max_request_values values and is answered;
  // request 2 counts one more and gets no reply, while serve still succeeds.
  EXPECT_TRUE(serve(with_params(1, server::max_request_values - 4) + with_params(2, server::max_request_values - 3)));
  EXPECT_EQ(capture.lines, std::vector<std::string>{pong(1)});
}

// Each malformed or unknown tools/call gets a result with isError true rather than a JSON-RPC
// error. A missing or non-string name shows as empty text, and a string name is echoed without
// trimming or case change.
TEST_F(Serve, ToolCallNameAndArgumentsFromParams) {
  const struct {
    const char* label;
    std::string params;
    std::string text;
  } cases[] = {
      {"no params", "", "Unknown tool: "},
      {"params not an object", R"(,"params":["nope"])", "Unknown tool: "},
      {"name not a string", R"(,"params":{"name":["nope"]})", "Unknown tool: "},
      {"unknown name", R"(,"params":{"name":"nope","arguments":null})", "Unknown tool: nope"},
      {"name kept verbatim", R"(,"params":{"name":" Get_Work_Item "})", "Unknown tool:  Get_Work_Item "},
  };
  std::string input;
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    input += R"({"id":1,"method":"tools/call")" + c.params + "}\n";
    expected.push_back(R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":")" + c.text +
                       R"(","type":"text"}],"isError":true}})");
  }
  EXPECT_TRUE(serve(input));
  EXPECT_EQ(capture.lines, expected);
}

// A request with no id, or a null id, is treated as a notification: no reply is written, the
// session does not opt in, and the fake service sees no request.
TEST_F(Serve, CallsWithoutIdAreNotCarriedOut) {
  EXPECT_TRUE(serve(R"({"method":"tools/call","params":{"name":"veltrun_session","arguments":{"action":"enable"}}})"
                    "\n"
                    R"({"id":null,"method":"tools/call","params":{"name":"veltrun_session",)"
                    R"("arguments":{"action":"enable"}}})"
                    "\n"));
  EXPECT_TRUE(capture.lines.empty());
  EXPECT_FALSE(session.opted_in);
  EXPECT_TRUE(service.requests().empty());
}

// The loop lends the same session to every call: an opt-out made by one
// call holds for the next.
TEST_F(Serve, SessionCarriesOverBetweenCalls) {
  // Call 2 asks for login after call 1 disabled the session; it too returns the disabled status
  // and sends nothing to the service.
  EXPECT_TRUE(serve(R"({"id":1,"method":"tools/call","params":{"name":"veltrun_session",)"
                    R"("arguments":{"action":"disable"}}})"
                    "\n"
                    R"({"id":2,"method":"tools/call","params":{"name":"veltrun_login"}})"
                    "\n"));
  ASSERT_EQ(capture.lines.size(), 2u);
  for (const std::string& line : capture.lines) {
    std::optional<Json> reply = json_text::parse(line);
    ASSERT_TRUE(reply) << line;
    EXPECT_EQ((*reply)["result"]["isError"], false) << line;
    // The tool's text is itself JSON, so it is parsed a second time to read its status.
    std::optional<Json> status = json_text::parse((*reply)["result"]["content"][0]["text"].get<std::string>());
    ASSERT_TRUE(status) << line;
    EXPECT_EQ((*status)["status"], "disabled") << line;
  }
  EXPECT_TRUE(session.disabled);
  EXPECT_TRUE(service.requests().empty());
}

// The catalogue is printed once and spliced into each reply: the line must be
// what printing the whole reply would give, whatever the id.
TEST_F(Serve, ToolsListReplyIsThePrintedReplyForEveryIdKind) {
  // Ids of every JSON kind, including an escaped string, nested values with unsorted keys, and
  // 18446744073709551615 (2^64 - 1), each of which must come back exactly as it is reprinted.
  const std::vector<std::string> ids = {"7",
                                        "-1",
                                        "2.5",
                                        R"("a\"b\u00e9\n")",
                                        "true",
                                        R"([1,{"z":null,"a":"x"}])",
                                        R"({"k":[],"b":{}})",
                                        "18446744073709551615"};
  std::string input;
  for (const std::string& id : ids) input += R"({"jsonrpc":"2.0","method":"tools/list","id":)" + id + "}\n";
  EXPECT_TRUE(serve(input));
  std::vector<std::string> expected;
  for (const std::string& id : ids) {
    // The expected line compacts the whole reply at once, so any difference between the spliced
    // catalogue and a full print fails the test.
    const Json reply = {{"id", *json_text::parse(id)}, {"jsonrpc", "2.0"}, {"result", {{"tools", tool_defs()}}}};
    expected.push_back(json_text::compact(reply));
  }
  EXPECT_EQ(capture.lines, expected);
}

TEST(DescriptorSink, ReportsTheSystemErrorText) {
  // With SIGPIPE ignored, a write to a pipe with no reader fails with EPIPE instead of ending the
  // test process.
  std::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  // The read end is closed before the write, so the sink must fail and its error must be exactly
  // strerror(EPIPE).
  EXPECT_EQ(server::descriptor_sink(fds[1])("{}"), std::unexpected(std::string(std::strerror(EPIPE))));
  ::close(fds[1]);

  // Skipped rather than failed where there is no full device; the pipe check above has already run
  // by then.
  if (!portable::has_dev_full()) GTEST_SKIP() << "a full device needs /dev/full, which this system lacks";
  const int full = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  // Every write to /dev/full fails with ENOSPC, which the sink must report as its system text.
  EXPECT_EQ(server::descriptor_sink(full)("{}"), std::unexpected(std::string(std::strerror(ENOSPC))));
  ::close(full);
}

// A line arrives whole with its LF, even through a non-blocking descriptor
// that takes it in pieces: empty, filling the pipe's buffer exactly (the LF
// left over), far larger than the buffer, and in more pieces than one call
// takes.
// Bytes that differ from their neighbours, so that a piece resent or skipped
// in part shows.
std::string varied(std::size_t length, std::size_t seed = 0) {
  std::string text(length, ' ');
  // Cycles through 90 characters from '!' in steps of 7, and the seed shifts the start: with seed
  // 0, position 0 is '!' and position 1 is '('. Neighbouring bytes therefore differ.
  for (std::size_t i = 0; i < length; ++i) text[i] = static_cast<char>('!' + (i * 7 + seed) % 90);
  return text;
}

TEST(DescriptorSink, WritesEveryLineWhole) {
  std::vector<std::string> many;
  // Twenty pieces: every third one is empty and the rest are i * 7000 bytes, for example 133000
  // bytes for piece 19.
  for (std::size_t i = 0; i < 20; ++i) many.push_back(varied(i % 3 == 0 ? 0 : i * 7000, i));
  const std::vector<std::vector<std::string>> cases = {
      {""}, {"x"}, {varied(65535)}, {varied(65536)}, {varied(3 << 20)}, many,
  };
  for (const std::vector<std::string>& pieces : cases) {
    std::string line;
    for (const std::string& piece : pieces) line += piece;
    SCOPED_TRACE(std::to_string(pieces.size()) + " pieces, " + std::to_string(line.size()) + " bytes");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    std::string received;
    // Drains the pipe while the sink writes. read returns 0 only after the write end is closed,
    // which is why fds[1] is closed before join.
    std::thread reader([&] {
      char chunk[4096];
      for (ssize_t got; (got = ::read(fds[0], chunk, sizeof chunk)) > 0;) received.append(chunk, got);
    });
    // ReplyPieces is built over views into pieces, which must stay alive until the call returns.
    const std::vector<std::string_view> views(pieces.begin(), pieces.end());
    EXPECT_TRUE(server::descriptor_sink(fds[1])(server::ReplyPieces(views)));
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    // The received bytes must be the pieces joined, plus one LF, with nothing resent or skipped.
    EXPECT_EQ(received, line + "\n");
  }
}

// Without an absolute HOME there is no app folder: a relative one would lie
// in the agent's workspace.
TEST(AppDir, JoinsAnAbsoluteHomeAndTheApplicationFolder) {
  const struct {
    std::optional<std::string> home;
    std::optional<std::string> dir;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"relative", std::nullopt},
      {"./home/ana", std::nullopt},
      {"/home/ana", "/home/ana/Library/Application Support/VeltrunTeam"},
      {"/home/ana/", "/home/ana/Library/Application Support/VeltrunTeam"},
      {"/", "/Library/Application Support/VeltrunTeam"},
  };
  for (const auto& c : cases) {
    const auto dir = server::app_dir(c.home);
    // Both sides are compared as optional strings, so an absent result matches nullopt; a failure
    // shows "(unset)" when there is no home.
    EXPECT_EQ(dir ? std::optional(dir->string()) : std::nullopt, c.dir) << c.home.value_or("(unset)");
  }
}

}  // namespace
