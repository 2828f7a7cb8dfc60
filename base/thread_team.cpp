/*
 * Spreads the numbered parts of a job over the caller and worker threads, with room for one task
 * beside them. The caller sets up a job or task under lock_, wakes the workers and later sleeps on
 * done_. Parts are claimed under that lock, which is let go while a part or the task runs.
 * threads_ grows without the lock, so one thread at a time must drive the team.
 */
#include "base/thread_team.h"

#include <system_error>

unsigned team_size(unsigned threads) {
#if defined(__EMSCRIPTEN__) && !defined(__EMSCRIPTEN_PTHREADS__)
  // WebAssembly built without threads: every call runs on the caller's.
  (void)threads;
  return 1;
#else
  if (threads != 0) return threads;
  const unsigned processors = std::thread::hardware_concurrency();
  return processors != 0 ? processors : 1;
#endif
}

thread_team::thread_team(unsigned size) : size_(team_size(size)) {}

thread_team::~thread_team() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Set under the lock, so that a worker between its test and its sleep cannot miss the wake-up.
    stop_ = true;
  }
  wake_.notify_all();
  for (std::thread &t : threads_) t.join();
}

void thread_team::start_threads(unsigned wanted) {
  if (failed_) return;
  try {
    while (threads_.size() + 1 < wanted) threads_.emplace_back([this] { work(); });
  } catch (const std::system_error &) {
    failed_ = true;  // fewer threads than asked: those that started share the work
  } catch (const std::bad_alloc &) {
    failed_ = true;
  }
}

void thread_team::take_parts(std::unique_lock<std::mutex> &hold) {
  while (next_ < parts_) {
    const unsigned p = next_++;
    hold.unlock();
    part_(user_, p);
    hold.lock();
    if (--unfinished_ == 0) done_.notify_all();
  }
}

void thread_team::work() {
  std::unique_lock<std::mutex> hold(lock_);
  std::uint64_t seen = 0;
  for (;;) {
    // A worker that wakes after the last part is claimed sleeps again; one started during a job
    // has seen at 0, below any job's number, and still joins in.
    wake_.wait(hold, [&] { return stop_ || task_ != nullptr || (job_ != seen && next_ < parts_); });
    if (stop_) return;
    if (task_ != nullptr) {
      void (*task)(void *) = task_;
      // Cleared under the lock, so that one worker alone takes the task.
      task_ = nullptr;
      hold.unlock();
      task(task_user_);
      hold.lock();
      task_done_ = true;
      done_.notify_all();
      continue;
    }
    seen = job_;
    take_parts(hold);
  }
}

bool thread_team::start_task(void (*task)(void *), void *user) {
  if (size_ <= 1 || task_running_) return false;
  start_threads(2);  // one thread at least; jobs start more as they need them
  if (threads_.empty()) return false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    task_ = task;
    task_user_ = user;
    task_done_ = false;
    task_running_ = true;
  }
  wake_.notify_all();
  return true;
}

void thread_team::wait_task() {
  std::unique_lock<std::mutex> hold(lock_);
  if (!task_running_) return;
  done_.wait(hold, [&] { return task_done_; });
  task_running_ = false;
}

void thread_team::run(unsigned parts, void (*part)(void *, unsigned), void *user) {
  if (parts == 0) return;
  if (size_ <= 1 || parts == 1) {
    for (unsigned p = 0; p < parts; ++p) part(user, p);
    return;
  }
  // No more threads than the job has parts, nor than the team may have.
  start_threads(parts < size_ ? parts : size_);
  std::unique_lock<std::mutex> hold(lock_);
  part_ = part;
  user_ = user;
  parts_ = parts;
  next_ = 0;
  unfinished_ = parts;
  ++job_;
  wake_.notify_all();
  take_parts(hold);
  // Parts claimed by workers may still be running and using user, which for_each_part points at
  // the caller's own callable.
  done_.wait(hold, [&] { return unfinished_ == 0; });
}
