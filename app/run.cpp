#include "app/run.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>
#include <string>

#include "app/leave_one_out.h"
#include "engine/fit_options.h"
#include "engine/fit_records.h"
#include "engine/memory_block.h"
#include "engine/prepare.h"
#include "report/determinability.h"
#include "report/figures.h"
#include "report/layout.h"
#include "report/statistics.h"

namespace kvorn {
namespace {

[[noreturn]] void Refuse(const std::string& what) { throw TaskError(ErrorKind::RunRefused, "Run refused: " + what); }

std::string Str(long long v) { return std::to_string(v); }

// ---------------------------------------------------------------------------
// Checking the task
// ---------------------------------------------------------------------------

long long RequiredCount(const CKvornDlgAutoProxy& t, const TaskArrayInfo& info) {
  const long long rows = t.*info.rows;
  const long long cols = info.cols != nullptr ? static_cast<long long>(t.*info.cols) : 1;
  return rows * cols;
}

// "s x m = 3 x 2 = 6 elements" or "s = 3 elements".
std::string RequiredText(const CKvornDlgAutoProxy& t, const TaskArrayInfo& info) {
  const long long rows = t.*info.rows;
  if (info.cols == nullptr) return std::string(info.rows_name) + " = " + Str(rows) + " elements";
  const long long cols = t.*info.cols;
  return std::string(info.rows_name) + " x " + info.cols_name + " = " + Str(rows) + " x " + Str(cols) + " = " +
         Str(rows * cols) + " elements";
}

long long AllocatedCount(const CKvornDlgAutoProxy& t, TaskArrayId id) {
  return ArrayInfo(id).integer ? static_cast<long long>(t.Int32Array(id).elements.size())
                               : static_cast<long long>(t.RealArray(id).elements.size());
}

bool Allocated(const CKvornDlgAutoProxy& t, TaskArrayId id) { return AllocatedCount(t, id) > 0; }

// The array must be allocated with at least the elements the current
// dimensions require; `when` says why the task needs it.
void RequireArray(const CKvornDlgAutoProxy& t, TaskArrayId id, const std::string& when) {
  const TaskArrayInfo& info = ArrayInfo(id);
  const long long have = AllocatedCount(t, id);
  const std::string name = info.name;
  if (have == 0)
    Refuse(name + " is missing; expected " + RequiredText(t, info) + " (" + when + "), found no array (call Alloc" +
           name + " and fill it)");
  if (have < RequiredCount(t, info))
    Refuse(name + " holds " + Str(have) + " elements; expected " + RequiredText(t, info) + " (" + when +
           "); call Alloc" + name + " again after setting the dimensions");
}

void RequireDimension(const char* name, std::int32_t value, std::int32_t least, const char* meaning) {
  if (value < least)
    Refuse(std::string(name) + " (" + meaning + ") is " + Str(value) + "; expected at least " + Str(least));
}

// An index list of `count` entries, each in [0, bound), strictly ascending.
void CheckIndexList(const CKvornDlgAutoProxy& t, TaskArrayId id, std::int32_t count, std::int32_t bound,
                    const char* bound_name) {
  if (count <= 0) return;
  const auto list = t.Int32Array(id).elements;
  const std::string name = ArrayInfo(id).name;
  for (std::int32_t k = 0; k < count; ++k) {
    const std::int32_t v = list[static_cast<std::size_t>(k)];
    if (v < 0 || v >= bound)
      Refuse(name + "[" + Str(k) + "] is " + Str(v) + "; expected an index from 0 to " + Str(bound - 1) + " (" +
             bound_name + " = " + Str(bound) + ")");
    if (k > 0 && v <= list[static_cast<std::size_t>(k) - 1])
      Refuse(name + " must be strictly ascending; found " + name + "[" + Str(k) + "] = " + Str(v) + " after " +
             name + "[" + Str(k - 1) + "] = " + Str(list[static_cast<std::size_t>(k) - 1]));
  }
}

// The volume and the activity corrections take the class and the charge of a
// component with a given total from its own species: a row of V that is the
// component's unit vector over the components with given totals.
void RequireOwnSpecies(const CKvornDlgAutoProxy& t, const char* correction) {
  const auto V = t.RealArray(TaskArrayId::V).elements;
  const auto UV = t.Int32Array(TaskArrayId::UV).elements;
  const std::int32_t s = t.s, m = t.m, su = t.su;
  auto free_component = [&](std::int32_t c) {
    for (std::int32_t k = 0; k < su; ++k)
      if (UV[static_cast<std::size_t>(k)] == c) return true;
    return false;
  };
  for (std::int32_t a = 0; a < m; ++a) {
    if (free_component(a)) continue;
    bool found = false;
    for (std::int32_t j = 0; j < s && !found; ++j) {
      bool unit = true;
      for (std::int32_t c = 0; c < m && unit; ++c) {
        if (free_component(c)) continue;
        unit = V[static_cast<std::size_t>(j) * m + c] == (c == a ? 1.0 : 0.0);
      }
      found = unit;
    }
    if (!found)
      Refuse("component " + Str(a) + " has its total given but no species of its own; the " + correction +
             " needs, for every such component, a row of V that is 1 in column " + Str(a) +
             " and 0 in the columns of the other components with given totals; found none");
  }
}

// ---------------------------------------------------------------------------
// The records of a run
// ---------------------------------------------------------------------------

// The fit options of the task's properties.
FitOptions OptionsOf(const CKvornDlgAutoProxy& t) {
  FitOptions o{};
  o.IterMax = t.IterMax;
  o.Metric = t.Metric;
  o.method = DecodeMethod(t.Method);
  o.GradTol = t.GradTol;
  o.MinStep = t.MinStep;
  o.MaxStep = t.MaxStep;
  o.TypeX = t.TypeX;
  o.TypeF = t.TypeF;
  o.StepTol = t.StepTol;
  o.Alpha = t.Alpha;
  return o;
}

double* RealOf(CKvornDlgAutoProxy& t, TaskArrayId id) { return t.RealArray(id).elements.data(); }
std::int32_t* IntOf(CKvornDlgAutoProxy& t, TaskArrayId id) { return t.Int32Array(id).elements.data(); }

// The fit records and the output arrays a Run owns, filled from the task:
// the input arrays are the task object's own storage, not copies.
class RunRecords {
 public:
  explicit RunRecords(CKvornDlgAutoProxy& t)
      : problem_block_(AllocBlock<FitProblem>(1)),
        options_block_(AllocBlock<FitOptions>(1)),
        resid_(AllocBlock<double>(static_cast<long long>(t.n) * t.l)),
        conc_(AllocBlock<double>(static_cast<long long>(t.s) * t.n)),
        molconc_(AllocBlock<double>(static_cast<long long>(t.s) * t.n)),
        infomat_(AllocBlock<double>(static_cast<long long>(t.sv) * t.sv)),
        problem(problem_block_[0]),
        options(options_block_[0]) {
    options = OptionsOf(t);

    FitProblem& P = problem;  // zero-filled
    P.s = t.s;
    P.m = t.m;
    P.sv = t.sv;
    P.n = t.n;
    P.l = t.l;
    P.svl = t.svl;
    P.su = t.su;
    P.V = RealOf(t, TaskArrayId::V);
    P.VC = RealOf(t, TaskArrayId::VC);
    P.Beta = RealOf(t, TaskArrayId::Beta);
    P.Prop = RealOf(t, TaskArrayId::Prop);
    P.Resid = resid_.get();
    P.TC = RealOf(t, TaskArrayId::TC);
    P.Conc = conc_.get();
    P.MolConc = molconc_.get();
    P.Part = RealOf(t, TaskArrayId::Part);
    P.W = RealOf(t, TaskArrayId::W);
    P.InfoMat = infomat_.get();
    P.Vol = RealOf(t, TaskArrayId::Vol);
    P.Face = IntOf(t, TaskArrayId::Face);
    P.UC = IntOf(t, TaskArrayId::UC);
    P.UV = IntOf(t, TaskArrayId::UV);
    P.UP = IntOf(t, TaskArrayId::UP);
    P.BPart = RealOf(t, TaskArrayId::BPart);
    P.Term = 0;
    P.Crit = 0.0;
    P.Pa = t.Pa;
    P.Pb = t.Pb;
    P.Charge = RealOf(t, TaskArrayId::Charge);
    P.Act = t.Act;
    P.NonNeg = t.nonnegative.empty() ? nullptr : t.nonnegative.data();
    ClearInfoMat();
  }

  void ClearInfoMat() {
    std::fill_n(infomat_.get(), static_cast<std::size_t>(problem.sv) * static_cast<std::size_t>(problem.sv), 0.0);
  }

 private:
  Block<FitProblem> problem_block_;
  Block<FitOptions> options_block_;
  Block<double> resid_, conc_, molconc_, infomat_;

 public:
  FitProblem& problem;
  FitOptions& options;
};

// ---------------------------------------------------------------------------
// Averaged shifts
// ---------------------------------------------------------------------------

// While the fits run, a property of averaged shifts (TaskLabels::observed:
// delta_obs = sum_j nu_j c_j delta_j / T at each point) is made linear in
// the concentrations: each point's measurements times T_i and its weights
// over T_i^2, so that every weighted residual, and so the criterion, the
// steps and the statistics, is the same; the given shifts times nu_j. Then
// the fitted factor of species j is nu_j delta_j. Restore() puts the task's
// measurements, weights and given shifts back as they were (copies, so
// bit for bit) and divides the fitted rows by nu_j, leaving the shifts.
class LinearShifts {
 public:
  explicit LinearShifts(CKvornDlgAutoProxy& task) : task_(task), o_(task.labels.observed) {
    if (!o_.active()) return;
    auto copy = [&](TaskArrayId id) {
      const auto e = task_.RealArray(id).elements;
      return std::vector<double>(e.begin(), e.end());
    };
    prop_ = copy(TaskArrayId::Prop);
    w_ = copy(TaskArrayId::W);
    part_ = copy(TaskArrayId::Part);
    const std::size_t n = static_cast<std::size_t>(task_.n), l = static_cast<std::size_t>(task_.l);
    double* prop = RealOf(task_, TaskArrayId::Prop);
    double* w = RealOf(task_, TaskArrayId::W);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t c = 0; c < l; ++c) {
        prop[i * l + c] *= o_.totals[i];
        w[i * l + c] /= o_.totals[i] * o_.totals[i];
      }
    ScaleParts(false);
    active_ = true;
  }
  ~LinearShifts() { Restore(); }
  LinearShifts(const LinearShifts&) = delete;
  LinearShifts& operator=(const LinearShifts&) = delete;

  void Restore() noexcept {
    if (!active_) return;
    std::copy(prop_.begin(), prop_.end(), RealOf(task_, TaskArrayId::Prop));
    std::copy(w_.begin(), w_.end(), RealOf(task_, TaskArrayId::W));
    ScaleParts(true);
    active_ = false;
  }

 private:
  // Given rows times nu_j (back: as they were); fitted rows back: over nu_j.
  void ScaleParts(bool back) noexcept {
    const std::size_t l = static_cast<std::size_t>(task_.l);
    double* part = RealOf(task_, TaskArrayId::Part);
    const auto up = task_.Int32Array(TaskArrayId::UP).elements;
    for (std::size_t j = 0; j < static_cast<std::size_t>(task_.s); ++j) {
      const bool fitted = std::find(up.begin(), up.begin() + task_.svl, static_cast<std::int32_t>(j)) != up.begin() + task_.svl;
      const double nu = o_.weights[j];
      for (std::size_t c = 0; c < l; ++c) {
        double& x = part[j * l + c];
        if (!back)
          x = part_[j * l + c] * nu;
        else if (!fitted)
          x = part_[j * l + c];
        else if (nu != 0.0)
          x /= nu;
      }
    }
  }

  CKvornDlgAutoProxy& task_;
  const ObservedShifts& o_;
  std::vector<double> prop_, w_, part_;
  bool active_ = false;
};

// The averaged shifts must match the task's dimensions.
void CheckObserved(const CKvornDlgAutoProxy& t) {
  const ObservedShifts& o = t.labels.observed;
  if (!o.active()) return;
  if (o.component >= t.m || o.weights.size() != static_cast<std::size_t>(t.s) ||
      o.totals.size() != static_cast<std::size_t>(t.n))
    Refuse("the averaged shifts were set up for another task (component " + Str(o.component) + ", " +
           Str(static_cast<long long>(o.weights.size())) + " species, " + Str(static_cast<long long>(o.totals.size())) +
           " points); expected m > " + Str(o.component) + ", s = " + Str(t.s) + ", n = " + Str(t.n));
  for (std::size_t i = 0; i < o.totals.size(); ++i)
    if (!(o.totals[i] > 0.0) || !std::isfinite(o.totals[i]))
      Refuse("the observed component's total at point " + Str(static_cast<long long>(i)) +
             " is not a finite number above 0; the averaged shift needs it");
}

// ---------------------------------------------------------------------------
// The single fit
// ---------------------------------------------------------------------------

// Passes progress on and keeps the last iteration count the minimiser showed.
// Writes and saves the report of a finished fit; a failure of the sheet then
// carries the summary out with it (ReportNotSaved).
template <class Write>
void SaveAfterFit(const RunSummary& summary, Write write) {
  try {
    write();
  } catch (const ReportError& e) {
    throw ReportNotSaved(summary, std::string("Run: ") + e.what());
  }
}

// The figures of a fit: its arrays as the fit left them, with the task's
// names and chart options.
std::shared_ptr<const FitFigures> Figures(const CKvornDlgAutoProxy& task, const FitProblem& P,
                                          const FitOptions& options, const ReportStatistics& statistics,
                                          const PointInfluence* influence, std::span<const double> model,
                                          const EmfResults* emf) {
  const auto size = [](long long a, long long b) { return static_cast<std::size_t>(a * b); };
  const bool activity = ActivityApplies(P.Act, options.method);  // Conc then holds activities
  FigureInput in;
  in.s = P.s;
  in.m = P.m;
  in.n = P.n;
  in.l = P.l;
  in.stoichiometry = {P.V, size(P.s, P.m)};
  in.totals = {P.TC, size(P.n, P.m)};
  in.measured = {P.Prop, size(P.n, P.l)};
  in.residuals = statistics.residuals;
  in.concentrations = {activity ? P.MolConc : P.Conc, size(P.n, P.s)};
  in.factors = {P.Part, size(P.s, P.l)};
  in.model = model;
  if (emf != nullptr && emf->alone) {
    // The distribution against what the electrode reads, when every electrode reads the same component.
    bool same = true;
    for (const EmfTitrationResult& t : emf->titrations) same = same && t.component == emf->titrations[0].component;
    if (same && !emf->titrations.empty()) {
      in.distribution_axis = emf->pX;
      in.distribution_title = emf->titrations[0].component == "H" ? std::string("pH") : "p" + emf->titrations[0].component;
    }
  }
  in.refined = {P.UC, size(P.sv, 1)};
  in.fitted = {P.UP, size(P.svl, 1)};
  in.free_components = {P.UV, size(P.su, 1)};
  in.activities = activity;
  in.labels = task.labels;
  in.options = task.charts;
  if (influence != nullptr) {
    in.influence = influence->influence;
    in.influence_limit = influence->limit;
  }
  return std::make_shared<const FitFigures>(MakeFigures(in));
}

// The emf record of a potentiometric task over the task's emf data, with
// the output arrays it owns.
class EmfRun {
 public:
  EmfRun(const EmfTask& t, std::int32_t s, std::int32_t sv)
      : electrodes(t.electrodes),
        conc(static_cast<std::size_t>(t.n()) * static_cast<std::size_t>(s)),
        ecalc(static_cast<std::size_t>(t.n())),
        resid(ecalc.size()),
        weight(ecalc.size()),
        dedv(ecalc.size()),
        e0grad(electrodes.size() * static_cast<std::size_t>(sv) + 1) {
    problem.n = t.n();
    problem.titrations = static_cast<std::int32_t>(electrodes.size());
    problem.TC = t.TC.data();
    problem.dTdv = t.dTdv.data();
    problem.E = t.E.data();
    problem.titration = t.titration.data();
    problem.electrode = electrodes.data();
    problem.sigmaE = t.sigmaE;
    problem.sigmaV = t.sigmaV;
    problem.alone = t.alone ? 1 : 0;
    problem.Conc = conc.data();
    problem.Ecalc = ecalc.data();
    problem.Resid = resid.data();
    problem.Weight = weight.data();
    problem.dEdv = dedv.data();
    problem.E0Grad = e0grad.data();
  }
  EmfRun(const EmfRun&) = delete;
  EmfRun& operator=(const EmfRun&) = delete;

  std::vector<EmfElectrode> electrodes;
  std::vector<double> conc, ecalc, resid, weight, dedv, e0grad;
  EmfProblem problem;
};

// The emf results of a finished fit; with the emf as the property also the
// fitted property and its residuals of the results.
void AddEmfResults(const CKvornDlgAutoProxy& task, const FitProblem& P, const ReportStatistics& statistics,
                   const EmfRun& run, FitResults& built) {
  EmfResultInput in;
  in.emf = &run.problem;
  in.names = task.emf.names;
  in.components = task.emf.components;
  in.task_titration = task.emf.task_titration;
  in.unit = task.emf.unit;
  in.volume = task.emf.volume;
  in.s = P.s;
  in.sv = P.sv;
  in.covariance = statistics.covariance;
  built.emf = BuildEmfResults(in);
  if (!task.emf.alone) return;
  for (std::size_t i = 0; i < run.ecalc.size() && i < built.fitted.values.size(); ++i) {
    built.fitted.values[i] = run.ecalc[i];
    built.residuals.values[i] = task.emf.E[i] - run.ecalc[i];
  }
}

RunSummary SingleFit(CKvornDlgAutoProxy& task, RunRecords& records, LinearShifts& linear, Sheet& sheet,
                     Progress& progress) {
  FitProblem& P = records.problem;
  sheet.ActiveSheet();
  RunSummary summary;
  const PhaseClock fit_clock;
  std::optional<EmfRun> emf;
  if (task.emf.present()) emf.emplace(task.emf, P.s, P.sv);
  summary.outcome = PrepareFit(P, records.options, progress, emf ? &emf->problem : nullptr,
                               ModelNames{task.labels.components, task.labels.species});
  if (emf) task.emf.electrodes = emf->electrodes;  // the fitted E0, as Beta keeps the refined constants
  summary.activity_ignored = P.Act == 1 && !ActivityApplies(P.Act, records.options.method);
  summary.fit = fit_clock.Stop();
  const PhaseClock report_clock;
  const ReportStatistics statistics = ComputeStatistics(P, records.options);
  // The standard deviations the report shows must be those the data give.
  const bool judged = summary.outcome.success();
  JudgeVariances(P, statistics.covariance, statistics.singular_values, statistics.singular_vectors,
                 ParameterNames(task.labels, std::span<const double>(P.V, static_cast<std::size_t>(P.s) * P.m), P.m,
                                std::span<const std::int32_t>(P.UC, static_cast<std::size_t>(P.sv))),
                 summary.outcome);
  if (judged && !summary.outcome.success()) progress.SetText(ProgressField::Status, StatusText(summary.outcome));
  // The refits of the uncertainty analysis see the problem as the fit did.
  summary.uncertainty = AnalyseUncertainty(P, records.options, statistics, task.labels, UncertaintyOptionsOf(task));
  linear.Restore();
  // The engine's judgement of the fit decides its outcome everywhere.
  FitResults built = BuildFitResults(P, records.options, statistics, task.labels, summary.outcome);
  if (emf) AddEmfResults(task, P, statistics, *emf, built);
  built.uncertainty = summary.uncertainty;
  auto results = std::make_shared<const FitResults>(std::move(built));

  summary.results = results;
  summary.term = static_cast<std::int32_t>(summary.outcome.termination);
  summary.crit = P.Crit;
  summary.ssr = statistics.ssr;
  summary.dof = statistics.df;
  for (std::int32_t k = 0; k < P.sv; ++k) {
    const std::int32_t species = P.UC[k];
    const double variance = statistics.covariance[static_cast<std::size_t>(k) * P.sv + k];
    summary.refined.push_back({species, P.Beta[species], std::sqrt(variance)});
  }
  if (!sheet.discards()) SaveAfterFit(summary, [&] {
    WriteReport(sheet, P, records.options, statistics);
    WriteFitVerdict(sheet, P, summary.outcome);
    sheet.AttachResults(results);
    const std::optional<PointInfluence>& influence = summary.uncertainty->influence;
    const std::span<const double> model =
        emf && task.emf.alone ? std::span<const double>(emf->ecalc) : std::span<const double>();
    sheet.AttachFigures(Figures(task, P, records.options, statistics, influence ? &*influence : nullptr, model,
                                results->emf ? &*results->emf : nullptr));
    sheet.EndReport();
  });
  summary.report = report_clock.Stop();
  return summary;
}

// ---------------------------------------------------------------------------
// The leave-one-out cross-validation
// ---------------------------------------------------------------------------

// The leave-one-out fits on worker threads, each on its own copy of the
// problem (the task's arrays are only read), then the table in point order.
// Fills summary.cross_variance, summary.results and the times of the fits
// and of the table.
void CrossValidate(RunRecords& records, LinearShifts& linear, const TaskLabels& labels, Sheet& sheet, Progress& progress,
                   int threads, RunSummary& summary) {
  const FitProblem& P = records.problem;
  sheet.ActiveSheet();
  sheet.AttachFigures(nullptr);
  WriteCrossValidationTitle(sheet);
  const PhaseClock fit_clock;
  const LeaveOneOutResult fits = LeaveOneOut(P, records.options, threads, progress);
  linear.Restore();
  summary.fit = fit_clock.Stop();
  // Each fit is judged as a single fit is; one that failed fails the table.
  summary.outcome = JudgeLeaveOneOut(fits.outcomes);
  const PhaseClock report_clock;
  const std::size_t l = static_cast<std::size_t>(P.l), sv = static_cast<std::size_t>(P.sv);
  const double variance = CrossValidationVariance(fits.held_out.data(), P.n, P.l, P.svl, P.sv);
  summary.results = std::make_shared<const FitResults>(
      BuildCrossValidationResults(P, records.options, labels, fits.held_out, fits.refined, variance, summary.outcome));
  summary.cross_variance = variance;
  SaveAfterFit(summary, [&] {
    for (std::int32_t p = 0; p < P.n; ++p)
      WriteCrossValidationRow(sheet, p, std::span<const double>(fits.held_out.data() + p * l, l),
                              std::span<const double>(fits.refined.data() + p * sv, sv));
    WriteCrossValidationVariance(sheet, P.n, variance);
    sheet.AttachResults(summary.results);
    sheet.EndReport();
  });
  summary.report = report_clock.Stop();
}

RunSummary Execute(CKvornDlgAutoProxy& task, Sheet& sheet, Progress& progress, int cv_threads) {
  RunRecords records(task);
  LinearShifts linear(task);
  if (task.Cross == 0) return SingleFit(task, records, linear, sheet, progress);
  RunSummary summary;
  summary.cross = true;
  CrossValidate(records, linear, task.labels, sheet, progress, cv_threads, summary);
  return summary;
}

// The arrays the Run makes for the results must fit memory blocks.
void RequireOutputsFit(const CKvornDlgAutoProxy& t) {
  auto output_fits = [](long long rows, long long cols, const std::string& what) {
    if (rows * cols > MaxBlockCount<double>())
      Refuse(what + " needs " + Str(rows) + " x " + Str(cols) + " = " + Str(rows * cols) +
             " elements; expected at most " + Str(MaxBlockCount<double>()) + " (the largest memory block)");
  };
  output_fits(t.n, t.s, "the concentrations (n x s)");
  output_fits(t.n, t.l, "the residuals (n x l)");
  output_fits(t.sv, t.sv, "the information matrix (sv x sv)");
}

// Every point's volume factor (when Vol is allocated) and every weight.
void RequireVolumesAndWeights(const CKvornDlgAutoProxy& t, bool has_vol) {
  if (has_vol) {
    const auto Vol = t.RealArray(TaskArrayId::Vol).elements;
    for (std::int32_t r = 0; r < t.n; ++r) {
      const double v = Vol[static_cast<std::size_t>(r) * t.l];
      if (!(v > 0.0) || !std::isfinite(v))
        Refuse("Vol(" + Str(r) + ", 0) is " + std::to_string(v) +
               "; expected the volume factor of point " + Str(r) + ", a finite value greater than 0");
    }
  }

  const auto W = t.RealArray(TaskArrayId::W).elements;
  for (std::int32_t r = 0; r < t.n; ++r)
    for (std::int32_t c = 0; c < t.l; ++c) {
      const double w = W[static_cast<std::size_t>(r) * t.l + c];
      if (!(w >= 0.0))
        Refuse("W(" + Str(r) + ", " + Str(c) + ") is " + std::to_string(w) + "; expected a weight of 0 or more");
    }
}

}  // namespace

// What a fit with emf data does not offer (yet): the refits of a
// cross-validation and of the uncertainty analysis, which refit the spectra
// alone, and the activity correction; and the shape of a task whose
// property the emf are.
void ValidateEmf(const CKvornDlgAutoProxy& t) {
  const std::pair<const char*, bool> refused[] = {{"Cross", t.Cross != 0},     {"Profile", t.Profile != 0},
                                                  {"Bootstrap", t.Bootstrap != 0}, {"Influence", t.Influence != 0},
                                                  {"Act", t.Act == 1}};
  for (const auto& [name, on] : refused)
    if (on)
      Refuse(std::string(name) + " is set; expected 0 for a task with emf readings (a fit of emf data has no " +
             name + " yet)");
  if (t.emf.alone && (t.n != t.emf.n() || t.l != 1 || t.svl != 0))
    Refuse("the emf readings are the property: expected n = " + Str(t.emf.n()) + ", l = 1 and svl = 0, found n = " +
           Str(t.n) + ", l = " + Str(t.l) + ", svl = " + Str(t.svl));
  if (t.emf.TC.size() != static_cast<std::size_t>(t.emf.n()) * static_cast<std::size_t>(t.m))
    Refuse("the emf readings hold totals of " + Str(static_cast<std::int32_t>(t.emf.TC.size())) + " values; expected " +
           Str(t.emf.n()) + " points x m = " + Str(t.m));
}

void ValidateTask(const CKvornDlgAutoProxy& t) {
  RequireDimension("s", t.s, 1, "the number of species");
  RequireDimension("m", t.m, 1, "the number of components");
  RequireDimension("n", t.n, 1, "the number of points");
  RequireDimension("l", t.l, 1, "the number of channels");
  RequireDimension("sv", t.sv, 0, "the number of refined constants");
  RequireDimension("svl", t.svl, 0, "the number of species with fitted intensity factors");
  RequireDimension("su", t.su, 0, "the number of components with given free concentrations");
  if (t.sv > t.s) Refuse("sv is " + Str(t.sv) + "; expected at most s = " + Str(t.s));
  if (t.svl > t.s) Refuse("svl is " + Str(t.svl) + "; expected at most s = " + Str(t.s));
  if (t.su > t.m) Refuse("su is " + Str(t.su) + "; expected at most m = " + Str(t.m));
  if (t.Cross != 0 && t.n < 2)
    Refuse("n is " + Str(t.n) + "; the cross-validation leaves out one point at a time and expects n of at least 2");
  if (t.emf.present()) ValidateEmf(t);
  RequireOutputsFit(t);
  // Each channel's intensity factors are fitted over the points: at least as
  // many points (of the reduced task, in a cross-validation) as fitted species.
  const std::int32_t fit_points = t.Cross != 0 ? t.n - 1 : t.n;
  if (t.svl > fit_points)
    Refuse("svl is " + Str(t.svl) + "; expected at most " + Str(fit_points) + ", the number of points" +
           std::string(t.Cross != 0 ? " of each fit of the cross-validation (n - 1)" : " (n)") +
           ", since every fitted intensity factor needs a point");

  const bool has_vol = Allocated(t, TaskArrayId::Vol);
  const bool activity = ActivityApplies(t.Act, DecodeMethod(t.Method));
  for (TaskArrayId id : {TaskArrayId::V, TaskArrayId::Beta, TaskArrayId::TC, TaskArrayId::Prop, TaskArrayId::W,
                         TaskArrayId::Part})
    RequireArray(t, id, "always");
  if (t.sv > 0)
    for (TaskArrayId id : {TaskArrayId::UC, TaskArrayId::VC, TaskArrayId::BPart}) RequireArray(t, id, "when sv > 0");
  if (t.svl > 0) RequireArray(t, TaskArrayId::UP, "when svl > 0");
  if (t.su > 0) RequireArray(t, TaskArrayId::UV, "when su > 0");
  if (has_vol) {
    RequireArray(t, TaskArrayId::Vol, "one volume factor per point, at the start of each row");
    RequireArray(t, TaskArrayId::Face, "when Vol is allocated");
  }
  if (activity) RequireArray(t, TaskArrayId::Charge, "when Act is 1 with the Newton method");
  // Optional arrays that are allocated are reordered with the species by
  // the fit, so they must cover every species.
  for (TaskArrayId id : {TaskArrayId::BPart, TaskArrayId::Face, TaskArrayId::Charge})
    if (Allocated(t, id)) RequireArray(t, id, "it is allocated, and the fit reorders it with the species");

  try {
    CheckChartOptions(t.charts, t.labels, t.m, t.l);
  } catch (const std::invalid_argument& e) {
    Refuse(e.what());
  }

  CheckIndexList(t, TaskArrayId::UC, t.sv, t.s, "s");
  CheckIndexList(t, TaskArrayId::UP, t.svl, t.s, "s");
  CheckIndexList(t, TaskArrayId::UV, t.su, t.m, "m");

  if (has_vol) RequireOwnSpecies(t, "volume correction");
  if (activity) RequireOwnSpecies(t, "activity correction");

  RequireVolumesAndWeights(t, has_vol);
  CheckObserved(t);
  if (!t.nonnegative.empty() && t.nonnegative.size() != static_cast<std::size_t>(t.s))
    Refuse("the non-negative spectra were set for " + Str(static_cast<long long>(t.nonnegative.size())) +
           " species; expected s = " + Str(t.s));
  ValidateUncertaintyOptions(t);

  // The options, the start values and the concentrations (free ones enter
  // through their logarithms, totals must not be negative): the engine's
  // own checks, for the fit or, in a cross-validation, each fit of n - 1
  // points.
  try {
    const auto UV = t.Int32Array(TaskArrayId::UV).elements;
    CheckConcentrations(t.n, t.m, t.RealArray(TaskArrayId::TC).elements.data(),
                        UV.subspan(0, static_cast<std::size_t>(t.su)),
                        t.RealArray(TaskArrayId::V).elements.subspan(0, static_cast<std::size_t>(t.s) * static_cast<std::size_t>(t.m)),
                        ModelNames{t.labels.components, t.labels.species});
    RequireSomeWeight(t.n, t.l, t.RealArray(TaskArrayId::W).elements.data());
    const auto bpart = t.RealArray(TaskArrayId::BPart).elements;
    // A single fit counts the measurements that carry weight; the fits of a
    // cross-validation leave out a point each, and are judged one by one.
    const double* weights = t.Cross == 0 ? t.RealArray(TaskArrayId::W).elements.data() : nullptr;
    CheckFitOptions(OptionsOf(t), FitSize{fit_points, t.l, t.sv, t.svl, weights},
                    t.RealArray(TaskArrayId::Beta).elements.subspan(0, static_cast<std::size_t>(t.s)),
                    bpart.empty() ? bpart : bpart.subspan(0, static_cast<std::size_t>(t.s)));
  } catch (const std::invalid_argument& e) {
    Refuse(e.what());
  }
}

void RequireFitSuccess(const RunSummary& summary) {
  if (summary.outcome.success()) return;
  throw TaskError(ErrorKind::FitFailed, "Run: the fit failed: " + summary.outcome.reason + " (the report was written)",
                  summary.outcome.reason);
}

RunSummary RunTask(CKvornDlgAutoProxy& task, Sheet& sheet, Progress& progress, int cv_threads) {
  ValidateTask(task);
  try {
    return Execute(task, sheet, progress, cv_threads);
  } catch (const ReportError& e) {
    throw TaskError(ErrorKind::ReportTarget, std::string("Run: ") + e.what());
  } catch (const std::invalid_argument& e) {
    throw TaskError(ErrorKind::RunRefused, std::string("Run refused: ") + e.what());
  } catch (const std::length_error& e) {
    throw TaskError(ErrorKind::Resource, std::string("Run: ") + e.what());
  } catch (const std::bad_alloc&) {
    throw TaskError(ErrorKind::Resource, "Run: the system could not give the memory the fit needs");
  }
}

Sheet& ReportWorkbook::Open(bool cross) {
  try {
    if (!sheet_) {
      sheet_.emplace(path_);
      sheet_->SetRunSheetHook(hook_);
    } else {
      CheckReportPath(path_);
    }
    const int number = cross ? ++cross_validations_ : ++fits_;
    last_cross_ = cross;
    sheet_->BeginSheet((cross ? "Cross-validation " : "Fit ") + std::to_string(number));
  } catch (const ReportError& e) {
    throw TaskError(ErrorKind::ReportTarget, std::string("Run: ") + e.what());
  }
  return *sheet_;
}

void ReportWorkbook::SetRunSheetHook(XlsxSheet::RunSheetHook hook) {
  hook_ = std::move(hook);
  if (sheet_) sheet_->SetRunSheetHook(hook_);
}

void ReportWorkbook::Abandon() {
  if (!sheet_) return;
  sheet_->DropLastSheet();
  --(last_cross_ ? cross_validations_ : fits_);
}

}  // namespace kvorn
