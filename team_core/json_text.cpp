#include "team_core/json_text.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>

namespace json_text {
namespace {

// The end of the string whose first content byte is at from: the first quote
// after it with an even run of backslashes before it, or npos when the text
// ends first. memchr jumps over string content, most of a service answer.
std::size_t string_end(std::string_view text, std::size_t from) {
  for (std::size_t at = from;; ++at) {
    const void* quote = std::memchr(text.data() + at, '"', text.size() - at);
    if (!quote) return std::string_view::npos;
    at = static_cast<std::size_t>(static_cast<const char*>(quote) - text.data());
    std::size_t backslashes = 0;
    while (at - backslashes > from && text[at - backslashes - 1] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return at;
  }
}

// Written by hand: nlohmann/json offers no depth or size limit, and its
// parser callback cannot stop the parse early without exceptions. Counts
// values as 1 + commas + non-empty containers, exact for valid text. A
// closing bracket without its opening one is no JSON text: it ends the scan,
// so the depth never goes below zero.
bool within_limits(std::string_view text, std::size_t max_values) {
  std::size_t depth = 0;
  std::size_t values = 1;
  bool just_opened = false;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (just_opened && c != ']' && c != '}') ++values;
    just_opened = false;
    if (c == '"') {
      at = string_end(text, at + 1);
      if (at == std::string_view::npos) return true;
    } else if (c == '[' || c == '{') {
      if (++depth > static_cast<std::size_t>(max_depth)) return false;
      just_opened = true;
    } else if (c == ']' || c == '}') {
      if (depth == 0) return false;
      --depth;
    } else if (c == ',') {
      ++values;
    }
    if (values > max_values) return false;
  }
  return true;
}

// Strings are valid UTF-8 by construction; replace keeps a stray byte from
// ever turning into an exception.
constexpr auto stray_bytes = Json::error_handler_t::replace;

std::string dump(const Json& value, int indent) { return value.dump(indent, ' ', false, stray_bytes); }

// Thrown by BoundedText past its bound and caught by the bounded printers: the
// library's printer has no other way to stop early.
struct TextFull {};

// Written by hand: nlohmann/json prints only into unbounded targets. Its
// printer and the adapter protocol live in the library's detail namespace.
class BoundedText final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  BoundedText(std::string& text, std::size_t max_bytes) : text_(text), max_bytes_(max_bytes) {}
  void write_character(char c) override { write_characters(&c, 1); }
  void write_characters(const char* s, std::size_t length) override {
    if (length > max_bytes_ - text_.size()) throw TextFull{};
    text_.append(s, length);
  }

 private:
  std::string& text_;
  std::size_t max_bytes_;
};

// Indentation steps, and where a member's value starts, in pretty text.
constexpr unsigned indent_step = 2;
constexpr unsigned member_indent = indent_step;

// Prints value after what text holds, indented or compact, at the nesting
// level of current_indent spaces; false, with text cut anywhere, once it
// would pass max_bytes.
bool bounded_dump_into(std::string& text, const Json& value, bool indented, unsigned current_indent,
                       std::size_t max_bytes) {
  nlohmann::detail::serializer<Json> printer(std::make_shared<BoundedText>(text, max_bytes), ' ', stray_bytes);
  try {
    printer.dump(value, indented, false, indent_step, current_indent);
  } catch (const TextFull&) {
    return false;
  }
  return true;
}

std::optional<std::string> bounded_print(const Json& value, bool indented, unsigned current_indent,
                                         std::size_t max_bytes) {
  std::string text;
  if (!bounded_dump_into(text, value, indented, current_indent, max_bytes)) return std::nullopt;
  return text;
}

// The library's layout of each kind of member value at depth one.
struct MemberValue {
  BoundedText& out;
  nlohmann::detail::serializer<Json>& printer;
  bool indented;

  void operator()(const Json* value) const {
    printer.dump(*value, indented, false, indent_step, indented ? member_indent : 0);
  }
  void operator()(Elements elements) const {
    if (elements.empty()) return write("[]");
    write(indented ? "[\n    " : "[");
    for (std::size_t i = 0; i < elements.size(); ++i) {
      if (i > 0) write(indented ? ",\n    " : ",");
      printer.dump(*elements[i], indented, false, indent_step, indented ? member_indent + indent_step : 0);
    }
    write(indented ? "\n  ]" : "]");
  }
  void operator()(Printed printed) const { write(printed.text); }
  void write(std::string_view text) const { out.write_characters(text.data(), text.size()); }
};

// The library's own layout of an object, each member printed where it lives.
std::optional<std::string> bounded_members(std::vector<Member> members, bool indented, std::size_t max_bytes) {
  std::ranges::sort(members, {}, &Member::first);
  if (members.empty()) return bounded_print(Json::object(), indented, 0, max_bytes);
  std::string text;
  const auto out = std::make_shared<BoundedText>(text, max_bytes);
  nlohmann::detail::serializer<Json> printer(out, ' ', stray_bytes);
  const MemberValue value{*out, printer, indented};
  try {
    value.write(indented ? "{\n  " : "{");
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i > 0) value.write(indented ? ",\n  " : ",");
      printer.dump(Json(members[i].first), false, false, 0);
      value.write(indented ? ": " : ":");
      std::visit(value, members[i].second);
    }
    value.write(indented ? "\n}" : "}");
  } catch (const TextFull&) {
    return std::nullopt;
  }
  return text;
}

}  // namespace

std::optional<Json> parse(std::string_view text, std::size_t max_values) {
  // The library skips a byte-order mark; a JSON text never starts with one.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  // The library's lexer takes a NUL byte for the end of the input and would
  // ignore whatever follows; in a JSON text it can only be an error.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  if (!within_limits(text, max_values)) return std::nullopt;
  Json value = Json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

void discard(Json& value) noexcept {
  if (auto* elements = value.get_ptr<Json::array_t*>()) {
    discard(*elements);
  } else if (auto* members = value.get_ptr<Json::object_t*>()) {
    for (auto& member : *members) discard(member.second);
    members->clear();
  }
}

void discard(std::vector<Json>& values) noexcept {
  // From the back, so that no element moves.
  while (!values.empty()) {
    discard(values.back());
    values.pop_back();
  }
}

std::string compact(const Json& value) { return dump(value, -1); }

std::optional<std::string> compact(const Json& value, std::size_t max_bytes) {
  return bounded_print(value, false, 0, max_bytes);
}

std::optional<std::string> pretty(const Json& value, std::size_t max_bytes) {
  return bounded_print(value, true, 0, max_bytes);
}

bool PrettyArray::add(const Json& element) {
  if (!append(text_.empty() ? "[\n  " : ",\n  ")) return false;
  full_ = !bounded_dump_into(text_, element, true, indent_step, max_bytes_);
  return !full_;
}

std::optional<std::string> PrettyArray::finish() && {
  if (!append(text_.empty() ? "[]" : "\n]")) return std::nullopt;
  return std::move(text_);
}

bool PrettyArray::append(std::string_view piece) {
  full_ = full_ || piece.size() > max_bytes_ - text_.size();
  if (!full_) text_.append(piece);
  return !full_;
}

std::optional<std::string> compact(std::vector<Member> members, std::size_t max_bytes) {
  return bounded_members(std::move(members), false, max_bytes);
}

std::optional<std::string> pretty(std::vector<Member> members, std::size_t max_bytes) {
  return bounded_members(std::move(members), true, max_bytes);
}

std::optional<std::string> member_text(const Json& value, bool indented, std::size_t max_bytes) {
  return bounded_print(value, indented, indented ? member_indent : 0, max_bytes);
}

bool same_text(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_array())
    return std::ranges::equal(a.get_ref<const Json::array_t&>(), b.get_ref<const Json::array_t&>(), same_text);
  if (a.is_object()) {
    return std::ranges::equal(
        a.get_ref<const Json::object_t&>(), b.get_ref<const Json::object_t&>(),
        [](const auto& x, const auto& y) { return x.first == y.first && same_text(x.second, y.second); });
  }
  // Equal doubles may differ in sign, which prints.
  if (a.is_number_float())
    return std::bit_cast<std::uint64_t>(a.get<double>()) == std::bit_cast<std::uint64_t>(b.get<double>());
  return a == b;
}

}  // namespace json_text
