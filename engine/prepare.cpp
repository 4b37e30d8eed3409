// The fit preparation: the problem goes into the engine's working state
// (natural logarithms, square roots of the weights, channel rows, the species
// with fitted intensity factors first, the stoichiometry split by the kind of
// component), the minimiser runs, and every change is undone so that the
// caller finds its own order, units and layouts with the results filled in.
#include "engine/prepare.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/emf_block.h"
#include "engine/fit_options.h"
#include "engine/log_units.h"
#include "engine/memory_block.h"
#include "engine/minimize.h"
#include "engine/working_problem.h"
#include "matvek.h"

namespace kvorn {
namespace {


[[noreturn]] void Refuse(const std::string& what) { throw std::invalid_argument("fit problem: " + what); }

void RequireArray(const void* p, const char* name, const char* when) {
  if (p == nullptr) Refuse(std::string(name) + " is missing; it is required " + when);
}

// An index list of the client: `count` entries, strictly ascending, each in
// [0, bound).
void CheckIndexList(const std::int32_t* list, int count, int bound, const char* name, const char* boundName) {
  for (int t = 0; t < count; ++t) {
    const int v = list[t];
    if (v < 0 || v >= bound)
      Refuse(std::string(name) + "[" + std::to_string(t) + "] is " + std::to_string(v) + "; expected an index in 0.." +
             std::to_string(bound - 1) + " (" + boundName + " = " + std::to_string(bound) + ")");
    if (t > 0 && v <= list[t - 1])
      Refuse(std::string(name) + " must be strictly ascending, but " + name + "[" + std::to_string(t) + "] = " +
             std::to_string(v) + " follows " + std::to_string(list[t - 1]));
  }
}

// Checks everything the preparation indexes with or changes in place before
// anything is changed.
void CheckProblem(const FitProblem& P, const FitOptions& options) {
  auto dim = [](int v, const char* name, int lo) {
    if (v < lo) Refuse(std::string(name) + " is " + std::to_string(v) + "; expected at least " + std::to_string(lo));
  };
  dim(P.s, "s", 1);
  dim(P.m, "m", 1);
  dim(P.n, "n", 1);
  dim(P.l, "l", 1);
  dim(P.sv, "sv", 0);
  dim(P.svl, "svl", 0);
  dim(P.su, "su", 0);
  if (P.sv > P.s) Refuse("sv is " + std::to_string(P.sv) + "; expected at most s = " + std::to_string(P.s));
  if (P.svl > P.s) Refuse("svl is " + std::to_string(P.svl) + "; expected at most s = " + std::to_string(P.s));
  if (P.svl > P.n)
    Refuse("svl is " + std::to_string(P.svl) + "; expected at most n = " + std::to_string(P.n) +
           " (every fitted intensity factor needs a point)");
  if (P.su > P.m) Refuse("su is " + std::to_string(P.su) + "; expected at most m = " + std::to_string(P.m));

  RequireArray(P.V, "V", "always");
  RequireArray(P.Beta, "Beta", "always");
  RequireArray(P.Prop, "Prop", "always");
  RequireArray(P.Resid, "Resid", "always");
  RequireArray(P.TC, "TC", "always");
  RequireArray(P.Conc, "Conc", "always");
  RequireArray(P.Part, "Part", "always");
  RequireArray(P.W, "W", "always");
  if (P.sv > 0) {
    RequireArray(P.VC, "VC", "when sv > 0");
    RequireArray(P.UC, "UC", "when sv > 0");
    RequireArray(P.BPart, "BPart", "when sv > 0");
    RequireArray(P.InfoMat, "InfoMat", "when sv > 0");
  }
  if (P.svl > 0) RequireArray(P.UP, "UP", "when svl > 0");
  if (P.su > 0) RequireArray(P.UV, "UV", "when su > 0");
  if (P.Vol != nullptr) RequireArray(P.Face, "Face", "when Vol is present");
  // Only the Newton evaluation applies the activity correction.
  if (ActivityApplies(P.Act, options.method)) {
    RequireArray(P.Charge, "Charge", "when Act is 1 with the Newton method");
    RequireArray(P.MolConc, "MolConc", "when Act is 1 with the Newton method");
  }

  CheckIndexList(P.UC, P.sv, P.s, "UC", "s");
  CheckIndexList(P.UP, P.svl, P.s, "UP", "s");
  CheckIndexList(P.UV, P.su, P.m, "UV", "m");

  // The weights go through a square root and back: a negative or missing
  // weight would come back as NaN in the client's array.
  const std::size_t N = static_cast<std::size_t>(P.n) * static_cast<std::size_t>(P.l);
  for (std::size_t e = 0; e < N; ++e)
    if (!(P.W[e] >= 0.0))
      Refuse("W[" + std::to_string(e / P.l) + "][" + std::to_string(e % P.l) + "] is " + std::to_string(P.W[e]) +
             "; expected a weight of 0 or more");

  // The options, the start values and the concentrations.
  try {
    CheckFitOptions(options, FitSize{P.n, P.l, P.sv, P.svl, P.W}, std::span<const double>(P.Beta, static_cast<std::size_t>(P.s)),
                    P.BPart != nullptr ? std::span<const double>(P.BPart, static_cast<std::size_t>(P.s))
                                       : std::span<const double>());
    CheckConcentrations(P.n, P.m, P.TC, std::span<const std::int32_t>(P.UV, static_cast<std::size_t>(P.su)),
                        std::span<const double>(P.V, static_cast<std::size_t>(P.s) * static_cast<std::size_t>(P.m)));
    RequireSomeWeight(P.n, P.l, P.W);
  } catch (const std::invalid_argument& e) {
    Refuse(e.what());
  }
}

// Every change the preparation makes, with its undo. The destructor undoes
// whatever was done, so that the problem is restored also when the
// minimiser leaves by an exception. All storage the undo needs is taken
// before the first change, so the undo itself allocates nothing.
class WorkingState {
 public:
  explicit WorkingState(FitProblem& P)
      : P_(P),
        mTot_(P.m - P.su),
        scratch_(AllocBlock<double>(static_cast<long long>(P.s > P.l ? P.s : P.l) * P.n)),
        VTot_(AllocBlock<double>(static_cast<long long>(P.s) * mTot_)),
        TCTot_(AllocBlock<double>(static_cast<long long>(P.n) * mTot_)),
        VFree_(AllocBlock<double>(static_cast<long long>(P.s) * P.su)),
        TCFree_(AllocBlock<double>(static_cast<long long>(P.n) * P.su)),
        flags_(static_cast<std::size_t>(P.s), 0),
        clientUC_(P.UC, P.UC + P.sv),
        clientVC_(P.VC, P.VC + static_cast<std::size_t>(P.sv) * static_cast<std::size_t>(P.sv)),
        perm_(static_cast<std::size_t>(P.sv)),
        infoTmp_(static_cast<std::size_t>(P.sv) * static_cast<std::size_t>(P.sv)) {}

  ~WorkingState() { Undo(); }
  WorkingState(const WorkingState&) = delete;
  WorkingState& operator=(const WorkingState&) = delete;

  // Puts the problem into the working form and returns the view of it.
  WorkingProblem& Prepare() {
    ToNaturalLogs();
    TransposeMeasurements();
    if (P_.svl > 0) MoveFittedSpeciesFirst();
    SplitByComponentKind();
    BuildView();
    return view_;
  }

  void Undo() noexcept {
    if (viewBuilt_) {
      TakeOutputs();
      viewBuilt_ = false;
    }
    if (exchanged_) {
      RestoreSpeciesOrder();
      exchanged_ = false;
    }
    if (converted_) {
      ToDecimalLogs();
      converted_ = false;
    }
    if (transposed_) {
      TransposeBack();
      transposed_ = false;
    }
  }

 private:
  void ToNaturalLogs() {
    for (int j = 0; j < P_.s; ++j) P_.Beta[j] *= kLn10;
    if (P_.BPart != nullptr)
      for (int j = 0; j < P_.s; ++j) P_.BPart[j] *= kLn10;
    const std::size_t N = static_cast<std::size_t>(P_.n) * static_cast<std::size_t>(P_.l);
    for (std::size_t e = 0; e < N; ++e) P_.W[e] = std::sqrt(P_.W[e]);
    converted_ = true;
  }

  void ToDecimalLogs() noexcept {
    for (int j = 0; j < P_.s; ++j) P_.Beta[j] *= kLog10e;
    if (P_.BPart != nullptr)
      for (int j = 0; j < P_.s; ++j) P_.BPart[j] *= kLog10e;
    const std::size_t N = static_cast<std::size_t>(P_.n) * static_cast<std::size_t>(P_.l);
    for (std::size_t e = 0; e < N; ++e) P_.W[e] = P_.W[e] * P_.W[e];
  }

  // n x l -> l x n, through the scratch array.
  void Transpose(int rows, int cols, double* A) noexcept {
    Tran(rows, cols, A, scratch_.get());
    CopyV(rows * cols, scratch_.get(), A);
  }

  void TransposeMeasurements() {
    Transpose(P_.n, P_.l, P_.Prop);
    Transpose(P_.n, P_.l, P_.W);
    transposed_ = true;
  }

  void TransposeBack() noexcept {
    Transpose(P_.l, P_.n, P_.Prop);
    Transpose(P_.l, P_.n, P_.W);
    Transpose(P_.l, P_.n, P_.Resid);
  }

  // Exchanges species a and b in every per-species array of the model.
  void ExchangeSpecies(int a, int b) noexcept {
    ExchRow(P_.m, a, b, P_.V);
    ExchRow(P_.l, a, b, P_.Part);
    ExchRow(1, a, b, P_.Beta);
    if (P_.BPart != nullptr) ExchRow(1, a, b, P_.BPart);
    if (P_.Charge != nullptr) ExchRow(1, a, b, P_.Charge);
    std::swap(flags_[a], flags_[b]);
    if (P_.Face != nullptr) std::swap(P_.Face[a], P_.Face[b]);
    if (P_.NonNeg != nullptr) std::swap(P_.NonNeg[a], P_.NonNeg[b]);
  }

  void RebuildUC() noexcept {
    int t = 0;
    for (int j = 0; j < P_.s; ++j)
      if (flags_[j] != 0) P_.UC[t++] = j;
  }

  // The species of UP go to the front, in the order of UP. The refined
  // species keep their parameters (Beta moves with them), but their
  // ascending order may change; VC is then permuted the same way, so that
  // parameter t' of the rebuilt UC is still tied to the same constants.
  void MoveFittedSpeciesFirst() {
    for (int t = 0; t < P_.sv; ++t) flags_[P_.UC[t]] = t + 1;  // flag = client's parameter index + 1
    for (int j = 0; j < P_.svl; ++j) ExchangeSpecies(j, P_.UP[j]);
    exchanged_ = true;
    RebuildUC();
    const int sv = P_.sv;
    bool identity = true;
    for (int t = 0; t < sv; ++t) {
      perm_[flags_[P_.UC[t]] - 1] = t;  // client's parameter -> working parameter
      identity = identity && flags_[P_.UC[t]] - 1 == t;
    }
    permuted_ = !identity;
    if (permuted_)
      for (int r = 0; r < sv; ++r)
        for (int t = 0; t < sv; ++t)
          P_.VC[static_cast<std::size_t>(perm_[r]) * sv + perm_[t]] = clientVC_[static_cast<std::size_t>(r) * sv + t];
  }

  void RestoreSpeciesOrder() noexcept {
    for (int j = P_.svl - 1; j >= 0; --j) {
      ExchangeSpecies(j, P_.UP[j]);
      ExchCol(P_.n, P_.s, j, P_.UP[j], P_.Conc);
      if (P_.MolConc != nullptr) ExchCol(P_.n, P_.s, j, P_.UP[j], P_.MolConc);
    }
    // The client's UC, VC and the information matrix in the client's
    // parameter order.
    const int sv = P_.sv;
    for (int t = 0; t < sv; ++t) P_.UC[t] = clientUC_[t];
    if (permuted_) {
      for (std::size_t e = 0; e < clientVC_.size(); ++e) P_.VC[e] = clientVC_[e];
      if (P_.InfoMat != nullptr) {
        for (int r = 0; r < sv; ++r)
          for (int t = 0; t < sv; ++t)
            infoTmp_[static_cast<std::size_t>(r) * sv + t] = P_.InfoMat[static_cast<std::size_t>(perm_[r]) * sv + perm_[t]];
        for (std::size_t e = 0; e < infoTmp_.size(); ++e) P_.InfoMat[e] = infoTmp_[e];
      }
      permuted_ = false;
    }
  }

  // Columns of V and TC by the kind of component: totals given (VTot, TCTot,
  // component order) or free concentrations given (VFree, TCFree, order of UV).
  void SplitByComponentKind() noexcept {
    const int m = P_.m;
    const int su = P_.su;
    if (su == 0) {
      CopyV(P_.s * m, P_.V, VTot_.get());
      CopyV(P_.n * m, P_.TC, TCTot_.get());
      return;
    }
    int tot = 0;
    int fr = 0;
    for (int c = 0; c < m; ++c) {
      const bool isFree = fr < su && P_.UV[fr] == c;
      double* Vdst = isFree ? VFree_.get() : VTot_.get();
      double* Tdst = isFree ? TCFree_.get() : TCTot_.get();
      const int cols = isFree ? su : mTot_;
      const int col = isFree ? fr++ : tot++;
      for (int j = 0; j < P_.s; ++j) Vdst[static_cast<std::size_t>(j) * cols + col] = P_.V[static_cast<std::size_t>(j) * m + c];
      for (int i = 0; i < P_.n; ++i) Tdst[static_cast<std::size_t>(i) * cols + col] = P_.TC[static_cast<std::size_t>(i) * m + c];
    }
  }

  // The view of the arrays in their working form. The minimiser starts
  // running (Term kTermRunning); the other outputs keep the client's values
  // until the minimiser sets them.
  void BuildView() noexcept {
    const bool free = P_.su > 0;
    view_ = WorkingProblem{.s = P_.s,
                           .mTot = mTot_,
                           .su = P_.su,
                           .sv = P_.sv,
                           .n = P_.n,
                           .l = P_.l,
                           .svl = P_.svl,
                           .VTot = VTot_.get(),
                           .VFree = free ? VFree_.get() : nullptr,
                           .TCTot = TCTot_.get(),
                           .TCFree = free ? TCFree_.get() : nullptr,
                           .VC = P_.VC,
                           .LnBeta = P_.Beta,
                           .LnBPart = P_.BPart,
                           .PropByChannel = P_.Prop,
                           .SqrtWByChannel = P_.W,
                           .ResidByChannel = P_.Resid,
                           .Conc = P_.Conc,
                           .MolConc = P_.MolConc,
                           .Part = P_.Part,
                           .InfoMat = P_.InfoMat,
                           .Vol = P_.Vol,
                           .Face = P_.Face,
                           .UC = P_.UC,
                           .Charge = P_.Charge,
                           .Pa = P_.Pa,
                           .Pb = P_.Pb,
                           .Act = P_.Act,
                           .Term = kTermRunning,
                           .Crit = P_.Crit,
                           .Scale = P_.Scale,
                           .CovFactor = P_.CovFactor,
                           .NonNeg = P_.NonNeg};
    viewBuilt_ = true;
  }

  // The minimiser's scalar outputs into the client's record.
  void TakeOutputs() noexcept {
    P_.Term = view_.Term;
    P_.Crit = view_.Crit;
    P_.Scale = view_.Scale;
    P_.CovFactor = view_.CovFactor;
  }

  FitProblem& P_;
  const int mTot_;
  Block<double> scratch_;
  WorkingProblem view_{};
  Block<double> VTot_, TCTot_, VFree_, TCFree_;
  std::vector<int> flags_;
  std::vector<std::int32_t> clientUC_;
  std::vector<double> clientVC_;
  std::vector<int> perm_;
  std::vector<double> infoTmp_;
  bool converted_ = false;
  bool transposed_ = false;
  bool exchanged_ = false;
  bool permuted_ = false;
  bool viewBuilt_ = false;
};

// The client's index of each species in working order: the species of UP
// exchanged to the front in the order of UP, as the preparation does.
std::vector<int> WorkingSpeciesOrder(const FitProblem& P) {
  std::vector<int> order(static_cast<std::size_t>(P.s));
  for (int j = 0; j < P.s; ++j) order[static_cast<std::size_t>(j)] = j;
  for (int j = 0; j < P.svl; ++j) std::swap(order[static_cast<std::size_t>(j)], order[static_cast<std::size_t>(P.UP[j])]);
  return order;
}

}  // namespace

FitOutcome PrepareFit(FitProblem& problem, FitOptions& options, Progress& progress) {
  return PrepareFit(problem, options, progress, nullptr);
}

FitOutcome PrepareFit(FitProblem& problem, FitOptions& options, Progress& progress, EmfProblem* emf,
                      const ModelNames& names, FinalStatus final_status) {
  CheckProblem(problem, options);
  if (emf != nullptr) {
    try {
      CheckEmfProblem(problem, *emf);
    } catch (const std::invalid_argument& e) {
      Refuse(e.what());
    }
  }
  const std::vector<int> species = WorkingSpeciesOrder(problem);
  WorkingState state(problem);
  WorkingProblem& working = state.Prepare();
  std::optional<EmfBlock> block;
  if (emf != nullptr) {
    block.emplace(*emf, problem, working, species);
    working.emf = &*block;
  }
  FitOutcome outcome = Minimize(working, options, progress);
  state.Undo();
  JudgeFit(problem, outcome, names);
  if (final_status == FinalStatus::kSet) progress.SetStatus(StatusText(outcome));
  return outcome;
}

}  // namespace kvorn
