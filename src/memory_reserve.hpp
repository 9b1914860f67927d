#pragma once
// Memory held back for the destructors that run while a tool call unwinds
// from running out of memory. nlohmann/json frees a value through a std::vector of its
// descendants, allocated in the destructor: should that allocation fail, the
// std::bad_alloc leaves a noexcept destructor and ends the process. That
// destructor is beyond any call site's reach, hence a new-handler, and so
// process-wide state. A value freed on the ordinary path gets none of it:
// the large ones are freed by json_text::discard, which needs no memory. A
// second reserve for any first failure was weighed and left out: ordinary
// work that got it would go on, and could leave the next destructor with
// nothing where it would otherwise have ended the call.
#include <cstddef>

#include "team_core/bounds.hpp"
#include "team_core/json_text.hpp"

namespace memory_reserve {

// The largest such vector one answer can ask for: its values' slots, grown by
// doubling to at most twice their count, and the half it grew from while
// they are moved. Address space only: the pages are never touched.
inline constexpr std::size_t reserve_bytes = 3 * bounds::max_answer_values * sizeof(Json);

// Holds the reserve, taking it again when an earlier call spent it, with the
// new-handler that spends it on an allocation that fails while an exception
// unwinds; any other failing allocation throws std::bad_alloc, so the work
// that ran out never gets it. False when memory is too short to hold it: no
// call should start then.
bool held();

}  // namespace memory_reserve
