#pragma once
// What every tool answers with, and the small helpers its handlers share.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "one_of.hpp"
#include "team_core/bounds.hpp"
#include "team_core/json_text.hpp"
#include "team_core/result.hpp"

// A tool's text: a success text, or an error text for the agent.
using ToolText = std::expected<std::string, std::string>;

// A tool call's result: its text, and what the call wrote. The text may not
// fit in a reply; what it wrote must reach the agent all the same.
struct ToolOutcome : ToolText {
  using ToolText::ToolText;
  // Implicit, so that a handler returns any tool text as it stands.
  ToolOutcome(ToolText text) : ToolText(std::move(text)) {}

  // The text grew past what one reply may hold and was not kept.
  static ToolOutcome oversized();
  bool too_large = false;
  // The sentence that says what the call wrote, or may have written, and
  // what to read before any retry; empty for a call that wrote nothing.
  std::string written;
};

using bounds::max_reply_bytes;

// The text of a call whose reply would not fit: a narrower call for the same
// need, when the tool has one, then what the call wrote.
std::string reply_too_large(std::string_view narrower, std::string_view written);

// The text of a call during which memory ran out.
std::string out_of_memory(std::string_view narrower);

// A tool's text, oversized when printing it stopped at max_reply_bytes.
ToolOutcome within_reply(std::optional<std::string> text);

// A tool's JSON result printed within max_reply_bytes; oversized past it.
ToolOutcome printed_compact(const Json& value);
ToolOutcome printed_pretty(const Json& value);

// A write whose outcome is unknown: why, then the sentence that forbids an
// automatic retry.
inline std::unexpected<std::string> unknown_outcome(std::string_view reason, std::string_view sentence) {
  std::string text(reason);
  text += ' ';
  text += sentence;
  return std::unexpected(std::move(text));
}
