/*
 * Tests for the helpers that choose a session's Veltrun project: identifier and field checks on
 * registry records, session start and status output, matching a working folder to registry entries
 * by canonical path, and loading the registry file within size limits. The Workspace fixture
 * creates real folders and links under a temporary root, so each path resolution touches the file
 * system. Path and registry limits are probed at their exact bounds, one past them, and well
 * beyond.
 */
#include "context.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

#include "environment.hpp"
#include "session.hpp"
#include "temp_dir.hpp"

namespace {

// Letters, digits, '-' and '_' pass, even alone. Empty text, spaces, separators, dots, percent
// escapes, non-ASCII characters and a newline are all refused with the same message.
TEST(ContextIdentifier, AcceptsAsciiWordsOnly) {
  for (const char* ok : {"DB-0013", "a_b-C9", "0", "-", "_"}) {
    EXPECT_EQ(context::identifier(ok).value(), ok);
  }
  for (const char* bad : {"", " ", "a b", "a/b", "a.b", "a%20", "\u0219", "caf\u00e9", "a\n"}) {
    auto result = context::identifier(bad);
    ASSERT_FALSE(result.has_value()) << bad;
    EXPECT_EQ(result.error(), "Invalid identifier.");
  }
}

// field gives a member only when it is a string. Numbers, null, arrays, objects and absent keys
// all read as "", as does any record that is not an object. So an empty string member cannot be
// told apart from a missing one.
TEST(ContextField, ReadsOnlyStringMembers) {
  const Json record = Json::parse(R"({"id":7,"n":null,"a":[],"o":{},"s":"x","e":""})");
  EXPECT_EQ(context::field(record, "s"), "x");
  EXPECT_EQ(context::field(record, "e"), "");
  for (const char* key : {"id", "n", "a", "o", "missing"}) EXPECT_EQ(context::field(record, key), "") << key;
  EXPECT_EQ(context::field(Json::array({"x"}), "0"), "");
  EXPECT_EQ(context::field(Json("s"), "s"), "");
}

// Parsed text: a number counts only when written without sign, fraction or
// exponent; the parser keeps "-0" as an integer, its sign lost to the value.
TEST(ContextWholeNumber, PlainIntegersOfParsedTextOnly) {
  // number holds the expected result, and nullopt means the text is refused.
  const struct {
    const char* text;
    std::optional<std::uint64_t> number;
  } cases[] = {
      {"0", 0},
      {"5", 5},
      {"18446744073709551615", UINT64_MAX},
      {"-0", std::nullopt},
      {"-5", std::nullopt},
      {"5.0", std::nullopt},
      {"1e3", std::nullopt},
      {"-0.0", std::nullopt},
      {"\"5\"", std::nullopt},
  };
  // Each text must parse. "-0" parses to a value equal to 0, yet it is refused, so the check does
  // not rest on the stored value alone.
  for (const auto& c : cases) {
    const Json value = json_text::parse(c.text).value();
    EXPECT_EQ(context::whole_number(&value), c.number) << c.text;
  }
}

// The "id" is read as field reads it, so a record without a string "id"
// answers to the empty id.
TEST(ContextFirstWithId, ComparesTheIdAsFieldReadsIt) {
  const struct {
    std::vector<Json> records;
    const char* id;
    int found;  // index of the record found, -1 for none
  } cases[] = {
      {{Json{{"id", "B1"}}, Json{{"id", "B2"}}, Json{{"id", "B1"}}}, "B1", 0},
      {{Json{{"id", "B1"}}, Json{{"id", "B2"}}}, "B2", 1},
      {{Json{{"id", "B1"}}, Json{{"id", "B2"}}}, "b1", -1},
      {{Json{{"id", "B1"}}, Json{{"id", "B2"}}}, "B1 ", -1},
      {{Json{{"id", "B1"}}, Json{{"id", 7}}}, "7", -1},
      {{Json{{"id", "B1"}}, Json{{"id", "B2"}}}, "", -1},
      {{Json{{"id", "B1"}}, Json{{"id", 7}}, Json{{"name", "n"}}}, "", 1},
      {{Json{{"id", "B1"}}, Json{{"name", "n"}}}, "", 1},
      {{Json{{"id", "B1"}}, Json{{"id", nullptr}}}, "", 1},
      {{Json{{"id", "B1"}}, Json("B2")}, "", 1},
      {{}, "", -1},
  };
  // Subtracting records.data() turns the pointer into an index, so the test checks which record is
  // returned, not just an equal one. With B1 at 0 and 2, index 0 is expected: the first match
  // wins. Comparison is exact, so "b1", "B1 " and a numeric 7 never match. The empty id matches
  // the first record whose id reads as "": a numeric, null or missing id, or a non-object record.
  for (const auto& c : cases) {
    const Json* found = context::first_with_id(c.records, c.id);
    EXPECT_EQ(found ? found - c.records.data() : -1, c.found) << json_text::compact(Json(c.records)) << " " << c.id;
  }
}

// An empty cwd stays a present, empty value, while a default Environment yields none; the test
// keeps the two apart.
TEST(SessionFromEnv, StartsFromTheEnvironmentAlone) {
  const Environment env{.home = "/home/u", .cwd = "", .work_item = "DB-0013", .project = "P1", .board = "B1"};
  const Session session = Session::from_env(env);
  EXPECT_EQ(session.cwd, std::optional<std::string>(""));
  EXPECT_EQ(session.work_item, "DB-0013");
  EXPECT_EQ(session.env_project, "P1");
  EXPECT_EQ(session.env_board, "B1");
  // The environment's project is chosen by the first resolution, not at start.
  EXPECT_EQ(session.source, "");
  // A fresh session has chosen nothing and holds no consent either way.
  EXPECT_FALSE(session.project || session.board || session.disabled || session.opted_in);

  const Session bare = Session::from_env(Environment{});
  EXPECT_FALSE(bare.cwd.has_value());
  EXPECT_EQ(bare.work_item, "");
  EXPECT_EQ(bare.env_project, "");
  EXPECT_EQ(bare.env_board, "");
}

TEST(SessionStatus, NeedsOptInCarriesTheRomanianQuestion) {
  Session session;
  // A default session prints null for cwd, project and board, "" for source and [] for projects.
  // Keys come out sorted, so the whole text can be compared.
  const std::string printed = json_text::compact(session.status("needs_opt_in", {}).TEST_json());
  EXPECT_EQ(printed,
            "{\"board\":null,\"cwd\":null,\"instruction\":\"Present the returned question with its two choices "
            "using the host question UI when available (plain text fallback). Do this on the first interaction, "
            "not only after a workspace request. Wait for an explicit answer. If no, call "
            "veltrun_session(action=disable) and stop all Veltrun activity. If yes, call action=enable, then ask "
            "the project and board questions returned. Do not list projects before consent.\",\"project\":null,"
            "\"projects\":[],\"question\":{\"options\":[{\"action\":\"enable\",\"label\":\"Conectează Veltrun\"},"
            "{\"action\":\"disable\",\"label\":\"Continuă fără Veltrun\"}],\"title\":\"Vrei să conectezi Veltrun "
            "în această sesiune pentru taskuri și documentație?\"},\"source\":\"\",\"status\":\"needs_opt_in\"}");
  const Json question = session.status("needs_opt_in", {}).TEST_json()["question"];
  // size() counts UTF-8 bytes, so each diacritic adds to these counts over the number of
  // characters shown.
  EXPECT_EQ(question["title"].get<std::string>().size(), 81u);
  EXPECT_EQ(question["options"][0]["label"].get<std::string>().size(), 19u);
  EXPECT_EQ(question["options"][1]["label"].get<std::string>().size(), 24u);
  // Comma-below letters, never the cedilla forms.
  EXPECT_NE(question["title"].get<std::string>().find("\xC8\x99"), std::string::npos);
  EXPECT_EQ(question["title"].get<std::string>().find("\xC5\x9F"), std::string::npos);
}

// Unknown words, including "READY" in capitals, get the ready text, so matching is case-sensitive
// and ready is the fallback. The status field echoes the word as given, and only needs_opt_in adds
// a question.
TEST(SessionStatus, InstructionTextsByStateWord) {
  struct Case {
    const char* state;
    std::size_t bytes;
    const char* starts;
  };
  // The byte count pins each whole text and the prefix pins its opening, so editing any sentence
  // breaks a case.
  const Case cases[] = {
      {"disabled", 165, "Veltrun is off for this session."},
      {"no_boards", 110, "This project has no boards."},
      {"needs_auth", 453, "Authentication is missing or expired."},
      {"no_projects", 116, "No accessible projects were returned"},
      {"needs_board", 113, "Ask the user to choose a board"},
      {"needs_opt_in", 405, "Present the returned question"},
      {"needs_project", 144, "Ask the user to choose one of these projects"},
      {"ready", 103, "Use this session's project and board."},
      {"READY", 103, "Use this session's project and board."},
      {"whatever", 103, "Use this session's project and board."},
  };
  Session session;
  for (const auto& c : cases) {
    const Json status = session.status(c.state, {}).TEST_json();
    const std::string text = status["instruction"];
    EXPECT_EQ(text.size(), c.bytes) << c.state;
    EXPECT_TRUE(text.starts_with(c.starts)) << c.state;
    EXPECT_EQ(status["status"], c.state);
    EXPECT_EQ(status.contains("question"), std::string(c.state) == "needs_opt_in") << c.state;
  }
}

// cwd, source, project, board and the projects list are copied into the status unchanged.
TEST(SessionStatus, CopiesTheSessionChoices) {
  Session session;
  session.cwd = "";
  session.source = "workspace folder";
  session.project = shared_record(Json{{"id", "P1"}});
  session.board = shared_record(Json{{"id", "B1"}});
  const Json projects = Json::array({Json{{"id", "P1"}}, Json{{"id", "P2"}}});
  const Json status = session.status("needs_opt_in", projects.get<std::vector<Json>>()).TEST_json();
  EXPECT_EQ(status["cwd"], "");
  EXPECT_EQ(status["source"], "workspace folder");
  EXPECT_EQ(status["project"], *session.project);
  EXPECT_EQ(status["board"], *session.board);
  EXPECT_EQ(status["projects"], projects);
  EXPECT_TRUE(status.contains("question"));  // even with a project selected
}

// dir creates the folder, so canonical resolution succeeds. project accepts any JSON as repoPath,
// null included. ids keeps result order.
class Workspace : public ::testing::Test {
 protected:
  TempDir root;
  std::filesystem::path dir(const std::string& relative) {
    auto path = root.path() / relative;
    std::filesystem::create_directories(path);
    return path;
  }
  static Json project(const std::string& id, const Json& repo_path) {
    return Json{{"id", id}, {"repoPath", repo_path}};
  }
  static std::vector<std::string> ids(const std::vector<Json>& projects) {
    std::vector<std::string> out;
    for (const auto& p : projects) out.push_back(p["id"]);
    return out;
  }
};

// src lies inside both w and w/app; only the deepest repository folders match, and "twin" matches
// because its trailing slash resolves to the same folder. w/application is not inside w/app
// because matching compares whole components. Null, empty and missing repoPaths never match, and a
// missing folder matches nothing.
TEST_F(Workspace, DeepestWholeComponentMatchesWin) {
  auto w = dir("w");
  auto app = dir("w/app");
  auto src = dir("w/app/src");
  dir("w/application");
  const std::vector<Json> projects = {
      project("outer", w.string()), project("inner", app.string()), project("twin", app.string() + "/"),
      project("none", nullptr),     project("empty", ""),           project("gone", (root.path() / "gone").string())};
  EXPECT_EQ(ids(context::candidates(projects, src)), (std::vector<std::string>{"inner", "twin"}));
  EXPECT_EQ(ids(context::candidates(projects, w)), (std::vector<std::string>{"outer"}));
  EXPECT_EQ(ids(context::candidates(projects, root.path() / "w/application")), (std::vector<std::string>{"outer"}));
  EXPECT_TRUE(context::candidates(projects, root.path() / "missing").empty());
  // The three bytes are a NUL, '/' and 'x'. The path is refused as a repoPath or a folder instead
  // of being cut at the NUL to w/app.
  const std::string cut = app.string() + std::string("\0/x", 3);
  EXPECT_TRUE(context::candidates({project("nul", cut)}, src).empty());
  EXPECT_TRUE(context::candidates(projects, cut).empty());
}

// A path text longer than a system call takes names nothing, even when its
// "." components would resolve it to a folder within the limit.
TEST_F(Workspace, PathsPastTheSystemLimitNeverMatch) {
  auto app = dir("w/app");
  auto src = dir("w/app/src");
  // The path, then "/." components and at most one "/", to exactly bytes.
  auto padded = [](const std::filesystem::path& path, std::size_t bytes) {
    std::string text = path.string();
    while (text.size() + 2 <= bytes) text += "/.";
    if (text.size() < bytes) text += "/";
    return text;
  };
  // Exactly max_path_bytes still matches on either side; one byte more matches nothing.
  const std::size_t limit = context::max_path_bytes;
  const struct {
    const char* name;
    std::string repo;
    std::string folder;
    bool matches;
  } cases[] = {
      {"plain", app.string(), src.string(), true},
      {"repository path at the limit", padded(app, limit), src.string(), true},
      {"repository path one past it", padded(app, limit + 1), src.string(), false},
      {"repository path of 600 KB", padded(app, 600'000), src.string(), false},
      {"folder at the limit", app.string(), padded(src, limit), true},
      {"folder one past it", app.string(), padded(src, limit + 1), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(context::candidates({project("p", c.repo)}, c.folder).size(), c.matches ? 1u : 0u) << c.name;
  }
}

// Either the repository or the folder may be given through a link, and each matches the other.
TEST_F(Workspace, SymbolicLinksAreResolvedOnBothSides) {
  auto real = dir("real/repo");
  std::filesystem::create_directory_symlink(real, root.path() / "link");
  const std::vector<Json> by_target = {project("p", real.string())};
  const std::vector<Json> by_link = {project("p", (root.path() / "link").string())};
  EXPECT_EQ(context::candidates(by_target, root.path() / "link").size(), 1u);
  EXPECT_EQ(context::candidates(by_link, real).size(), 1u);
}

// A registry that names one path in every entry costs one resolution of it,
// and the matches are those of resolving every entry.
TEST_F(Workspace, EachDistinctPathIsResolvedOnce) {
  auto app = dir("w/app");
  auto src = dir("w/app/src");
  const std::string other = dir("other").string();
  std::vector<Json> projects;
  // Odd i get w/app and even i get other: six entries on one path and seven on the other.
  for (int i = 0; i < 13; ++i) projects.push_back(project("p" + std::to_string(i), i % 2 ? app.string() : other));
  std::map<std::string, int> resolutions;
  // candidates resolves through the callable passed as its third argument. The map counts calls
  // per path text.
  const auto counted = [&](std::string_view path) {
    ++resolutions[std::string(path)];
    return context::canonical(path);
  };
  const auto matches = context::candidates(projects, src, counted);
  EXPECT_EQ(ids(matches), (std::vector<std::string>{"p1", "p3", "p5", "p7", "p9", "p11"}));
  EXPECT_EQ(ids(matches), ids(context::candidates(projects, src)));
  // One call each for the folder and the two distinct repository paths, instead of fourteen.
  EXPECT_EQ(resolutions, (std::map<std::string, int>{{src.string(), 1}, {app.string(), 1}, {other, 1}}));
}

// A chain of links resolves to where it leads, as std::filesystem::canonical
// has it.
TEST_F(Workspace, CanonicalPathsFollowChainsOfLinks) {
  auto real = dir("a/b/repo");
  std::filesystem::create_directory_symlink(real, root.path() / "first");
  std::filesystem::create_directory_symlink(root.path() / "first", root.path() / "a/second");
  // "a/../a/./second" leads to a/second, then to first, then to a/b/repo.
  const std::string chained = (root.path() / "a/../a/./second").string();
  ASSERT_TRUE(context::canonical(chained));
  EXPECT_EQ(*context::canonical(chained), std::filesystem::canonical(chained));
  EXPECT_FALSE(context::canonical((root.path() / "missing").string()));
  // A missing path and empty text both give no value, not an error path.
  EXPECT_FALSE(context::canonical(""));
}

TEST_F(Workspace, RegistryFileRules) {
  // Each call to write truncates the file and replaces its text.
  auto write = [&](const std::string& text) { std::ofstream(root.path() / "projects.json") << text; };
  EXPECT_EQ(context::projects(root.path()).error(),
            "Project registry unavailable. Open Veltrun Team and sync projects.");
  // A folder named projects.json is treated like a missing file.
  std::filesystem::create_directory(root.path() / "projects.json");
  EXPECT_EQ(context::projects(root.path()).error(),
            "Project registry unavailable. Open Veltrun Team and sync projects.");
  std::filesystem::remove(root.path() / "projects.json");
  // Valid JSON that is not an array is refused as invalid.
  write("{\"id\":\"P1\"}");
  EXPECT_EQ(context::projects(root.path()).error(), "Invalid project registry.");
  write("not json");
  EXPECT_EQ(context::projects(root.path()).error(), "Invalid project registry.");
  // A leading 0xFF byte is reported as unavailable, unlike text that merely fails to parse, which
  // is invalid.
  write("\xff[]");
  EXPECT_EQ(context::projects(root.path()).error(),
            "Project registry unavailable. Open Veltrun Team and sync projects.");
  // Entries are kept as written, including the non-object 5 and the repeated id P1.
  write(R"([{"id":"P1","repoPath":"/w"}, 5, {"id":"P1"}])");
  auto list = context::projects(root.path()).value();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1], Json(5));
}

// Just past either bound the registry is refused, as unreadable or as invalid.
TEST_F(Workspace, RegistryBounds) {
  auto write = [&](const std::string& text) { std::ofstream(root.path() / "projects.json") << text; };
  const std::string unavailable = "Project registry unavailable. Open Veltrun Team and sync projects.";
  // One '[' + (max-2) spaces + ']' totals exactly max_registry_bytes and loads as an empty list;
  // one more space is refused as unavailable.
  write("[" + std::string(context::max_registry_bytes - 2, ' ') + "]");
  EXPECT_EQ(context::projects(root.path()).value(), std::vector<Json>{});
  write("[" + std::string(context::max_registry_bytes - 1, ' ') + "]");
  EXPECT_EQ(context::projects(root.path()).error(), unavailable);
  // The array and its elements count.
  auto zeros = [](std::size_t count) {
    std::string text = "[0";
    for (std::size_t i = 1; i < count; ++i) text += ",0";
    return text + "]";
  };
  // count zeros plus the array make count+1 values. max-1 zeros reach the limit exactly and load,
  // while max zeros exceed it and are refused as invalid.
  write(zeros(context::max_registry_values - 1));
  EXPECT_EQ(context::projects(root.path()).value().size(), context::max_registry_values - 1);
  write(zeros(context::max_registry_values));
  EXPECT_EQ(context::projects(root.path()).error(), "Invalid project registry.");
  // With no folder at all, the registry is reported unavailable.
  EXPECT_EQ(context::projects(std::nullopt).error(), unavailable);
}

}  // namespace
