/*
 * Tests call_tool, which routes a named tool call through a Session and a Client to a fake HTTP
 * service. The Dispatch fixture sets up a temporary app directory holding a board credential, a
 * fake service that answers the project, board, work-item listing and comment routes, and a fresh
 * Session. Most tests call make_ready first, so the session is enabled on project P1 and past the
 * gate. Each check compares the returned text and the request lines the fake recorded, and
 * take_lines resets that record. A second group measures the heap peak of one get_work_item call
 * as its answers grow dense.
 */
#include "dispatch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "context.hpp"
#include "failing_allocation.hpp"
#include "fake_service.hpp"
#include "shortcuts.hpp"
#include "temp_dir.hpp"
#include "tool_outcome.hpp"
#include "tool_table.hpp"
#include "workflow.hpp"

namespace {

using fake::Reply;
using Lines = std::vector<std::string>;

// The listing the dispatcher is expected to request for work items: project P1 and board B1, with
// comments included. The fixture answers it from the mutable items member.
const std::string items_target = "board/projects/P1/work-items?limit=100&include=comments&boardId=B1";
const std::string item_list = "GET " + items_target;
// The two requests a ready session's gate makes before each gated tool runs: the project list,
// then the selected project's boards. Most expected request logs start with these two lines.
const Lines gate = {"GET board/projects", "GET board/projects/P1/boards"};
// The framing text placed before every successful gated answer, naming the resolved project and
// board and how they were chosen.
const std::string header = "Project: Alpha (P1)\nBoard: Main (B1)\nResolved by: session selection\n";

// Returns a copy of first with more appended. Expected request logs can then read as the gate
// followed by the tool's own requests.
Lines then(Lines first, const std::vector<std::string>& more) {
  first.insert(first.end(), more.begin(), more.end());
  return first;
}

// Members are built in declaration order. The temporary directory and the fake service must exist
// before client is given their path and base URL.
class Dispatch : public ::testing::Test {
 protected:
  TempDir app;
  fake::Service service;
  Client client{app.path(), service.base_url()};
  Session session;
  // Four items that exercise selection. W1 is keyed DB-7, and W2 has only a reference, R-2. W 3
  // has a space in its id, which the tests expect to be refused as an invalid identifier. DB-10
  // has no id at all.
  Json items = Json::array({
      Json{{"id", "W1"}, {"key", "DB-7"}, {"title", "Retry flow"}, {"boardId", "B1"}, {"assigneeUserId", "u"}},
      Json{{"id", "W2"}, {"reference", "R-2"}, {"boardId", "B1"}},
      Json{{"id", "W 3"}, {"key", "DB-9"}, {"boardId", "B1"}},
      Json{{"key", "DB-10"}, {"boardId", "B1"}},
  });

  // Projects lists both P1 and P2. Because of that, enabling without a project leaves the session
  // at needs_project rather than choosing one.
  Dispatch() {
    app.write("board-token.txt", "board-credential");
    service.on("GET", "board/projects",
               Reply::json(Json::array({Json{{"id", "P1"}, {"name", "Alpha"}}, Json{{"id", "P2"}, {"name", "Beta"}}})));
    service.on("GET", "board/projects/P1/boards", Reply::json(Json::array({Json{{"id", "B1"}, {"name", "Main"}}})));
    // The handler captures this and serializes items when the request arrives. A test can
    // therefore change the listing after construction, as ListingFailuresEndTheTool does.
    service.on("GET", items_target, [this](const fake::Request&) { return Reply::json(Json{{"items", items}}); });
    service.on("POST", "board/projects/P1/work-items/W1/comments", Reply::json(Json{{"id", "C1"}}));
    service.on("POST", "board/projects/P1/work-items/W2/comments", Reply::json(Json{{"id", "C2"}}));
  }

  // Runs one tool with the fixture's session and client. arguments defaults to an empty object,
  // which matches a call with no arguments.
  ToolOutcome call(std::string_view name, const Json& arguments = Json::object()) {
    return call_tool(session, client, name, arguments);
  }
  // With one board on P1, enabling with project_id P1 also resolves board B1. The recorded
  // requests are then cleared, so the enable traffic never shows up in later expectations.
  void make_ready() {
    ASSERT_TRUE(call("veltrun_session", {{"action", "enable"}, {"project_id", "P1"}}));
    service.clear_requests();
  }
  // Returns every request line recorded since the last clear and then clears them, so each
  // expectation sees only the traffic of its own call.
  Lines take_lines() {
    Lines lines = service.lines();
    service.clear_requests();
    return lines;
  }
  // Folds an outcome into one string, with "error: " prefixed on failures. Success and failure can
  // then be compared in a single EXPECT_EQ.
  static std::string text(const ToolOutcome& outcome) { return outcome ? *outcome : "error: " + outcome.error(); }
};

// Tool names must match exactly. The empty name, changed case and a trailing space are all refused
// with the same message, both before consent and after make_ready. No request is sent in either
// state.
TEST_F(Dispatch, UnknownToolsAreRefusedInAnyState) {
  for (const char* name : {"", "Get_Work_Item", "update_phase ", "no_such_tool", "VELTRUN_SESSION"}) {
    EXPECT_EQ(text(call(name)), "error: Unknown tool: " + std::string(name)) << name;
  }
  make_ready();
  EXPECT_EQ(text(call("Update_Phase", {{"reference", "DB-7"}, {"phase", "review"}})),
            "error: Unknown tool: Update_Phase");
  EXPECT_TRUE(take_lines().empty());
}

// Before opt-in, and again after disable, the login tool answers with the session's status object
// instead of an error. The expected object is built from a Session in the same state, so the test
// does not hard-code its fields.
TEST_F(Dispatch, SignInToolNeedsAnEnabledSession) {
  const std::string before = text(call("veltrun_login", {{"action", "start"}}));
  EXPECT_EQ(before, json_text::compact(Session{}.status("needs_opt_in", {}).TEST_json()));

  ASSERT_TRUE(call("veltrun_session", {{"action", "disable"}}));
  EXPECT_EQ(text(call("veltrun_login", {{"action", "start"}})),
            json_text::compact(session.status("disabled", {}).TEST_json()));
  EXPECT_TRUE(take_lines().empty());

  ASSERT_TRUE(call("veltrun_session", {{"action", "enable"}}));
  take_lines();
  // Once enabled, only the exact lowercase strings start, poll and cancel are accepted. Null,
  // empty text, a number and a capitalised word all fail the same check. Cancel answers a fixed
  // object without contacting the service.
  for (const Json& action : {Json(nullptr), Json(""), Json(7), Json("Start")}) {
    EXPECT_EQ(text(call("veltrun_login", {{"action", action}})), "error: action must be start, poll or cancel.");
  }
  EXPECT_EQ(text(call("veltrun_login", {{"action", "cancel"}})), R"({"status":"cancelled"})");
  EXPECT_TRUE(take_lines().empty());
}

// With no arguments the session tool reports needs_opt_in, and an unknown action is an error.
// Enabling with P1 returns one compact object that begins with the board fields and ends with
// source and status.
TEST_F(Dispatch, SessionToolAnswersCompactObjectsOrErrors) {
  EXPECT_EQ(text(call("veltrun_session")), json_text::compact(Session{}.status("needs_opt_in", {}).TEST_json()));
  EXPECT_EQ(text(call("veltrun_session", {{"action", "later"}})),
            "error: action must be status, enable, disable or select.");
  const std::string ready = text(call("veltrun_session", {{"action", "enable"}, {"project_id", "P1"}}));
  EXPECT_TRUE(ready.starts_with(R"({"board":{"id":"B1","name":"Main"},"boards":[{"id":"B1","name":"Main"}],)"))
      << ready;
  EXPECT_TRUE(ready.ends_with(R"("source":"session selection","status":"ready"})")) << ready;
}

TEST_F(Dispatch, GateAnswersWithTheStatusObjectUntilReady) {
  // Before consent: nothing reaches the service, and the tool's own
  // "action" cannot open the gate.
  auto outcome = call("get_work_item", {{"action", "enable"}, {"reference", "DB-7"}});
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, json_text::compact(Session{}.status("needs_opt_in", {}).TEST_json()));
  EXPECT_FALSE(session.opted_in);
  EXPECT_TRUE(take_lines().empty());

  ASSERT_TRUE(call("veltrun_session", {{"action", "enable"}}));
  take_lines();
  // Enabling without a project stops at needs_project. The gated tool then answers with that
  // status object, listing both projects without the header. It costs only the projects request.
  outcome = call("list_work_items");
  ASSERT_TRUE(outcome);
  const Json status = Json::parse(*outcome);
  EXPECT_EQ(status["status"], "needs_project");
  EXPECT_EQ(status["projects"].size(), 2u);
  EXPECT_FALSE(outcome->starts_with("Project:"));
  EXPECT_EQ(take_lines(), Lines{"GET board/projects"});

  // A disabled session closes the gate at once, without a request.
  make_ready();
  ASSERT_TRUE(call("veltrun_session", {{"action", "disable"}}));
  EXPECT_EQ(text(call("update_phase", {{"reference", "DB-7"}, {"phase", "review"}})),
            json_text::compact(session.status("disabled", {}).TEST_json()));
  EXPECT_TRUE(take_lines().empty());
}

// Each tracking tool asks for its own listing. work_item_time asks for include=events.
// board_summary asks for no include and also fetches the team. list_project_members fetches only
// the team, after the gate.
TEST_F(Dispatch, TrackingToolsGetTheirOwnListings) {
  make_ready();
  const std::string no_include = "board/projects/P1/work-items?limit=100&boardId=B1";
  const std::string with_events = "board/projects/P1/work-items?limit=100&include=events&boardId=B1";
  service.on(
      "GET", no_include,
      Reply::json(Json{
          {"items",
           Json::array({Json{
               {"id", "W1"}, {"boardId", "B1"}, {"phase", "review"}, {"type", "story"}, {"assigneeUserId", "u"}}})}}));
  service.on("GET", with_events,
             Reply::json(Json{{"items", Json::array({Json{{"id", "W 3"}, {"key", "DB-9"}, {"boardId", "B1"}}})}}));
  service.on("GET", "projects/P1/team",
             Reply::json(Json{{"currentUserId", "u"}, {"members", Json::array()}, {"projectId", "P1"}}));

  // The report names no path, so an id the paths would refuse is still reported on.
  EXPECT_EQ(text(call("work_item_time", {{"reference", "DB-9"}})), "error: Invalid or missing history timestamp.");
  EXPECT_EQ(take_lines(), then(gate, {"GET " + with_events}));

  // Assigning DB-9 resolves to the id "W 3" from the ordinary listing, which is then refused as an
  // identifier. So the log ends at the listing with no write.
  EXPECT_EQ(text(call("assign_work_item", {{"reference", "DB-9"}, {"assignee_user_id", nullptr}})),
            "error: Invalid identifier.");
  EXPECT_EQ(take_lines(), then(gate, {item_list})) << "no write for an item the paths refuse";

  // The summary counts come from the single W1 item: a story in review assigned to u, where u
  // matches the team's currentUserId. asOf changes between runs, so only the text around it is
  // checked.
  const std::string summary = text(call("board_summary"));
  EXPECT_TRUE(summary.starts_with(header + "\n{\"asOf\":\"")) << summary;
  EXPECT_TRUE(summary.ends_with(R"(","boardId":"B1","currentUserId":"u","openStories":1,"openStoriesAssignedToYou":1,)"
                                R"("openWorkItems":1,"openWorkItemsAssignedToYou":1})"))
      << summary;
  EXPECT_EQ(take_lines(), then(gate, {"GET " + no_include, "GET projects/P1/team"}));

  EXPECT_EQ(text(call("list_project_members")),
            header + "\n" + R"({"currentUserId":"u","members":[],"projectId":"P1"})");
  EXPECT_EQ(take_lines(), then(gate, {"GET projects/P1/team"}));
}

// Re-registering the boards route with an empty array makes the session's board B1 disappear. The
// gate's message becomes the tool's error, and nothing past the two gate requests is sent.
TEST_F(Dispatch, GateErrorsAreToolErrors) {
  make_ready();
  service.on("GET", "board/projects/P1/boards", Reply::json(Json::array()));
  EXPECT_EQ(text(call("post_comment", {{"reference", "DB-7"}, {"body", "x"}})),
            "error: The selected board is no longer available. Select a board explicitly.");
  EXPECT_EQ(take_lines(), gate);
}

// A success is framed as header, blank line, the tool's text, blank line, then the workflow
// guidance. The extra action and project_id arguments are ignored rather than rejected.
TEST_F(Dispatch, SuccessIsFramedWithHeaderAndGuidance) {
  make_ready();
  const Json arguments = {{"reference", "DB-7"}, {"body", "Started."}, {"action", "disable"}, {"project_id", "P2"}};
  EXPECT_EQ(text(call("post_comment", arguments)),
            header +
                "\nComment posted on DB-7.\n\nWorkflow guidance: This records an outcome; it does not itself "
                "satisfy human acceptance or change phase. Avoid a duplicate comment. UAT/Done require the "
                "applicable human gate.");
  EXPECT_EQ(take_lines(), then(gate, {item_list, "POST board/projects/P1/work-items/W1/comments"}));
  EXPECT_EQ(context::field(*session.project, "id"), "P1") << "the tool's arguments never reach the gate";

  // get_work_item also reads the item's comments and review findings. Its answer is pretty JSON
  // with history, item and reviewFindings, followed by the read_item guidance.
  service.on("GET", "board/projects/P1/work-items/W1/comments", Reply::json(Json::array()));
  service.on("GET", "board/projects/P1/work-items/W1/review-findings", Reply::json(Json{{"findings", 1}}));
  const std::string read = text(call("get_work_item", {{"reference", "W1"}}));
  EXPECT_TRUE(read.starts_with(header + "\n{\n  \"history\": [],\n  \"item\": {\n")) << read;
  EXPECT_TRUE(read.ends_with("  \"reviewFindings\": 1\n}\n\nWorkflow guidance: " + std::string(workflow::read_item)))
      << read;
}

// A bad body is reported as a bare error with no header. The log still shows the listing, because
// the work item is selected before the body is checked.
TEST_F(Dispatch, ErrorsTravelUnframed) {
  make_ready();
  EXPECT_EQ(text(call("post_comment", {{"reference", "DB-7"}, {"body", " "}})), "error: body must not be empty.");
  EXPECT_EQ(take_lines(), then(gate, {item_list})) << "the selection runs before the argument check";
}

// Each case binds session.work_item before posting a comment. A W2 reference posts on R-2, the
// name it is known by. A missing reference or an empty string falls back to the bound item, and an
// empty string with nothing bound is an error. Matching is exact, so " DB-7" and "db-7" miss.
TEST_F(Dispatch, WorkItemSelection) {
  make_ready();
  struct Case {
    Json reference;  // null here means: no "reference" member
    std::string bound;
    std::string outcome;
  };
  auto missing_for = [](const std::string& ref) {
    return "error: Reference '" + ref + "' is missing or ambiguous in the selected scope.";
  };
  const std::vector<Case> cases = {
      {"DB-7", "", "Comment posted on DB-7."},
      {"W2", "DB-7", "Comment posted on R-2."},
      {"R-2", "", "Comment posted on R-2."},
      {5, "DB-7", "error: reference must be a string."},
      {true, "DB-7", "error: reference must be a string."},
      {Json::object(), "DB-7", "error: reference must be a string."},
      {nullptr, "R-2", "Comment posted on R-2."},
      {"", "DB-7", "Comment posted on DB-7."},
      {"", "", "error: A nonempty reference is required."},
      {Json::array({"DB-7"}), "", "error: reference must be a string."},
      {" DB-7", "", missing_for(" DB-7")},
      {"db-7", "DB-7", missing_for("db-7")},
      {"DB-9", "", "error: Invalid identifier."},
      {"DB-10", "", "error: Invalid identifier."},
  };
  for (const Case& c : cases) {
    session.work_item = c.bound;
    Json arguments = {{"body", "Note"}};
    if (!c.reference.is_null()) arguments["reference"] = c.reference;
    const std::string outcome = text(call("post_comment", arguments));
    const std::string label = json_text::compact(c.reference) + " bound to '" + c.bound + "'";
    // Outcomes fall into three groups. A non-string reference fails before any listing, so only
    // the gate appears in the log. Other failures stop after the listing with no write. Successes
    // are checked for their framing only.
    if (c.outcome == "error: reference must be a string.") {
      EXPECT_EQ(outcome, c.outcome) << label;
      EXPECT_EQ(take_lines(), gate) << "no listing for a reference that names nothing: " << label;
    } else if (c.outcome.starts_with("error")) {
      EXPECT_EQ(outcome, c.outcome) << label;
      EXPECT_EQ(take_lines(), then(gate, {item_list})) << "no write after a failed selection: " << label;
    } else {
      EXPECT_TRUE(outcome.starts_with(header + "\n" + c.outcome + "\n\nWorkflow guidance: ")) << label;
      take_lines();
    }
  }
}

// A number or any other value that is not text names no work item: no tool
// that acts on one falls back to the bound item for it, nor lists the board.
TEST_F(Dispatch, AReferenceThatIsNotTextNamesNoItem) {
  // DB-7 is bound first, so a number in reference could have fallen back to it. Every tool that
  // acts on one item instead refuses it after the gate, without listing.
  make_ready();
  session.work_item = "DB-7";
  const char* tools[] = {"get_work_item", "post_comment",     "post_review",   "resolve_finding",
                         "update_phase",  "assign_work_item", "work_item_time"};
  for (const char* tool : tools) {
    EXPECT_EQ(text(call(tool, {{"reference", 15}, {"body", "Note"}})), "error: reference must be a string.") << tool;
    EXPECT_EQ(take_lines(), gate) << tool;
  }
  // An explicit null reference is treated like an absent one and uses the bound item, unlike the
  // number above.
  const std::string posted = text(call("post_comment", {{"reference", nullptr}, {"body", "Note"}}));
  EXPECT_TRUE(posted.starts_with(header + "\nComment posted on DB-7.")) << "null names nothing: " << posted;
}

// An item from board B2 appears in the listing for board B1. The tool fails with a scope error,
// and no phase update follows the listing.
TEST_F(Dispatch, ListingFailuresEndTheTool) {
  make_ready();
  items.push_back(Json{{"id", "W9"}, {"key", "DB-99"}, {"boardId", "B2"}});
  EXPECT_EQ(text(call("update_phase", {{"reference", "DB-7"}, {"phase", "review"}})),
            "error: Board scope mismatch in API response; refusing to read or write across boards.");
  EXPECT_EQ(take_lines(), then(gate, {item_list}));
}

// The guidance framed after the tool of that exact name, "" for none.
std::string_view guidance(std::string_view name) {
  // An unknown name yields no row and so an empty view. That view cannot be told apart from a row
  // whose guidance is empty.
  const auto row = tool_table::row(name);
  return row ? (*row)->guidance : "";
}

// The writing tools post_comment and post_review share one guidance text, and so do the two doc
// page writers. The listed read-only and tracking tools have none, and neither do a capitalised
// name or the empty name.
TEST(DispatchGuidance, ByExactToolName) {
  EXPECT_EQ(guidance("post_comment"), guidance("post_review"));
  EXPECT_EQ(guidance("create_doc_page"), guidance("update_doc_page"));
  EXPECT_NE(guidance("resolve_finding")
                .find("the Done gate clears \u2014 Done itself remains a human "
                      "decision."),
            std::string_view::npos);
  EXPECT_NE(guidance("update_phase").find("(vlt/<key>-<slug>)"), std::string_view::npos);
  for (const char* name : {"get_work_item", "get_doc_page", "create_work_item", "update_phase", "resolve_finding"}) {
    EXPECT_FALSE(guidance(name).empty()) << name;
  }
  for (const char* name : {"list_work_items", "project_context", "list_doc_pages", "board_summary",
                           "list_project_members", "assign_work_item", "work_item_time", "Update_Phase", ""}) {
    EXPECT_TRUE(guidance(name).empty()) << name;
  }
}

}  // namespace

namespace {

// Objects of one member that holds an empty object, the most a short text
// costs once parsed: as many as let the item, its history and its findings
// still fit in one reply together.
Json dense_values() { return Json::array_t(max_reply_bytes / 160, Json{{"a", Json::object()}}); }

// Which answers of a get_work_item call are dense; the others are small.
struct DenseAnswers {
  // Each flag makes that answer carry the dense array instead of an empty one.
  bool board = false;
  bool item = false;
  bool comments = false;
  bool findings = false;
};

// The heap peak of one get_work_item call in a ready session, its gate
// included, and its text.
std::pair<std::size_t, std::string> get_work_item_peak(const DenseAnswers& dense_in) {
  // The dense array is built once and copied into whichever replies are marked dense.
  const Json dense = dense_values();
  const auto maybe_dense = [&dense](bool is_dense) { return is_dense ? dense : Json::array(); };
  const std::string path = "board/projects/P1/work-items/W1";
  // Each measurement builds its own app directory, service, client and session, so two
  // measurements share no state.
  TempDir app;
  app.write("board-token.txt", "board-credential");
  fake::Service service;
  service.on("GET", "board/projects", Reply::json(Json::array({Json{{"id", "P1"}, {"name", "Alpha"}}})));
  service.on("GET", "board/projects/P1/boards",
             Reply::json(Json::array({Json{{"id", "B1"}, {"name", "Main"}, {"dense", maybe_dense(dense_in.board)}}})));
  const Json item = {{"id", "W1"}, {"key", "DB-7"}, {"boardId", "B1"}, {"dense", maybe_dense(dense_in.item)}};
  service.on("GET", items_target, Reply::json(Json{{"items", Json::array({item})}}));
  service.on("GET", path + "/comments", Reply::json(Json{{"comments", maybe_dense(dense_in.comments)}}));
  service.on("GET", path + "/review-findings", Reply::json(Json{{"findings", maybe_dense(dense_in.findings)}}));
  Client client(app.path(), service.base_url());
  Session session;
  // Enabling runs before HeapPeak is created. The project and board the session keeps are
  // allocated before the measurement starts.
  EXPECT_TRUE(call_tool(session, client, "veltrun_session", {{"action", "enable"}, {"project_id", "P1"}}));

  // The peak is read right after the call returns, before the outcome's text is copied into the
  // returned pair.
  failing_allocation::HeapPeak heap;
  const ToolOutcome outcome = call_tool(session, client, "get_work_item", {{"reference", "DB-7"}});
  const std::size_t peak = heap.peak();
  EXPECT_TRUE(outcome) << outcome.error();
  return {peak, outcome.value_or("")};
}

// Four answers at the bound fit the process; the session's project and
// board are two of them, held before the call starts. So the call itself,
// gate and printing included, holds one dense answer at a time: with the
// board, the item, its history and its findings all dense it peaks below
// twice the call whose history alone is dense. Measured against the same
// call, the figure holds whatever the standard library's growth.
TEST(DispatchPeak, GetWorkItemHoldsOneAnswerAtATime) {
  const auto [one, one_text] = get_work_item_peak({.comments = true});
  const auto [all, all_text] = get_work_item_peak({.board = true, .item = true, .comments = true, .findings = true});
  EXPECT_LT(all, 2 * one) << "one dense answer: " << one;
  // The dense findings appear pretty-printed in the all-dense output. This shows the call printed
  // its dense answers rather than stopping early.
  EXPECT_NE(all_text.find("\"reviewFindings\": [\n    {\n      \"a\": {}"), std::string::npos);
}

}  // namespace
