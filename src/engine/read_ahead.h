// Readers on threads of their own that open, read and sum files ahead of
// their decision. The walk queues the files it lists, in its order, and
// takes what the readers found in the same order; the readers only read,
// so every decision, deletion, append and line of output stays with the
// walk.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/decision.h"
#include "engine/reader_count.h"
#include "platform/file.h"

namespace kyt {

class ReadAhead {
 public:
  // One file for the readers.
  struct Job {
    std::shared_ptr<const FileHandle> directory;  // the open directory that holds it
    std::string name;
    // Filled in by the reader: what reading found, and, when the file did
    // not open, what the entry is (a link or device met under a name the
    // listing called a file is no file to the walk).
    FileRead read;
    PathKind kind = PathKind::kRegular;
    bool done = false;  // guarded by the read-ahead's lock
    uint64_t held = 0;  // its size, counted against the window until Release
  };

  // How many readers read at once.
  struct Readers {
    int fixed = 0;  // this many; 0: chosen within `bounds` from how the reads go
    ReaderBounds bounds;
  };

  // Readers that read by `rules`. They start on no new file while the files
  // they opened and that are not yet released hold `window` bytes or more.
  // A fixed number starts at once; a chosen one starts with the fewest,
  // and a reader the choice no longer counts waits, parked, until it does.
  ReadAhead(const Readers& readers, const ReadRules& rules, uint64_t window);
  // Stops the readers and waits for them.
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Queues `job` for the next free reader.
  void Queue(std::shared_ptr<Job> job);
  // Waits until `job` is read, for at most `seconds`; true when it is.
  bool WaitFor(const Job& job, double seconds);
  bool IsDone(const Job& job);
  // Ends the count of `job` against the window, once it is settled.
  void Release(Job& job);
  // The bytes of the files opened and not yet released.
  uint64_t HeldBytes();
  // The most readers the count has let read at once so far.
  int MostReadersAtOnce();
  // Makes the readers give up what they read and drop what waits; a job
  // given up ends kStopped.
  void Stop();

 private:
  // The loop of the reader numbered `number` (from 0).
  void Read(int number);
  // Starts readers up to the number asked for. Only the owner calls it.
  void StartReadersAsked();
  // Counts what a first read found and sets the number of readers by it.
  // REQUIRES: mutex_ held.
  void TallyLocked(CacheLook look);

  std::mutex mutex_;
  std::condition_variable queued_;  // a file waits, or the window has room
  std::condition_variable parked_;  // more readers are counted
  std::condition_variable finished_;
  std::deque<std::shared_ptr<Job>> waiting_;
  const ReadRules rules_;
  const Readers readers_asked_;
  const uint64_t window_;
  int active_;            // readers numbered below this take files
  int most_at_once_;      // the highest active_ so far
  RecentReadTally tally_;
  uint64_t held_bytes_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> readers_;
};

// Opens the file `name` of the open directory `directory_fd` to be read,
// as a reader does; when it does not open, *kind tells what the entry is.
// The walk without readers opens each file so, in its turn.
OpenedFile OpenFileToRead(int directory_fd, const std::string& name, PathKind* kind);

}  // namespace kyt
