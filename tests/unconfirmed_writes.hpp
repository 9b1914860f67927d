#pragma once
// The eight writes, each with the requests it makes, its success and the
// sentence it adds when its outcome is unknown: one table for every test of
// their answers, so that a reworded sentence changes here alone.
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "client.hpp"
#include "team_core/json_text.hpp"
#include "tool_outcome.hpp"

namespace unconfirmed {

inline constexpr std::string_view comment =
    "Comment is not confirmed. Do not retry automatically: read the work item's comments with get_work_item first.";
inline constexpr std::string_view review =
    "Review is not confirmed. Do not retry automatically: read the work item's history and review findings with "
    "get_work_item first.";
inline constexpr std::string_view finding =
    "Finding update is not confirmed. Do not retry automatically: read the work item's review findings with "
    "get_work_item first.";
inline constexpr std::string_view phase =
    "Phase change is not confirmed. Do not retry automatically: read the work item's phase with get_work_item "
    "first.";
inline constexpr std::string_view assignment = "Assignment outcome unverified. Read before retrying.";
inline constexpr std::string_view creation =
    "Creation is not confirmed. Do not retry automatically: check the destination for an existing result first.";
inline constexpr std::string_view edit =
    "Edit is not confirmed. Do not retry automatically. Read the page and reconcile its current content/version "
    "first.";

inline const std::string item_path = "board/projects/P1/work-items/W1";
inline const std::string page_path = "docs/projects/P1/pages/PG1";
// Held by another member: a phase change assigns nobody.
inline const Json held_item = {{"id", "W1"}, {"key", "DB-7"}, {"boardId", "B1"}, {"assigneeUserId", "user-2"}};
// Held by nobody: a phase change assigns it to the signed-in member.
inline const Json unheld_item = {{"id", "W1"}, {"key", "DB-7"}, {"boardId", "B1"}, {"title", "Retry flow"}};

struct Write {
  const char* name;
  std::vector<std::string> lines;            // "METHOD path" of every request, the write under test last
  std::map<std::string, std::string> prior;  // the successful answer to each earlier request
  std::string confirmed;                     // a body that confirms the write
  std::function<ToolOutcome(const Client&)> run;
  std::string success;
  // The tool's text for the client's error text and whether the outcome is unknown.
  std::function<std::string(const std::string& error, bool unknown)> failed;
};

// The eight, update_phase's automatic assignment after an unheld item's move
// counted as one of them: in doubt, the move is still done.
std::vector<Write> writes();

// "value: ..." or "error: ...".
std::string outcome_text(const ToolOutcome& outcome);

}  // namespace unconfirmed
