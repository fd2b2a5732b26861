// Every option kyt takes, with the value each may carry, and the message
// that refuses a token the table does not allow.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kommando/parameter_store.h"

namespace kyt {

// The options of kyt: the help pages list them (the two tokens of the
// easter egg excepted).
std::span<const OptionSpec> KytOptions();

// The console line that refuses options that cannot go together (Restore
// with Add, Del, Move, Merge, Quick or Uniq); nothing when they can.
std::optional<std::string> ConflictRefusal(const ParameterStore& store);

// The console line that refuses a token: the token shown (without a
// password, in display form), the reason, and where it came from when
// that was the environment variable `variable`.
std::string RefusalMessage(const OptionRefusal& refusal, std::string_view variable);

}  // namespace kyt
