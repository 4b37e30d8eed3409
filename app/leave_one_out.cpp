#include "app/leave_one_out.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>

#include "engine/prepare.h"

namespace kvorn {
namespace {

std::size_t Count(long long rows, long long cols = 1) { return rows > 0 && cols > 0 ? std::size_t(rows * cols) : 0; }

// A copy of `count` elements of src into dst (resized once); null when the
// client has no such array.
template <class T>
T* CopyOf(const T* src, std::size_t count, std::vector<T>& dst) {
  if (src == nullptr) return nullptr;
  dst.resize(count);
  std::copy_n(src, count, dst.data());
  return dst.data();
}

// src (n x cols) into dst without row p when leave_out, else whole.
double* RowsOf(const double* src, std::int32_t n, std::int32_t cols, std::int32_t p, bool leave_out,
               std::vector<double>& dst) {
  if (src == nullptr) return nullptr;
  const std::size_t width = Count(cols);
  dst.resize(Count(n, cols));
  if (!leave_out) {
    std::copy_n(src, dst.size(), dst.data());
  } else {
    std::copy_n(src, std::size_t(p) * width, dst.data());
    std::copy_n(src + (std::size_t(p) + 1) * width, std::size_t(n - p - 1) * width, dst.data() + std::size_t(p) * width);
  }
  return dst.data();
}

// One worker's working problem: its own copy of every array a fit reads or
// writes, set up afresh from the client's problem for each fit.
class WorkingCopy {
 public:
  WorkingCopy(const FitProblem& task, const FitOptions& options) : task_(task), options_(options) {
    const FitProblem& t = task_;
    resid_.assign(Count(t.n, t.l), 0.0);
    conc_.assign(Count(t.n, t.s), 0.0);
    molconc_.assign(Count(t.n, t.s), 0.0);
    infomat_.assign(Count(t.sv, t.sv), 0.0);
  }

  // The fit without point p: every input as the client gave it, the rows of
  // point p left out.
  void FitWithout(std::int32_t p, Progress& progress) {
    Inputs(p, true, true);
    problem_.n = task_.n - 1;
    options_now_ = options_;
    PrepareFit(problem_, options_now_, progress);
  }

  // All points at the constants of the last fit: every input but Beta as the
  // client gave it, no iteration.
  void EvaluateAll(Progress& progress) {
    Inputs(0, false, false);
    problem_.n = task_.n;
    options_now_ = options_;
    options_now_.IterMax = 0;
    PrepareFit(problem_, options_now_, progress);
  }

  const FitProblem& problem() const { return problem_; }

 private:
  void Inputs(std::int32_t p, bool leave_out, bool with_beta) {
    const FitProblem& t = task_;
    FitProblem& P = problem_;
    P = t;
    const std::size_t s = Count(t.s);
    P.V = CopyOf(t.V, Count(t.s, t.m), v_);
    P.VC = CopyOf(t.VC, Count(t.sv, t.sv), vc_);
    if (with_beta)
      P.Beta = CopyOf(t.Beta, s, beta_);
    else
      P.Beta = beta_.data();
    P.Part = CopyOf(t.Part, Count(t.s, t.l), part_);
    P.Face = CopyOf(t.Face, s, face_);
    P.UC = CopyOf(t.UC, Count(t.sv), uc_);
    P.UV = CopyOf(t.UV, Count(t.su), uv_);
    P.UP = CopyOf(t.UP, Count(t.svl), up_);
    P.BPart = CopyOf(t.BPart, s, bpart_);
    P.Charge = CopyOf(t.Charge, s, charge_);
    P.Prop = RowsOf(t.Prop, t.n, t.l, p, leave_out, prop_);
    P.TC = RowsOf(t.TC, t.n, t.m, p, leave_out, tc_);
    P.W = RowsOf(t.W, t.n, t.l, p, leave_out, w_);
    P.Vol = RowsOf(t.Vol, t.n, t.l, p, leave_out, vol_);
    P.Resid = resid_.data();
    P.Conc = conc_.data();
    P.MolConc = molconc_.data();
    std::fill(infomat_.begin(), infomat_.end(), 0.0);
    P.InfoMat = infomat_.empty() ? nullptr : infomat_.data();
    P.Term = 0;
    P.Crit = 0.0;
  }

  const FitProblem& task_;
  const FitOptions options_;
  FitOptions options_now_{};
  FitProblem problem_{};
  std::vector<double> v_, vc_, beta_, part_, bpart_, charge_, prop_, tc_, w_, vol_;
  std::vector<std::int32_t> face_, uc_, uv_, up_;
  std::vector<double> resid_, conc_, molconc_, infomat_;
};

// Both fits of point p on a worker's copy, their results into row p.
void FitPoint(WorkingCopy& copy, std::int32_t p, Progress& progress, LeaveOneOutResult& result) {
  copy.FitWithout(p, progress);
  copy.EvaluateAll(progress);
  const FitProblem& P = copy.problem();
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
  const int workers = LeaveOneOutThreads(threads, task.n);

  if (workers == 1) {
    WorkingCopy copy(task, options);
    for (std::int32_t p = 0; p < task.n; ++p) FitPoint(copy, p, progress, result);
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
      WorkingCopy copy(task, options);
      for (std::int32_t p = next++; p < task.n && !failed; p = next++) FitPoint(copy, p, silent, result);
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
