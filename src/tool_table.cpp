/*
 * Maps each tool name to its definition, handler, guidance and narrower call, in a constexpr table
 * whose names are checked for uniqueness at build time. Gated handlers get a Call. Most work-item
 * tools first resolve the item through item_reference and chosen_item, which walk every page of
 * the board's items through a Choice, and then build the item's path. row finds a tool by a linear
 * scan. The catalogue and its printed tools/list text are built once on first use and reused after
 * that.
 */
#include "tool_table.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "catalogue.hpp"
#include "context.hpp"
#include "create.hpp"
#include "edit.hpp"
#include "item_reference.hpp"
#include "reading.hpp"
#include "session.hpp"
#include "time_text.hpp"
#include "tracking.hpp"
#include "work_items.hpp"
#include "workflow.hpp"

namespace tool_table {
namespace {

struct SelectedItem {
  Json item;
  std::string path;
};

// A read error passes through as the tool's error text unchanged. A value is printed compactly and
// becomes oversized past max_reply_bytes.
ToolOutcome compact(const Result<Json>& value) {
  if (!value) return std::unexpected(value.error());
  return printed_compact(*value);
}

// An error from session_context becomes the tool's error text. Otherwise the status prints itself.
ToolOutcome session_tool(Session& session, const Client& client, const Json& arguments) {
  auto status = session_context(session, client, arguments);
  if (!status) return std::unexpected(status.error());
  return status->printed();
}

ToolOutcome sign_in(Session& session, const Client& client, const Json& arguments) {
  // Disabled is checked before opt-in, so a disabled session reports "disabled" even when it is
  // not opted in. Neither case reaches the client.
  if (session.disabled) return session.status("disabled", {}).printed();
  if (!session.opted_in) return session.status("needs_opt_in", {}).printed();
  return compact(client.login(context::field(arguments, "action")));
}

// A "reference" that names nothing (absent, null or "") means the session's
// bound work item. Any other value that is not text names no item: falling
// back then would act on an item the caller did not name.
Result<std::string> item_reference(const Call& call) {
  const Json* given = context::member(call.arguments, "reference");
  if (!given || given->is_null()) return call.session.work_item;
  if (!given->is_string()) return failure("reference must be a string.");
  const std::string& text = given->get_ref<const std::string&>();
  // An empty string counts as naming nothing, the same as an absent or null reference.
  return text.empty() ? call.session.work_item : text;
}

// The listing's error, unless this server's own limits (the call's budget,
// a listing bound) ended the walk once the pages read had decided the
// outcome: the service did not end it, so what they decided stands.
std::string walk_error(const Client::Failure& stopped, const std::optional<std::string>& decided) {
  // Take a walk that stopped on the call's budget after the pages read had already given an error:
  // that error is reported. A failure from the service always reports its own text, even when the
  // pages had given an error too.
  return decided && stopped.own_limit() ? *decided : stopped.text;
}

// The chosen item as listed; runs before any of the tool's own arguments is
// looked at. Only the matches of the reference outlive their page.
Result<Json> chosen_item(const Call& call, std::string_view include) {
  auto wanted = item_reference(call);
  if (!wanted) return std::unexpected(wanted.error());
  // The wanted text is matched against the listed items' id, key and reference fields.
  Choice choice(std::move(*wanted), {"id", "key", "reference"});
  // The callback always asks for the next page, so only the client ends the walk: at the last page
  // or on a failure.
  auto listed = call.client.each_item_page(call.project_id, call.board_id, include, [&](std::vector<Json>& page) {
    choice.consider(page);
    return Client::Paging::next;
  });
  if (!listed) return std::unexpected(walk_error(listed.error(), choice.error()));
  // take is called on an rvalue, so the matched item can be moved out instead of copied.
  return std::move(choice).take();
}

Result<SelectedItem> select_work_item(const Call& call, std::string_view include) {
  auto chosen = chosen_item(call, include);
  if (!chosen) return std::unexpected(chosen.error());
  // The id goes through context::identifier before it is put into the path, so a value rejected
  // there never reaches a request path.
  auto id = context::identifier(context::field(*chosen, "id"));
  if (!id) return std::unexpected(id.error());
  // For example, project "p1" and id "42" give "board/projects/p1/work-items/42". The board id is
  // not part of the path.
  return SelectedItem{std::move(*chosen), "board/projects/" + call.project_id + "/work-items/" + *id};
}

using WorkItemTool = ToolOutcome (*)(const Client&, const work_items::Target&, const Json&);

// One instance per work_items tool, so each row holds a plain function pointer of the GatedHandler
// type. Every instance lists items with "comments" included.
template <WorkItemTool tool>
ToolOutcome on_work_item(const Call& call) {
  auto selected = select_work_item(call, "comments");
  if (!selected) return std::unexpected(selected.error());
  return tool(call.client, {selected->item, selected->path}, call.arguments);
}

ToolOutcome get_work_item(const Call& call) {
  auto selected = select_work_item(call, "comments");
  if (!selected) return std::unexpected(selected.error());
  // The item is moved because get takes it by value and frees it once printed.
  return work_items::get(call.client, std::move(selected->item), selected->path);
}

ToolOutcome assign_work_item(const Call& call) {
  auto selected = select_work_item(call, "comments");
  if (!selected) return std::unexpected(selected.error());
  // assign gets the listed item with the project and board ids, not the item's path.
  return tracking::assign(call.client, call.project_id, call.board_id, selected->item, call.arguments);
}

// The report never puts the item's id into a path, so it is not checked.
ToolOutcome work_item_time(const Call& call) {
  // The items are listed with "events" included, which tracking::time reads as the item's history.
  auto chosen = chosen_item(call, "events");
  if (!chosen) return std::unexpected(chosen.error());
  // The current time comes from the client's wall-clock hook.
  const ClientHooks::WallClock& now = call.client.wall_clock();
  return compact(tracking::time(*chosen, call.board, time_text::epoch_milliseconds(now())));
}

ToolOutcome board_summary(const Call& call) {
  // Each item is counted as its page arrives, so no page is kept after its callback returns.
  tracking::BoardCount count(call.board);
  auto listed = call.client.each_item_page(call.project_id, call.board_id, "", [&](std::vector<Json>& page) {
    for (const Json& item : page) count.add(item);
    return Client::Paging::next;
  });
  // The same rule as in chosen_item applies: the count's first item error stands when this
  // server's own limit ended the walk.
  if (!listed) return std::unexpected(walk_error(listed.error(), count.error()));
  return compact(count.summary(call.client, call.project_id, call.client.wall_clock()));
}

// The narrower calls offered when a result does not fit.
constexpr std::string_view board_by_phase =
    "List one phase at a time with list_work_items and its phase argument, or read the board's counts with "
    "board_summary.";
// It does not name list_work_items, because it is that tool's own narrower call, and a row's
// narrower call is never the same call again.
constexpr std::string_view listing_by_phase =
    "List one phase at a time with the phase argument, read one work item with get_work_item, or the board's "
    "counts with board_summary.";
constexpr std::string_view one_page = "Read one page by its ID or title with get_doc_page.";

// Row order is catalogue order. Rows that leave out guidance or narrower keep empty views. The two
// session tools hold a SessionHandler in the variant; every other row holds a GatedHandler.
constexpr auto table = std::to_array<Row>({
    {"veltrun_login", catalogue::veltrun_login, sign_in},
    {"veltrun_session", catalogue::veltrun_session, session_tool},
    {"project_context",
     catalogue::project_context,
     [](const Call& call) {
       // A lambda with no captures converts to the GatedHandler function pointer.
       return reading::project_context(call.client, call.project_id, call.board_id, call.board,
                                       call.client.wall_clock());
     },
     {},
     board_by_phase},
    {"list_doc_pages",
     catalogue::list_doc_pages,
     [](const Call& call) { return reading::list_doc_pages(call.client, call.project_id); },
     {},
     one_page},
    {"get_doc_page", catalogue::get_doc_page,
     [](const Call& call) { return reading::get_doc_page(call.client, call.project_id, call.arguments); },
     workflow::edit_page},
    {"get_work_item", catalogue::get_work_item, get_work_item, workflow::read_item},
    {"list_work_items",
     catalogue::list_work_items,
     [](const Call& call) {
       return reading::list_work_items(call.client, call.project_id, call.board_id, call.arguments);
     },
     {},
     listing_by_phase},
    {"post_comment", catalogue::post_comment, on_work_item<work_items::post_comment>, workflow::records_outcome},
    {"post_review", catalogue::post_review, on_work_item<work_items::post_review>, workflow::records_outcome},
    {"resolve_finding", catalogue::resolve_finding, on_work_item<work_items::resolve_finding>, workflow::close_finding},
    {"update_phase", catalogue::update_phase, on_work_item<work_items::update_phase>, workflow::change_phase},
    {"create_work_item", create::work_item_definition,
     [](const Call& call) { return create::work_item(call.client, call.project_id, call.board_id, call.arguments); },
     workflow::keep_item},
    {"create_doc_page", create::doc_page_definition,
     [](const Call& call) { return create::doc_page(call.client, call.project_id, call.arguments); },
     workflow::keep_page},
    {"update_doc_page", edit::definition,
     [](const Call& call) { return edit::doc_page(call.client, call.project_id, call.arguments); },
     workflow::keep_page},
    {"list_project_members", tracking::directory_definition,
     [](const Call& call) { return compact(tracking::directory(call.client, call.project_id)); }},
    {"board_summary", tracking::summary_definition, board_summary},
    {"assign_work_item", tracking::assign_definition, assign_work_item},
    {"work_item_time", tracking::time_definition, work_item_time},
});

// A name is the key of one row.
constexpr bool names_unique() {
  // Each pair of rows is compared once. This runs at compile time only, through the static_assert.
  for (std::size_t i = 0; i < table.size(); ++i) {
    for (std::size_t j = i + 1; j < table.size(); ++j) {
      if (table[i].name == table[j].name) return false;
    }
  }
  return true;
}
// A duplicate name fails the build, since row would otherwise always return the first of the two.
static_assert(names_unique());

}  // namespace

std::span<const Row> rows() { return table; }

// Names must match byte for byte. An unknown name gives an error that quotes it.
Result<const Row*> row(std::string_view name) {
  for (const Row& candidate : table) {
    if (candidate.name == name) return &candidate;
  }
  return std::unexpected("Unknown tool: " + std::string(name));
}

}  // namespace tool_table

// A constant computed on first use: every tools/list would otherwise build
// and print the same eighteen definitions again.
const Json& tool_catalogue() {
  // A function-local static, initialized once on first call even when several threads call at
  // once.
  static const Json tools = [] {
    Json built = Json::array();
    // Each definition is built under its own row's name.
    for (const tool_table::Row& row : tool_table::rows()) built.push_back(row.definition(row.name));
    return built;
  }();
  return tools;
}

const std::string& printed_tools_result() {
  // Printed once from the cached catalogue; every later call returns a reference to the same
  // string.
  static const std::string text = json_text::compact(Json{{"tools", tool_catalogue()}});
  return text;
}
