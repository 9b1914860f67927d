/*
 * Tests the JSON text module, which parses one bounded-depth value, prints it compactly or
 * indented with keys in byte order, and prints it under a byte bound that yields nullopt instead
 * of a cut text. PrettyArray builds an indented array one element at a time and must match the
 * whole value printed at once. Members, held as records, element pointers or text printed ahead,
 * must print as the object made from them. same_text compares by printed text, and discard and
 * Discarding free a value while every allocation is refused.
 */
#include "team_core/json_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "failing_allocation.hpp"
#include "shortcuts.hpp"

namespace {

// Only the quote, backslash and bytes below 0x20 are escaped; slash, DEL and multi-byte UTF-8 pass
// through as raw bytes.
TEST(JsonText, CompactEscapesOnlyQuoteBackslashAndControls) {
  struct Case {
    std::string input;
    std::string printed;
  };
  const Case cases[] = {
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x1b", R"("\u001b")"},
      {"/", R"("/")"},
      {"\x7f", "\"\x7f\""},
      {"\u2014 \u0219 \U0001F600", "\"\u2014 \u0219 \U0001F600\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_text::compact(Json(c.input)), c.printed) << c.printed;
  }
}

// Keys sort by raw bytes, whatever the insertion order: 'B' (0x42) before '_' (0x5F) before
// lowercase, and the two-byte é (0xC3 0xA9) after all ASCII.
TEST(JsonText, ObjectKeysPrintInByteOrder) {
  Json object;
  object["b"] = 1;
  object["B"] = 2;
  object["a"] = 3;
  object["\u00e9"] = 4;  // non-ASCII bytes sort after ASCII
  object["_"] = 5;
  EXPECT_EQ(json_text::compact(object), "{\"B\":2,\"_\":5,\"a\":3,\"b\":1,\"\u00e9\":4}");
}

TEST(JsonText, PrettyUsesTwoSpacesAndNoFinalNewline) {
  // Indented printing sorts keys too, and empty containers stay on one line as {} and [].
  Json value = json_text::parse(R"({"b":[1,{"c":null}],"a":{},"e":[],"d":"x"})").value();
  EXPECT_EQ(json_text::pretty(value, SIZE_MAX),
            "{\n"
            "  \"a\": {},\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"c\": null\n"
            "    }\n"
            "  ],\n"
            "  \"d\": \"x\",\n"
            "  \"e\": []\n"
            "}");
  EXPECT_EQ(json_text::pretty(Json::array(), SIZE_MAX), "[]");
}

// 60.0 keeps its ".0", so a float never prints like the integer 60.
TEST(JsonText, FloatsPrintShortestAndKeepPointZero) {
  EXPECT_EQ(json_text::compact(Json(1.5)), "1.5");
  EXPECT_EQ(json_text::compact(Json(60.0)), "60.0");
  EXPECT_EQ(json_text::compact(Json(0.0)), "0.0");
  EXPECT_EQ(json_text::compact(Json(0.1)), "0.1");
}

TEST(JsonText, ParseAcceptsOneValueOnly) {
  // Refused: empty or blank text, a second value or trailing bytes, a cut literal, a trailing
  // comma, a byte-order mark, a lone high surrogate and single quotes.
  const std::string rejected[] = {
      "", "   ", "{} {}", "{\"a\":1}x", "nul", "[1,]", "\xEF\xBB\xBF{}", "\"\\ud800\"", "{'a':1}"};
  for (const auto& text : rejected) EXPECT_FALSE(json_text::parse(text).has_value()) << text;
  // Each text is built with its length so it keeps the NUL; parse must read the whole size, not
  // stop at the NUL, and refuse what follows it.
  const std::string after_nul[] = {std::string("{}\0{}", 5), std::string("{}\0 junk", 8), std::string("\"a\0\"", 4),
                                   std::string("1\0", 2)};
  for (const auto& text : after_nul) EXPECT_FALSE(json_text::parse(text).has_value());
  // Whitespace around and between tokens is allowed.
  EXPECT_EQ(json_text::parse("  {\"a\" : [1, 2]}\t").value(), Json::parse(R"({"a":[1,2]})"));
  EXPECT_EQ(json_text::parse("0").value(), Json(0));
}

TEST(JsonText, NestingBeyondTheLimitDoesNotParse) {
  auto nested = [](int depth, char open, char close) { return std::string(depth, open) + std::string(depth, close); };
  // Exactly max_depth levels parse, one more does not; open brackets with no closes at all are
  // refused too.
  EXPECT_TRUE(json_text::parse(nested(json_text::max_depth, '[', ']')).has_value());
  EXPECT_FALSE(json_text::parse(nested(json_text::max_depth + 1, '[', ']')).has_value());
  EXPECT_FALSE(json_text::parse(std::string(100000, '[')).has_value());

  std::string objects;
  // 200 nested objects must be refused, which holds only while max_depth is below 200.
  for (int i = 0; i < 200; ++i) objects += "{\"a\":";
  objects += "1" + std::string(200, '}');
  EXPECT_FALSE(json_text::parse(objects).has_value());

  // Brackets inside strings are not nesting.
  const std::string in_string = "[\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"]";
  // The \" in the middle is an escaped quote, so the string runs on through the braces too.
  EXPECT_TRUE(json_text::parse(in_string).has_value());
}

// A quote ends a string only after an even run of backslashes; what follows
// it counts again.
TEST(JsonText, NestingCountsAgainAfterStringsEndingInBackslashes) {
  // The first element adds one level, so nested(max_depth - 1) reaches exactly max_depth and
  // nested(max_depth) passes it; if a string ending in an even run of backslashes were taken as
  // still open, its brackets would not count and the second parse would succeed.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const std::string endings[] = {R"("")", R"("\\")", R"("a\\\\")", R"("\"\\")", R"("\\\"x")"};
  for (const std::string& ending : endings) {
    EXPECT_TRUE(json_text::parse("[" + ending + "," + nested(json_text::max_depth - 1) + "]").has_value()) << ending;
    EXPECT_FALSE(json_text::parse("[" + ending + "," + nested(json_text::max_depth) + "]").has_value()) << ending;
  }
  // Escaped quotes, after escaped backslashes too, keep the brackets inside.
  for (const std::string quote : {R"(\")", R"(\\\")", R"(\\\\\")"}) {
    const std::string text = "[\"" + quote + std::string(1000, '[') + "\"]";
    EXPECT_TRUE(json_text::parse(text).has_value()) << quote;
  }
  // The string never closes, so the brackets are its text; parse fails anyway, the input ending
  // inside a string.
  EXPECT_FALSE(json_text::parse("[\"unterminated\\\"" + nested(200)).has_value());
}

// Bounded printing gives the same text while it fits, and nothing from the
// first byte past the bound on.
TEST(JsonText, BoundedPrintingStopsAtTheBound) {
  const Json value = {{"a", Json::array({1, "\u00e9\n", nullptr})}, {"b", Json::object()}};
  for (const bool indented : {false, true}) {
    SCOPED_TRACE(indented);
    const std::string whole = indented ? json_text::pretty(value) : json_text::compact(value);
    auto bounded = [&](std::size_t max) {
      return indented ? json_text::pretty(value, max) : json_text::compact(value, max);
    };
    EXPECT_EQ(bounded(whole.size()), whole);
    EXPECT_EQ(bounded(SIZE_MAX), whole);
    // One byte short of the whole text gives nullopt, never a prefix.
    EXPECT_EQ(bounded(whole.size() - 1), std::nullopt);
    EXPECT_EQ(bounded(0), std::nullopt);
  }
}

// An array printed one element at a time reads exactly as the whole array
// printed at once, and stops at the same bound.
TEST(JsonText, ArrayPrintedByElementIsThePrettyArray) {
  const Json nested = json_text::parse(R"({"b":[1,{"c":[[],{}]}],"a":{"d":null},"e":-0.5})").value();
  struct Case {
    const char* name;
    Json elements;
  };
  // The stray-bytes case holds invalid UTF-8, which both printers must pass through alike.
  const Case cases[] = {
      {"empty", Json::array()},
      {"one scalar", Json::array({7})},
      {"empty containers", Json::array({Json::array(), Json::object()})},
      {"nested", Json::array({nested, nested})},
      {"unicode and escapes", Json::array({"\u00e9\u2014\U0001F600", "\"\\\n\x01", Json{{"\u00e9", "/"}}})},
      {"stray bytes", Json::array({std::string("a\xff\xc3"
                                               "b"),
                                   Json{{"k", std::string("\xe2\x82")}}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string whole = json_text::pretty(c.elements);
    auto printed = [&](std::size_t max_bytes) {
      json_text::PrettyArray array(max_bytes);
      for (const Json& element : c.elements) {
        if (!array.add(element)) break;
      }
      // finish takes the array as an rvalue, so it is the last call on it.
      return std::move(array).finish();
    };
    EXPECT_EQ(printed(SIZE_MAX), whole);
    EXPECT_EQ(printed(whole.size()), whole);
    EXPECT_EQ(printed(whole.size() - 1), std::nullopt);
  }
}

// Once past its bound the array takes no further element, however small.
TEST(JsonText, ArrayPastItsBoundTakesNothingMore) {
  // 1 fits in 16 bytes, the long string does not; from then on full() holds, even the small 2 is
  // refused, and finish gives nullopt rather than the partial text.
  json_text::PrettyArray array(16);
  EXPECT_TRUE(array.add(1));
  EXPECT_FALSE(array.add("a string longer than the bound"));
  EXPECT_TRUE(array.full());
  EXPECT_FALSE(array.add(2));
  EXPECT_EQ(std::move(array).finish(), std::nullopt);
}

}  // namespace

namespace {

// How a member's value is held: the record itself, its elements one by one,
// or the text member_text printed.
enum class Held { record, elements, printed };

// The key and a pointer to a value the caller owns, with the form the member holds it in.
struct Part {
  std::string_view key;
  const Json* value;
  Held held = Held::record;
};

// The members that stand for the parts in one layout; what they point to
// lives in the two stores.
std::vector<json_text::Member> members_of(const std::vector<Part>& parts, bool indented,
                                          std::deque<std::vector<const Json*>>& elements,
                                          std::deque<std::string>& texts) {
  std::vector<json_text::Member> members;
  for (const Part& part : parts) {
    if (part.held == Held::record) {
      members.emplace_back(part.key, part.value);
    } else if (part.held == Held::elements) {
      // Deques, because adding at the end never moves the entries already there, so the pointer
      // vectors and texts that earlier members refer to stay where they are.
      auto& pointers = elements.emplace_back();
      for (const Json& element : *part.value) pointers.push_back(&element);
      members.emplace_back(part.key, json_text::Elements(pointers));
    } else {
      // With no bound member_text is expected to give a value; the text depends on indented, so
      // each layout holds its own.
      texts.push_back(*json_text::member_text(*part.value, indented, SIZE_MAX));
      members.emplace_back(part.key, json_text::Printed{texts.back()});
    }
  }
  return members;
}

// Members printed where they live, element by element or ahead give the
// text of the object built from them.
TEST(JsonText, MembersPrintAsTheirObject) {
  const Json nested = {{"z", Json::array({1, Json::object(), Json::array()})}, {"a", {{"b", "\u0219\n"}}}};
  const Json empty_array = Json::array();
  const Json records = Json::array({nested, "x", Json::array(), -0.0});
  const Json text = "t\"ext";
  const Json null_value = nullptr;
  // Keys come out of byte order in some cases, so the member printer must sort them as the object
  // does.
  const std::vector<std::vector<Part>> cases = {
      {},
      {{"only", &text}},
      {{"status", &text}, {"board", &nested}, {"boards", &empty_array}, {"cwd", &null_value}},
      {{"reviewFindings", &empty_array}, {"item", &nested}, {"history", &nested}},
      {{"boards", &records, Held::elements}, {"empty", &empty_array, Held::elements}, {"one", &text, Held::printed}},
      {{"reviewFindings", &empty_array, Held::printed},
       {"item", &nested, Held::printed},
       {"history", &records, Held::printed}},
  };
  for (const auto& parts : cases) {
    Json object = Json::object();
    for (const Part& part : parts) object[std::string(part.key)] = *part.value;
    std::deque<std::vector<const Json*>> elements;
    std::deque<std::string> texts;
    const auto compact = members_of(parts, false, elements, texts);
    // Both layouts add to the same two stores.
    const auto pretty = members_of(parts, true, elements, texts);
    EXPECT_EQ(json_text::compact(compact, 1 << 20), json_text::compact(object)) << object;
    EXPECT_EQ(json_text::pretty(pretty, 1 << 20), json_text::pretty(object)) << object;
    const std::size_t length = json_text::compact(object).size();
    // A bound of exactly the object's length fits and one byte less fails, as for whole values.
    EXPECT_EQ(json_text::compact(compact, length), json_text::compact(object)) << object;
    EXPECT_EQ(json_text::compact(compact, length - 1), std::nullopt) << object;
  }
}

// A value's member text is bounded like the whole: past the bound, nothing.
TEST(JsonText, MemberTextStopsAtItsBound) {
  const Json value = {{"a", Json::array({1, 2})}};
  for (const bool indented : {false, true}) {
    const std::string whole = *json_text::member_text(value, indented, SIZE_MAX);
    EXPECT_EQ(json_text::member_text(value, indented, whole.size()), whole);
    EXPECT_EQ(json_text::member_text(value, indented, whole.size() - 1), std::nullopt);
  }
}

// Records that print the same text are the same; the library's == is looser.
TEST(JsonText, SameTextIsEqualPrinting) {
  struct Case {
    Json a;
    Json b;
    bool same;
  };
  // 1 and 1.0 print as "1" and "1.0", 0.0 and -0.0 as "0.0" and "-0.0", so neither pair is the
  // same.
  const std::vector<Case> cases = {
      {Json{{"id", "B1"}, {"n", Json::array({1, "x"})}}, Json{{"id", "B1"}, {"n", Json::array({1, "x"})}}, true},
      {Json{{"id", "B1"}}, Json{{"id", "B2"}}, false},
      {Json{{"id", "B1"}}, Json{{"id", "B1"}, {"x", 1}}, false},
      {Json::array({1}), Json::array({1.0}), false},
      {0.0, -0.0, false},
      {Json::array({Json{{"a", 0.5}}}), Json::array({Json{{"a", 0.5}}}), true},
      {nullptr, Json::object(), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_text::same_text(c.a, c.b), c.same) << c.a << " " << c.b;
    // same_text must agree with comparing the compact texts in every case.
    EXPECT_EQ(json_text::same_text(c.a, c.b), json_text::compact(c.a) == json_text::compact(c.b)) << c.a;
  }
}

// Every block refused: the library's own destructor would end the process
// here, asking for the list it frees the parts through.
TEST(JsonText, DiscardFreesAValueWithoutAllocating) {
  std::string nested;
  // Two levels each, within parse's depth with the outer array and the last.
  const int levels = json_text::max_depth / 2 - 2;
  // Each pass opens an object and an array, two levels, and the closing loop closes them in
  // reverse.
  for (int level = 0; level < levels; ++level) nested += R"({"a":[1,)";
  nested += "[]";
  for (int level = 0; level < levels; ++level) nested += "]}";
  std::string wide = "[" + nested;
  // 20,000 siblings give the freeing many nodes to walk while allocation is refused.
  for (int i = 0; i < 20'000; ++i) wide += R"(,{"k":[0,1,2]},"s")";
  wide += "]";
  auto value = json_text::parse(wide);
  ASSERT_TRUE(value);
  // The two copies are made before the refusing scope opens.
  std::vector<Json> values = {*value, *value};
  {
    // While nothing lives, every allocation is refused; discard must free the value and the
    // vector's values within it.
    const failing_allocation::AtLeast nothing(1);
    json_text::discard(*value);
    json_text::discard(values);
  }
  // The discarded array stays an array, now empty, and the vector is emptied.
  EXPECT_EQ(*value, Json::array());
  EXPECT_TRUE(values.empty());
}

TEST(JsonText, DiscardingEmptiesTheValueHoweverTheScopeEnds) {
  Json value = {{"a", {1, 2, {{"b", {3}}}}}, {"c", "text"}};
  try {
    // Discarding empties the value when its scope ends, here by an exception, and the object keeps
    // its type as an empty object.
    const json_text::Discarding freed(value);
    throw 1;
  } catch (int) {
  }
  EXPECT_EQ(value, Json::object());
}

}  // namespace
