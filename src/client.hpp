#pragma once
// The client of the service's HTTPS JSON API: authenticated requests, the
// service lists and the device-code sign-in.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http_exchange.hpp"
#include "login.hpp"
#include "team_core/bounds.hpp"
#include "team_core/json_text.hpp"

namespace client_http {

// base_url without its trailing "/" characters, one "/", then path.
std::string join(std::string_view base_url, std::string_view path);

// The protocols a redirect may lead to from url: an https request never
// follows a redirect down to plain http.
std::string redirect_protocols(std::string_view url);

using bounds::call_budget;
using bounds::deadline;
using bounds::kept_entry_bytes;
using bounds::kept_entry_overhead;
using bounds::max_list_bytes;
using bounds::max_list_cursor_bytes;
using bounds::max_list_pages;

// Hashes a kept text and a view of one alike, so that a look-up copies nothing.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// The sentence of a listing past one of the listing bounds.
std::string list_too_large();

}  // namespace client_http

// What ended a request or a listing early, beside its sentence. Only the
// request's own outcome speaks for the service; the call's budget and the
// listing bounds are this server's limits, which leave standing what the
// pages read before them decided.
enum class FailureKind {
  service,        // the service's answer or its absence, or the request refused before it left
  auth_required,  // no credential to send, or the service refused the one sent (401)
  budget,         // the call's budget, before the request started or while it was under way
  bound,          // a listing bound
};

// What the client needs from the outside world (clocks, the URL launcher,
// the transport); tests replace them.
struct ClientHooks {
  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  std::function<login::Clock::time_point()> now = [] { return login::Clock::now(); };
  // Replaces the platform's URL launcher when set.
  std::function<bool(const std::string&)> open_browser = nullptr;
  // The time of day that board summaries and phase durations are stamped with.
  WallClock wall_now = [] { return std::chrono::system_clock::now(); };
  // Replaces libcurl when set, so that requests can be answered without a socket.
  HttpTransport transport = nullptr;

  // For tests only: main never sets these and nothing at run time can.
  struct TestKnobs {
    std::chrono::milliseconds deadline = client_http::deadline;
    std::string trusted_ca_file = {};  // a PEM file trusted instead of the system's CA store
    std::chrono::milliseconds launcher_patience = login::launcher_patience;
  };
  TestKnobs test = {};
};

class Client {
 public:
  using Hooks = ClientHooks;

  // Without an app directory no credential file and no registry is read.
  Client(std::optional<std::filesystem::path> app_dir, std::string base_url, Hooks hooks = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const ClientHooks::WallClock& wall_clock() const { return hooks_.wall_now; }
  // The clock that call budgets are measured on.
  const std::function<login::Clock::time_point()>& clock() const { return hooks_.now; }

  const std::optional<std::filesystem::path>& app_dir() const { return app_dir_; }

  // A failed request's sentence, and whether the service may have carried it
  // out all the same: a write whose answer is a redirect, a server error
  // (500 or above) or unreadable, or that got none after it may have left.
  // A refusal (400 to 499) and a write that never left are not in doubt.
  struct Failure {
    std::string text;
    bool outcome_unknown = false;
    FailureKind kind = FailureKind::service;

    // The text, followed by the sentence that forbids a retry when the
    // outcome is unknown.
    std::string text_with(std::string_view sentence) const {
      return outcome_unknown ? text + " " + std::string(sentence) : text;
    }

    // This server's own limits ended the request or the listing, not the
    // service: what the pages read before decided stands.
    bool own_limit() const { return kind == FailureKind::budget || kind == FailureKind::bound; }
  };

  // One request to base_url + "/" + path with the board (docs false) or Docs
  // credential, a write when it has a body; the response's JSON value ({}
  // for 204) or its failure.
  std::expected<Json, Failure> send(std::string_view method, std::string_view path, bool docs,
                                    const std::optional<Json>& body = std::nullopt) const;
  // A read, bodiless, whose failure is only its sentence: every write goes
  // through send, which tells a refusal from an unknown outcome.
  Result<Json> request(std::string_view method, std::string_view path, bool docs) const;

  // Gives the requests of one tool call client_http::call_budget in all,
  // counted from asked_at, until the returned guard ends: none starts past
  // it, and one in flight gets what is left of it, never more than its own
  // deadline.
  class CallBudget {
   public:
    explicit CallBudget(const Client& client) : client_(client) {}
    CallBudget(const CallBudget&) = delete;
    CallBudget& operator=(const CallBudget&) = delete;
    ~CallBudget() {
      client_.call_ends_.reset();
      client_.call_wrote_ = false;
    }

   private:
    const Client& client_;
  };
  [[nodiscard]] CallBudget budget_call(login::Clock::time_point asked_at) const;

  // The credential a request of that kind would carry now.
  Result<std::string> token(bool docs) const;
  // A larger credential file counts as missing. A real key is a few hundred
  // bytes; the bound keeps the read on every request small whatever lies
  // there, and far below the 1 MiB that libcurl lets a request head hold.
  static constexpr std::size_t max_credential_file_bytes = std::size_t{16} << 10;

  // What a taker of pages asks for after each: the next page, or none, when
  // what it keeps or shows of the pages would not fit.
  enum class Paging { next, stop };
  // Takes each page's items in page order, free to move them out.
  using ItemPages = std::function<Paging(std::vector<Json>& items)>;
  // How a walk over a listing's pages ended: every page read, or its taker
  // stopped it.
  enum class WalkEnd { complete, stopped };
  using Walk = std::expected<WalkEnd, Failure>;
  // A list the service answered, or why not.
  using List = std::expected<std::vector<Json>, Failure>;

  // Every page of a project's work items, optionally scoped to one board,
  // handed to take one at a time: only what take keeps outlives its page.
  Walk each_item_page(std::string_view project_id, std::optional<std::string_view> board_id, std::string_view include,
                      const ItemPages& take) const;
  List pages(std::string_view project_id) const;
  List boards(std::string_view project_id) const;
  // The account's projects with "repoPath" merged from the local registry.
  List projects() const;

  // One sign-in action: "start", "poll" or "cancel".
  Result<Json> login(std::string_view action) const;
  // POST to a device sign-in endpoint, without credential.
  Result<Json> device_request(std::string_view path, const Json& body) const;

  // Drops the in-memory credential and any pending sign-in.
  void reset_auth() const { auth_ = {}; }
  // For tests only: the sign-in state.
  const login::Auth& TEST_auth() const { return auth_; }
  // Reaps the URL launchers that a sign-in left running and that have ended
  // since; no other child.
  void reap_launchers() const { login::reap_ended(launchers_); }

 private:
  struct Transport;

  // One exchange with exactly these header lines (plus the JSON content type
  // when there is a body), through hooks_.transport or on a fresh libcurl
  // connection.
  HttpAnswer exchange(std::string_view method, std::string_view path, std::vector<std::string> headers,
                      const std::optional<Json>& body) const;

  // Whether the tool call under way has used up its budget.
  bool call_spent() const;

  std::optional<std::filesystem::path> app_dir_;
  std::string base_url_;
  Hooks hooks_;
  // Single-threaded interior mutability: the sign-in state changes through a
  // shared Client.
  mutable login::Auth auth_;
  mutable std::optional<login::Clock::time_point> call_ends_;  // of the tool call under way
  // Whether a write of the call under way was carried out or may have been.
  mutable bool call_wrote_ = false;
  // Apart from auth_, which a reset drops: a launcher is reaped all the same.
  mutable login::Launchers launchers_;
  std::unique_ptr<Transport> transport_;
};
