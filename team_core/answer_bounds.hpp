#pragma once
// The answer bounds under their former names; team_core/bounds.hpp sets them.
#include "team_core/bounds.hpp"

namespace team_core::api {

using bounds::max_answer_bytes;
using bounds::max_answer_values;

}  // namespace team_core::api
