/*
 * Tests the work-item tools against a fake service. The fixture writes a board token into a
 * temporary app directory, points a Client at the fake, and runs each tool on item DB-7 at
 * item_path. sent() drains the fake's recorded exchanges, so each check sees only the requests
 * made since the previous drain, and many tests depend on that. The cases cover request bodies,
 * argument checks that stop before any request, service errors passed on, get_work_item's combined
 * read, phase changes with the branch hint and automatic assignment, refused moves to done, and
 * the peak heap use of get.
 */
#include "work_items.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "failing_allocation.hpp"
#include "fake_service.hpp"
#include "temp_dir.hpp"
#include "tool_outcome.hpp"

namespace {

using fake::Reply;
using Tool = ToolOutcome (*)(const Client&, const work_items::Target&, const Json&);
using Lines = std::vector<std::string>;

// Header and signature are never read; the payload is {"sub":"user-1"}.
constexpr const char* board_jwt = "eyJhbGciOiJub25lIn0.eyJzdWIiOiJ1c2VyLTEifQ.signature";
// The path every route and every expected request line is built from; run() passes it with the
// item as the target.
const std::string item_path = "board/projects/P1/work-items/W1";
// This exact body is what an automatic assignment is expected to send; its user-1 is the subject
// of board_jwt.
const std::string assignment_body =
    R"({"assigneeUserId":"user-1","reason":"Auto-assigned: working on it via veltrun-mcp."})";
// Expected only after a move into in_progress. The branch name corresponds to the fixture item's
// key DB-7 and title "Retry flow".
const std::string branch_tail =
    " Branch convention: implement on `vlt/db-7-retry-flow` (record it on the task); use the default branch only "
    "when the operator directs it.";

class WorkItemTools : public ::testing::Test {
 protected:
  TempDir app;
  fake::Service service;
  // Declared after app and service, so both are constructed before the client reads their path and
  // URL.
  Client client{app.path(), service.base_url()};
  // Tests may add or remove assigneeUserId or replace the item outright; run() and get() read the
  // member as it stands at each call.
  Json item = {{"id", "W1"}, {"key", "DB-7"}, {"title", "Retry flow"}, {"boardId", "B1"}, {"comments", Json::array()}};

  // The token file ends in a newline; the first test checks that the bearer header carries the
  // token without it.
  WorkItemTools() { app.write("board-token.txt", std::string(board_jwt) + "\n"); }

  ToolOutcome run(Tool tool, const Json& arguments) {
    return tool(client, work_items::Target{item, item_path}, arguments);
  }
  ToolOutcome get() { return work_items::get(client, item, item_path); }
  // "METHOD target body" of every request since the last call.
  Lines sent() {
    // Recorded lines have the form "METHOD target body", with the body left out when there is
    // none.
    Lines out = service.exchanges();
    // Clearing here makes the next sent() return only the requests of the following call.
    service.clear_requests();
    return out;
  }
  // Unlike outcome_text, a success comes back without a "value: " prefix.
  static std::string text(const ToolOutcome& outcome) { return outcome ? *outcome : "error: " + outcome.error(); }
};

// Covers the body each write sends: comment and summary whitespace is kept, findings default to
// [], a blank note is dropped, and a note is trimmed of Unicode white space.
TEST_F(WorkItemTools, WritesSendTheirBodiesAndReportTheItem) {
  struct Case {
    Tool tool;
    Json arguments;
    std::string request;
    std::string result;
  };
  const std::string comments = "POST " + item_path + "/comments ";
  const std::string verdict = "POST " + item_path + "/review-findings/verdict ";
  const std::string finding = "PATCH " + item_path + "/review-findings/F-1 ";
  const std::vector<Case> cases = {
      {work_items::post_comment,
       {{"body", "  Done here.\n"}},
       comments + R"({"body":"  Done here.\n","source":"agent"})",
       "Comment posted on DB-7."},
      {work_items::post_review,
       {{"verdict", "approve"}, {"summary", " Looks good "}},
       verdict + R"({"findings":[],"summary":" Looks good ","verdict":"approve"})",
       "Review approve posted on DB-7."},
      {work_items::post_review,
       {{"verdict", "request_changes"}, {"summary", "Fix"}, {"findings", {"a", ""}}},
       verdict + R"({"findings":["a",""],"summary":"Fix","verdict":"request_changes"})",
       "Review request_changes posted on DB-7."},
      {work_items::resolve_finding,
       {{"finding_id", "F-1"}, {"status", "fixed"}, {"note", " \t\n"}},
       finding + R"({"status":"fixed"})",
       "Finding F-1 on DB-7 marked fixed."},
      {work_items::resolve_finding,
       {{"finding_id", "F-1"}, {"status", "resolved"}, {"note", " In 4f2c. "}},
       finding + R"({"resolutionNote":"In 4f2c.","status":"resolved"})",
       "Finding F-1 on DB-7 marked resolved."},
      // U+00A0 and U+3000 are White_Space too.
      {work_items::resolve_finding,
       {{"finding_id", "F-1"}, {"status", "dismissed"}, {"note", "\u00a0Not reachable\u3000"}},
       finding + R"({"resolutionNote":"Not reachable","status":"dismissed"})",
       "Finding F-1 on DB-7 marked dismissed."},
  };
  // A 201 with a body, an empty 204 and a 200 object all count as success.
  service.on("POST", item_path + "/comments", Reply::json(Json{{"id", "C1"}}, 201));
  service.on("POST", item_path + "/review-findings/verdict", Reply::empty(204));
  service.on("PATCH", item_path + "/review-findings/F-1", Reply::json(Json::object()));
  for (const Case& c : cases) {
    EXPECT_EQ(text(run(c.tool, c.arguments)), c.result) << c.request;
    // Each case is checked for exactly one request, because sent() also drains the fake.
    EXPECT_EQ(sent(), Lines{c.request});
  }
  run(work_items::post_comment, {{"body", "x"}});
  // The requests were cleared by the loop's last sent(), so index 0 is this comment's POST.
  EXPECT_EQ(service.requests().at(0).header("authorization"), std::string("Bearer ") + board_jwt);
}

TEST_F(WorkItemTools, ArgumentChecksComeBeforeAnyRequest) {
  struct Case {
    Tool tool;
    Json arguments;
    std::string error;
  };
  const std::string blank_body = "body must not be empty.";
  const std::string verdict = "Invalid review verdict.";
  const std::string summary = "summary must not be empty.";
  const std::string findings = "findings must be an array of strings.";
  const std::string status = "Invalid status: use fixed, resolved or dismissed.";
  const std::string note = "Dismissing a finding requires a note explaining why it does not apply.";
  // The cases also fix the order of checks. A missing verdict is reported before an empty summary,
  // and a bad identifier before a bad status. A non-string body counts as blank, and null
  // arguments give "Invalid phase.".
  const std::vector<Case> cases = {
      {work_items::post_comment, Json::object(), blank_body},
      {work_items::post_comment, {{"body", " \n\t\n "}}, blank_body},
      {work_items::post_comment, {{"body", "\u2003\u00a0"}}, blank_body},
      {work_items::post_comment, {{"body", 42}}, blank_body},
      {work_items::post_review, {{"verdict", "Approve"}, {"summary", "x"}}, verdict},
      {work_items::post_review, {{"summary", ""}}, verdict},
      {work_items::post_review, {{"verdict", "approve"}, {"summary", "\u3000"}}, summary},
      {work_items::post_review, {{"verdict", "approve"}, {"summary", "x"}, {"findings", {"a", 1}}}, findings},
      {work_items::post_review, {{"verdict", "approve"}, {"summary", "x"}, {"findings", nullptr}}, findings},
      {work_items::post_review, {{"verdict", "approve"}, {"summary", "x"}, {"findings", "a"}}, findings},
      {work_items::post_review, {{"verdict", "approve"}, {"summary", "x"}, {"findings", Json::object()}}, findings},
      {work_items::resolve_finding, {{"status", "fixed"}}, "Invalid identifier."},
      {work_items::resolve_finding, {{"finding_id", "F/1"}, {"status", "bogus"}}, "Invalid identifier."},
      {work_items::resolve_finding, {{"finding_id", "F 1"}, {"status", "fixed"}}, "Invalid identifier."},
      {work_items::resolve_finding, {{"finding_id", "F1"}, {"status", "Fixed"}}, status},
      {work_items::resolve_finding, {{"finding_id", "F1"}, {"status", "dismissed"}, {"note", " \n"}}, note},
      {work_items::resolve_finding, {{"finding_id", "F1"}, {"status", "dismissed"}}, note},
      {work_items::update_phase, {{"phase", "Done"}}, "Invalid phase."},
      {work_items::update_phase, {{"phase", " done"}}, "Invalid phase."},
      {work_items::update_phase, Json(nullptr), "Invalid phase."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text(run(c.tool, c.arguments)), "error: " + c.error) << json_text::compact(c.arguments);
    // Every rejection happens before the client makes any request.
    EXPECT_TRUE(sent().empty()) << json_text::compact(c.arguments);
  }
}

TEST_F(WorkItemTools, FailedWritesPassTheServiceErrorOn) {
  service.on("POST", item_path + "/comments", Reply::json(Json{{"message", " Locked "}}, 423));
  service.on("POST", item_path + "/review-findings/verdict", Reply::raw(500, "<html>"));
  service.on("PATCH", item_path + "/phase", Reply::json(Json{{"message", "Not allowed"}}, 409));
  service.on("PATCH", item_path + "/review-findings/F9", Reply::json(Json{{"message", "Unknown finding"}}, 404));
  // A 4xx message is copied untrimmed after ": ", hence the double space before "Locked".
  EXPECT_EQ(text(run(work_items::post_comment, {{"body", "x"}})),
            "error: Veltrun API returned HTTP 423 for POST " + item_path + "/comments:  Locked ");
  // A server error leaves the outcome unknown.
  EXPECT_EQ(text(run(work_items::post_review, {{"verdict", "approve"}, {"summary", "x"}})),
            "error: Veltrun API returned HTTP 500 for POST " + item_path +
                "/review-findings/verdict. No success or empty result can be inferred. Review is not confirmed. Do "
                "not retry automatically: read the work item's history and review findings with get_work_item "
                "first.");
  // A 404 with a message is a known refusal, so no sentence is appended.
  EXPECT_EQ(text(run(work_items::resolve_finding, {{"finding_id", "F9"}, {"status", "fixed"}})),
            "error: Veltrun API returned HTTP 404 for PATCH " + item_path + "/review-findings/F9: Unknown finding");
  // Drains the three earlier requests so the loop counts only its own.
  sent();
  // done is left out because a refused move to done goes on to read the findings.
  for (const char* phase : {"inbox", "refinement", "in_progress", "review", "uat"}) {
    EXPECT_EQ(text(run(work_items::update_phase, {{"phase", phase}})),
              "error: Veltrun API returned HTTP 409 for PATCH " + item_path + "/phase: Not allowed")
        << phase;
    // A refused move makes no further request: no findings read and no assignment attempt.
    EXPECT_EQ(sent().size(), 1u) << "no findings read and no assignment for " << phase;
  }
  // Without a token file the call fails with AUTH_REQUIRED before any request.
  std::filesystem::remove(app.path() / "board-token.txt");
  EXPECT_EQ(text(run(work_items::post_comment, {{"body", "x"}})),
            "error: AUTH_REQUIRED: Token unavailable. Use veltrun_login after session opt-in.");
  EXPECT_TRUE(sent().empty());
}

TEST_F(WorkItemTools, GetWorkItemReadsHistoryAndFindings) {
  service.on("GET", item_path + "/comments", Reply::json(Json::array({Json{{"body", "hi"}}})));
  service.on("GET", item_path + "/review-findings",
             Reply::json(Json{{"findings", Json::array({Json{{"id", "F1"}}})}, {"other", 1}}));
  item = Json{{"id", "W1"}, {"key", "DB-7"}};
  // Keys print in sorted order. history is the comments reply as it came, item is the target item,
  // and reviewFindings is only the findings member, so "other" is dropped.
  EXPECT_EQ(text(get()),
            "{\n"
            "  \"history\": [\n"
            "    {\n"
            "      \"body\": \"hi\"\n"
            "    }\n"
            "  ],\n"
            "  \"item\": {\n"
            "    \"id\": \"W1\",\n"
            "    \"key\": \"DB-7\"\n"
            "  },\n"
            "  \"reviewFindings\": [\n"
            "    {\n"
            "      \"id\": \"F1\"\n"
            "    }\n"
            "  ]\n"
            "}");
  // Comments are read before findings.
  EXPECT_EQ(sent(), (Lines{"GET " + item_path + "/comments", "GET " + item_path + "/review-findings"}));
}

TEST_F(WorkItemTools, GetWorkItemToleratesMissingFindingsButNotMissingHistory) {
  struct Case {
    std::optional<Reply> findings;  // none: no route, the fake answers 404
    Json expected;
  };
  // Findings fall back to [] when the route is missing, fails, or does not answer with an object
  // that has a findings member. When the member is present, it is copied whatever its type, null
  // included.
  const std::vector<Case> cases = {
      {std::nullopt, Json::array()},
      {Reply::raw(500, "oops"), Json::array()},
      {Reply::json(Json::array({1, 2})), Json::array()},
      {Reply::json(Json{{"items", Json::array()}}), Json::array()},
      {Reply::empty(204), Json::array()},
      {Reply::json(Json{{"findings", nullptr}}), nullptr},
      {Reply::json(Json{{"findings", "none"}}), "none"},
      {Reply::json(Json{{"findings", Json{{"a", 1}}}}), Json{{"a", 1}}},
  };
  for (const Case& c : cases) {
    // A fresh service and client per case keep one case's route from answering the next.
    fake::Service fresh;
    Client local(app.path(), fresh.base_url());
    // An empty 204 for the comments is expected to print as an empty object in history.
    fresh.on("GET", item_path + "/comments", Reply::empty(204));
    if (c.findings) fresh.on("GET", item_path + "/review-findings", *c.findings);
    auto outcome = work_items::get(local, item, item_path);
    ASSERT_TRUE(outcome) << outcome.error();
    const Json printed = Json::parse(*outcome);
    EXPECT_EQ(printed["reviewFindings"], c.expected) << c.expected;
    EXPECT_EQ(printed["history"], Json::object());
    EXPECT_EQ(printed["item"], item);
  }
  // The shared service has no comments route until now, so this 410 is the first answer the read
  // gets.
  service.on("GET", item_path + "/comments", Reply::json(Json{{"message", "gone"}}, 410));
  // A failed comments read fails the whole call.
  EXPECT_EQ(text(get()), "error: Veltrun API returned HTTP 410 for GET " + item_path + "/comments: gone");
  // Findings are not requested once the comments read has failed.
  EXPECT_EQ(sent(), Lines{"GET " + item_path + "/comments"});
}

TEST_F(WorkItemTools, PhaseChangeWithBranchConventionAndAutomaticAssignment) {
  struct Case {
    const char* phase;
    std::optional<Json> assignee;  // none: the member is absent
    bool assigns;
  };
  // Assignment happens only on moves to in_progress, review or uat, and only when assigneeUserId
  // is absent or null. Any other value, even "", 0 or {}, counts as held.
  const std::vector<Case> cases = {
      {"in_progress", std::nullopt, true},
      {"in_progress", nullptr, true},
      {"review", std::nullopt, true},
      {"uat", nullptr, true},
      {"review", "user-2", false},
      {"uat", "user-2", false},
      {"in_progress", "", false},
      {"in_progress", 0, false},
      {"in_progress", Json::object(), false},
      {"inbox", std::nullopt, false},
      {"refinement", nullptr, false},
      {"done", std::nullopt, false},
  };
  service.on("PATCH", item_path + "/phase", Reply::json(Json{{"phase", "x"}}));
  service.on("PATCH", item_path + "/assignment", Reply::json(Json::object()));
  for (const Case& c : cases) {
    // Resets the item so one case's assignee does not carry into the next.
    item.erase("assigneeUserId");
    if (c.assignee) item["assigneeUserId"] = *c.assignee;
    const std::string label = std::string(c.phase) + " " + (c.assignee ? json_text::compact(*c.assignee) : "absent");
    // For example, in_progress with no assignee gives "DB-7 moved to in_progress." plus the branch
    // tail plus " Auto-assigned to you.".
    const std::string expected = "DB-7 moved to " + std::string(c.phase) + "." +
                                 (std::string(c.phase) == "in_progress" ? branch_tail : "") +
                                 (c.assigns ? " Auto-assigned to you." : "");
    EXPECT_EQ(text(run(work_items::update_phase, {{"phase", c.phase}, {"reason", "Starting"}})), expected) << label;
    // The reason argument goes into the phase body unchanged.
    Lines expected_requests = {"PATCH " + item_path + "/phase {\"phase\":\"" + c.phase + "\",\"reason\":\"Starting\"}"};
    if (c.assigns) expected_requests.push_back("PATCH " + item_path + "/assignment " + assignment_body);
    EXPECT_EQ(sent(), expected_requests) << label;
  }
}

TEST_F(WorkItemTools, HeldItemsNeverReadTheCredentialAgain) {
  // The credential disappears as soon as the phase has changed: a held item
  // must not notice, since no assignment is attempted.
  service.on("PATCH", item_path + "/phase", [this](const fake::Request&) {
    std::filesystem::remove(app.path() / "board-token.txt");
    return Reply::json(Json::object());
  });
  item["assigneeUserId"] = "user-2";
  // A held item's move completes with no further request and no mention of the credential.
  EXPECT_EQ(text(run(work_items::update_phase, {{"phase", "review"}})), "DB-7 moved to review.");

  // An unheld item reports the missing credential after the completed move
  // instead of calling the move a failure.
  app.write("board-token.txt", board_jwt);
  item.erase("assigneeUserId");
  // The missing credential is reported after the completed move instead of turning it into a
  // failure.
  EXPECT_EQ(text(run(work_items::update_phase, {{"phase", "uat"}})),
            "DB-7 moved to uat. Phase changed, but assignment failed: AUTH_REQUIRED: Token unavailable. Use "
            "veltrun_login after session opt-in.");
  // An omitted reason is sent as "". No assignment PATCH appears, because the missing credential
  // stops it before any request.
  EXPECT_EQ(sent(), (Lines{"PATCH " + item_path + "/phase {\"phase\":\"review\",\"reason\":\"\"}",
                           "PATCH " + item_path + "/phase {\"phase\":\"uat\",\"reason\":\"\"}"}));
}

TEST_F(WorkItemTools, AssignmentNeedsASubjectAndMayFail) {
  service.on("PATCH", item_path + "/phase", Reply::json(Json::object()));
  // Only the assignment is refused here; the phase route succeeds.
  service.on("PATCH", item_path + "/assignment", Reply::json(Json{{"message", "Not a member"}}, 422));
  // The branch tail comes before the assignment-failure note.
  EXPECT_EQ(text(run(work_items::update_phase, {{"phase", "in_progress"}})),
            "DB-7 moved to in_progress." + branch_tail +
                " Phase changed, but assignment failed: Veltrun API "
                "returned HTTP 422 for PATCH " +
                item_path + "/assignment: Not a member");
  // Drains the phase and assignment requests of the call above.
  sent();

  struct Case {
    const char* credential;
    const char* why;
  };
  // Each credential lacks a usable subject, so no assignment is attempted and the move reports
  // plain success.
  const Case cases[] = {
      {"opaque-credential", "no dots"},
      {"a.eyJzdWIiOjd9.c", "subject is a number"},
      {"a.eyJzdWIiOiIifQ.c", "subject is empty"},  // {"sub":""}
  };
  for (const Case& c : cases) {
    app.write("board-token.txt", c.credential);
    EXPECT_EQ(text(run(work_items::update_phase, {{"phase", "review"}})), "DB-7 moved to review.") << c.why;
    // Only the phase PATCH is sent.
    EXPECT_EQ(sent().size(), 1u) << c.why;
  }
}

TEST_F(WorkItemTools, RefusedDoneListsTheOpenFindings) {
  const std::string refused = "Veltrun API returned HTTP 409 for PATCH " + item_path + "/phase: Review not approved";
  service.on("PATCH", item_path + "/phase", Reply::json(Json{{"message", "Review not approved"}}, 409));
  service.on("GET", item_path + "/review-findings",
             Reply::json(Json{
                 {"findings", Json::array({
                                  Json{{"id", "F1"}, {"severity", "high"}, {"title", "Null check"}, {"status", "open"}},
                                  Json{{"id", "F2"}, {"severity", "low"}, {"status", "fixed"}},
                                  Json{{"id", "F3"}, {"severity", "low"}, {"title", "Typo"}, {"status", "open"}},
                                  Json{{"id", "F4"}, {"status", "OPEN"}},
                                  Json{{"status", "open"}, {"severity", 3}},
                              })}}));
  // Only findings whose status is exactly "open" are listed, in reply order, as "- id [severity]
  // title", so F4's "OPEN" is skipped. The last entry has no id or title and a numeric severity,
  // so its fields print empty.
  EXPECT_EQ(text(run(work_items::update_phase, {{"phase", "done"}, {"reason", "Shipped"}})),
            "error: " + refused +
                "\nOpen review findings blocking Done \u2014 verify each fix, then mark it with resolve_finding "
                "(fixed/resolved, or dismissed with a reason):\n"
                "- F1 [high] Null check\n"
                "- F3 [low] Typo\n"
                "-  [] ");
  // The findings are read after the refused PATCH.
  EXPECT_EQ(sent(), (Lines{"PATCH " + item_path + "/phase {\"phase\":\"done\",\"reason\":\"Shipped\"}",
                           "GET " + item_path + "/review-findings"}));
}

TEST_F(WorkItemTools, RefusedDoneWithoutOpenFindingsKeepsThePatchError) {
  const std::string refused = "error: Veltrun API returned HTTP 409 for PATCH " + item_path + "/phase: No";
  // Cases with no finding open, with findings as an object, with a bare array, or with a server
  // error all leave the PATCH error alone.
  const std::vector<Reply> findings = {
      Reply::json(Json{{"findings", Json::array({Json{{"id", "F2"}, {"status", "fixed"}}})}}),
      Reply::json(Json{{"findings", Json::array()}}),
      Reply::json(Json{{"findings", Json{{"id", "F1"}, {"status", "open"}}}}),
      Reply::json(Json::array({Json{{"id", "F1"}, {"status", "open"}}})),
      Reply::raw(500, "down"),
  };
  for (const Reply& reply : findings) {
    fake::Service fresh;
    Client local(app.path(), fresh.base_url());
    fresh.on("PATCH", item_path + "/phase", Reply::json(Json{{"message", "No"}}, 409));
    fresh.on("GET", item_path + "/review-findings", reply);
    auto outcome = work_items::update_phase(local, {item, item_path}, {{"phase", "done"}});
    EXPECT_EQ(text(outcome), refused) << reply.body;
    // Both the PATCH and the findings GET are still made in every case.
    EXPECT_EQ(fresh.lines().size(), 2u);
  }
}

}  // namespace

namespace {

// Objects of one member that holds an empty object, the most a short text
// costs once parsed.
Json dense_values(std::size_t objects) { return Json::array_t(objects, Json{{"a", Json::object()}}); }

// As many as let the item, its history and its findings fit in one reply
// together, each printed at some 40 bytes an object.
constexpr std::size_t dense_objects = max_reply_bytes / 160;

// The item, its history and its findings are printed where they are: the
// call holds each answer once, and the item not at all.
TEST_F(WorkItemTools, GetHoldsEachAnswerOnce) {
  const Json comments = {{"comments", dense_values(dense_objects)}};
  std::size_t parsed = 0;
  {
    // This first measurement is the peak heap of parsing a single comments answer, the unit for
    // the bound below.
    failing_allocation::HeapPeak heap;
    const auto value = json_text::parse(json_text::compact(comments));
    parsed = heap.peak();
  }
  // The item carries as many dense values as each reply, so printing a copy of it would show in
  // the peak.
  item["dense"] = dense_values(dense_objects);
  service.on("GET", item_path + "/comments", Reply::json(comments));
  service.on("GET", item_path + "/review-findings", Reply::json(Json{{"findings", dense_values(dense_objects)}}));
  failing_allocation::HeapPeak heap;
  const ToolOutcome outcome = get();
  ASSERT_TRUE(outcome) << outcome.error();
  // The bound is three single-answer parses in all, while the two replies alone already need about
  // two.
  EXPECT_LT(heap.peak(), parsed * 3);
  // history holds the comments reply object and prints first, since the keys are sorted.
  EXPECT_TRUE(outcome->starts_with("{\n  \"history\": {\n    \"comments\": [\n"));
}

}  // namespace
