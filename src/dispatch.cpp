/*
 * Runs one tool call. It looks the tool up in the catalogue and runs session tools straight away.
 * Every other tool first needs the session's status to be ready, with a project and a board. The
 * gated handler then runs with their IDs. A successful text is framed under a header naming the
 * project, the board and how they were resolved, followed by the tool's workflow guidance when
 * there is any.
 */
#include "dispatch.hpp"

#include <string>
#include <variant>

#include "context.hpp"
#include "session.hpp"
#include "tool_table.hpp"

namespace {

std::string context_header(const Json& project, const Json& board, const std::string& source) {
  return "Project: " + context::field(project, "name") + " (" + context::field(project, "id") +
         ")\nBoard: " + context::field(board, "name") + " (" + context::field(board, "id") +
         ")\nResolved by: " + source + "\n";
}

std::string framed(const std::string& header, const std::string& text, std::string_view guidance) {
  // With no guidance the result is just the header, a blank line and the text.
  if (guidance.empty()) return header + "\n" + text;
  return header + "\n" + text + "\n\nWorkflow guidance: " + std::string(guidance);
}

}  // namespace

ToolOutcome call_tool(Session& session, const Client& client, std::string_view name, const Json& arguments,
                      login::Clock::time_point asked_at) {
  const Client::CallBudget budget = client.budget_call(asked_at);
  auto row = tool_table::row(name);
  if (!row) return std::unexpected(row.error());
  const tool_table::Row& tool = **row;
  if (const auto* session_tool = std::get_if<tool_table::SessionHandler>(&tool.handler)) {
    return (*session_tool)(session, client, arguments);
  }

  {
    // Gone before the tool reads its first answer.
    auto gate = session_context(session, client, Json{{"action", "status"}});
    if (!gate) return std::unexpected(gate.error());
    // A session that is not ready answers with its own status report in place of the tool's text.
    if (gate->state != "ready") return gate->printed();
  }
  if (!session.project || !session.board) {
    return std::unexpected("The session has no project and board yet. Call veltrun_session(action=status).");
  }

  const Json& project = *session.project;
  const Json& board = *session.board;
  const std::string header = context_header(project, board, session.source);
  const tool_table::Call call{
      session, client, arguments, board, context::field(project, "id"), context::field(board, "id")};
  // Any row whose handler is not a SessionHandler is taken to hold a GatedHandler. Only a
  // successful outcome is framed; errors pass through bare.
  ToolOutcome outcome = std::get<tool_table::GatedHandler>(tool.handler)(call);
  if (outcome) *outcome = framed(header, *outcome, tool.guidance);
  return outcome;
}
