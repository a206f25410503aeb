// The process's compute threads. One parallel region runs at a time; the calling thread takes
// part, and a region started from inside a task runs inline, so kernels may nest freely. When the
// interpreter exits the pool is stopped for good before any library tears itself down: work under
// way is abandoned at its next task, and no thread runs the pool's tasks any more.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "errors.hpp"

namespace brontix {

// Thrown where work would start or go on after the pool has been stopped.
class PoolStopped : public UsageError {
public:
  PoolStopped();
};

class ThreadPool {
public:
  explicit ThreadPool(size_t threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool &) = delete;
  ThreadPool &operator=(const ThreadPool &) = delete;

  // Threads that run a region's tasks, the caller included.
  size_t size() const { return workers_.size() + 1; }

  // Runs task(i) for every i in [0, count) and returns when all are done. The first exception a
  // task throws is rethrown here once the others have finished. Once the pool is stopped, throws
  // PoolStopped, at once or after the tasks already started have finished.
  template <class Task> void parallel_for(size_t count, const Task &task) {
    run(count, &task, [](const void *t, size_t i) { (*static_cast<const Task *>(t))(i); });
  }

  // Keeps stop() waiting while a piece of work runs on this thread: several parallel_for calls
  // and the caller's own steps between them (a forward pass). Throws PoolStopped once stopped.
  class Hold {
  public:
    explicit Hold(ThreadPool &pool);
    ~Hold();
    Hold(const Hold &) = delete;
    Hold &operator=(const Hold &) = delete;

  private:
    ThreadPool &pool_;
  };

  // Stops the pool for good and returns once no Hold is left, no thread is inside a region and
  // the workers have ended. A region under way is abandoned at its next task; its caller gets
  // PoolStopped. Safe to call again and from several threads; never from inside a task or a Hold.
  void stop();

private:
  using Call = void (*)(const void *, size_t);
  struct Region;

  void run(size_t count, const void *task, Call call);
  void work(Region &region);
  void worker_loop();

  std::vector<std::thread> workers_;
  std::mutex region_mutex_; // one region at a time
  std::mutex mutex_;        // guards region_, the regions' joined counts and the waits
  std::condition_variable wake_;
  std::condition_variable done_;
  std::condition_variable released_; // the last Hold went while stopping
  Region *region_ = nullptr;
  size_t holds_ = 0;
  std::mutex join_mutex_;                    // the workers are joined once, whoever stops the pool
  std::atomic<unsigned long> generation_{0}; // changes under mutex_; read without it to spin
  std::atomic<bool> stop_{false};
  bool caller_waiting_ = false;
};

// Threads from OMP_NUM_THREADS if set to a positive number, else the CPUs this process may use.
size_t configured_threads();

// The pool shared by every stream of the process, made on first use (and again in a forked child).
// Throws PoolStopped once stop_compute_pool() has run in this process.
ThreadPool &compute_pool();

// Stops this process's pool for good (see ThreadPool::stop); called as the interpreter exits. A
// pool inherited from the parent of a forked child is left alone: its threads are not here.
void stop_compute_pool();

// Throws PoolStopped once stop_compute_pool() has run in this process.
void check_compute_pool_running();

} // namespace brontix
