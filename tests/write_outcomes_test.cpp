// What every write says about its outcome, for every kind of answer: a
// success, a refusal, an unknown outcome that forbids a retry, or a request
// that never left the machine and may be tried again.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client.hpp"
#include "fake_service.hpp"
#include "temp_dir.hpp"
#include "unconfirmed_writes.hpp"

namespace {

using Lines = std::vector<std::string>;

constexpr const char* base_url = "https://veltrun.test/api";
// The payload is {"sub":"user-1"}: the automatic assignment has a subject.
constexpr const char* board_jwt = "eyJhbGciOiJub25lIn0.eyJzdWIiOiJ1c2VyLTEifQ.signature";

using unconfirmed::outcome_text;
using unconfirmed::Write;
using unconfirmed::writes;

struct Answer {
  const char* name;
  std::function<HttpAnswer(const std::string& confirmed)> reply;
  // The client's error text for the write's "METHOD path", "" for a success.
  std::function<std::string(const std::string& line)> error;
  bool unknown = false;
};

std::function<HttpAnswer(const std::string&)> status(long code, std::string body, bool read = true) {
  return [=](const std::string&) { return HttpReply{.status = code, .body = body, .body_read = read}; };
}

std::function<std::string(const std::string&)> without_message(long code) {
  return [=](const std::string& line) {
    return "Veltrun API returned HTTP " + std::to_string(code) + " for " + line +
           ". No success or empty result can be inferred.";
  };
}

std::function<std::string(const std::string&)> fixed(std::string text) {
  return [text = std::move(text)](const std::string&) { return text; };
}

std::function<std::string(const std::string&)> unreachable() {
  return [](const std::string& line) { return "Veltrun API could not be reached for " + line + "."; };
}

std::vector<Answer> answers() {
  const std::string invalid_json = "Veltrun API returned invalid JSON.";
  return {
      {"2xx", [](const std::string& confirmed) { return HttpReply{.status = 201, .body = confirmed}; }, fixed("")},
      {"2xx not JSON", status(200, "<html>ok</html>"), fixed(invalid_json), true},
      {"2xx cut short", status(200, "{", false), fixed(invalid_json), true},
      {"3xx", status(302, ""), without_message(302), true},
      {"4xx", status(409, R"({"message":"Locked"})"),
       [](const std::string& line) { return "Veltrun API returned HTTP 409 for " + line + ": Locked"; }},
      {"4xx without message", status(422, ""), without_message(422)},
      {"401", status(401, ""),
       fixed("AUTH_REQUIRED: Veltrun authentication expired or was revoked. Use veltrun_login to sign in again.")},
      {"500 with message", status(500, R"({"message":"boom"})"),
       [](const std::string& line) { return "Veltrun API returned HTTP 500 for " + line + ": boom"; }, true},
      {"502", status(502, "<html>Bad gateway</html>"), without_message(502), true},
      {"503", status(503, ""), without_message(503), true},
      {"504", status(504, "<html>Gateway timeout</html>"), without_message(504), true},
      {"no answer, maybe sent", [](const std::string&) { return std::unexpected(Unanswered::maybe_sent); },
       unreachable(), true},
      {"never sent", [](const std::string&) { return std::unexpected(Unanswered::never_sent); }, unreachable()},
  };
}

// A client whose transport answers the write under test with one answer and
// every earlier request with its success, and records each attempt.
struct Seam {
  Seam(const Write& write, HttpAnswer answer) : write(write), answer(std::move(answer)) {
    app.write("board-token.txt", board_jwt);
    app.write("docs-token.txt", "docs-secret");
  }

  const Write& write;
  HttpAnswer answer;
  Lines attempts;
  TempDir app;
  Client client{app.path(), base_url, ClientHooks{.transport = [this](const HttpExchange& request) -> HttpAnswer {
                  const std::string line = request.method + " " + request.url.substr(std::string(base_url).size() + 1);
                  attempts.push_back(line);
                  if (line == write.lines.back()) return answer;
                  const auto prior = write.prior.find(line);
                  if (prior == write.prior.end()) return HttpReply{.status = 404, .body = ""};
                  return HttpReply{.status = 200, .body = prior->second};
                }}};
};

// Each write is tried once and never repeated, whatever the answer; nothing
// is read to explain a failure the service did not give (a refused phase
// change reads findings only on the way to done).
TEST(WriteOutcomes, EveryWriteSaysWhatItsAnswerTells) {
  for (const Write& write : writes()) {
    for (const Answer& answer : answers()) {
      SCOPED_TRACE(std::string(write.name) + ", " + answer.name);
      Seam seam(write, answer.reply(write.confirmed));
      const std::string error = answer.error(write.lines.back());
      const std::string expected = error.empty() ? write.success : write.failed(error, answer.unknown);
      EXPECT_EQ(outcome_text(write.run(seam.client)), expected);
      EXPECT_EQ(seam.attempts, write.lines);
    }
  }
}

// A credential that would split its header line stops the write before the
// transport: it never left, and only creation keeps its sentence.
TEST(WriteOutcomes, WriteRefusedByTheHeaderCheckNeverReachesTheTransport) {
  for (const Write& write : writes()) {
    if (write.lines.size() != 1) continue;  // an earlier request would be refused first
    SCOPED_TRACE(write.name);
    Seam seam(write, HttpReply{.status = 201, .body = write.confirmed});
    seam.app.write("board-token.txt", std::string(board_jwt) + "\x01");
    EXPECT_EQ(outcome_text(write.run(seam.client)), write.failed(unreachable()(write.lines.back()), false));
    EXPECT_TRUE(seam.attempts.empty());
  }
}

// Over a socket, whatever libcurl makes of the exchange: a write of which no
// byte was written never left and may be tried again; once the service has
// read it, it may have been carried out, even when its answer is a head that
// libcurl refuses.
TEST(WriteOutcomes, OverLibcurlAWriteIsInDoubtOnceAByteOfItLeft) {
  const fake::Listener closed = fake::listen_on_loopback(1);
  ::close(closed.socket);
  const fake::NeverAccepting full_queue;
  struct Case {
    const char* name;
    std::optional<std::string> answer;  // what a service sends once it has read the whole write
    std::string base_url;               // without such a service
    bool unknown;
    std::chrono::milliseconds deadline = client_http::deadline;
  };
  const Case cases[] = {
      {"status 199 with a body", "HTTP/1.1 199 Odd\r\nContent-Length: 2\r\n\r\n{}", "", true},
      {"a body without a status line", R"({"id":"C1"})", "", true},
      {"status 99", "HTTP/1.1 99 Odd\r\nContent-Length: 2\r\n\r\n{}", "", true},
      {"HTTP/3.0 201", "HTTP/3.0 201 Created\r\nContent-Length: 2\r\n\r\n{}", "", true},
      {"read, then closed without an answer", "", "", true},
      {"connection refused", std::nullopt, "http://127.0.0.1:" + std::to_string(closed.port) + "/api", false},
      // libcurl reports a time-out, as it does for one after the write left.
      {"connect timed out in a full accept queue", std::nullopt, full_queue.base_url(), false,
       std::chrono::milliseconds(300)},
      {"scheme refused", std::nullopt, "notascheme://127.0.0.1/api", false},
  };
  TempDir app;
  app.write("board-token.txt", "board-secret");
  for (const Case& c : cases) {
    for (const std::string method : {"POST", "PATCH"}) {
      SCOPED_TRACE(std::string(c.name) + ", " + method);
      std::optional<fake::RawService> service;
      if (c.answer) service.emplace(*c.answer);
      const Client client{app.path(), service ? service->base_url() : c.base_url,
                          ClientHooks{.test = {.deadline = c.deadline}}};

      testing::internal::CaptureStderr();
      const auto sent = client.send(method, "items", false, Json{{"title", "x"}});
      EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "libcurl's own text reached stderr";

      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error().text, "Veltrun API could not be reached for " + method + " items.");
      EXPECT_EQ(sent.error().outcome_unknown, c.unknown);
      if (service) {
        EXPECT_EQ(service->requests(), 1) << "the service read the whole write";
      }
    }
  }
}

// Over a socket, when the budget ends a request under way: a connect still
// pending wrote nothing, so the write was not sent; a write the service read
// whole and never answered may have been carried out.
TEST(WriteOutcomes, OverLibcurlTheBudgetsEndIsToldByTheBytesWritten) {
  const fake::NeverAccepting full_queue;
  // Reads the write whole, then waits for the client to give up.
  const fake::RawService silent([](int connection, const std::string&) {
    pollfd closed = {connection, POLLIN, 0};
    ::poll(&closed, 1, 5000);
  });
  const std::string budget = ": the requests of one tool call may take 50 seconds in all.";
  struct Case {
    const char* name;
    std::string base_url;
    std::string text;
    bool unknown;
  };
  const Case cases[] = {
      {"connect pending", full_queue.base_url(), "Veltrun API request POST items was not sent" + budget, false},
      {"written, no answer", silent.base_url(), "Veltrun API answered too slowly for POST items" + budget, true},
  };
  TempDir app;
  app.write("board-token.txt", "board-secret");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The budget's clock runs ahead once the call has begun: 2 s are left,
    // time enough for a loaded machine to connect and write.
    std::chrono::milliseconds ahead{0};
    const Client client{app.path(), c.base_url, ClientHooks{.now = [&ahead] { return login::Clock::now() + ahead; }}};
    const auto call = client.budget_call(client.clock()());
    ahead = client_http::call_budget - std::chrono::milliseconds(2'000);
    const auto sent = client.send("POST", "items", false, Json{{"title", "x"}});
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().text, c.text);
    EXPECT_EQ(sent.error().outcome_unknown, c.unknown);
  }
  EXPECT_EQ(silent.requests(), 1) << "the service read the whole write";
}

}  // namespace
