/*
 * Computes the calendar time one work item spent in each canonical phase, from its createdAt, its
 * current phase and its listed events. read_history checks each event's scope and identity, keeps
 * the phase changes sorted by time and notes whether a creation event is present. walk starts at
 * creation and requires each change's "from" to equal the phase running before it, summing each
 * stay. time refuses any gap it cannot account for, and adds the current phase's open stay only
 * while the item is not closed.
 */
#include <algorithm>
#include <map>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "context.hpp"
#include "item_reference.hpp"
#include "time_text.hpp"
#include "tracking.hpp"

namespace tracking {

namespace {

constexpr std::string_view invalid_timestamp = "Invalid or missing history timestamp.";
constexpr std::string_view inconsistent = "Inconsistent transition history; cannot calculate reliable durations.";
constexpr std::string_view missing_creation =
    "Creation event missing; durations reconstructed from available history, not a verified lifetime total.";

// An RFC 3339 date-time as milliseconds since the Unix epoch.
Result<std::int64_t> timestamp(std::string_view text) {
  const auto ms = time_text::milliseconds(text);
  if (!ms) return std::unexpected(std::string(invalid_timestamp));
  return *ms;
}

struct Transition {
  std::int64_t at;
  Json payload;  // null when the event carries none
};

// What the events tell: the phase transitions in history order and whether
// the creation event is among them.
struct History {
  std::vector<Transition> transitions;
  bool created = false;
};

using context::member;

// Every event, not just the phase changes, must belong to this item and carry a non-empty eventId
// not seen before. One bad event rejects the whole history.
Result<History> read_history(const Json& events, std::string_view item_id) {
  History history;
  std::unordered_set<std::string> identities;
  for (const Json& event : events) {
    if (context::field(event, "workItemId") != item_id) return std::unexpected("Event item scope mismatch.");
    const std::string identity = context::field(event, "eventId");
    if (identity.empty() || !identities.insert(identity).second) {
      return std::unexpected("Invalid/duplicate event identity.");
    }
    const std::string type = context::field(event, "eventType");
    if (type == "work_item.created") history.created = true;
    // Other event types are still checked for scope and identity but add no transition.
    if (type != "work_item.status_changed") continue;
    const auto at = timestamp(context::field(event, "occurredAt"));
    if (!at) return std::unexpected(at.error());
    const Json* payload = member(event, "payload");
    history.transitions.push_back({*at, payload ? *payload : Json(nullptr)});
  }
  // stable_sort keeps the listed order among equal timestamps, so two changes in the same
  // millisecond chain in history order.
  std::stable_sort(history.transitions.begin(), history.transitions.end(),
                   [](const Transition& a, const Transition& b) { return a.at < b.at; });
  return history;
}

// Where the walk over the transitions left off, with the time spent so far.
struct Stays {
  std::map<std::string, std::int64_t> totals;
  std::string running;
  std::int64_t entered;
};

Result<Stays> walk(const std::vector<Transition>& transitions, std::string running, std::int64_t created,
                   std::int64_t now_ms) {
  // The first stay begins at creation, in the starting phase.
  Stays stays{{}, std::move(running), created};
  for (const Transition& transition : transitions) {
    // A change earlier than the previous entry, or later than now, is inconsistent. Since the
    // changes are sorted, the first test only catches a change before createdAt.
    if (transition.at < stays.entered || transition.at > now_ms) return std::unexpected(std::string(inconsistent));
    const auto from = phase(context::field(transition.payload, "from"));
    if (!from) return std::unexpected(from.error());
    // For example, inbox→refinement followed by in_progress→review fails here, because in_progress
    // was never entered.
    if (*from != stays.running) return std::unexpected(std::string(inconsistent));
    // For example, an item created at 0 in inbox with a change at 5000 from inbox to refinement
    // adds 5000 ms to inbox; refinement then runs from 5000.
    stays.totals[stays.running] += transition.at - stays.entered;
    const auto to = phase(context::field(transition.payload, "to"));
    if (!to) return std::unexpected(to.error());
    stays.running = *to;
    stays.entered = transition.at;
  }
  return stays;
}

Result<std::string> starting_phase(const std::vector<Transition>& transitions, const std::string& current) {
  // With no changes, the item is taken to have been in its current phase since creation.
  if (transitions.empty()) return current;
  return phase(context::field(transitions.front().payload, "from"));
}

Json phase_list(const std::map<std::string, std::int64_t>& totals) {
  Json list = Json::array();
  for (const auto& [word, ms] : totals) {
    // Milliseconds become fractional seconds: 1500 gives 1.5. std::map lists the phases
    // alphabetically, not in workflow order.
    list.push_back({{"phase", word}, {"seconds", static_cast<double>(ms) / 1000.0}});
  }
  return list;
}

}  // namespace

Result<std::int64_t> TEST_timestamp(std::string_view text) { return timestamp(text); }

Result<Json> time(const Json& item, const Json& board, std::int64_t now_ms) {
  const auto created = timestamp(context::field(item, "createdAt"));
  if (!created) return std::unexpected(created.error());
  // A current time before creation is rejected before any history is read.
  if (now_ms < *created) return std::unexpected("Creation timestamp is in the future.");
  const Json* events = member(item, "events");
  if (!events || !events->is_array()) return std::unexpected("Full history unavailable; no duration inferred.");
  const auto history = read_history(*events, context::field(item, "id"));
  if (!history) return std::unexpected(history.error());
  const auto current = phase(context::field(item, "phase"));
  if (!current) return std::unexpected(current.error());
  auto start = starting_phase(history->transitions, *current);
  if (!start) return std::unexpected(start.error());
  auto stays = walk(history->transitions, std::move(*start), *created, now_ms);
  if (!stays) return std::unexpected(stays.error());
  // The chain must end in the phase the item reports now. Otherwise part of its time is
  // unaccounted for.
  if (stays->running != *current) {
    return std::unexpected("History does not reach the current phase; no reliable total.");
  }
  const auto is_closed = closed(item, board);
  if (!is_closed) return std::unexpected(is_closed.error());
  // A closed item's clock has stopped, so it adds 0. An open item that entered at 10000, with now
  // at 25000, adds 15000 ms. The current phase always appears in the list, even at 0 seconds.
  stays->totals[*current] += *is_closed ? 0 : now_ms - stays->entered;
  return Json{{"asOfMs", now_ms},
              {"currentPhase", *current},
              {"currentPhaseClockStopped", *is_closed},
              {"currentPhaseEnteredAtMs", stays->entered},
              {"groupedBy", "canonical_phase"},
              {"historyComplete", history->created},
              {"kind", "calendar_time"},
              {"phases", phase_list(stays->totals)},
              {"reference", reference(item)},
              {"warning", history->created ? Json(nullptr) : Json(missing_creation)}};
}

}  // namespace tracking
