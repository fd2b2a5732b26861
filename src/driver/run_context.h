// The state of one run as the driver holds it: the settings, the units it
// made, the run's stream of events, and whether the user asked to stop.
// Only the driver and its setup see it; the walk and the renaming pass get
// the few parts they use.
#pragma once

#include "engine/run_events.h"
#include "engine/run_files.h"
#include "engine/run_settings.h"

namespace kyt {

class ParameterStore;
class Output;
class JsonReport;
class ChecksumIndex;
class ChecksumDatabase;
class KnownHashes;
class ScanRules;
class ScannedContents;
class AsideFolder;

struct RunContext {
  explicit RunContext(const RunSettings& run_settings) : settings(run_settings) { events.Listen(&tally); }

  const RunSettings& settings;
  ParameterStore* store = nullptr;
  Output* out = nullptr;
  // The JSON report; not open without Json.
  const JsonReport* json = nullptr;
  ChecksumIndex* index = nullptr;
  // The checksum database: its one owner, which alone writes it.
  ChecksumDatabase* database = nullptr;
  // The compiled rules of Scan, null without it.
  const ScanRules* scan_rules = nullptr;
  // The findings of the contents scanned so far, null without Scan.
  ScannedContents* scanned_contents = nullptr;
  // The known list, null without Known.
  const KnownHashes* known = nullptr;
  // Move with Del: the folder duplicates go to; null otherwise.
  AsideFolder* aside = nullptr;
  // The run's own files, which the walk leaves alone.
  RunFiles run_files;
  // Every event of the run goes here, and on to its listeners: the counts
  // behind the statistics first, then the printers.
  EventFanOut events;
  RunTally tally;
  double elapsed_seconds = 0;
  // Set when the user asked to stop (Escape, SIGINT, SIGTERM).
  bool user_break = false;
};

// Polls the keyboard and the break signals: Escape or SIGINT/SIGTERM set
// user_break, any other key clears it; once a break ended a wait for the
// database (broken_off) it stays set. Returns user_break.
bool PollUserBreak(RunContext& context);

}  // namespace kyt
