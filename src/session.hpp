#pragma once
// The conversation's session record, its operations and the state machine
// behind veltrun_session and the session gate. The server, the dispatcher
// and the session tools change it; every gated handler reads it through its
// call.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client.hpp"
#include "team_core/json_text.hpp"
#include "tool_outcome.hpp"

struct Environment;

// A service record as the session keeps it: held once and shared by the
// session, its working copy and the status objects, never copied. Each
// record of a list is moved into one of its own, so that keeping one does
// not keep the rest.
using Record = std::shared_ptr<const Json>;

inline Record shared_record(Json value) { return std::make_shared<const Json>(std::move(value)); }

// A session status object whose records are the session's own: printing it
// copies none of them.
struct SessionStatus {
  std::string state;
  Record project;
  Record board;
  std::string source;
  std::optional<std::string> cwd;
  Json projects = Json::array();
  std::optional<std::vector<Record>> boards;  // the selected project's board list, once read

  // The object itself, every record copied into it: what tests compare the
  // printed text with.
  Json TEST_json() const;
  // Its compact text within the reply bound.
  ToolOutcome printed() const;
};

struct Session {
  std::string source;              // "", "session selection", "VELTRUN_PROJECT", "workspace folder"
  std::string work_item;           // bound work-item reference, "" when none
  std::optional<std::string> cwd;  // workspace folder, kept as given
  Record project;                  // selected project record
  Record board;                    // selected board record
  bool disabled = false;
  bool opted_in = false;
  std::string env_project;  // VELTRUN_PROJECT: the project to select, "" when none
  std::string env_board;    // VELTRUN_BOARD: the board of that project, "" when none

  // The session at start: workspace folder, bound work item and the
  // environment's project and board.
  static Session from_env(const Environment& env);

  // The session status object for a state word; never fails.
  SessionStatus status(std::string_view state, std::vector<Json> projects) const;

  // Session actions, workspace folder, consent gate and project choice.
  // Without a project list this is the first phase of a resolution.
  Result<SessionStatus> local_context(const Json& arguments, std::optional<std::vector<Json>> projects);
};

// The session state machine behind veltrun_session and the session gate.
Result<SessionStatus> session_context(Session& session, const Client& client, const Json& arguments);
