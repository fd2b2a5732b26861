// Merging one checksum database into another, of either kind: every record
// of the source with its original's name, in the source's order, skipping
// the contents the target holds already.
#pragma once

#include <cstdint>
#include <string>

#include "engine/checksum_database.h"
#include "engine/index.h"
#include "engine/run_events.h"

namespace kyt {

struct MergeCounts {
  int64_t read = 0;    // records of the source
  int64_t added = 0;   // stored in the target
  int64_t known = 0;   // already there (or stored by another run meanwhile)
  int64_t failed = 0;  // that the target could not store
};

// Appends the source's records that `target_index` does not know to
// `target` and stores them. The source names each record only by a line
// that carries its sums (ChecksumDatabase::ForEachRecord). What both
// databases have to say goes to `events`, and so does every append that
// fails; the appends stored, and those that another run stored first, are
// counted instead. Fails, with the reason in its text, and nothing merged,
// when the source cannot be read or its names cannot be trusted. A break
// in either database's wait for a lock ends the merge (broken_off).
// REQUIRES: the target loaded into `target_index`.
Status MergeDatabase(ChecksumDatabase& source, ChecksumDatabase& target, const ChecksumIndex& target_index,
                     RunEvents& events, MergeCounts* counts);

}  // namespace kyt
