#pragma once
#include <string_view>

#include "client.hpp"
#include "session.hpp"
#include "tool_outcome.hpp"

// Carries out one "tools/call": session tools, catalogue check, session gate,
// routing and framing. Its requests share the call budget, counted from
// asked_at: the host's time-out runs from when it sent the call, however
// long the call waited behind others.
ToolOutcome call_tool(Session& session, const Client& client, std::string_view name, const Json& arguments,
                      login::Clock::time_point asked_at);
