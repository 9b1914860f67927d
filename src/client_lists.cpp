#include <algorithm>
#include <array>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "client.hpp"
#include "context.hpp"

namespace {

constexpr std::string_view missing_list = "Veltrun API response is missing the expected list.";
constexpr std::string_view board_mismatch =
    "Board scope mismatch in API response; refusing to read or write across boards.";
constexpr std::string_view invalid_cursor = "Invalid pagination cursor.";

// A walk that a listing bound ended.
std::unexpected<Client::Failure> past_bound() {
  return std::unexpected(Client::Failure{client_http::list_too_large(), false, FailureKind::bound});
}

// A walk or a list that the service's answers ended.
std::unexpected<Client::Failure> refused(std::string text) { return std::unexpected(Client::Failure{std::move(text)}); }

constexpr std::array<std::string_view, 5> item_keys = {"items", "workItems", "work_items", "data", "results"};

std::string invalid_identifier() { return std::string(context::invalid_identifier); }

// The list of a response: a bare array, or the first array under one of keys.
// The elements are moved out of value rather than copied: a page of 100 items
// is thousands of allocations.
Result<std::vector<Json>> extract(Json& value, std::span<const std::string_view> keys) {
  if (value.is_array()) return std::move(value.get_ref<Json::array_t&>());
  if (value.is_object()) {
    for (std::string_view key : keys) {
      const auto member = value.find(key);
      if (member != value.end() && member->is_array()) return std::move(member->get_ref<Json::array_t&>());
    }
  }
  return std::unexpected(std::string(missing_list));
}

// Compared in place: every item of every page goes through here.
bool within_board(const std::vector<Json>& items, std::string_view board_id) {
  return std::all_of(items.begin(), items.end(),
                     [&](const Json& item) { return context::field_view(item, "boardId") == board_id; });
}

// Another page follows whenever "nextCursor" is a string, whatever it holds.
bool more_pages(const Json& page) {
  if (!page.is_object()) return false;
  const auto next = page.find("nextCursor");
  return next != page.end() && next->is_string();
}

// The cursors a listing has used: each may be used once, so a service that
// repeats itself ends the walk instead of looping. An id may be of any
// length, so together they stop at their bound.
struct UsedCursors {
  std::unordered_set<std::string> texts;
  std::size_t bytes = 0;

  // The cursor of the next page is the last item's id ("" when there is
  // none), never "nextCursor".
  std::expected<std::string, Client::Failure> next(std::string cursor) {
    if (cursor.empty() || texts.contains(cursor)) return refused(std::string(invalid_cursor));
    if (!context::identifier(cursor)) return refused(invalid_identifier());
    bytes += client_http::kept_entry_bytes(cursor.size());
    if (bytes > client_http::max_list_cursor_bytes) return past_bound();
    texts.insert(cursor);
    return cursor;
  }
};

Client::List list_at(const Client& client, std::string_view path, bool docs, std::string_view key) {
  auto response = client.send("GET", path, docs);
  if (!response) return std::unexpected(std::move(response.error()));
  // Only the list outlives it; the rest may be as large as an answer.
  const json_text::Discarding response_freed(*response);
  auto list = extract(*response, std::span(&key, 1));
  if (!list) return refused(std::move(list.error()));
  return std::move(*list);
}

// The registry's entries by id, the first entry of each id only: looked up
// once per project of the service's list.
std::unordered_map<std::string_view, const Json*> by_id(const std::vector<Json>& registry) {
  std::unordered_map<std::string_view, const Json*> index;
  index.reserve(registry.size());
  for (const Json& entry : registry) {
    // An entry without a string id matches no project: every project id is an identifier.
    const std::string_view id = context::field_view(entry, "id");
    if (!id.empty()) index.try_emplace(id, &entry);
  }
  return index;
}

// The "repoPath" of the first registry entry with the project's id, nullptr
// when no entry has it; null when that entry has none.
const Json* repo_path_of(const Json& project, const std::unordered_map<std::string_view, const Json*>& registry) {
  static const Json none = nullptr;
  const auto found = registry.find(context::field_view(project, "id"));
  if (found == registry.end()) return nullptr;
  const Json& entry = *found->second;
  const auto repo_path = entry.find("repoPath");
  return repo_path == entry.end() ? &none : &*repo_path;
}

// What copies of a value hold, as the answer bounds count it: its JSON
// values, itself included, and the bytes of its strings and object keys.
struct Held {
  std::size_t values = 0;
  std::size_t bytes = 0;

  void add(const Json& value) {
    values += 1;
    if (value.is_string()) {
      bytes += value.get_ref<const std::string&>().size();
    } else if (value.is_object()) {
      for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
        bytes += key.size();
        add(member);
      }
    } else if (value.is_array()) {
      for (const Json& element : value.get_ref<const Json::array_t&>()) add(element);
    }
  }
};

// Whether the paths copied into the listed projects stay within what one
// answer may hold: one entry's path is copied into every project of its id,
// however often the service lists that id.
bool copies_fit(const std::vector<Json>& projects, const std::unordered_map<std::string_view, const Json*>& registry) {
  Held copies;
  for (const Json& project : projects) {
    if (const Json* repo_path = repo_path_of(project, registry)) copies.add(*repo_path);
    if (copies.values > client_http::max_answer_values || copies.bytes > client_http::max_answer_bytes) return false;
  }
  return true;
}

}  // namespace

namespace client_http {

std::string list_too_large() {
  return "Veltrun API returned more work items than one listing may hold (" + std::to_string(max_list_pages) +
         " pages or " + std::to_string(max_list_bytes) + " bytes); refusing a partial list.";
}

}  // namespace client_http

Client::Walk Client::each_item_page(std::string_view project_id, std::optional<std::string_view> board_id,
                                    std::string_view include, const ItemPages& take) const {
  if (!context::identifier(project_id)) return refused(invalid_identifier());
  std::string first_page = "board/projects/" + std::string(project_id) + "/work-items?limit=100";
  if (!include.empty()) first_page += "&include=" + std::string(include);
  if (board_id) {
    if (!context::identifier(*board_id)) return refused(invalid_identifier());
    first_page += "&boardId=" + std::string(*board_id);
  }

  UsedCursors used;
  std::string cursor;
  for (std::size_t page_count = 1;; ++page_count) {
    // A service that keeps handing out fresh cursors ends here.
    if (page_count > client_http::max_list_pages) return past_bound();
    std::string path = first_page;
    if (!cursor.empty()) path.append("&cursor=").append(cursor);
    auto page = send("GET", path, false);
    if (!page) return std::unexpected(std::move(page.error()));
    // A page is the largest value a call holds: freed in a way that needs no
    // memory, since the call may have used it all by then.
    const json_text::Discarding page_freed(*page);
    auto list = extract(*page, item_keys);
    if (!list) return refused(std::move(list.error()));
    const json_text::Discarding list_freed(*list);
    if (board_id && !within_board(*list, *board_id)) return refused(std::string(board_mismatch));
    const bool more = more_pages(*page);
    // Read before take may move the items away.
    std::string next_id = list->empty() ? std::string() : context::field(list->back(), "id");
    if (take(*list) == Paging::stop) return WalkEnd::stopped;
    if (!more) return WalkEnd::complete;
    auto next = used.next(std::move(next_id));
    if (!next) return std::unexpected(std::move(next.error()));
    cursor = std::move(*next);
  }
}

Client::List Client::pages(std::string_view project_id) const {
  if (!context::identifier(project_id)) return refused(invalid_identifier());
  return list_at(*this, "docs/projects/" + std::string(project_id) + "/pages", true, "pages");
}

Client::List Client::boards(std::string_view project_id) const {
  if (!context::identifier(project_id)) return refused(invalid_identifier());
  return list_at(*this, "board/projects/" + std::string(project_id) + "/boards", false, "boards");
}

Client::List Client::projects() const {
  auto list = list_at(*this, "board/projects", false, "projects");
  if (!list) return list;
  // An unreadable or invalid registry only means no local paths are known.
  const std::vector<Json> registry = context::projects(app_dir()).value_or(std::vector<Json>{});
  for (const Json& project : *list) {
    if (!context::identifier(context::field_view(project, "id"))) return refused(invalid_identifier());
  }
  const auto index = by_id(registry);
  // Copies past that count as a registry past its bounds: no local paths.
  if (!copies_fit(*list, index)) return list;
  for (Json& project : *list) {
    if (const Json* repo_path = repo_path_of(project, index)) project["repoPath"] = *repo_path;
  }
  return list;
}
