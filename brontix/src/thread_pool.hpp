// The process's compute threads. One parallel region runs at a time; the calling thread takes
// part, and a region started from inside a task runs inline, so kernels may nest freely.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace brontix {

class ThreadPool {
public:
  explicit ThreadPool(size_t threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool &) = delete;
  ThreadPool &operator=(const ThreadPool &) = delete;

  // Threads that run a region's tasks, the caller included.
  size_t size() const { return workers_.size() + 1; }

  // Runs task(i) for every i in [0, count) and returns when all are done. The first exception a
  // task throws is rethrown here once the others have finished.
  template <class Task> void parallel_for(size_t count, const Task &task) {
    run(count, &task, [](const void *t, size_t i) { (*static_cast<const Task *>(t))(i); });
  }

private:
  using Call = void (*)(const void *, size_t);
  struct Region;

  void run(size_t count, const void *task, Call call);
  void work(Region &region);
  void worker_loop();
  void stop_workers();

  std::vector<std::thread> workers_;
  std::mutex region_mutex_; // one region at a time
  std::mutex mutex_;        // guards region_, the regions' joined counts and the waits
  std::condition_variable wake_;
  std::condition_variable done_;
  Region *region_ = nullptr;
  std::atomic<unsigned long> generation_{0}; // changes under mutex_; read without it to spin
  std::atomic<bool> stop_{false};
  bool caller_waiting_ = false;
};

// Threads from OMP_NUM_THREADS if set to a positive number, else the CPUs this process may use.
size_t configured_threads();

// The pool shared by every stream of the process, made on first use (and again in a forked child).
ThreadPool &compute_pool();

} // namespace brontix
