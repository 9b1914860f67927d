#pragma once
// The check of a word argument against the few it may be, shared by the
// tools and the session.
#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <string_view>

// Whether word is one of words, compared byte for byte; a braced list of
// texts works too.
template <typename Words = std::initializer_list<std::string_view>>
bool one_of(std::string_view word, const Words& words) {
  return std::ranges::find(words, word) != std::ranges::end(words);
}
