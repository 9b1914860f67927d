/*
 * Gives tests the server's entry points in handier shapes. The tool catalogue is rebuilt from the
 * tool table on every call. Tool calls and requests are stamped with the client's clock, read at
 * the moment of the call. Serving reads a std::istream through a byte source that never reads past
 * a line's LF. Pretty printing uses nlohmann's dump with no size bound.
 */
#include "shortcuts.hpp"

#include <cstddef>
#include <span>

Json tool_defs() {
  Json tools = Json::array();
  for (const tool_table::Row& row : tool_table::rows()) tools.push_back(row.definition(row.name));
  return tools;
}

ToolOutcome call_tool(Session& session, const Client& client, std::string_view name, const Json& arguments) {
  return call_tool(session, client, name, arguments, client.clock()());
}

namespace server {

Written answer(const Json& request, const ReplySink& out, Session& session, const Client& client) {
  return answer(request, out, session, client, client.clock()());
}

Written serve(std::istream& in, const ReplySink& out, Session& session, const Client& client) {
  return serve(line_reader::stream_source(in), out, session, client);
}

}  // namespace server

namespace line_reader {

ByteSource stream_source(std::istream& in) {
  // Stops right after an LF, so any bytes past it stay in the stream for the next caller. A return
  // of 0 means the stream ended before anything was read.
  const auto read = [&in](std::span<char> into) -> std::ptrdiff_t {
    std::streambuf* bytes = in.rdbuf();
    std::size_t taken = 0;
    while (taken < into.size()) {
      const auto c = bytes->sbumpc();
      if (c == std::char_traits<char>::eof()) break;
      into[taken++] = std::char_traits<char>::to_char_type(c);
      if (into[taken - 1] == '\n') break;
    }
    return static_cast<std::ptrdiff_t>(taken);
  };
  return {read, [&in] { return in.rdbuf()->in_avail() != 0; }};
}

}  // namespace line_reader

namespace json_text {

std::string pretty(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }

}  // namespace json_text
