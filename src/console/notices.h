// What the database has to tell the user, handed over as values (the
// database prints nothing itself) and shown here.
#pragma once

#include <string>
#include <vector>

#include "console/output.h"

namespace kyt {

// Something the database has to say, in the order it happened.
struct DatabaseNotice {
  enum class Kind {
    kMessage,      // a message line (console and log)
    kConsoleLine,  // a line for the console only
    kStatus,       // a status line, overwritten by what follows
    kClearLine,    // clear the console line
    kNotAdded,     // an append taken back: `text` is the file's name, `error` why
  };
  Kind kind;
  std::string text;
  int error = 0;
};

// "■ ERROR: Can not add <name> to the database! Code=<error>".
std::string CanNotAddMessage(const std::string& name, int error);

// Shows the notices in their order and returns how many appends they take
// back (for the count of added files).
int64_t ShowNotices(Output& out, const std::vector<DatabaseNotice>& notices);

}  // namespace kyt
