#pragma once
// The one owner of JSON parsing and printing, so that all text the server
// emits follows the same rules. One exception, for speed: server.cpp writes
// the reply envelope by hand around a result these functions printed.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "team_core/result.hpp"

using Json = nlohmann::json;

namespace json_text {

// Deeper nesting than this counts as text that does not parse: the JSON
// library copies and prints recursively, so unbounded depth would overflow
// the stack.
inline constexpr int max_depth = 128;

// Exactly one JSON value (white space around it allowed), or nothing; also
// nothing when the text holds more than max_values values (every array
// element and object member counts, and the outermost value).
std::optional<Json> parse(std::string_view text, std::size_t max_values = SIZE_MAX);

// One line, no white space outside strings, keys in byte order.
std::string compact(const Json& value);

// The same text, or nothing when it would be longer than max_bytes: printing
// stops there, so a text that would be gigabytes never is.
std::optional<std::string> compact(const Json& value, std::size_t max_bytes);

// Two-space indentation, ": " after keys, "[]"/"{}" when empty, no final LF;
// nothing past max_bytes, as above.
std::optional<std::string> pretty(const Json& value, std::size_t max_bytes);

// An array printed as pretty prints it, one element at a time, so that its
// elements never need to be held together; nothing once the text would be
// longer than max_bytes, and no element is printed after that.
class PrettyArray {
 public:
  explicit PrettyArray(std::size_t max_bytes) : max_bytes_(max_bytes) {}

  // False once the text is past its bound.
  bool add(const Json& element);
  bool full() const { return full_; }
  // The whole text, or nothing past the bound.
  std::optional<std::string> finish() &&;

 private:
  bool append(std::string_view piece);

  std::string text_;
  std::size_t max_bytes_;
  bool full_ = false;
};

// An array whose elements are held elsewhere, each printed where it lives.
using Elements = std::span<const Json* const>;

// A value that member_text printed, its record freed since.
struct Printed {
  std::string_view text;
};

// An object's member, its value held elsewhere: a record that lives on
// beside the object it is printed in is not copied into it.
using Member = std::pair<std::string_view, std::variant<const Json*, Elements, Printed>>;

// The texts that compact and pretty give for the object of these members,
// bounded alike; no two members share a key.
std::optional<std::string> compact(std::vector<Member> members, std::size_t max_bytes);
std::optional<std::string> pretty(std::vector<Member> members, std::size_t max_bytes);

// The value's text as a member of such an object, indented as pretty's or
// compact as compact's: each answer of a reply made of several can be
// printed and freed before the next is read.
std::optional<std::string> member_text(const Json& value, bool indented, std::size_t max_bytes);

// Frees the parts of a value, leaving it empty, without allocating: the
// library's destructor first moves them into a list it allocates, inside a
// noexcept destructor, so a value freed that way while memory is short ends
// the process. Recurses once per level: no deeper than parse allows, plus the
// few levels this server builds around a parsed value.
void discard(Json& value) noexcept;
void discard(std::vector<Json>& values) noexcept;

// Discards what it watches when its scope ends, however it ends.
template <typename Held>
class Discarding {
 public:
  explicit Discarding(Held& held) : held_(held) {}
  ~Discarding() { discard(held_); }
  Discarding(const Discarding&) = delete;
  Discarding& operator=(const Discarding&) = delete;

 private:
  Held& held_;
};

// Whether the two print the same text: the library's == also takes 1 for
// 1.0 and 0.0 for -0.0.
bool same_text(const Json& a, const Json& b);

}  // namespace json_text
