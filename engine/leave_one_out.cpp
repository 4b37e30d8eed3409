#include "engine/leave_one_out.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>

#include "engine/prepare.h"
#include "engine/uncertainty.h"

namespace kvorn {
namespace {

std::size_t Count(long long rows, long long cols = 1) { return rows > 0 && cols > 0 ? std::size_t(rows * cols) : 0; }

// Both fits of point p, each on a problem of its own copied from the
// client's: the fit without point p, then all points at the constants of
// that fit without iterating; their results into row p.
void FitPoint(const FitProblem& task, const FitOptions& options, std::int32_t p, Progress& progress,
              LeaveOneOutResult& result) {
  ProblemCopy without(task, p);
  FitOptions fit_options = options;
  result.outcomes[std::size_t(p)] = PrepareFit(without.problem(), fit_options, progress);

  ProblemCopy all(task);
  FitProblem& P = all.problem();
  std::copy_n(without.problem().Beta, Count(task.s), P.Beta);
  FitOptions evaluate_options = options;
  evaluate_options.IterMax = 0;
  PrepareFit(P, evaluate_options, progress);

  const std::size_t l = Count(result.l), sv = Count(result.sv);
  std::copy_n(P.Resid + std::size_t(p) * l, l, result.held_out.data() + std::size_t(p) * l);
  for (std::size_t k = 0; k < sv; ++k) result.refined[std::size_t(p) * sv + k] = P.Beta[P.UC[k]];
}

}  // namespace

int LeaveOneOutThreads(int requested, int n) {
  int threads = requested;
  if (threads <= 0) threads = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(threads, 1, std::max(n, 1));
}

LeaveOneOutResult LeaveOneOut(const FitProblem& task, const FitOptions& options, int threads, Progress& progress) {
  LeaveOneOutResult result;
  result.n = task.n;
  result.l = task.l;
  result.sv = task.sv;
  result.held_out.assign(Count(task.n, task.l), 0.0);
  result.refined.assign(Count(task.n, task.sv), 0.0);
  result.outcomes.assign(Count(task.n), FitOutcome{});
  const int workers = LeaveOneOutThreads(threads, task.n);

  if (workers == 1) {
    for (std::int32_t p = 0; p < task.n; ++p) FitPoint(task, options, p, progress, result);
    return result;
  }

  // Each worker takes the next point until none is left or a fit failed.
  std::atomic<std::int32_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr error;
  std::mutex error_mutex;
  auto work = [&] {
    try {
      SilentProgress silent;
      for (std::int32_t p = next++; p < task.n && !failed; p = next++) FitPoint(task, options, p, silent, result);
    } catch (...) {
      std::lock_guard<std::mutex> lock(error_mutex);
      if (!error) error = std::current_exception();
      failed = true;
    }
  };
  {
    std::vector<std::jthread> pool;
    pool.reserve(static_cast<std::size_t>(workers));
    for (int k = 0; k < workers; ++k) pool.emplace_back(work);
  }  // joined here
  if (error) std::rethrow_exception(error);
  return result;
}

}  // namespace kvorn
