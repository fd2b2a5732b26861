// What the database has to tell the user, handed over as values (the
// database prints nothing itself) and shown here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "console/output.h"
#include "console/run_context.h"
#include "console/verdict.h"

namespace kyt {

// Something the database has to say, in the order it happened.
struct DatabaseNotice {
  enum class Kind {
    kMessage,         // a message line (console and log)
    kConsoleLine,     // a line for the console only
    kStatus,          // a status line, overwritten by what follows
    kClearLine,       // clear the console line
    kNotAdded,        // an append taken back: `text` is the file's name, `error` why
    kAddedElsewhere,  // an append taken back because another run stored the
                      // content first: `text` is the file's name, `verdict`
                      // the duplicate of that run's record it is instead
  };
  Kind kind;
  std::string text;
  int error = 0;
  Verdict verdict;
};

// "■ ERROR: Can not add <name> to the database! Code=<error>"; the console
// and the log are given the name in display form.
std::string CanNotAddMessage(const std::string& name, int error);

struct NoticeCounts {
  int64_t taken_back = 0;  // appends no longer counted as added
  int64_t duplicates = 0;  // of those, the ones reported as duplicates
};

// Shows the notices in their order and counts the appends they take back
// and the duplicates they report. A file that another run stored first is
// reported as that run's duplicate (with File its original shown; under
// the same-path rule, on this machine, not reported; with FC, which cannot
// compare it here, withdrawn) and never deleted.
NoticeCounts ShowNotices(Output& out, const std::vector<DatabaseNotice>& notices, const RunSettings& settings);

}  // namespace kyt
