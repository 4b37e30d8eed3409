// Runs a number of independent tasks on worker threads. Each task is one
// index; which thread takes which index is left to the threads, so a task
// must depend on its index alone (not on the thread or on other tasks) for
// the results to be the same whatever the number of threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace kvorn {

// The number of worker threads for `requested`: 0 or less means every core
// the system reports (at least 1); never more than `tasks`.
inline int WorkerCount(int requested, long long tasks) {
  int count = requested > 0 ? requested : static_cast<int>(std::thread::hardware_concurrency());
  if (count < 1) count = 1;
  if (tasks < count) count = static_cast<int>(std::max<long long>(tasks, 1));
  return count;
}

// Calls task(i) once for every i in [0, count), on up to `threads` threads
// (see WorkerCount); the calling thread is one of them. The task must not
// throw: it records its own failures in its result.
template <class Task>
void RunTasks(long long count, int threads, Task&& task) {
  if (count <= 0) return;
  const int workers = WorkerCount(threads, count);
  std::atomic<long long> next{0};
  auto work = [&] {
    for (long long i = next.fetch_add(1); i < count; i = next.fetch_add(1)) task(i);
  };
  std::vector<std::jthread> helpers;
  helpers.reserve(static_cast<std::size_t>(workers - 1));
  for (int w = 1; w < workers; ++w) helpers.emplace_back(work);
  work();
}

}  // namespace kvorn
