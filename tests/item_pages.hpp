#pragma once
// Every item of a paged work-item listing in one list, for the tests of the
// paging itself.
#include <iterator>
#include <optional>
#include <string_view>
#include <vector>

#include "client.hpp"

inline Result<std::vector<Json>> every_item(const Client& client, std::string_view project_id,
                                            std::optional<std::string_view> board_id, std::string_view include) {
  std::vector<Json> items;
  auto listed = client.each_item_page(project_id, board_id, include, [&](std::vector<Json>& page) {
    std::move(page.begin(), page.end(), std::back_inserter(items));
    return Client::Paging::next;
  });
  if (!listed) return std::unexpected(std::move(listed.error().text));
  return items;
}
