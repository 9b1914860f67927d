#include "client.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "fake_service.hpp"
#include "temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

constexpr const char* token_unavailable = "AUTH_REQUIRED: Token unavailable. Use veltrun_login after session opt-in.";
constexpr const char* no_success_tail = ". No success or empty result can be inferred.";

// Header names the request carried, without the ones the fake's HTTP server
// adds to describe the connection.
std::set<std::string> header_names(const fake::Request& request) {
  static const std::set<std::string> connection_info = {"remote_addr", "remote_port", "local_addr", "local_port"};
  std::set<std::string> names;
  for (const auto& [name, value] : request.headers) {
    if (!connection_info.contains(name)) names.insert(name);
  }
  return names;
}

// Readable in a failure message, unlike std::expected itself.
std::string text_of(const Result<Json>& result) {
  return result ? "value " + json_text::compact(*result) : "error " + result.error();
}

// The text of a write's failure, "" when it succeeded.
std::string failure_text(const std::expected<Json, Client::Failure>& sent) { return sent ? "" : sent.error().text; }

// A base URL on a port where nothing listens any more.
std::string unreachable_base_url() {
  fake::Service gone;
  return gone.base_url();
}

class ClientTest : public testing::Test {
 protected:
  ClientTest() {
    dir.write("board-token.txt", "board-secret\n");
    dir.write("docs-token.txt", "docs-secret");
  }

  fake::Service service;
  TempDir dir;
  Client client{dir.path(), service.base_url()};
};

TEST_F(ClientTest, SendsExactlyTheDocumentedHeadersAndACompactBody) {
  service.on("PATCH", "board/projects/P1/work-items/W1/phase", fake::Reply::json(Json{{"ok", true}}));
  service.on("GET", "board/projects?limit=100", fake::Reply::json(Json::array()));
  const Json body = {{"zeta", 1}, {"alpha", "\u0103 / \u2014"}, {"mid", Json::array({nullptr, 2.5})}};

  EXPECT_EQ(client.send("PATCH", "board/projects/P1/work-items/W1/phase", false, body), Json({{"ok", true}}));
  EXPECT_EQ(client.request("GET", "board/projects?limit=100", false), Json::array());

  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  const fake::Request& patch = requests[0];
  EXPECT_EQ(patch.line(), "PATCH board/projects/P1/work-items/W1/phase");
  EXPECT_EQ(patch.header("user-agent"), "Mozilla/5.0 VeltrunTeam/0.2 Safari/537.36");
  EXPECT_EQ(patch.header("accept"), "application/json");
  EXPECT_EQ(patch.header("authorization"), "Bearer board-secret");
  EXPECT_EQ(patch.header("content-type"), "application/json");
  EXPECT_EQ(patch.body, "{\"alpha\":\"\u0103 / \u2014\",\"mid\":[null,2.5],\"zeta\":1}");
  EXPECT_EQ(header_names(patch), (std::set<std::string>{"accept", "accept-encoding", "authorization", "content-length",
                                                        "content-type", "host", "user-agent"}));

  const fake::Request& get = requests[1];
  EXPECT_EQ(get.line(), "GET board/projects?limit=100");
  EXPECT_EQ(get.body, "");
  EXPECT_EQ(header_names(get),
            (std::set<std::string>{"accept", "accept-encoding", "authorization", "host", "user-agent"}));
}

// libcurl adds "Expect: 100-continue" on its own to large bodies.
TEST_F(ClientTest, LargeBodyGoesWithoutExpect) {
  service.on("POST", "docs/projects/P1/pages", fake::Reply::json(Json::object(), 201));
  const Json body = {{"bodyMarkdown", std::string(3 << 20, 'x')}};
  ASSERT_TRUE(client.send("POST", "docs/projects/P1/pages", true, body).has_value());
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].has_header("expect"));
  EXPECT_EQ(requests[0].header("authorization"), "Bearer docs-secret");
  EXPECT_EQ(requests[0].json(), body);
}

TEST(ClientHttp, JoinsBaseAndPathWithOneSlash) {
  EXPECT_EQ(client_http::join("https://h/api", "board/projects"), "https://h/api/board/projects");
  EXPECT_EQ(client_http::join("https://h/api/", "board/projects"), "https://h/api/board/projects");
  EXPECT_EQ(client_http::join("https://h/api///", "x?limit=1"), "https://h/api/x?limit=1");
  EXPECT_EQ(client_http::join("///", "x"), "/x");
}

TEST_F(ClientTest, BaseUrlTrailingSlashesAreDropped) {
  service.on("GET", "board/projects", fake::Reply::json(Json::array({1})));
  Client slashed{dir.path(), service.base_url() + "///"};
  EXPECT_EQ(slashed.request("GET", "board/projects", false), Json::array({1}));
  EXPECT_EQ(service.lines(), std::vector<std::string>{"GET board/projects"});
}

struct OutcomeCase {
  const char* name;
  fake::Reply reply;
  Result<Json> expected;
};

TEST(ClientRequest, TurnsEveryResponseIntoAValueOrOneSentence) {
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const std::string head = "Veltrun API returned HTTP ";
  const std::vector<OutcomeCase> cases = {
      {"object", fake::Reply::json(Json{{"a", 1}}), Json{{"a", 1}}},
      {"bare array", fake::Reply::json(Json::array({1, "x"})), Json::array({1, "x"})},
      {"json null", fake::Reply::raw(200, "null", "application/json"), Json(nullptr)},
      {"201 created", fake::Reply::json(Json{{"id", "W1"}}, 201), Json{{"id", "W1"}}},
      {"204 is an empty object", fake::Reply::empty(204), Json::object()},
      {"empty 200", fake::Reply::empty(200), std::unexpected("Veltrun API returned invalid JSON.")},
      {"html 200", fake::Reply::raw(200, "<html>ok</html>", "text/html"),
       std::unexpected("Veltrun API returned invalid JSON.")},
      {"two values", fake::Reply::raw(200, "{} {}", "application/json"),
       std::unexpected("Veltrun API returned invalid JSON.")},
      {"too deep", fake::Reply::raw(200, deep, "application/json"),
       std::unexpected("Veltrun API returned invalid JSON.")},
      {"401", fake::Reply::json(Json{{"message", "expired"}}, 401),
       std::unexpected("AUTH_REQUIRED: Veltrun authentication expired or was revoked. Use veltrun_login to sign in "
                       "again.")},
      {"403 is no sign-in failure", fake::Reply::json(Json{{"message", "Forbidden"}}, 403),
       std::unexpected(head + "403 for GET board/projects?limit=100: Forbidden")},
      {"404 message kept with its spaces", fake::Reply::json(Json{{"message", "  Not here  "}}, 404),
       std::unexpected(head + "404 for GET board/projects?limit=100:   Not here  ")},
      {"422 array message", fake::Reply::json(Json{{"message", Json::array({"title missing", 3, "phase bad"})}}, 422),
       std::unexpected(head + "422 for GET board/projects?limit=100: title missing; phase bad")},
      {"500 without message", fake::Reply::json(Json::object(), 500),
       std::unexpected(head + "500 for GET board/projects?limit=100" + no_success_tail)},
      {"500 blank message", fake::Reply::json(Json{{"message", " \t\u00a0\u3000"}}, 500),
       std::unexpected(head + "500 for GET board/projects?limit=100" + no_success_tail)},
      {"500 empty array", fake::Reply::json(Json{{"message", Json::array()}}, 500),
       std::unexpected(head + "500 for GET board/projects?limit=100" + no_success_tail)},
      {"500 array without strings", fake::Reply::json(Json{{"message", Json::array({1, nullptr})}}, 500),
       std::unexpected(head + "500 for GET board/projects?limit=100" + no_success_tail)},
      {"500 number message", fake::Reply::json(Json{{"message", 42}}, 500),
       std::unexpected(head + "500 for GET board/projects?limit=100" + no_success_tail)},
      {"500 message in an array body", fake::Reply::json(Json::array({Json{{"message", "x"}}}), 500),
       std::unexpected(head + "500 for GET board/projects?limit=100" + no_success_tail)},
      {"500 html page", fake::Reply::raw(500, "<html><body>Server Error</body></html>", "text/html"),
       std::unexpected(head + "500 for GET board/projects?limit=100" + no_success_tail)},
  };
  for (const OutcomeCase& row : cases) {
    SCOPED_TRACE(row.name);
    fake::Service service;
    TempDir dir;
    dir.write("board-token.txt", "t");
    service.on("GET", "board/projects?limit=100", row.reply);
    Client client{dir.path(), service.base_url()};
    EXPECT_EQ(text_of(client.request("GET", "board/projects?limit=100", false)), text_of(row.expected));
  }
}

TEST_F(ClientTest, GzipResponsesAreDecoded) {
  const std::string gzipped(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff\xab\x56\xaa\xca\x2c\x28\x48\x4d\x51\xb2\x2a\x29\x2a\x4d\xad\x05\x00"
      "\x84\x28\xbc\x08\x0f\x00\x00\x00",
      35);
  fake::Reply reply = fake::Reply::raw(200, gzipped, "application/octet-stream");
  reply.headers.emplace_back("Content-Encoding", "gzip");
  service.on("GET", "board/projects", reply);
  EXPECT_EQ(client.request("GET", "board/projects", false), Json({{"zipped", true}}));
  EXPECT_EQ(service.requests().at(0).header("accept-encoding"), "gzip");
}

TEST_F(ClientTest, TransportFailuresNameTheRequest) {
  Client refused{dir.path(), unreachable_base_url()};
  EXPECT_EQ(refused.request("GET", "board/projects?limit=100", false),
            std::unexpected("Veltrun API could not be reached for GET board/projects?limit=100."));
  Client unusable{dir.path(), "notascheme://x/api"};
  EXPECT_EQ(failure_text(unusable.send("PATCH", "a/b", false, Json::object())),
            "Veltrun API could not be reached for PATCH a/b.");
}

// An answer whose status arrived but whose body could not be read is still
// an answer: it is judged by its status, never as an unreachable service.
TEST(ClientRequest, BodyThatCannotBeReadAfterItsStatus) {
  auto cut_short = [](const std::string& status_line, const std::string& body) {
    return status_line + "\r\nContent-Type: application/json\r\nContent-Length: 200\r\n\r\n" + body;
  };
  struct Case {
    const char* label;
    std::string response;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"200 cut short", cut_short("HTTP/1.1 200 OK", R"({"items":)"), "Veltrun API returned invalid JSON."},
      {"200 bad gzip", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 9\r\n\r\nnot gzip!",
       "Veltrun API returned invalid JSON."},
      {"401 cut short", cut_short("HTTP/1.1 401 Unauthorized", "{"),
       "AUTH_REQUIRED: Veltrun authentication expired or was revoked. Use veltrun_login to sign in again."},
      {"500 cut short after its message", cut_short("HTTP/1.1 500 Oops", R"({"message":"boom"})"),
       "Veltrun API returned HTTP 500 for GET board/projects. No success or empty result can be inferred."},
  };
  TempDir dir;
  dir.write("board-token.txt", "board-secret");
  for (const Case& c : cases) {
    fake::RawService raw(c.response);
    Client client{dir.path(), raw.base_url()};
    EXPECT_EQ(text_of(client.request("GET", "board/projects", false)), "error " + c.expected) << c.label;
  }
}

// An answer that comes after the deadline counts as none.
TEST_F(ClientTest, SlowReplyRunsIntoTheDeadline) {
  // The fake answers only once the client has given up.
  std::promise<void> gave_up;
  service.on("GET", "board/projects", [released = gave_up.get_future().share()](const fake::Request&) {
    released.wait();
    return fake::Reply::json(Json::array());
  });
  const Client hurried{dir.path(), service.base_url(), ClientHooks{.test = {.deadline = 200ms}}};
  const auto begin = std::chrono::steady_clock::now();
  const auto answer = hurried.request("GET", "board/projects", false);
  const auto took = std::chrono::steady_clock::now() - begin;
  gave_up.set_value();
  EXPECT_EQ(answer, std::unexpected("Veltrun API could not be reached for GET board/projects."));
  EXPECT_GE(took, 200ms);
}

TEST_F(ClientTest, RedirectsAreFollowedUpToFiveTimes) {
  for (int hop = 1; hop <= 5; ++hop) {
    service.on("GET", "r" + std::to_string(hop), fake::Reply::redirect(302, "/api/r" + std::to_string(hop + 1)));
  }
  service.on("GET", "r6", fake::Reply::json(Json{{"landed", true}}));
  EXPECT_EQ(client.request("GET", "r1", false), Json({{"landed", true}}));
  // Same host and port: the credential travels along.
  for (const auto& request : service.requests()) EXPECT_EQ(request.header("authorization"), "Bearer board-secret");

  service.on("GET", "r0", fake::Reply::redirect(302, "/api/r1"));
  EXPECT_EQ(client.request("GET", "r0", false), std::unexpected("Veltrun API could not be reached for GET r0."));
}

TEST_F(ClientTest, CredentialNeverFollowsARedirectToAnotherOrigin) {
  fake::Service elsewhere;
  elsewhere.on("GET", "board/projects", fake::Reply::json(Json::array({"moved"})));
  service.on("GET", "board/projects", fake::Reply::redirect(307, elsewhere.base_url() + "/board/projects"));
  EXPECT_EQ(client.request("GET", "board/projects", false), Json::array({"moved"}));
  const auto arrived = elsewhere.requests();
  ASSERT_EQ(arrived.size(), 1u);
  EXPECT_FALSE(arrived[0].has_header("authorization"));
  EXPECT_EQ(service.requests().at(0).header("authorization"), "Bearer board-secret");
}

TEST(ClientHttp, HttpsRedirectsStayOnHttps) {
  EXPECT_EQ(client_http::redirect_protocols("https://veltrun.team/api/x"), "https");
  EXPECT_EQ(client_http::redirect_protocols("HTTPS://veltrun.team/api/x"), "https");
  EXPECT_EQ(client_http::redirect_protocols("http://127.0.0.1:1/api/x"), "http,https");
}

// A throwaway self-signed certificate for 127.0.0.1: no trusted authority
// signed it, so the client must refuse the connection.
constexpr const char* self_signed_key = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg8grFwOcvJ1cD0iOK
WqpfJf23F8fWMkEvXLLKfjKn8B6hRANCAASCgF30h/i/VdH6NmfKM1Ok9EhRRnhp
EnIkFX4ejJL9Ta5pRCDRmIjEQPNSZwl7aYiy5Ca+zINJ+zjY3sjhx/Iw
-----END PRIVATE KEY-----
)";
constexpr const char* self_signed_cert = R"(-----BEGIN CERTIFICATE-----
MIIBkDCCATagAwIBAgIULBetp4WVwxAh9VMLSSY2uos3Bt4wCgYIKoZIzj0EAwIw
FDESMBAGA1UEAwwJMTI3LjAuMC4xMCAXDTI2MTIxMDEwMDQwN1oYDzIxMjYxMTE2
MTAwNDA3WjAUMRIwEAYDVQQDDAkxMjcuMC4wLjEwWTATBgcqhkjOPQIBBggqhkjO
PQMBBwNCAASCgF30h/i/VdH6NmfKM1Ok9EhRRnhpEnIkFX4ejJL9Ta5pRCDRmIjE
QPNSZwl7aYiy5Ca+zINJ+zjY3sjhx/Iwo2QwYjAdBgNVHQ4EFgQUMdlNATcFTmFX
LVsAZGPiPfWhGUkwHwYDVR0jBBgwFoAUMdlNATcFTmFXLVsAZGPiPfWhGUkwDwYD
VR0TAQH/BAUwAwEB/zAPBgNVHREECDAGhwR/AAABMAoGCCqGSM49BAMCA0gAMEUC
IEiD/EX1qU0NkuNWm9MCyTze9rHwdjcVkOZPVlIxAqtxAiEAoyZR9/dzNdaOWcL+
peh3d/r3XUCRNEq+2LA8rRi9nKc=
-----END CERTIFICATE-----
)";

TEST_F(ClientTest, UntrustedCertificateIsRefused) {
  TempDir pem;
  pem.write("key.pem", self_signed_key);
  pem.write("cert.pem", self_signed_cert);
  httplib::SSLServer tls((pem.path() / "cert.pem").c_str(), (pem.path() / "key.pem").c_str());
  ASSERT_TRUE(tls.is_valid());
  bool reached = false;
  tls.Get(".*", [&](const httplib::Request&, httplib::Response& out) {
    reached = true;
    out.set_content("[]", "application/json");
  });
  const int port = tls.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { tls.listen_after_bind(); });
  while (!tls.is_running()) std::this_thread::sleep_for(1ms);

  Client secure{dir.path(), "https://127.0.0.1:" + std::to_string(port) + "/api"};
  EXPECT_EQ(secure.request("GET", "board/projects", false),
            std::unexpected("Veltrun API could not be reached for GET board/projects."));
  tls.stop();
  thread.join();
  EXPECT_FALSE(reached);
}

struct CredentialCase {
  const char* name;
  std::optional<std::string> file;  // nothing: no file at all
  Result<std::string> expected;
};

TEST(ClientToken, ReadsTheTrimmedFileOfItsKind) {
  const std::vector<CredentialCase> cases = {
      {"missing", std::nullopt, std::unexpected(token_unavailable)},
      {"empty", "", std::unexpected(token_unavailable)},
      {"only white space", " \n\t\r\n ", std::unexpected(token_unavailable)},
      {"only Unicode spaces", "\u3000\u00a0\u2028", std::unexpected(token_unavailable)},
      {"not UTF-8", "abc\xff", std::unexpected(token_unavailable)},
      {"trailing newline", "abc\n", "abc"},
      {"surrounded by Unicode spaces", "\u2003\u00a0 abc\u3000\r\n", "abc"},
      {"inner text kept", "a b\tc", "a b\tc"},
      {"at the file bound", "abc" + std::string(Client::max_credential_file_bytes - 3, ' '), "abc"},
      {"one byte past it", "abc" + std::string(Client::max_credential_file_bytes - 2, ' '),
       std::unexpected(token_unavailable)},
  };
  for (const CredentialCase& row : cases) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    if (row.file) dir.write("docs-token.txt", *row.file);
    dir.write("board-token.txt", "board");
    Client client{dir.path(), "http://127.0.0.1:1/api"};
    EXPECT_EQ(client.token(true), row.expected);
    EXPECT_EQ(client.token(false), Result<std::string>("board"));
  }
}

TEST(ClientToken, WithoutAnAppDirectoryNoFileIsRead) {
  const Client client{std::nullopt, "http://127.0.0.1:1/api"};
  EXPECT_EQ(client.token(false), std::unexpected(token_unavailable));
  EXPECT_EQ(client.token(true), std::unexpected(token_unavailable));
}

TEST_F(ClientTest, NoRequestWithoutACredential) {
  TempDir empty;
  Client anonymous{empty.path(), service.base_url()};
  EXPECT_EQ(failure_text(anonymous.send("POST", "board/projects", false, Json::object())), token_unavailable);
  EXPECT_TRUE(service.requests().empty());
}

// Only a missing or refused credential asks for a sign-in, whatever a
// failure's text says.
TEST_F(ClientTest, OnlyAMissingOrRefusedCredentialIsAuthRequired) {
  struct Row {
    int status;
    bool with_credential;
    FailureKind kind;
  };
  for (const Row row : {Row{401, true, FailureKind::auth_required}, Row{401, false, FailureKind::auth_required},
                        Row{403, true, FailureKind::service}, Row{503, true, FailureKind::service}}) {
    const std::string path = "status/" + std::to_string(row.status);
    service.on("GET", path, fake::Reply::json(Json{{"message", "AUTH_REQUIRED: no"}}, row.status));
    TempDir empty;
    const Client sender{row.with_credential ? dir.path() : empty.path(), service.base_url()};
    const auto sent = sender.send("GET", path, false);
    ASSERT_FALSE(sent) << row.status;
    EXPECT_EQ(sent.error().kind, row.kind) << row.status << " " << row.with_credential;
  }
}

TEST_F(ClientTest, CredentialFileIsReadAgainForEveryRequest) {
  service.on("GET", "board/projects", fake::Reply::json(Json::array()));
  ASSERT_TRUE(client.request("GET", "board/projects", false));
  dir.write("board-token.txt", "renewed");
  ASSERT_TRUE(client.request("GET", "board/projects", false));
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer board-secret");
  EXPECT_EQ(requests[1].header("authorization"), "Bearer renewed");
}

// A credential with a line break inside would smuggle extra header lines.
TEST_F(ClientTest, CredentialWithALineBreakIsNeverSent) {
  service.on("GET", "board/projects", fake::Reply::json(Json::array()));
  dir.write("board-token.txt", "abc\r\nX-Injected: yes\n");
  EXPECT_EQ(client.request("GET", "board/projects", false),
            std::unexpected("Veltrun API could not be reached for GET board/projects."));
  EXPECT_TRUE(service.requests().empty());
}

}  // namespace
