#pragma once
// Every bound on what the server reads, keeps, waits for and prints, with
// why it lies where it does. Each is set here only; the modules that apply
// one name it under their own namespace.
#include <chrono>
#include <cstddef>

namespace bounds {

// Input. A request line longer than this (without its LF) is read past in
// pieces and dropped unparsed, as a line that does not parse is; never held
// whole, its bytes are not judged, so one that is not UTF-8 does not end the
// loop. The largest real request, an update_doc_page with a long page body,
// is a few hundred KB; 16 MiB holds a book-length body several times over.
inline constexpr std::size_t max_line_bytes = std::size_t{16} << 20;
// What one request may hold: a tool call has a few dozen values, a review
// with its findings a few hundred. Without a bound, a line of 16 MiB could
// parse into eight million values, near 1 GiB.
inline constexpr std::size_t max_request_values = 100'000;

// Answers. What one answer of the service may hold once decoded. A board
// page of 100 work items with long descriptions and comment histories is a
// few MB; a gzip bomb or an endless body stops here.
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

// Replies. The most one reply line may hold, its LF included. Common hosts
// give up on longer lines for good, closing the connection and ending the
// server with its sign-in and session: the reference SDK past 10 MiB,
// another host past 8 MiB. Half the smaller leaves room for how clients
// buffer, and is still about a million tokens, more than any model reads.
inline constexpr std::size_t max_reply_bytes = std::size_t{4} << 20;

// Listings. What one paged work-item listing may read: 100,000 items, far
// beyond a real board.
inline constexpr std::size_t max_list_pages = 1'000;
// What a walk may keep of its pages instead of items (the ids and assignees
// of a board count), at what they cost in memory: a real board's come to a
// few MB; a service that adds page upon page ends here, not when memory runs
// out. A listing keeps only its text, which the reply bound ends sooner.
inline constexpr std::size_t max_list_bytes = std::size_t{128} << 20;

// What one text kept in a hash set or map costs besides its bytes on a
// 64-bit libstdc++: its node, its share of the buckets (more while they
// grow) and the allocator's headers come to 60 to 120 bytes.
inline constexpr std::size_t kept_entry_overhead = 128;

// A text kept in a hash set or map, as the bounds above count it.
constexpr std::size_t kept_entry_bytes(std::size_t text_bytes) { return text_bytes + kept_entry_overhead; }

// The cursors one listing has used, counted as kept entries: a cursor is an
// item's id, a few dozen bytes on a real board, so even 1,000 pages' worth
// are some 150 KB; this leaves each 8 KB.
inline constexpr std::size_t max_list_cursor_bytes = std::size_t{8} << 20;

// Time. The whole of one exchange: name resolution, connection, redirects
// and body.
inline constexpr std::chrono::milliseconds deadline{15'000};

// All the requests of one tool call together. The reference MCP client gives
// up on a request after 60 seconds by default, and many hosts keep that: the
// reply must come before, with time to print it. A board of 15,000 work items
// is 150 pages, some 20 seconds at 100 ms a page; nothing else is answered
// meanwhile.
inline constexpr std::chrono::seconds call_budget{50};

}  // namespace bounds
