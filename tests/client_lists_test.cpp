/*
 * Drives the Client's list readers (every_item, pages, boards, projects) against a fake HTTP
 * service. It covers where a list is found in a response, how work-item paging follows cursors and
 * rejects inconsistent pages, which credential each list sends, and how a local projects.json
 * registry fills in repoPath. Each test writes token files into a temporary directory that the
 * Client reads, registers canned replies by method and path, and then compares results rendered as
 * "value <compact JSON>" or "error <text>", together with the requests the service recorded. The
 * ListsTest fixture shares one service, directory and client; table tests build their own per row,
 * so recorded requests start empty.
 */
#include <gtest/gtest.h>

#include "client.hpp"
#include "failing_allocation.hpp"
#include "fake_service.hpp"
#include "item_pages.hpp"
#include "temp_dir.hpp"

namespace {

// Error texts are compared verbatim, so a change of wording in the client fails these tests.
constexpr const char* missing_list = "Veltrun API response is missing the expected list.";
constexpr const char* board_mismatch = "Board scope mismatch in API response; refusing to read or write across boards.";
constexpr const char* invalid_cursor = "Invalid pagination cursor.";
constexpr const char* invalid_identifier = "Invalid identifier.";

// First work-item page of board B1 with comments included; each later page appends &cursor=<id>.
const std::string first_page = "board/projects/P1/work-items?limit=100&include=comments&boardId=B1";

// Two overloads are needed: every_item's error is a plain string, while Client::List carries an
// error object whose text member is shown.
std::string text_of(const Result<std::vector<Json>>& result) {
  return result ? "value " + json_text::compact(Json(*result)) : "error " + result.error();
}

std::string text_of(const Client::List& result) {
  return result ? "value " + json_text::compact(Json(*result)) : "error " + result.error().text;
}

// Minimal work item, an id plus boardId, which defaults to B1, the board the fixture lists.
Json item(const std::string& id, const Json& board = "B1") { return Json{{"id", id}, {"boardId", board}}; }

class ListsTest : public testing::Test {
 protected:
  // Board lists authenticate with board-token.txt and docs lists with docs-token.txt; distinct
  // contents let the credential test tell them apart.
  ListsTest() {
    dir.write("board-token.txt", "board-secret");
    dir.write("docs-token.txt", "docs-secret");
  }

  // All items of project P1 on board B1, asking the service to include comments.
  Result<std::vector<Json>> board_items() const { return every_item(client, "P1", "B1", "comments"); }

  fake::Service service;
  TempDir dir;
  // Declared after service and dir, and members initialize in declaration order, so the client
  // receives a ready path and URL.
  Client client{dir.path(), service.base_url()};
};

struct ExtractionCase {
  const char* name;
  fake::Reply reply;
  Result<std::vector<Json>> expected;
};

// With no board (nullopt) the query carries only limit=100. The list may be the bare body or the
// array under items, workItems, work_items, data or results. items is taken when results is also
// present, and a non-array under a known key is passed over for the next one. A 204 with no body,
// a number or a string yields missing_list.
TEST(ServiceLists, FindTheListBareOrUnderTheFirstArrayKey) {
  const Json a = {{"id", "A"}};
  const Json b = {{"id", "B"}};
  const std::vector<ExtractionCase> cases = {
      {"bare array", fake::Reply::json(Json::array({a, b})), std::vector<Json>{a, b}},
      {"empty array", fake::Reply::json(Json::array()), std::vector<Json>{}},
      {"items", fake::Reply::json(Json{{"items", Json::array({a})}}), std::vector<Json>{a}},
      {"workItems", fake::Reply::json(Json{{"workItems", Json::array({a})}}), std::vector<Json>{a}},
      {"work_items", fake::Reply::json(Json{{"work_items", Json::array({a})}}), std::vector<Json>{a}},
      {"data", fake::Reply::json(Json{{"data", Json::array({a})}}), std::vector<Json>{a}},
      {"results", fake::Reply::json(Json{{"results", Json::array({a})}}), std::vector<Json>{a}},
      {"items before results", fake::Reply::json(Json{{"results", Json::array({b})}, {"items", Json::array({a})}}),
       std::vector<Json>{a}},
      {"non-array key passed over", fake::Reply::json(Json{{"items", "x"}, {"data", Json::array({b})}}),
       std::vector<Json>{b}},
      {"no known key", fake::Reply::json(Json{{"projects", Json::array({a})}}), std::unexpected(missing_list)},
      {"204", fake::Reply::empty(204), std::unexpected(missing_list)},
      {"a number", fake::Reply::json(Json(7)), std::unexpected(missing_list)},
      {"a string", fake::Reply::json(Json("items")), std::unexpected(missing_list)},
  };
  // Each row gets its own service and directory, so replies and recorded requests cannot leak
  // between rows.
  for (const ExtractionCase& row : cases) {
    SCOPED_TRACE(row.name);
    fake::Service service;
    TempDir dir;
    dir.write("board-token.txt", "t");
    service.on("GET", "board/projects/P1/work-items?limit=100", row.reply);
    Client client{dir.path(), service.base_url()};
    EXPECT_EQ(text_of(every_item(client, "P1", std::nullopt, "")), text_of(row.expected));
  }
}

TEST_F(ListsTest, EachListHasItsPathKeyAndCredential) {
  service.on("GET", "docs/projects/P1/pages", fake::Reply::json(Json{{"pages", Json::array({"p"})}}));
  service.on("GET", "board/projects/P1/boards", fake::Reply::json(Json{{"boards", Json::array({"b"})}}));
  service.on("GET", "board/projects/P2/boards", fake::Reply::json(Json{{"items", Json::array({"b"})}}));
  service.on("GET", "board/projects", fake::Reply::json(Json{{"projects", Json::array({Json{{"id", "P1"}}})}}));
  service.on("GET", "board/projects/P1/work-items?limit=100&include=events",
             fake::Reply::json(Json{{"items", Json::array({item("W1", "any")})}}));

  EXPECT_EQ(text_of(client.pages("P1")), "value [\"p\"]");
  EXPECT_EQ(text_of(client.boards("P1")), "value [\"b\"]");
  // Unlike work items, boards are found only under their own key: the items key counts as no list
  // here.
  EXPECT_EQ(text_of(client.boards("P2")), std::string("error ") + missing_list);
  EXPECT_EQ(text_of(client.projects()), "value [{\"id\":\"P1\"}]");
  // With no board requested, boardId is not checked, so "any" passes.
  EXPECT_EQ(text_of(every_item(client, "P1", std::nullopt, "events")), "value [{\"boardId\":\"any\",\"id\":\"W1\"}]");

  std::vector<std::string> credentials;
  // Requests are recorded in order, so the credentials line up with the lines: only the docs page
  // list sent the docs token.
  for (const auto& request : service.requests()) credentials.push_back(request.header("authorization"));
  EXPECT_EQ(service.lines(), (std::vector<std::string>{"GET docs/projects/P1/pages", "GET board/projects/P1/boards",
                                                       "GET board/projects/P2/boards", "GET board/projects",
                                                       "GET board/projects/P1/work-items?limit=100&include=events"}));
  EXPECT_EQ(credentials, (std::vector<std::string>{"Bearer docs-secret", "Bearer board-secret", "Bearer board-secret",
                                                   "Bearer board-secret", "Bearer board-secret"}));
}

TEST_F(ListsTest, BadIdsFailBeforeAnyRequest) {
  // Empty, a space, a dot, a non-ASCII letter and a slash all break the identifier rule; the final
  // check proves that nothing reached the service.
  for (const char* id : {"", "P 1", "P.1", "\u00e9", "P1/../x"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(text_of(every_item(client, id, std::nullopt, "")), std::string("error ") + invalid_identifier);
    // The board id is held to the same rule as the project id.
    EXPECT_EQ(text_of(every_item(client, "P1", std::string_view(id), "")), std::string("error ") + invalid_identifier);
    EXPECT_EQ(text_of(client.pages(id)), std::string("error ") + invalid_identifier);
    EXPECT_EQ(text_of(client.boards(id)), std::string("error ") + invalid_identifier);
  }
  EXPECT_TRUE(service.requests().empty());
}

// Paging ignores what nextCursor holds: the next cursor is the id of the page's last item (W9,
// then W10). A string nextCursor, even an empty one, asks for another page, and null ends the
// listing after W11.
TEST_F(ListsTest, PagesFollowTheLastItemIdNotNextCursor) {
  service.on("GET", first_page,
             fake::Reply::json(Json{{"items", Json::array({item("W1"), item("W9")})}, {"nextCursor", "opaque"}}));
  service.on("GET", first_page + "&cursor=W9",
             fake::Reply::json(Json{{"workItems", Json::array({item("W10")})}, {"nextCursor", ""}}));
  service.on("GET", first_page + "&cursor=W10",
             fake::Reply::json(Json{{"items", Json::array({item("W11")})}, {"nextCursor", nullptr}}));
  EXPECT_EQ(text_of(board_items()),
            "value " + json_text::compact(Json::array({item("W1"), item("W9"), item("W10"), item("W11")})));
  EXPECT_EQ(service.lines(), (std::vector<std::string>{
                                 "GET board/projects/P1/work-items?limit=100&include=comments&boardId=B1",
                                 "GET board/projects/P1/work-items?limit=100&include=comments&boardId=B1&cursor=W9",
                                 "GET board/projects/P1/work-items?limit=100&include=comments&boardId=B1&cursor=W10"}));
}

TEST_F(ListsTest, NextCursorThatIsNoStringEndsTheListing) {
  // A nextCursor that is no string, even an array holding an id, ends the listing after one
  // request.
  for (const Json& next : {Json(nullptr), Json(3), Json::object(), Json::array({"W2"})}) {
    SCOPED_TRACE(json_text::compact(next));
    fake::Service one;
    one.on("GET", "board/projects/P1/work-items?limit=100",
           fake::Reply::json(Json{{"items", Json::array({item("W1")})}, {"nextCursor", next}}));
    Client scoped{dir.path(), one.base_url()};
    EXPECT_EQ(text_of(every_item(scoped, "P1", std::nullopt, "")), "value [" + json_text::compact(item("W1")) + "]");
    EXPECT_EQ(one.requests().size(), 1u);
  }
}

struct PagingCase {
  const char* name;
  std::vector<fake::Reply> pages;  // first page, then the page after cursor W9
  const char* error;
  std::size_t requests;
};

// Any inconsistent page fails the whole listing, with no partial result. Cursor errors: an empty
// page that still offers a cursor, a last item whose id is missing, not a string or empty, or the
// same cursor returned twice, which would otherwise loop. With B1 requested, every item on every
// page, bare arrays included, must carry boardId exactly "B1", case-sensitive.
TEST(ServiceLists, InconsistentPagesFailTheWholeListing) {
  const Json more = "more";
  auto page = [](Json items, Json next) {
    return fake::Reply::json(Json{{"items", std::move(items)}, {"nextCursor", next}});
  };
  const std::vector<PagingCase> cases = {
      {"empty page with a cursor", {page(Json::array(), more)}, invalid_cursor, 1},
      {"last item without id", {page(Json::array({item("W1"), Json{{"boardId", "B1"}}}), more)}, invalid_cursor, 1},
      {"last item id a number", {page(Json::array({Json{{"id", 9}, {"boardId", "B1"}}}), more)}, invalid_cursor, 1},
      {"last item id empty", {page(Json::array({item("")}), more)}, invalid_cursor, 1},
      {"cursor repeated",
       {page(Json::array({item("W9")}), more), page(Json::array({item("W9")}), more)},
       invalid_cursor,
       2},
      {"cursor breaks the identifier rule", {page(Json::array({item("W.9")}), more)}, invalid_identifier, 1},
      {"item without boardId", {page(Json::array({Json{{"id", "W1"}}}), nullptr)}, board_mismatch, 1},
      {"boardId not a string", {page(Json::array({item("W1", 1)}), nullptr)}, board_mismatch, 1},
      {"boardId of another board", {page(Json::array({item("W1"), item("W2", "B2")}), nullptr)}, board_mismatch, 1},
      {"boardId differs in case", {page(Json::array({item("W1", "b1")}), nullptr)}, board_mismatch, 1},
      {"bare array is still checked", {fake::Reply::json(Json::array({item("W1", "B2")}))}, board_mismatch, 1},
      {"second page out of scope",
       {page(Json::array({item("W9")}), more), page(Json::array({item("X", "B2")}), nullptr)},
       board_mismatch,
       2},
      {"second page fails",
       {page(Json::array({item("W9")}), more), fake::Reply::json(Json::object(), 500)},
       "Veltrun API returned HTTP 500 for GET "
       "board/projects/P1/work-items?limit=100&include=comments&boardId=B1&cursor=W9. No success or empty result "
       "can be inferred.",
       2},
      {"second page without list", {page(Json::array({item("W9")}), more), fake::Reply::empty(204)}, missing_list, 2},
  };
  // The requests column counts what reached the service: a failure on the first page stops before
  // any second request.
  for (const PagingCase& row : cases) {
    SCOPED_TRACE(row.name);
    fake::Service service;
    TempDir dir;
    dir.write("board-token.txt", "t");
    service.on("GET", first_page, row.pages[0]);
    // Only cursor W9 gets a second route, since every case that continues ends its first page with
    // item W9.
    if (row.pages.size() > 1) service.on("GET", first_page + "&cursor=W9", row.pages[1]);
    Client client{dir.path(), service.base_url()};
    EXPECT_EQ(text_of(every_item(client, "P1", "B1", "comments")), std::string("error ") + row.error);
    EXPECT_EQ(service.requests().size(), row.requests);
  }
}

// With no board given, items without boardId or from any board are kept exactly as sent.
TEST_F(ListsTest, WithoutABoardItemsOfAnyBoardAreKept) {
  service.on("GET", "board/projects/P1/work-items?limit=100&include=comments",
             fake::Reply::json(Json::array({Json{{"id", "W1"}}, item("W2", "B7")})));
  EXPECT_EQ(text_of(every_item(client, "P1", std::nullopt, "comments")),
            "value [{\"id\":\"W1\"},{\"boardId\":\"B7\",\"id\":\"W2\"}]");
}

TEST_F(ListsTest, ErrorsOfTheRequestPassUnchanged) {
  TempDir empty;
  Client anonymous{empty.path(), service.base_url()};
  // With no token files the client fails before sending anything, and every list method passes
  // this text on unchanged.
  const std::string unavailable = "error AUTH_REQUIRED: Token unavailable. Use veltrun_login after session opt-in.";
  EXPECT_EQ(text_of(anonymous.projects()), unavailable);
  EXPECT_EQ(text_of(anonymous.boards("P1")), unavailable);
  EXPECT_EQ(text_of(every_item(anonymous, "P1", "B1", "")), unavailable);
  service.on("GET", "docs/projects/P1/pages", fake::Reply::json(Json{{"message", "gone"}}, 410));
  // An error body's message is appended after a colon; without one, as in the HTTP 500 paging
  // case, the sentence refusing to infer a result takes its place.
  EXPECT_EQ(text_of(client.pages("P1")), "error Veltrun API returned HTTP 410 for GET docs/projects/P1/pages: gone");
}

// The registry overrides the service's repoPath for matching ids, and the first entry with that
// string id wins: P1 gets /first. A matching entry without repoPath sets null (P2), and non-string
// values are copied as they are (P3, P4). Entries with a numeric id, or that are no objects, are
// skipped; projects the registry lacks keep what the service sent (P5, P6).
TEST_F(ListsTest, ProjectsTakeRepoPathFromTheFirstMatchingRegistryEntry) {
  dir.write("projects.json", json_text::compact(Json::array({
                                 Json{{"id", 5}, {"repoPath", "/numeric-id"}},
                                 Json{{"id", "P1"}, {"repoPath", "/first"}},
                                 Json{{"id", "P1"}, {"repoPath", "/second"}},
                                 Json{{"id", "P2"}},
                                 Json{{"id", "P3"}, {"repoPath", Json{{"nested", 1}}}},
                                 Json{{"id", "P4"}, {"repoPath", 12}},
                                 "not an entry",
                             })));
  service.on("GET", "board/projects",
             fake::Reply::json(Json{{"projects", Json::array({
                                                     Json{{"id", "P1"}, {"name", "One"}, {"repoPath", "/service"}},
                                                     Json{{"id", "P2"}, {"repoPath", "/service"}},
                                                     Json{{"id", "P3"}},
                                                     Json{{"id", "P4"}},
                                                     Json{{"id", "P5"}, {"repoPath", "/kept"}},
                                                     Json{{"id", "P6"}},
                                                 })}}));
  const auto projects = client.projects();
  ASSERT_TRUE(projects) << projects.error().text;
  EXPECT_EQ(Json(*projects), Json::array({
                                 Json{{"id", "P1"}, {"name", "One"}, {"repoPath", "/first"}},
                                 Json{{"id", "P2"}, {"repoPath", nullptr}},
                                 Json{{"id", "P3"}, {"repoPath", Json{{"nested", 1}}}},
                                 Json{{"id", "P4"}, {"repoPath", 12}},
                                 Json{{"id", "P5"}, {"repoPath", "/kept"}},
                                 Json{{"id", "P6"}},
                             }));
}

TEST_F(ListsTest, UnusableRegistryLeavesProjectsAsSent) {
  const Json sent = Json::array({Json{{"id", "P1"}, {"repoPath", "/service"}}, Json{{"id", "P2"}}});
  service.on("GET", "board/projects", fake::Reply::json(sent));
  // A missing registry, one that is not an array, one that is not JSON, or an array followed by a
  // stray byte is ignored as a whole, and the bare array from the service comes back untouched.
  for (const std::optional<std::string>& registry :
       {std::optional<std::string>(), std::optional<std::string>("{\"id\":\"P1\",\"repoPath\":\"/x\"}"),
        std::optional<std::string>("not json"), std::optional<std::string>("[{\"id\":\"P1\"}] \xff")}) {
    SCOPED_TRACE(registry.value_or("<missing>"));
    TempDir app;
    app.write("board-token.txt", "t");
    if (registry) app.write("projects.json", *registry);
    Client scoped{app.path(), service.base_url()};
    EXPECT_EQ(text_of(scoped.projects()), "value " + json_text::compact(sent));
  }
}

TEST_F(ListsTest, OneBadServiceProjectIdFailsTheList) {
  // One id that is no non-empty string meeting the identifier rule fails the entire projects list,
  // not just its own entry.
  for (const Json& bad : {Json(7), Json("P 1"), Json(""), Json(nullptr)}) {
    SCOPED_TRACE(json_text::compact(bad));
    fake::Service one;
    one.on("GET", "board/projects", fake::Reply::json(Json::array({Json{{"id", "P1"}}, Json{{"id", bad}}})));
    Client scoped{dir.path(), one.base_url()};
    EXPECT_EQ(text_of(scoped.projects()), std::string("error ") + invalid_identifier);
  }
  fake::Service one;
  // An entry with no id, next to a bare string entry, fails the list in the same way.
  one.on("GET", "board/projects", fake::Reply::json(Json::array({Json{{"id", "P1"}}, Json{{"name", "no id"}}, "x"})));
  Client scoped{dir.path(), one.base_url()};
  EXPECT_EQ(text_of(scoped.projects()), std::string("error ") + invalid_identifier);
}

}  // namespace

namespace {

// One registry entry's path goes to every project of its id, however often
// the service lists it: the copies count as what one answer may hold, and
// past that the registry counts as unusable, its paths never copied.
TEST_F(ListsTest, RepoPathCopiesCountAsOneAnswer) {
  // 4,000 bytes: a slash plus 3,999 characters.
  const std::string path = "/" + std::string(3999, 'r');
  dir.write("projects.json", json_text::compact(Json::array({Json{{"id", "R1"}, {"repoPath", path}}})));
  struct Case {
    std::size_t listed;
    bool merged;
  };
  // 16,000 copies of 4,000 bytes fit in 64 MiB; 20,000 do not.
  for (const Case c : {Case{16'000, true}, Case{20'000, false}}) {
    // n copies of the same project id R1, each of which would receive the registry path.
    const Json listed = Json::array_t(c.listed, Json{{"id", "R1"}});
    service.on("GET", "board/projects", fake::Reply::json(Json{{"projects", listed}}));
    // Measures the highest heap use during projects() alone, for the bound checked below.
    failing_allocation::HeapPeak heap;
    const auto projects = client.projects();
    const std::size_t peak = heap.peak();
    ASSERT_TRUE(projects) << projects.error().text;
    ASSERT_EQ(projects->size(), c.listed);
    // Past the bound the registry counts as unusable, so the last project has no repoPath rather
    // than a partial merge.
    EXPECT_EQ(projects->back().contains("repoPath"), c.merged) << c.listed;
    const std::size_t copies = c.merged ? c.listed * path.size() : 0;
    // 16,000 copies allow 64,000,000 path bytes plus 16 MiB; for 20,000 only 16 MiB is allowed, so
    // copying their 80,000,000 bytes before giving up would exceed it.
    EXPECT_LT(peak, copies + (std::size_t{16} << 20)) << c.listed;
  }
}

}  // namespace
