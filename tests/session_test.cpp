/*
 * Tests session_context, which on each call resolves a Session's consent, project and board
 * against a fake service and returns a status whose object and printed text must agree. The
 * SessionResolution fixture serves three projects and their boards from mutable members that the
 * fake reads at request time, so a test can change the lists between calls. call checks the
 * printed text against the object, word reduces a result to its status or error text, and
 * take_lines returns and clears the recorded requests. The tests walk through consent, selection,
 * environment and workspace choices, bound work items, loss of authentication, and how statuses
 * share or free the board records they hold.
 */
#include "session.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "build_config.hpp"
#include "context.hpp"
#include "environment.hpp"
#include "failing_allocation.hpp"
#include "fake_service.hpp"
#include "temp_dir.hpp"

namespace {

using fake::Reply;
using Lines = std::vector<std::string>;

// The request lines the fake records, as take_lines returns them.
const std::string projects_line = "GET board/projects";
std::string boards_line(const std::string& project) { return "GET board/projects/" + project + "/boards"; }

// Three projects: P1 with one board, P2 with three, P3 with none. Tests change
// the lists between calls; the fake reads them when a request arrives.
class SessionResolution : public ::testing::Test {
 protected:
  TempDir app;
  fake::Service service;
  // The client's clock reads this member, so a test moves time forward by changing it.
  login::Clock::time_point now = login::Clock::now();
  Client client{app.path(), service.base_url(),
                ClientHooks{.now = [this] { return now; }, .open_browser = [](const std::string&) { return true; }}};
  Session session;

  Json projects = Json::array({Json{{"id", "P1"}, {"name", "Alpha"}}, Json{{"id", "P2"}, {"name", "Beta"}},
                               Json{{"id", "P3"}, {"name", "Gamma"}}});
  std::map<std::string, Json> boards = {
      {"P1", Json::array({Json{{"id", "B1"}, {"name", "Main"}}})},
      {"P2", Json::array({Json{{"id", "B2a"}, {"name", "One"}}, Json{{"id", "B2b"}, {"name", "Two"}},
                          Json{{"id", "B2c"}, {"name", "Three"}}})},
      {"P3", Json::array()},
  };
  Json items = Json::array();
  std::optional<Reply> projects_failure;  // answers every project-list request when set
  std::optional<Reply> boards_failure;    // answers every board-list request when set

  SessionResolution() {
    // A credential is stored before any call, so requests are authenticated unless a test removes
    // or changes the file.
    app.write("board-token.txt", "board-credential\n");
    service.on("GET", "board/projects",
               [this](const fake::Request&) { return projects_failure.value_or(Reply::json(projects)); });
    for (const char* id : {"P1", "P2", "P3"}) {
      // id points at a string literal, which lasts for the whole program, so capturing the pointer
      // is enough.
      service.on("GET", "board/projects/" + std::string(id) + "/boards", [this, id](const fake::Request&) {
        return boards_failure.value_or(Reply::json(Json{{"boards", boards[id]}}));
      });
    }
    // Only P2 answers the work-item request, the one the bound-item tests expect.
    service.on("GET", "board/projects/P2/work-items?limit=100&include=comments", [this](const fake::Request&) {
      return Reply::json(Json{{"items", items}});
    });
  }

  // The status as an object, checked against the text the tool prints.
  Result<Json> call(const Json& arguments) {
    auto status = session_context(session, client, arguments);
    if (!status) return std::unexpected(status.error());
    Json object = status->TEST_json();
    // printed() is the text the tool returns, and it must equal the compact print of TEST_json, so
    // the two cannot drift apart.
    EXPECT_EQ(status->printed().value_or("not printed"), json_text::compact(object));
    return object;
  }
  // The status word, or "error: " and the error text.
  std::string word(const Json& arguments) {
    auto outcome = call(arguments);
    // Errors carry an "error: " prefix, so one string comparison checks either outcome.
    return outcome ? context::field(*outcome, "status") : "error: " + outcome.error();
  }
  Lines take_lines() {
    // Returning the lines and then clearing them makes each check see only the requests of the
    // calls since the previous take.
    Lines lines = service.lines();
    service.clear_requests();
    return lines;
  }
  static Json enable(const char* project_id = nullptr, const char* board_id = nullptr) {
    Json arguments = {{"action", "enable"}};
    // A null id leaves that key out entirely, rather than setting it to null.
    if (project_id) arguments["project_id"] = project_id;
    if (board_id) arguments["board_id"] = board_id;
    return arguments;
  }
  static Json select(const char* key, const char* id) { return Json{{"action", "select"}, {key, id}}; }
  static std::vector<std::string> ids(const Json& records) {
    std::vector<std::string> out;
    for (const Json& record : records) out.push_back(context::field(record, "id"));
    return out;
  }
};

TEST_F(SessionResolution, CallSequences) {
  struct Step {
    Json arguments;
    std::string status;
    Lines requests;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Lines p1 = {projects_line, boards_line("P1")};
  const Lines p2 = {projects_line, boards_line("P2")};
  const Lines list = {projects_line};
  // The request lists show what each call sends. A ready session lists the projects and its
  // project's boards again on every call, while a call that meets no consent, or a disabled
  // session, sends nothing.
  const std::vector<Case> cases = {
      {"nothing is sent before consent",
       {{Json::object(), "needs_opt_in", {}},
        {{{"action", "status"}}, "needs_opt_in", {}},
        {select("project_id", "P1"), "needs_opt_in", {}},
        {Json(nullptr), "needs_opt_in", {}}}},
      {"a bad action word is refused before the consent gate",
       {{{{"action", "on"}}, "error: action must be status, enable, disable or select.", {}}}},
      {"enable offers the projects and consent stays",
       {{enable(), "needs_project", list}, {Json::object(), "needs_project", list}}},
      {"a project with one board is ready at once", {{enable("P1"), "ready", p1}, {Json::object(), "ready", p1}}},
      {"several boards ask for a choice",
       {{enable("P2"), "needs_board", p2}, {select("board_id", "B2b"), "ready", p2}, {Json::object(), "ready", p2}}},
      {"project and board in one call", {{enable("P2", "B2c"), "ready", p2}}},
      {"a project without boards", {{enable("P3"), "no_boards", {projects_line, boards_line("P3")}}}},
      {"a board before any project is not looked at", {{enable(nullptr, "B1"), "needs_project", list}}},
      {"disable silences every later call until enable",
       {{enable("P1"), "ready", p1},
        {{{"action", "disable"}}, "disabled", {}},
        {{{"action", "status"}}, "disabled", {}},
        {select("project_id", "P1"), "disabled", {}},
        {{{"action", "frobnicate"}}, "disabled", {}},
        {enable(), "needs_project", list}}},
      {"a refused folder keeps the enable",
       {{{{"action", "enable"}, {"cwd", "relative/dir"}},
         "error: cwd must be an existing absolute workspace "
         "directory.",
         {}},
        {Json::object(), "needs_project", list}}},
      {"a foreign board drops the whole choice",
       {{enable("P1", "B2a"), "error: Board does not belong to the selected project.", p1},
        {Json::object(), "needs_project", list}}},
      {"an unknown project is refused",
       {{enable("P9"), "error: Project is not accessible to the authenticated account.", list}}},
      {"selecting another project forgets the board",
       {{enable("P1"), "ready", p1}, {select("project_id", "P2"), "needs_board", p2}}},
  };
  // Each case starts from a new session, with no sign-in held and no recorded requests, so no case
  // leaks into the next; each step's requests are checked and then cleared.
  for (const Case& c : cases) {
    session = Session{};
    client.reset_auth();
    service.clear_requests();
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      EXPECT_EQ(word(step.arguments), step.status) << c.name << ", step " << i + 1;
      EXPECT_EQ(take_lines(), step.requests) << c.name << ", step " << i + 1;
    }
  }
}

TEST_F(SessionResolution, StatusObjectsCarryTheirLists) {
  auto outcome = call(enable());
  ASSERT_TRUE(outcome);
  // needs_project lists every project and has neither boards nor question.
  EXPECT_EQ(ids((*outcome)["projects"]), (std::vector<std::string>{"P1", "P2", "P3"}));
  EXPECT_FALSE(outcome->contains("boards"));
  EXPECT_FALSE(outcome->contains("question"));

  outcome = call(select("project_id", "P2"));
  ASSERT_TRUE(outcome);
  // needs_board lists the project's boards, an empty projects list and the instruction to select a
  // board.
  EXPECT_EQ(ids((*outcome)["boards"]), (std::vector<std::string>{"B2a", "B2b", "B2c"}));
  EXPECT_TRUE((*outcome)["projects"].empty());
  EXPECT_EQ((*outcome)["instruction"],
            "Ask the user to choose a board from the returned options, then call "
            "veltrun_session(action=select, board_id=...).");

  outcome = call(select("project_id", "P3"));
  ASSERT_TRUE(outcome);
  EXPECT_EQ((*outcome)["boards"], Json::array());

  outcome = call(select("project_id", "P1"));
  ASSERT_TRUE(outcome);
  // The whole ready object, its keys in sorted order, with cwd null because none was given.
  EXPECT_EQ(json_text::compact(*outcome),
            R"({"board":{"id":"B1","name":"Main"},"boards":[{"id":"B1","name":"Main"}],"cwd":null,)"
            R"("instruction":"Use this session's project and board. Directory or app selection changes must not )"
            R"(reroute this session.","project":{"id":"P1","name":"Alpha"},"projects":[],)"
            R"("source":"session selection","status":"ready"})");
  EXPECT_EQ(*session.board, boards["P1"][0]);

  // With the list emptied and a new session, enable gives no_projects, still without a boards
  // member.
  projects = Json::array();
  session = Session{};
  outcome = call(enable());
  ASSERT_TRUE(outcome);
  EXPECT_EQ((*outcome)["status"], "no_projects");
  EXPECT_FALSE(outcome->contains("boards"));
}

TEST_F(SessionResolution, MissingOrExpiredCredentialIsNeedsAuth) {
  TempDir workspace;
  std::filesystem::remove(app.path() / "board-token.txt");
  // With no credential file, enable and its cwd are still recorded, and the status is needs_auth
  // with no request sent.
  auto outcome = call({{"action", "enable"}, {"cwd", workspace.path().string()}});
  ASSERT_TRUE(outcome);
  EXPECT_EQ((*outcome)["status"], "needs_auth");
  EXPECT_TRUE((*outcome)["instruction"].get<std::string>().starts_with("Authentication is missing or expired."));
  EXPECT_TRUE(take_lines().empty()) << "no credential, no request";
  EXPECT_TRUE(session.opted_in);
  EXPECT_EQ(session.cwd, std::optional<std::string>(workspace.path().string()));

  // A revoked credential while the boards are read keeps the project chosen before it.
  app.write("board-token.txt", "board-credential");
  // Only the board-list requests now answer 401; the project list still succeeds.
  boards_failure = Reply::json(Json{{"message", "expired"}}, 401);
  EXPECT_EQ(word(select("project_id", "P1")), "needs_auth");
  EXPECT_EQ(take_lines(), (Lines{projects_line, boards_line("P1")}));
  ASSERT_TRUE(session.project);
  EXPECT_EQ(context::field(*session.project, "id"), "P1");
  EXPECT_EQ(session.source, "session selection");
}

TEST_F(SessionResolution, OtherFailuresLeaveTheSessionAsItWas) {
  // A ready session with a bound item, saved so later errors can be compared against it.
  ASSERT_EQ(word(enable("P2", "B2b")), "ready");
  session.work_item = "DB-7";
  const Session before = session;
  // A board of another project is refused; project, board, bound item and source all stay as they
  // were.
  EXPECT_EQ(word(Json{{"project_id", "P1"}, {"board_id", "B2a"}}),
            "error: Board does not belong to the selected project.");
  EXPECT_EQ(session.project, before.project);
  EXPECT_EQ(session.board, before.board);
  EXPECT_EQ(session.work_item, "DB-7");
  EXPECT_EQ(session.source, before.source);

  projects_failure = Reply::json(Json{{"message", "down"}}, 503);
  // The error names the HTTP status, the method and path, and the message from the reply body.
  EXPECT_EQ(word(enable()), "error: Veltrun API returned HTTP 503 for GET board/projects: down");
  EXPECT_EQ(session.board, before.board);
}

TEST_F(SessionResolution, SelectedProjectMustStillBeListed) {
  ASSERT_EQ(word(enable("P1")), "ready");
  take_lines();
  // Removes P1, the chosen project, from the list the fake serves.
  projects.erase(0);
  const std::string gone =
      "error: Selected project is not accessible to the authenticated account. Select another project explicitly.";
  EXPECT_EQ(word(Json::object()), gone);
  EXPECT_EQ(word(Json::object()), gone);
  // Each failing call sends only the project-list request, never P1's boards.
  EXPECT_EQ(take_lines(), (Lines{projects_line, projects_line}));
  // Choosing a listed project explicitly gets past the error.
  EXPECT_EQ(word(select("project_id", "P2")), "needs_board");
}

TEST_F(SessionResolution, RemovedBoardIsAnErrorUntilAnotherIsChosen) {
  ASSERT_EQ(word(enable("P2", "B2b")), "ready");
  boards["P2"] = Json::array({Json{{"id", "B2a"}, {"name", "One"}}, Json{{"id", "B2c"}, {"name", "Three"}}});
  const std::string gone = "error: The selected board is no longer available. Select a board explicitly.";
  // With B2b gone from P2's list, every call errors, status included, until another board is
  // chosen.
  EXPECT_EQ(word(Json::object()), gone);
  EXPECT_EQ(word({{"action", "status"}}), gone);
  EXPECT_EQ(context::field(*session.board, "id"), "B2b") << "the session keeps the board it had";
  EXPECT_EQ(word(select("board_id", "B2c")), "ready");

  // A listed board is refreshed from the list on every call.
  boards["P2"][1]["name"] = "Renamed";
  EXPECT_EQ(word(Json::object()), "ready");
  EXPECT_EQ(context::field(*session.board, "name"), "Renamed");
}

TEST_F(SessionResolution, EnvironmentChoosesProjectAndBoard) {
  {
    // The environment names both a project and a board, so an empty call needs no choice from the
    // user.
    const Environment env{.project = "P2", .board = "B2c"};
    session = Session::from_env(env);
    auto outcome = call(Json::object());
    ASSERT_TRUE(outcome);
    EXPECT_EQ((*outcome)["status"], "ready");
    EXPECT_EQ((*outcome)["source"], "VELTRUN_PROJECT");
    EXPECT_EQ(context::field(*session.board, "id"), "B2c");
    EXPECT_TRUE(session.opted_in);

    session = Session::from_env(env);
    // Here the select names P2 itself, so the environment's board is not applied and the user is
    // asked to choose.
    EXPECT_EQ(word(select("project_id", "P2")), "needs_board") << "VELTRUN_BOARD only follows VELTRUN_PROJECT";
  }
  {
    session = Session::from_env({.project = "P2", .board = "B9"});
    // An unlisted board from the environment gives the same error as an explicit foreign board.
    EXPECT_EQ(word(Json::object()), "error: Board does not belong to the selected project.");
  }
  session = Session::from_env({.project = "P9"});
  // An unlisted project from the environment has its own error, naming the variable.
  EXPECT_EQ(word(Json::object()), "error: VELTRUN_PROJECT is not accessible; explicitly select an available project.");
}

TEST_F(SessionResolution, BoundWorkItemChoosesTheBoard) {
  // Items are matched by key, id or reference: DB-9 is an item's id, R-3 a reference, DUP the key
  // of two items, W0 matches nothing, and LOST points at a board P2 does not list.
  items = Json::array({
      Json{{"id", "W1"}, {"key", "DB-7"}, {"boardId", "B2b"}},
      Json{{"id", "DB-9"}, {"key", "K-9"}, {"boardId", "B2c"}},
      Json{{"id", "W3"}, {"reference", "R-3"}, {"boardId", "B2a"}},
      Json{{"id", "W4"}, {"key", "DUP"}, {"boardId", "B2a"}},
      Json{{"id", "W5"}, {"key", "DUP"}, {"boardId", "B2c"}},
      Json{{"id", "W6"}, {"key", "LOST"}, {"boardId", "B-gone"}},
  });
  struct Case {
    std::string bound;
    std::string outcome;  // the board id, or the error
  };
  const std::vector<Case> cases = {
      {"DB-7", "B2b"},
      {"DB-9", "B2c"},
      {"R-3", "B2a"},
      {"DUP", "error: The session's bound work item is missing or ambiguous. Pass an explicit project and board."},
      {"W0", "error: The session's bound work item is missing or ambiguous. Pass an explicit project and board."},
      {"LOST", "error: Bound work item's board is unavailable."},
  };
  // The bound item is looked up only for a project that nobody chose explicitly.
  const Environment env{.project = "P2"};
  for (const Case& c : cases) {
    session = Session::from_env(env);
    session.work_item = c.bound;
    service.clear_requests();
    const std::string status = word(Json::object());
    EXPECT_EQ(status.starts_with("error") ? status : context::field(*session.board, "id"), c.outcome) << c.bound;
    // Every case, whether it succeeds or fails, asks for the projects, then P2's boards, then its
    // work items.
    EXPECT_EQ(take_lines(),
              (Lines{projects_line, boards_line("P2"), "GET board/projects/P2/work-items?limit=100&include=comments"}))
        << c.bound;
  }

  session = Session::from_env(env);
  session.work_item = "DB-7";
  ASSERT_EQ(word(Json::object()), "ready");
  take_lines();
  // Selecting the board the item already chose keeps the bound item and sends no work-item
  // request.
  EXPECT_EQ(word(select("board_id", "B2b")), "ready");
  EXPECT_EQ(session.work_item, "DB-7") << "the same board keeps the bound item";
  EXPECT_EQ(take_lines(), (Lines{projects_line, boards_line("P2")})) << "once a board is chosen, no item look-up";
  // Choosing a different board clears the bound item, leaving it empty.
  EXPECT_EQ(word(select("board_id", "B2a")), "ready");
  EXPECT_EQ(session.work_item, "") << "another board forgets it";
}

// Listed records are matched by their ids as field reads them: a board listed
// without an id answers to an empty id.
TEST_F(SessionResolution, BoardsWithoutAnIdMatchAnEmptyId) {
  const Json nameless = {{"name", "Nameless"}};
  struct Case {
    const char* name;
    Json boards;
    std::string bound;               // the session's bound work item
    std::vector<std::string> words;  // the status of each call, or the error
  };
  const std::string unavailable = "error: Bound work item's board is unavailable.";
  // Item NB-1 has no boardId, so it matches the board whose id reads as empty; when only B2a is
  // listed, no board matches and the item's board is unavailable.
  const std::vector<Case> cases = {
      {"a selected board without an id is still listed", Json::array({nameless}), "", {"ready", "ready"}},
      {"an item without boardId finds the board without an id",
       Json::array({Json{{"id", "B2a"}}, nameless}),
       "NB-1",
       {"ready", "ready"}},
      {"an item without boardId finds no board with an id", Json::array({Json{{"id", "B2a"}}}), "NB-1", {unavailable}},
  };
  items = Json::array({Json{{"id", "W7"}, {"key", "NB-1"}}});
  // A project nobody chose explicitly, so that the bound item is looked up.
  const Environment env{.project = "P2"};
  for (const Case& c : cases) {
    session = Session::from_env(env);
    session.work_item = c.bound;
    boards["P2"] = c.boards;
    for (std::size_t i = 0; i < c.words.size(); ++i) {
      EXPECT_EQ(word(Json::object()), c.words[i]) << c.name << ", call " << i + 1;
    }
    // The session's board is checked only for cases that end ready.
    if (c.words.back() == "ready") {
      EXPECT_EQ(*session.board, nameless) << c.name;
    }
  }
}

TEST_F(SessionResolution, WorkspaceFolderThroughTheRegistry) {
  TempDir disk;
  const auto repo = disk.path() / "repo";
  std::filesystem::create_directories(repo / "src");
  std::filesystem::create_directory_symlink(repo, disk.path() / "alias");
  // projects.json in the app folder ties P1 to the real repo path.
  app.write("projects.json", json_text::compact(Json::array({Json{{"id", "P1"}, {"repoPath", repo.string()}}})));

  // The cwd goes through a symlink and into a subfolder; P1 still matches, so the link is followed
  // and a folder below the repo counts.
  session.cwd = (disk.path() / "alias" / "src").string();
  auto outcome = call(enable());
  ASSERT_TRUE(outcome);
  EXPECT_EQ((*outcome)["status"], "ready");
  EXPECT_EQ((*outcome)["source"], "workspace folder");
  EXPECT_EQ(context::field(*session.project, "repoPath"), repo.string());

  // A folder deleted since it was given matches nothing: every project is offered.
  session = Session{};
  session.cwd = (disk.path() / "alias" / "src").string();
  // With the repo deleted, the same cwd matches no project and all three are offered.
  std::filesystem::remove_all(repo);
  outcome = call(enable());
  ASSERT_TRUE(outcome);
  EXPECT_EQ((*outcome)["status"], "needs_project");
  EXPECT_EQ(ids((*outcome)["projects"]), (std::vector<std::string>{"P1", "P2", "P3"}));
}

TEST_F(SessionResolution, DisableDropsTheSignInState) {
  service.on("POST", "device/authorize",
             Reply::json(Json{{"device_code", "dev-1"},
                              {"user_code", "ABCD-EFGH"},
                              {"verification_uri_complete",
                               "https://" + std::string(build_config::service_host) + "/app/device?code=ABCD-EFGH"},
                              {"expires_in", 600},
                              {"interval", 1}}));
  service.on("POST", "device/token", Reply::json(Json{{"status", "approved"}, {"key", "vlt_live_memory"}}));
  // Start, then a poll two seconds later that gets a token, then start again, so a token and a
  // pending login are held at once.
  ASSERT_TRUE(client.login("start"));
  now += std::chrono::seconds(2);
  ASSERT_TRUE(client.login("poll"));
  ASSERT_TRUE(client.login("start"));
  ASSERT_TRUE(client.TEST_auth().token && client.TEST_auth().pending);

  // disable clears both the token and the pending login.
  EXPECT_EQ(word({{"action", "disable"}}), "disabled");
  EXPECT_FALSE(client.TEST_auth().token);
  EXPECT_FALSE(client.TEST_auth().pending);

  // Every call that finds the session disabled empties it again.
  ASSERT_TRUE(client.login("start"));
  EXPECT_EQ(word(Json::object()), "disabled");
  EXPECT_FALSE(client.TEST_auth().pending);
}

}  // namespace

namespace {

// Objects of one member that holds an empty object: each two values are
// some 240 bytes once parsed, the most a short text costs.
Json dense_values(std::size_t objects) { return Json::array_t(objects, Json{{"a", Json::object()}}); }

// As many as one answer may hold beside a few values of its own.
constexpr std::size_t dense_objects = client_http::max_answer_values / 2 - 16;

// What parsing the text alone holds at its peak.
std::size_t parsed_peak(const std::string& text) {
  // Measures the heap peak while heap is alive; value is kept in scope so the parsed text counts
  // toward the peak.
  failing_allocation::HeapPeak heap;
  const auto value = json_text::parse(text);
  return heap.peak();
}

// A resolution holds the board list just read beside the board the session
// kept, and the status shares and prints both: none of them is copied.
TEST_F(SessionResolution, DenseBoardIsHeldOnceAcrossResolutions) {
  Json board = {{"id", "B1"}, {"name", "Main"}, {"dense", dense_values(dense_objects)}};
  boards["P1"] = Json::array({board});
  // parsed is the peak for parsing the board list as the service sends it; staying under twice
  // that leaves no room for another copy of the list or the board.
  const std::size_t parsed = parsed_peak(json_text::compact(Json{{"boards", boards["P1"]}}));
  ASSERT_EQ(word(enable("P1", "B1")), "ready");
  for (const char* action : {"status", "select"}) {
    failing_allocation::HeapPeak heap;
    auto status = session_context(session, client, Json{{"action", action}});
    ASSERT_TRUE(status) << status.error();
    EXPECT_TRUE(status->printed()) << action;
    // Checked for both status and select, each of which reads the list and prints the status.
    EXPECT_LT(heap.peak(), parsed * 2) << action;
  }
  EXPECT_EQ(*session.board, board);
}

}  // namespace

namespace {

// The session keeps its board, not the list it came in: the boards not
// chosen go with the status that prints them.
TEST_F(SessionResolution, BoardsNotChosenAreFreedWithTheStatus) {
  ASSERT_EQ(word(enable("P2", "B2b")), "ready");
  // Watches board B2a, which the session did not choose, to see when it is freed.
  std::weak_ptr<const Json> other;
  {
    auto status = session_context(session, client, Json{{"action", "status"}});
    ASSERT_TRUE(status && status->boards) << (status ? "no boards" : status.error());
    ASSERT_EQ(status->boards->size(), 3u);
    // Element 1 and session.board are the same shared record, not equal copies.
    EXPECT_EQ(status->boards->at(1), session.board);
    other = status->boards->at(0);
  }
  // Once the status is gone nothing else holds B2a, so it has been freed.
  EXPECT_TRUE(other.expired());
  EXPECT_EQ(context::field(*session.board, "id"), "B2b");
}

// A board listed again unchanged is the record the session holds; a changed
// one replaces it. Projects chosen again alike.
TEST_F(SessionResolution, UnchangedRecordsAreKeptOnce) {
  ASSERT_EQ(word(enable("P2", "B2b")), "ready");
  // Saved before re-selecting the same project and board, to check that the session keeps the
  // records it already holds.
  const Record project = session.project;
  const Record board = session.board;
  ASSERT_EQ(word({{"action", "select"}, {"project_id", "P2"}, {"board_id", "B2b"}}), "ready");
  EXPECT_EQ(session.project, project);
  EXPECT_EQ(session.board, board);

  boards["P2"][1]["name"] = "Renamed";
  projects[1]["name"] = "Beta 2";
  ASSERT_EQ(word({{"action", "select"}, {"project_id", "P2"}}), "ready");
  // After the rename, the board and project are replaced by records equal to the new listings.
  EXPECT_NE(session.board, board);
  EXPECT_EQ(*session.board, boards["P2"][1]);
  EXPECT_EQ(*session.project, projects[1]);
}

}  // namespace
