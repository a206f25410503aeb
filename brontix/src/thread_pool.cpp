#include "thread_pool.hpp"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>

namespace brontix {
namespace {

// The pool's threads at most, whatever the machine or OMP_NUM_THREADS says.
constexpr size_t kMaxThreads = 64;

thread_local bool in_region = false;

// Regions follow each other within microseconds during a forward pass; a thread that sleeps
// between them pays a futex wake each time. So waiting threads spin this long before sleeping.
constexpr int kSpinRounds = 2000;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

template <class Ready> bool spin_until(const Ready &ready) {
  for (int i = 0; i < kSpinRounds; ++i) {
    if (ready())
      return true;
    for (int j = 0; j < 4; ++j)
      cpu_relax();
  }
  return ready();
}

} // namespace

PoolStopped::PoolStopped()
    : UsageError("the interpreter is exiting: brontix has stopped its compute threads") {}

struct ThreadPool::Region {
  const void *task;
  Call call;
  size_t count;
  std::atomic<size_t> next{0};
  std::atomic<size_t> finished{0};
  std::atomic<size_t> joined{0}; // workers inside; changes under mutex_
  std::exception_ptr error;
  std::mutex error_mutex;
};

ThreadPool::ThreadPool(size_t threads) {
  threads = std::clamp<size_t>(threads, 1, kMaxThreads);
  workers_.reserve(threads - 1);
  try {
    for (size_t i = 1; i < threads; ++i) {
      workers_.emplace_back([this] { worker_loop(); });
      // Named from here, so the name is in place before the constructor returns.
      pthread_setname_np(workers_.back().native_handle(), "brontix-pool");
    }
  } catch (...) {
    // Out of threads: those already started must be joined, or their destructors terminate.
    stop();
    throw;
  }
}

ThreadPool::~ThreadPool() { stop(); }

ThreadPool::Hold::Hold(ThreadPool &pool) : pool_(pool) {
  std::lock_guard<std::mutex> lock(pool_.mutex_);
  if (pool_.stop_)
    throw PoolStopped();
  ++pool_.holds_;
}

ThreadPool::Hold::~Hold() {
  std::lock_guard<std::mutex> lock(pool_.mutex_);
  if (--pool_.holds_ == 0 && pool_.stop_)
    pool_.released_.notify_all();
}

void ThreadPool::stop() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    stop_ = true;
    wake_.notify_all();
    // Every region runs under a Hold, so once none is left no thread is inside a task.
    released_.wait(lock, [&] { return holds_ == 0; });
  }
  std::lock_guard<std::mutex> lock(join_mutex_);
  for (auto &t : workers_) {
    if (t.joinable())
      t.join();
  }
}

void ThreadPool::work(Region &region) {
  for (size_t i; !stop_.load(std::memory_order_relaxed) &&
                 (i = region.next.fetch_add(1, std::memory_order_relaxed)) < region.count;) {
    try {
      region.call(region.task, i);
    } catch (...) {
      std::lock_guard<std::mutex> lock(region.error_mutex);
      if (!region.error)
        region.error = std::current_exception();
    }
    region.finished.fetch_add(1, std::memory_order_acq_rel);
  }
}

void ThreadPool::worker_loop() {
  in_region = true; // a region started from a task runs inline
  unsigned long seen = 0;
  for (;;) {
    spin_until([&] { return stop_ || generation_.load(std::memory_order_acquire) != seen; });
    Region *region;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
      if (stop_)
        return;
      seen = generation_;
      region = region_;
      if (!region)
        continue; // that region finished before this worker came
      ++region->joined;
    }
    work(*region);
    bool wake_caller;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      wake_caller = --region->joined == 0 && caller_waiting_;
    }
    if (wake_caller)
      done_.notify_all();
  }
}

void ThreadPool::run(size_t count, const void *task, Call call) {
  if (count == 0)
    return;
  if (in_region) { // part of the enclosing task
    for (size_t i = 0; i < count; ++i)
      call(task, i);
    return;
  }
  Hold hold(*this);
  if (count == 1 || workers_.empty()) {
    for (size_t i = 0; i < count; ++i) {
      if (stop_)
        throw PoolStopped();
      call(task, i);
    }
    return;
  }
  std::lock_guard<std::mutex> exclusive(region_mutex_);
  Region region;
  region.task = task;
  region.call = call;
  region.count = count;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    region_ = &region;
    ++generation_;
  }
  wake_.notify_all();
  in_region = true;
  work(region);
  in_region = false;
  // Stopping, the tasks never started are abandoned: the region ends when the started ones have.
  auto done = [&] {
    return region.joined == 0 &&
           (region.finished.load(std::memory_order_acquire) == count || stop_);
  };
  spin_until(done);
  {
    std::unique_lock<std::mutex> lock(mutex_);
    caller_waiting_ = true;
    done_.wait(lock, done);
    caller_waiting_ = false;
    region_ = nullptr;
  }
  if (region.error)
    std::rethrow_exception(region.error);
  if (region.finished.load(std::memory_order_acquire) != count)
    throw PoolStopped();
}

size_t configured_threads() {
  if (const char *env = std::getenv("OMP_NUM_THREADS")) {
    // OMP_NUM_THREADS may list one count per nesting level; the first is ours.
    char *end = nullptr;
    long n = std::strtol(env, &end, 10);
    if (end != env && n > 0)
      return std::min<size_t>(static_cast<size_t>(n), kMaxThreads);
  }
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    return std::clamp<size_t>(static_cast<size_t>(CPU_COUNT(&set)), 1, kMaxThreads);
  }
  return std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kMaxThreads);
}

namespace {

// The process's pool and its state. Never destroyed: threads may use it while the process exits.
struct ProcessPool {
  std::mutex mutex;
  ThreadPool *pool = nullptr;
  pid_t owner = 0;      // the process that made `pool`
  pid_t stopped_in = 0; // the process whose pool is stopped for good
};

ProcessPool &process_pool() {
  static ProcessPool *const state = [] {
    auto *made = new ProcessPool;
    // fork() waits for the lock, so a child never starts with it held by a thread it lacks.
    pthread_atfork([] { process_pool().mutex.lock(); }, [] { process_pool().mutex.unlock(); },
                   [] { process_pool().mutex.unlock(); });
    return made;
  }();
  return *state;
}

// Throws PoolStopped once this process's pool is stopped. With state.mutex held.
void check_running(const ProcessPool &state) {
  if (state.stopped_in == getpid())
    throw PoolStopped();
}

} // namespace

ThreadPool &compute_pool() {
  ProcessPool &state = process_pool();
  std::lock_guard<std::mutex> lock(state.mutex);
  check_running(state);
  if (!state.pool || state.owner != getpid()) {
    // A forked child has none of the parent's threads; the old pool is abandoned, not joined.
    // The pool object lives until the process ends, stopped at exit: threads may still refer
    // to it then.
    state.pool = new ThreadPool(configured_threads());
    state.owner = getpid();
  }
  return *state.pool;
}

void stop_compute_pool() {
  ProcessPool &state = process_pool();
  ThreadPool *pool = nullptr;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.stopped_in = getpid();
    if (state.owner == getpid())
      pool = state.pool;
  }
  // Outside the lock: the threads it waits for may be calling compute_pool().
  if (pool)
    pool->stop();
}

void check_compute_pool_running() {
  ProcessPool &state = process_pool();
  std::lock_guard<std::mutex> lock(state.mutex);
  check_running(state);
}

} // namespace brontix
