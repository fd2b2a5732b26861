#include "engine/read_ahead.h"

#include <chrono>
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

ReadAhead::ReadAhead(int threads, const ReadRules& rules, uint64_t window) : window_(window) {
  for (int i = 0; i < threads; ++i) readers_.emplace_back([this, rules] { Read(rules); });
}

ReadAhead::~ReadAhead() {
  Stop();
  for (std::thread& reader : readers_) reader.join();
}

void ReadAhead::Queue(std::shared_ptr<Job> job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    waiting_.push_back(std::move(job));
  }
  queued_.notify_one();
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
  finished_.notify_all();
}

void ReadAhead::Read(const ReadRules& rules) {
  BlockBreakSignalsInThisThread();
  // Each reader scans with a scanner of its own; what was scanned is shared.
  FileChecksummer reader(rules.scan_rules, rules.scanned_contents);
  reader.WatchStop(&stop_);
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      queued_.wait(lock, [&] {
        return stop_.load(std::memory_order_relaxed) ||
               (!waiting_.empty() && (held_bytes_ < window_ || held_bytes_ == 0));
      });
      if (stop_.load(std::memory_order_relaxed)) return;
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
    {
      std::lock_guard<std::mutex> lock(mutex_);
      job->read = read;
      job->kind = kind;
      job->done = true;
    }
    finished_.notify_one();  // only the walk waits for a job
  }
}

}  // namespace kyt
