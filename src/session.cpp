/*
 * Keeps the conversation's session (consent, disabling, workspace folder, project and board) and
 * settles it against the service. session_context works on a copy: resolve runs local_context once
 * without a project list to apply the action, the folder and the consent gate, then again with the
 * service's projects to pick a project, then lists that project's boards and lets resolve_board
 * choose one. The copy replaces the session only when resolution succeeds or fails for want of a
 * sign-in, so any other failure leaves the session as it was. Status objects share the session's
 * Record pointers, and printed() prints them in place within max_reply_bytes.
 */
#include "session.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "context.hpp"
#include "environment.hpp"
#include "item_reference.hpp"
#include "one_of.hpp"
#include "team_core/result.hpp"
#include "tool_outcome.hpp"

namespace {

// Maps a state word to the guidance text sent with the status; any word not tested here, such as
// "ready", gets the last sentence.
std::string_view instruction(std::string_view state) {
  if (state == "disabled")
    return "Veltrun is off for this session. Do not call its tools, mention its board or ask again. Only an "
           "explicit /veltrun, /vlt-* or $vlt-* user command may enable it again.";
  if (state == "no_boards")
    return "This project has no boards. Ask the user to select another project or create a board in Veltrun. "
           "Do not write.";
  if (state == "needs_auth")
    return "Authentication is missing or expired. Call veltrun_login(action=start), it opens the browser. Show "
           "its URL as a clickable Markdown fallback link and its user code. Poll automatically after the returned "
           "interval; never ask the user to say done. Never ask for passwords or keys in chat. After "
           "authenticated, call veltrun_session(action=status), resolve any choices, and load project_context "
           "without another confirmation. Do not retry writes automatically.";
  if (state == "no_projects")
    return "No accessible projects were returned for this account. Ask the user to create a project or obtain "
           "access in Veltrun.";
  if (state == "needs_board")
    return "Ask the user to choose a board from the returned options, then call "
           "veltrun_session(action=select, board_id=...).";
  if (state == "needs_opt_in")
    return "Present the returned question with its two choices using the host question UI when available (plain "
           "text fallback). Do this on the first interaction, not only after a workspace request. Wait for an "
           "explicit answer. If no, call veltrun_session(action=disable) and stop all Veltrun activity. If yes, "
           "call action=enable, then ask the project and board questions returned. Do not list projects before "
           "consent.";
  if (state == "needs_project")
    return "Ask the user to choose one of these projects, then call veltrun_session(action=select, "
           "project_id=...). Never choose the first entry implicitly.";
  return "Use this session's project and board. Directory or app selection changes must not reroute this session.";
}

// Shown only with "needs_opt_in"; the actions of its two options are the "enable" and "disable"
// words take_action accepts.
Json consent_question() {
  return Json{
      {"title",
       "Vrei s\u0103 conectezi Veltrun \u00een aceast\u0103 sesiune pentru taskuri \u0219i documenta\u021bie?"},
      {"options", Json::array({
                      Json{{"label", "Conecteaz\u0103 Veltrun"}, {"action", "enable"}},
                      Json{{"label", "Continu\u0103 f\u0103r\u0103 Veltrun"}, {"action", "disable"}},
                  })},
  };
}

bool existing_absolute_directory(const std::string& text) {
  // The error_code form keeps is_directory from throwing: a path it cannot inspect reads as not a
  // directory.
  if (!context::nameable(text)) return false;
  const std::filesystem::path path(text);
  std::error_code error;
  return path.is_absolute() && std::filesystem::is_directory(path, error);
}

// The answer when the action settles the call; nothing when the call goes on.
// An absent or non-string action reads as "", which asks for the status.
std::optional<Result<SessionStatus>> take_action(Session& session, std::string_view action) {
  // Disabling drops consent, project, board and bound work item alike, so a later enable starts
  // from the opt-in state with no selection.
  if (action == "disable") {
    session.disabled = true;
    session.opted_in = false;
    session.project.reset();
    session.board.reset();
    session.work_item.clear();
    return session.status("disabled", {});
  }
  // While disabled, every action but enable answers "disabled", even an unknown word, which is
  // then never reported as invalid.
  if (session.disabled && action != "enable") return session.status("disabled", {});
  if (action == "enable") {
    session.disabled = false;
    session.opted_in = true;
  } else if (!one_of(action, {"", "status", "select"})) {
    return failure("action must be status, enable, disable or select.");
  }
  return std::nullopt;
}

Result<void> take_folder(Session& session, const std::string& folder) {
  // An empty cwd argument keeps the folder the session already has.
  if (folder.empty()) return {};
  if (!existing_absolute_directory(folder)) {
    return std::unexpected("cwd must be an existing absolute workspace directory.");
  }
  session.cwd = folder;
  return {};
}

// The first project with that id, moved out of the list: the list is not
// kept, the chosen record is.
Record take_listed(std::vector<Json>& projects_list, std::string_view id) {
  const auto found =
      std::ranges::find_if(projects_list, [id](const Json& record) { return context::has_id(record, id); });
  // The found element is left moved-from, but once it is taken a project is set and the later
  // lookups over the same list are skipped.
  return found == projects_list.end() ? nullptr : shared_record(std::move(*found));
}

// The explicit choice, else the environment's, for a session without a project.
Result<void> select_named(Session& session, const std::string& project_id, const std::string& env_project,
                          std::vector<Json>& projects_list) {
  if (!project_id.empty()) {
    Record found = take_listed(projects_list, project_id);
    if (!found) return std::unexpected("Project is not accessible to the authenticated account.");
    // Picking another project drops the board and work item; picking the same id again keeps them.
    if (!session.project || context::field(*session.project, "id") != project_id) {
      session.board.reset();
      session.work_item.clear();
    }
    // The record is swapped only when its text changed, so an unchanged project stays the one
    // already shared with earlier status objects.
    if (!session.project || !json_text::same_text(*found, *session.project)) session.project = std::move(found);
    session.source = "session selection";
  }
  // VELTRUN_PROJECT applies only while no project is held; an explicit or earlier choice wins.
  if (session.project || env_project.empty()) return {};
  Record found = take_listed(projects_list, env_project);
  if (!found) return std::unexpected("VELTRUN_PROJECT is not accessible; explicitly select an available project.");
  session.project = std::move(found);
  session.source = "VELTRUN_PROJECT";
  // A project named by the environment counts as consent.
  session.opted_in = true;
  return {};
}

// Selects the one project registered for the workspace folder; otherwise the
// projects to offer: the deepest matches, or all when none matches.
std::optional<std::vector<Json>> select_by_folder(Session& session, std::vector<Json> projects_list) {
  // Without a folder, or with no match, every listed project is offered; with several deepest
  // matches only those are, and none is chosen.
  if (!session.cwd) return projects_list;
  std::vector<Json> matches = context::candidates(projects_list, *session.cwd);
  if (matches.empty()) return projects_list;
  if (matches.size() > 1) return matches;
  session.project = shared_record(std::move(matches.front()));
  session.source = "workspace folder";
  session.opted_in = true;
  return std::nullopt;
}

}  // namespace

// opted_in and disabled keep their false defaults, so without VELTRUN_PROJECT the first call meets
// the consent gate.
Session Session::from_env(const Environment& env) {
  Session session;
  session.cwd = env.cwd;
  session.work_item = env.work_item;
  session.env_project = env.project;
  session.env_board = env.board;
  return session;
}

SessionStatus Session::status(std::string_view state, std::vector<Json> projects_list) const {
  // The Records are shared pointers: the status holds the same project and board records as the
  // session.
  return SessionStatus{std::string(state), project, board, source, cwd, Json(std::move(projects_list)), std::nullopt};
}

namespace {

Json record_or_null(const Record& record) { return record ? *record : Json(nullptr); }

}  // namespace

Json SessionStatus::TEST_json() const {
  Json object = {
      {"status", state},
      {"instruction", instruction(state)},
      {"project", record_or_null(project)},
      {"board", record_or_null(board)},
      {"source", source},
      {"cwd", cwd ? Json(*cwd) : Json(nullptr)},
      {"projects", projects},
  };
  // The question and the board list are present only for these cases, so the object's shape
  // depends on state and on whether boards were read.
  if (state == "needs_opt_in") object["question"] = consent_question();
  if (boards) {
    Json& listed = object["boards"] = Json::array();
    for (const Record& board : *boards) listed.push_back(*board);
  }
  return object;
}

ToolOutcome SessionStatus::printed() const {
  // Static so its address stays valid for the member list; the other locals outlive the compact
  // call below, which reads them through pointers.
  static const Json null_value = nullptr;
  const Json state_text = state;
  const Json instruction_text = instruction(state);
  const Json source_text = source;
  const Json cwd_text = cwd ? Json(*cwd) : Json(nullptr);
  const Json question = consent_question();
  std::vector<json_text::Member> members = {
      {"status", &state_text},
      {"instruction", &instruction_text},
      {"project", project ? project.get() : &null_value},
      {"board", board ? board.get() : &null_value},
      {"source", &source_text},
      {"cwd", &cwd_text},
      {"projects", &projects},
  };
  if (state == "needs_opt_in") members.emplace_back("question", &question);
  std::vector<const Json*> board_records;
  if (boards) {
    for (const Record& board : *boards) board_records.push_back(board.get());
    members.emplace_back("boards", json_text::Elements(board_records));
  }
  auto text = json_text::compact(std::move(members), max_reply_bytes);
  // A status text past the reply bound becomes the oversized outcome rather than a cut line.
  if (!text) return ToolOutcome::oversized();
  return std::move(*text);
}

Result<SessionStatus> Session::local_context(const Json& arguments, std::optional<std::vector<Json>> projects_list) {
  // Order matters: the action may settle the call before the folder is checked, and the folder is
  // stored before the consent gate answers.
  if (auto answer = take_action(*this, context::field_view(arguments, "action"))) return std::move(*answer);
  if (auto folder = take_folder(*this, context::field(arguments, "cwd")); !folder) {
    return std::unexpected(folder.error());
  }
  if (!opted_in && env_project.empty()) return status("needs_opt_in", {});
  if (!projects_list) {
    // Reached only after consent or with VELTRUN_PROJECT set; with no list yet, "needs_project"
    // tells resolve to fetch projects and call again.
    opted_in = true;
    return status("needs_project", {});
  }
  if (auto named = select_named(*this, context::field(arguments, "project_id"), env_project, *projects_list); !named) {
    return std::unexpected(named.error());
  }
  if (!project) {
    auto offered = select_by_folder(*this, std::move(*projects_list));
    if (offered) return status("needs_project", std::move(*offered));
  }
  // A project chosen here with no board held gives "needs_board"; resolve then reads the boards to
  // settle it.
  return status(board ? "ready" : "needs_board", {});
}

namespace {

// A resolution's outcome: the service's failures keep their kind, so that a
// missing or refused credential asks for a sign-in.
template <typename T>
using Resolved = std::expected<T, Client::Failure>;

// The session's own sentence, as a failure that asks for no sign-in.
std::unexpected<Client::Failure> refusal(std::string text) { return std::unexpected(Client::Failure{std::move(text)}); }

// Each listed record moved into one of its own.
std::vector<Record> records_of(std::vector<Json> listed) {
  std::vector<Record> records;
  records.reserve(listed.size());
  for (Json& record : listed) records.push_back(shared_record(std::move(record)));
  return records;
}

Record first_with_id(const std::vector<Record>& records, std::string_view id) {
  const auto found = std::ranges::find_if(records, [id](const Record& record) { return context::has_id(*record, id); });
  return found == records.end() ? nullptr : *found;
}

// The board of the one project item named by the bound work item. Only the
// first match's board id outlives its page.
Resolved<Record> bound_item_board(const Session& copy, const Client& client, const std::string& project_id,
                                  const std::vector<Record>& boards) {
  std::string board_id;
  int matches = 0;
  // The callback always asks for the next page, so every item is scanned, and a match by reference
  // or by id both count.
  auto listed = client.each_item_page(project_id, std::nullopt, "comments", [&](std::vector<Json>& page) {
    for (const Json& item : page) {
      if (reference(item) != copy.work_item && !context::has_id(item, copy.work_item)) {
        continue;
      }
      if (++matches == 1) board_id = context::field(item, "boardId");
    }
    return Client::Paging::next;
  });
  if (!listed) return std::unexpected(std::move(listed.error()));
  // Zero matches and two or more are both refused; only a single match names a board.
  if (matches != 1) {
    return refusal("The session's bound work item is missing or ambiguous. Pass an explicit project and board.");
  }
  Record board = first_with_id(boards, board_id);
  if (!board) return refusal("Bound work item's board is unavailable.");
  return board;
}

// Settles the board of the copy's selected project; the state word, or a
// failure. The board chosen is one of the listed records.
Resolved<std::string> resolve_board(Session& copy, const Client& client, const Json& arguments,
                                    const std::vector<Record>& boards, const std::string& project_id) {
  const std::string board_id = context::field(arguments, "board_id");
  std::string choice = board_id;
  // VELTRUN_BOARD is used only for a project chosen by the environment and only while no board is
  // held or passed.
  if (choice.empty() && !copy.board && copy.source == "VELTRUN_PROJECT") {
    choice = copy.env_board;
  }
  if (!choice.empty()) {
    Record found = first_with_id(boards, choice);
    if (!found) return refusal("Board does not belong to the selected project.");
    // The bound work item is cleared only when an explicit board_id differs from the board held.
    if (!board_id.empty() && !(copy.board && context::has_id(*copy.board, choice))) copy.work_item.clear();
    copy.board = std::move(found);
  }
  if (copy.board) {
    // The held board is looked up again in the fresh list, so a board removed on the service is
    // refused instead of kept stale.
    Record refreshed = first_with_id(boards, context::field(*copy.board, "id"));
    if (!refreshed) return refusal("The selected board is no longer available. Select a board explicitly.");
    copy.board = std::move(refreshed);
    return "ready";
  }
  if (!copy.work_item.empty()) {
    auto board = bound_item_board(copy, client, project_id, boards);
    if (!board) return std::unexpected(std::move(board.error()));
    copy.board = std::move(*board);
    return "ready";
  }
  // A project with exactly one board selects it without asking; with none the state is
  // "no_boards".
  if (boards.size() == 1) {
    copy.board = boards.front();
    return "ready";
  }
  return boards.empty() ? "no_boards" : "needs_board";
}

// The board the session held, where the list gives it again unchanged: the
// record just read is freed, not kept beside the one it repeats.
void keep_held(std::vector<Record>& boards, Record& chosen, const Record& held) {
  // Returns early without a held board, when the pointers already match, or when the texts differ;
  // otherwise the list and the choice both point to the held record.
  if (!chosen || !held || chosen == held || !json_text::same_text(*chosen, *held)) return;
  std::ranges::replace(boards, chosen, held);
  chosen = held;
}

// The session's own answer, its error a failure that asks for no sign-in.
Resolved<SessionStatus> resolved(Result<SessionStatus> local) {
  // Session-only errors carry no sign-in kind, so they never turn into "needs_auth".
  if (!local) return refusal(std::move(local.error()));
  return std::move(*local);
}

Resolved<SessionStatus> resolve(Session& copy, const Client& client, const Json& arguments) {
  // Captured before resolution may replace copy.board, so keep_held can compare against what the
  // session held.
  const Record held = copy.board;
  {
    auto first = copy.local_context(arguments, std::nullopt);
    if (!first) return resolved(std::move(first));
    // Disabling also resets the client's sign-in state.
    if (first->state == "disabled") client.reset_auth();
    if (first->state == "needs_opt_in" || first->state == "disabled") return resolved(std::move(first));
  }

  auto projects = client.projects();
  if (!projects) return std::unexpected(std::move(projects.error()));
  // A held project missing from the accessible list is refused unless this call names a project_id
  // to replace it.
  if (copy.project && context::field(arguments, "project_id").empty() &&
      !context::first_with_id(*projects, context::field(*copy.project, "id"))) {
    return refusal(
        "Selected project is not accessible to the authenticated account. Select another project explicitly.");
  }
  if (projects->empty()) return copy.status("no_projects", {});

  auto second = copy.local_context(arguments, std::move(*projects));
  // Only "needs_board" and "ready" go on to read boards; "needs_project" and errors are answered
  // as they are.
  if (!second || (second->state != "needs_board" && second->state != "ready")) return resolved(std::move(second));

  // Both words come with a selected project; without one the id is empty and
  // the board request refuses it.
  const std::string project_id = copy.project ? context::field(*copy.project, "id") : std::string();
  auto listed = client.boards(project_id);
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::vector<Record> boards = records_of(std::move(*listed));
  auto state = resolve_board(copy, client, arguments, boards, project_id);
  if (!state) return std::unexpected(std::move(state.error()));
  keep_held(boards, copy.board, held);
  SessionStatus status = copy.status(*state, {});
  status.boards = std::move(boards);
  return status;
}

}  // namespace

Result<SessionStatus> session_context(Session& session, const Client& client, const Json& arguments) {
  // Applied to the session itself, so an enable survives even a resolution that fails and discards
  // the copy.
  if (context::field(arguments, "action") == "enable") {
    session.disabled = false;
    session.opted_in = true;
  }
  Session copy = session;
  auto outcome = resolve(copy, client, arguments);
  // A missing or refused credential becomes a "needs_auth" status and the copy's changes are kept;
  // every other failure returns its text and leaves the session unchanged.
  if (!outcome && outcome.error().kind != FailureKind::auth_required) {
    return std::unexpected(std::move(outcome.error().text));
  }
  SessionStatus status = outcome ? std::move(*outcome) : copy.status("needs_auth", {});
  session = std::move(copy);
  return status;
}
