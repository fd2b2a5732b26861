/*
 * Holds the table of accepted options and words the console lines that refuse bad ones. KytOptions
 * hands out a view of the table, and RefusalMessage turns the refusal of one token into text, with
 * Reason wording the cause. ConflictRefusal looks at a filled store instead, since options that
 * are valid alone may still clash.
 */
#include "driver/option_table.h"

#include "console/format.h"
#include "engine/server_names.h"

namespace kyt {
namespace {

// Exdir spells out the full int32 range only because repeatable comes after the two limits in
// positional initialisation.
constexpr OptionSpec kOptions[] = {
    {"?"},
    {"??"},
    {"help"},
    {"Version"},
    {"Add"},
    {"All"},
    {"Base", OptionValue::kRequiredText},
    {"Del"},
    {"Dir"},
    {"Err", OptionValue::kNumber},
    {"Exdir", OptionValue::kRequiredText, INT32_MIN, INT32_MAX, /*repeatable=*/true},
    {"ExFile", OptionValue::kText},
    {"Export", OptionValue::kRequiredText},
    {"FC"},
    {"File"},
    {"FileShort"},
    {"Info"},
    {"JPG"},
    {"Json", OptionValue::kRequiredText},
    {"Keep"},
    {"Known", OptionValue::kRequiredText},
    {"Log", OptionValue::kText},
    {"Merge", OptionValue::kRequiredText},
    {"Move", OptionValue::kRequiredText},
    {"Quick"},
    {"Random"},
    {"Rename"},
    {"RenPE"},
    {"RenZelk"},
    {"Renumber", OptionValue::kNumber},
    {"Restore", OptionValue::kRequiredText},
    {"Scan", OptionValue::kText},
    {"StdOut"},
    {"Threads", OptionValue::kRequiredNumber, 1, 64},
    {"Uniq"},
    {"HACKER"},
    {"CRACK"},
};

// A token as the console may show it.
std::string Shown(std::string_view token) { return DisplayName(HidePasswords(token)); }

// Only kUnknown can do without a spec, as its text leaves name out; kOutOfRange reads
// refusal.option directly and needs it set.
std::string Reason(const OptionRefusal& refusal) {
  const std::string name = refusal.option == nullptr ? "" : "-" + std::string(refusal.option->name);
  switch (refusal.reason) {
    case OptionRefusal::Reason::kUnknown:
      return "no such option; kyt -? and kyt -?? list them";
    case OptionRefusal::Reason::kTakesNoValue:
      return name + " takes no value";
    case OptionRefusal::Reason::kValueMissing:
      return name + " needs a value (" + name + "=...)";
    case OptionRefusal::Reason::kNotANumber:
      return "the value of " + name + " is no number";
    // With the limits of Threads this reads "the value of -Threads must lie from 1 to 64".
    case OptionRefusal::Reason::kOutOfRange:
      return "the value of " + name + " must lie from " + std::to_string(refusal.option->lowest) + " to " +
             std::to_string(refusal.option->highest);
    // The earlier token passes through Shown too, because its value may also hold a password.
    case OptionRefusal::Reason::kTwoValues:
      return name + " has another value in " + Shown(refusal.earlier_token);
  }
  return "";
}

}  // namespace

// The span points into a constant with static lifetime, so callers may keep it.
std::span<const OptionSpec> KytOptions() { return kOptions; }

// Only the first clash in list order is named: Restore with Uniq and Del reports -Del.
std::optional<std::string> ConflictRefusal(const ParameterStore& store) {
  if (!store.Present("Restore")) return std::nullopt;
  // A restore puts files back and weeds nothing: no option that writes the
  // database or takes files away goes with it.
  for (const char* option : {"Add", "Del", "Move", "Merge", "Quick", "Uniq"})
    if (store.Present(option))
      return "ERROR: Option -Restore refused: it cannot be combined with -" + std::string(option);
  return std::nullopt;
}

std::string RefusalMessage(const OptionRefusal& refusal, std::string_view variable) {
  std::string message = "ERROR: Option " + Shown(refusal.token);
  // The variable's name matters only for a token that came from the environment.
  if (refusal.from_environment) message += " (from the environment variable " + std::string(variable) + ")";
  return message + " refused: " + Reason(refusal);
}

}  // namespace kyt
