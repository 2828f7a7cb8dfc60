// The threads of one call: up to `size` of them, the caller's included,
// which run the parts of each job handed to the team. The others start when
// a job first has parts for them (never more than the job's parts) and are
// joined when the team ends, so that a call creates at most size - 1
// threads, none when size is 1, and leaves none running. A thread that cannot be created leaves the work to
// those that could (the caller at least): the results do not depend on how
// many threads there are.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

class thread_team {
 public:
  // `size` threads at most; 0 means one per processor.
  explicit thread_team(unsigned size);
  thread_team(const thread_team &) = delete;
  thread_team &operator=(const thread_team &) = delete;
  ~thread_team();

  // How many threads the team may use, the caller's included.
  unsigned size() const { return size_; }

  // Runs part(user, p) for every p in [0, parts), on the team's threads and
  // the caller's; returns when every part is done. The parts must not
  // throw.
  void run(unsigned parts, void (*part)(void *user, unsigned p), void *user);

  // The same with a callable taking the part's number.
  template <class F>
  void for_each_part(unsigned parts, F &&f) {
    run(parts, [](void *user, unsigned p) { (*static_cast<F *>(user))(p); }, &f);
  }

  // Hands task(user) to one of the team's threads, which runs it beside the
  // jobs that follow (on the others and the caller's); false when the team
  // has no thread to spare (size 1, or none could be created), and the
  // task is then not run. At most one task at a time; wait_task returns
  // once it is done.
  bool start_task(void (*task)(void *user), void *user);
  void wait_task();

  // The threads left for jobs: size() less the one a running task holds.
  unsigned job_threads() const { return task_running_ ? size_ - 1 : size_; }

 private:
  void start_threads(unsigned wanted);
  void work();
  // Takes and runs parts of the current job until none is left.
  void take_parts(std::unique_lock<std::mutex> &hold);

  unsigned size_;
  bool failed_ = false;  // a thread could not be created: no more are tried
  std::vector<std::thread> threads_;
  std::mutex lock_;
  std::condition_variable wake_, done_;
  bool stop_ = false;
  std::uint64_t job_ = 0;  // the number of the current job
  unsigned parts_ = 0, next_ = 0, unfinished_ = 0;
  void (*part_)(void *, unsigned) = nullptr;
  void *user_ = nullptr;
  void (*task_)(void *) = nullptr;  // handed over, not yet taken
  void *task_user_ = nullptr;
  bool task_running_ = false;       // from start_task until wait_task
  bool task_done_ = false;
};

// The team size of a call's `threads` setting: 0 is one per processor.
unsigned team_size(unsigned threads);
