#pragma once
// What one answer of the service may hold once decoded. A board page of 100
// work items with long descriptions and comment histories is a few MB; a gzip
// bomb or an endless body stops here.
#include <cstddef>

namespace team_core::api {

inline constexpr std::size_t max_answer_bytes = std::size_t{64} << 20;

// Values cost memory of their own once parsed: at most some 208 bytes each
// (an object member with a 24-byte key holding an empty object), besides
// the text of the strings, at most max_answer_bytes. A tool call holds at
// most four parsed answers at once (the session's project and board, an
// item chosen from one page while the next is read) and the text of the
// one being read: 4 x (200,000 x 208 B + 64 MiB) + 64 MiB = 479 MiB, within
// a 512 MiB process. A page of 100 work items is some 4,000 values with
// their comments, 28,000 with 30 events each.
inline constexpr std::size_t max_answer_values = 200'000;

}  // namespace team_core::api
