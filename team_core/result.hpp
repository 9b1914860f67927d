#pragma once
// A value, or the sentence that tells the agent why there is none.
#include <expected>
#include <string>
#include <string_view>

template <typename T>
using Result = std::expected<T, std::string>;

// An error text, ready to return as any Result or tool text.
inline std::unexpected<std::string> failure(std::string_view text) { return std::unexpected(std::string(text)); }
