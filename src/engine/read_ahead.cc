#include "engine/read_ahead.h"

#include <chrono>
#include <optional>
#include <utility>

#include "engine/checksum.h"
#include "platform/terminal.h"

namespace kyt {

OpenedFile OpenFileToRead(int directory_fd, const std::string& name, PathKind* kind) {
  OpenedFile opened = OpenRegularFileAt(directory_fd, name);
  *kind = PathKind::kRegular;
  if (!opened.handle.IsOpen()) *kind = KindOfEntryAt(directory_fd, name, &opened.stat);
  return opened;
}

ReadAhead::ReadAhead(const Readers& readers, const ReadRules& rules, uint64_t window)
    : rules_(rules),
      readers_asked_(readers),
      window_(window),
      active_(readers.fixed > 0 ? readers.fixed : readers.bounds.fewest),
      most_at_once_(active_) {
  StartReadersAsked();
}

ReadAhead::~ReadAhead() {
  Stop();
  for (std::thread& reader : readers_) reader.join();
}

void ReadAhead::StartReadersAsked() {
  int asked = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stop_.load(std::memory_order_relaxed)) return;
    asked = active_;
  }
  // Started once, never ended before the run's: a reader the count drops
  // below parks.
  for (int number = static_cast<int>(readers_.size()); number < asked; ++number)
    readers_.emplace_back([this, number] { Read(number); });
}

void ReadAhead::Queue(std::shared_ptr<Job> job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    waiting_.push_back(std::move(job));
  }
  queued_.notify_one();
  StartReadersAsked();
}

int ReadAhead::MostReadersAtOnce() {
  std::lock_guard<std::mutex> lock(mutex_);
  return most_at_once_;
}

void ReadAhead::TallyLocked(CacheLook look) {
  tally_.Add(look);
  const int readers = ReadersFor(tally_.counts(), readers_asked_.bounds);
  // Parked readers wake to see whether their number is counted again.
  if (readers > active_) parked_.notify_all();
  active_ = readers;
  if (active_ > most_at_once_) most_at_once_ = active_;
}

bool ReadAhead::WaitFor(const Job& job, double seconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  return finished_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return job.done; });
}

bool ReadAhead::IsDone(const Job& job) {
  std::lock_guard<std::mutex> lock(mutex_);
  return job.done;
}

void ReadAhead::Release(Job& job) {
  bool room_again = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    room_again = held_bytes_ >= window_ && held_bytes_ - job.held < window_;
    held_bytes_ -= job.held;
    job.held = 0;
  }
  // Readers wait for room only when the window was full: wake them only then.
  if (room_again) queued_.notify_all();
}

uint64_t ReadAhead::HeldBytes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_bytes_;
}

void ReadAhead::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_.store(true, std::memory_order_relaxed);
    for (const std::shared_ptr<Job>& job : waiting_) {
      job->read.state = FileRead::State::kStopped;
      job->done = true;
    }
    waiting_.clear();
  }
  queued_.notify_all();
  parked_.notify_all();
  finished_.notify_all();
}

void ReadAhead::Read(int number) {
  BlockBreakSignalsInThisThread();
  const ReadRules& rules = rules_;
  const bool chosen = readers_asked_.fixed == 0;
  // Each reader scans with a scanner of its own; what was scanned is shared.
  FileChecksummer reader(rules.scan_rules, rules.scanned_contents);
  reader.WatchStop(&stop_);
  reader.TellCache(chosen);
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      const auto stopping = [&] { return stop_.load(std::memory_order_relaxed); };
      for (;;) {
        // A reader the count leaves out parks until it counts again.
        parked_.wait(lock, [&] { return stopping() || number < active_; });
        queued_.wait(lock, [&] {
          return stopping() || number >= active_ ||
                 (!waiting_.empty() && (held_bytes_ < window_ || held_bytes_ == 0));
        });
        if (stopping()) return;
        if (number < active_) break;
        // Left out meanwhile: the wake-up it took may have been meant for
        // a reader that is still counted.
        queued_.notify_one();
      }
      job = std::move(waiting_.front());
      waiting_.pop_front();
    }
    PathKind kind = PathKind::kRegular;
    OpenedFile opened = OpenFileToRead(job->directory->fd(), job->name, &kind);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      job->held = static_cast<uint64_t>(opened.stat.size);
      held_bytes_ += job->held;
    }
    FileRead read = ReadForDecision(rules, std::move(opened), reader);
    const std::optional<CacheLook> look = reader.TakeCacheLook();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (look) TallyLocked(*look);
      job->read = read;
      job->kind = kind;
      job->done = true;
    }
    finished_.notify_one();  // only the walk waits for a job
  }
}

}  // namespace kyt
