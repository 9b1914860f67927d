#pragma once
// The server's entry points in the shapes that tests, benchmarks and fuzz
// targets find handy: asked just now, fed from a stream, printed without a
// bound. The server itself never needs them (scripts/unused-code).
#include <istream>
#include <string>
#include <string_view>

#include "dispatch.hpp"
#include "line_reader.hpp"
#include "server.hpp"
#include "team_core/json_text.hpp"
#include "tool_table.hpp"

// The eighteen tool definitions in catalogue order, built anew by each call
// from the tool table, as the server builds its catalogue once.
Json tool_defs();

// A tool call asked just now.
ToolOutcome call_tool(Session& session, const Client& client, std::string_view name, const Json& arguments);

namespace server {

// A request asked just now.
Written answer(const Json& request, const ReplySink& out, Session& session, const Client& client);

// The lines of a stream, which keeps every line after the last one served.
Written serve(std::istream& in, const ReplySink& out, Session& session, const Client& client);

}  // namespace server

namespace line_reader {

// Reads a stream byte by byte through the next LF at most, so that the stream
// still holds every line not yet asked for. What its buffer holds counts as
// input waiting.
ByteSource stream_source(std::istream& in);

}  // namespace line_reader

namespace json_text {

// The whole pretty text, printed by nlohmann's own dump with the server's
// settings: what the bounded printers must match while they fit.
std::string pretty(const Json& value);

}  // namespace json_text
