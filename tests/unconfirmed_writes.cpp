/*
 * Builds the table of writes that the outcome tests share. Each entry pairs a tool call on a fixed
 * work item or page with the requests it must make, the answers to the earlier ones, a body that
 * confirms the write, its success text and a function that turns the client's error into the
 * tool's text. Two helpers build those functions: one adds the write's sentence only when the
 * outcome is unknown, the other adds it to every failure. outcome_text puts a ToolOutcome into the
 * same "value: "/"error: " form, so either field can be compared with it directly.
 */
#include "unconfirmed_writes.hpp"

#include "create.hpp"
#include "edit.hpp"
#include "tracking.hpp"
#include "work_items.hpp"

namespace unconfirmed {
namespace {

// A work-item tool's error, with its sentence when the outcome is unknown.
auto error_unless_known(std::string_view sentence) {
  // The lambda stores its own std::string copy, so the returned function does not depend on the
  // view it was built from.
  return [sentence = std::string(sentence)](const std::string& error, bool unknown) {
    // Error "X" gives "error: X" when the outcome is known, and "error: X " followed by the
    // sentence when it is unknown.
    return "error: " + error + (unknown ? " " + sentence : "");
  };
}

// Creation and edit add their sentence to every failure of the write.
auto error_with(std::string_view sentence) {
  // The unknown flag is ignored, so a refused creation or edit and an unknown one both read
  // "error: <error> <sentence>".
  return
      [sentence = std::string(sentence)](const std::string& error, bool) { return "error: " + error + " " + sentence; };
}

}  // namespace

std::string outcome_text(const ToolOutcome& outcome) {
  // On success the outcome is dereferenced for its value; otherwise error() supplies the text.
  return outcome ? "value: " + *outcome : "error: " + outcome.error();
}

std::vector<Write> writes() {
  // In each entry the last string in the lines vector is the write under test. The test transport
  // answers that request with the answer being tried and answers every earlier line from prior.
  return {
      {"post_comment",
       {"POST " + item_path + "/comments"},
       {},
       "{}",
       [](const Client& client) {
         // held_item already has an assignee, so a comment POST is the only request expected.
         return work_items::post_comment(client, {held_item, item_path}, Json{{"body", "Fixed."}});
       },
       "value: Comment posted on DB-7.",
       error_unless_known(comment)},
      {"post_review",
       {"POST " + item_path + "/review-findings/verdict"},
       {},
       "{}",
       [](const Client& client) {
         return work_items::post_review(client, {held_item, item_path},
                                        Json{{"verdict", "approve"}, {"summary", "ok"}});
       },
       "value: Review approve posted on DB-7.",
       error_unless_known(review)},
      {"resolve_finding",
       {"PATCH " + item_path + "/review-findings/F1"},
       {},
       "{}",
       [](const Client& client) {
         return work_items::resolve_finding(client, {held_item, item_path},
                                            Json{{"finding_id", "F1"}, {"status", "fixed"}});
       },
       "value: Finding F1 on DB-7 marked fixed.",
       error_unless_known(finding)},
      // A held item: no automatic assignment follows.
      {"update_phase",
       {"PATCH " + item_path + "/phase"},
       {},
       "{}",
       [](const Client& client) {
         // The item is held by user-2, so the phase PATCH is the write under test and no
         // assignment request follows.
         return work_items::update_phase(client, {held_item, item_path}, Json{{"phase", "review"}});
       },
       "value: DB-7 moved to review.",
       error_unless_known(phase)},
      // The phase has changed: the tool succeeds whatever the assignment's answer.
      {"update_phase's automatic assignment",
       {"PATCH " + item_path + "/phase", "PATCH " + item_path + "/assignment"},
       {{"PATCH " + item_path + "/phase", "{}"}},
       "{}",
       [](const Client& client) {
         // unheld_item has no assigneeUserId, so the phase PATCH, answered "{}" from prior, is
         // followed by the assignment PATCH under test.
         return work_items::update_phase(client, {unheld_item, item_path}, Json{{"phase", "review"}});
       },
       "value: DB-7 moved to review. Auto-assigned to you.",
       [](const std::string& error, bool unknown) {
         // A refused assignment still reports the completed move as a value and appends the
         // client's error.
         if (!unknown) return "value: DB-7 moved to review. Phase changed, but assignment failed: " + error;
         // Only when the assignment's outcome is unknown is the assignment sentence appended; the
         // phase sentence is never used here.
         return "value: DB-7 moved to review. Phase changed, but the automatic assignment could not be confirmed: " +
                error + " " + std::string(assignment);
       }},
      {"assign_work_item",
       {"PATCH " + item_path + "/assignment"},
       {},
       R"({"workItem":{"id":"W1","boardId":"B1","projectId":"P1"}})",
       [](const Client& client) {
         // A null assignee_user_id is sent. The expected value reports assigneeUserId null and the
         // held item's key DB-7 as the reference.
         return tracking::assign(client, "P1", "B1", held_item, Json{{"assignee_user_id", nullptr}});
       },
       R"(value: {"assigneeUserId":null,"changed":true,"reference":"DB-7"})",
       error_unless_known(assignment)},
      {"create_work_item",
       {"POST board/projects/P1/work-items"},
       {},
       R"({"workItem":{"id":"W9","key":"DB-9","title":"Add retries","boardId":"B1","projectId":"P1"}})",
       [](const Client& client) {
         // Success prints the confirming body's workItem under "created" with keys in sorted
         // order.
         return create::work_item(client, "P1", "B1", Json{{"title", "Add retries"}});
       },
       "value: {\n"
       "  \"created\": {\n"
       "    \"boardId\": \"B1\",\n"
       "    \"id\": \"W9\",\n"
       "    \"key\": \"DB-9\",\n"
       "    \"projectId\": \"P1\",\n"
       "    \"title\": \"Add retries\"\n"
       "  }\n"
       "}",
       error_with(creation)},
      {"update_doc_page",
       {"GET " + page_path, "PATCH " + page_path},
       {{"GET " + page_path, R"({"page":{"id":"PG1","projectId":"P1","version":3,"title":"Design"}})"}},
       R"({"page":{"id":"PG1","projectId":"P1","version":4,"title":"New"}})",
       [](const Client& client) {
         // The page GET is answered from prior with version 3, which matches expected_version;
         // only then is the PATCH under test sent, so both lines are expected in that order.
         return edit::doc_page(client, "P1", Json{{"page_id", "PG1"}, {"expected_version", 3}, {"title", "New"}});
       },
       "value: {\n"
       "  \"updated\": {\n"
       "    \"id\": \"PG1\",\n"
       "    \"projectId\": \"P1\",\n"
       "    \"title\": \"New\",\n"
       "    \"version\": 4\n"
       "  }\n"
       "}",
       error_with(edit)},
  };
}

}  // namespace unconfirmed
