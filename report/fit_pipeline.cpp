#include "report/fit_pipeline.h"

#include <algorithm>
#include <cmath>
#include <span>
#include <string>

#include "engine/fit_method.h"
#include "engine/leave_one_out.h"
#include "engine/prepare.h"
#include "report/determinability.h"
#include "report/fit_uncertainty.h"
#include "report/layout.h"
#include "report/statistics.h"

namespace kvorn {
namespace {

std::size_t Size(long long a, long long b) { return static_cast<std::size_t>(a * b); }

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
  LinearShifts(FitProblem& problem, const ObservedShifts& observed) : P_(problem), o_(observed) {
    if (!o_.active()) return;
    prop_.assign(P_.Prop, P_.Prop + Size(P_.n, P_.l));
    w_.assign(P_.W, P_.W + Size(P_.n, P_.l));
    part_.assign(P_.Part, P_.Part + Size(P_.s, P_.l));
    const std::size_t n = static_cast<std::size_t>(P_.n), l = static_cast<std::size_t>(P_.l);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t c = 0; c < l; ++c) {
        P_.Prop[i * l + c] *= o_.totals[i];
        P_.W[i * l + c] /= o_.totals[i] * o_.totals[i];
      }
    ScaleParts(false);
    active_ = true;
  }
  ~LinearShifts() { Restore(); }
  LinearShifts(const LinearShifts&) = delete;
  LinearShifts& operator=(const LinearShifts&) = delete;

  void Restore() noexcept {
    if (!active_) return;
    std::copy(prop_.begin(), prop_.end(), P_.Prop);
    std::copy(w_.begin(), w_.end(), P_.W);
    ScaleParts(true);
    active_ = false;
  }

 private:
  // Given rows times nu_j (back: as they were); fitted rows back: over nu_j.
  void ScaleParts(bool back) noexcept {
    const std::size_t l = static_cast<std::size_t>(P_.l);
    const std::int32_t* up = P_.UP;
    const std::int32_t* up_end = up + (P_.svl > 0 ? P_.svl : 0);
    for (std::size_t j = 0; j < static_cast<std::size_t>(P_.s); ++j) {
      const bool fitted = P_.svl > 0 && std::find(up, up_end, static_cast<std::int32_t>(j)) != up_end;
      const double nu = o_.weights[j];
      for (std::size_t c = 0; c < l; ++c) {
        double& x = P_.Part[j * l + c];
        if (!back)
          x = part_[j * l + c] * nu;
        else if (!fitted)
          x = part_[j * l + c];
        else if (nu != 0.0)
          x /= nu;
      }
    }
  }

  FitProblem& P_;
  const ObservedShifts& o_;
  std::vector<double> prop_, w_, part_;
  bool active_ = false;
};

// ---------------------------------------------------------------------------
// The single fit
// ---------------------------------------------------------------------------

// Writes and saves the report of a finished fit; a failure of the sheet then
// carries the summary out with it (ReportNotWritten).
template <class Write>
void SaveAfterFit(const RunSummary& summary, Write write) {
  try {
    write();
  } catch (const ReportError& e) {
    throw ReportNotWritten(summary, e);
  }
}

// The figures of a fit: its arrays as the fit left them, with the task's
// names and chart options.
std::shared_ptr<const FitFigures> Figures(const FitPipelineInput& run, const ReportStatistics& statistics,
                                          const PointInfluence* influence, std::span<const double> model,
                                          const EmfResults* emf) {
  const FitProblem& P = *run.problem;
  const bool activity = ActivityApplies(P.Act, run.options->method);  // Conc then holds activities
  FigureInput in;
  in.s = P.s;
  in.m = P.m;
  in.n = P.n;
  in.l = P.l;
  in.stoichiometry = {P.V, Size(P.s, P.m)};
  in.totals = {P.TC, Size(P.n, P.m)};
  in.measured = {P.Prop, Size(P.n, P.l)};
  in.residuals = statistics.residuals;
  in.concentrations = {activity ? P.MolConc : P.Conc, Size(P.n, P.s)};
  in.factors = {P.Part, Size(P.s, P.l)};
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
  in.refined = {P.UC, Size(P.sv, 1)};
  in.fitted = {P.UP, Size(P.svl, 1)};
  in.free_components = {P.UV, Size(P.su, 1)};
  in.activities = activity;
  in.labels = *run.labels;
  in.options = *run.charts;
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
void AddEmfResults(const EmfTask& task, const FitProblem& P, const ReportStatistics& statistics, const EmfRun& run,
                   FitResults& built) {
  EmfResultInput in;
  in.emf = &run.problem;
  in.names = task.names;
  in.components = task.components;
  in.task_titration = task.task_titration;
  in.unit = task.unit;
  in.volume = task.volume;
  in.s = P.s;
  in.sv = P.sv;
  in.covariance = statistics.covariance;
  built.emf = BuildEmfResults(in);
  if (!task.alone) return;
  for (std::size_t i = 0; i < run.ecalc.size() && i < built.fitted.values.size(); ++i) {
    built.fitted.values[i] = run.ecalc[i];
    built.residuals.values[i] = task.E[i] - run.ecalc[i];
  }
}

RunSummary SingleFit(FitPipelineInput& run, LinearShifts& linear, Sheet& sheet, Progress& progress) {
  FitProblem& P = *run.problem;
  const TaskLabels& labels = *run.labels;
  EmfTask* const emf_task = run.emf != nullptr && run.emf->present() ? run.emf : nullptr;
  sheet.ActiveSheet();
  RunSummary summary;
  const PhaseClock fit_clock;
  std::optional<EmfRun> emf;
  if (emf_task != nullptr) emf.emplace(*emf_task, P.s, P.sv);
  summary.outcome = PrepareFit(P, *run.options, progress, emf ? &emf->problem : nullptr,
                               ModelNames{labels.components, labels.species}, FinalStatus::kLeftToCaller);
  if (emf) emf_task->electrodes = emf->electrodes;  // the fitted E0, as Beta keeps the refined constants
  summary.activity_ignored = P.Act == 1 && !ActivityApplies(P.Act, run.options->method);
  summary.fit = fit_clock.Stop();
  const PhaseClock report_clock;
  const ReportStatistics statistics = ComputeStatistics(P, *run.options);
  // The standard deviations the report shows must be those the data give;
  // only then is the verdict announced.
  JudgeVariances(P, statistics.covariance, statistics.singular_values, statistics.singular_vectors,
                 ParameterNames(labels, std::span<const double>(P.V, Size(P.s, P.m)), P.m,
                                std::span<const std::int32_t>(P.UC, Size(P.sv, 1))),
                 summary.outcome);
  progress.SetStatus(StatusText(summary.outcome));
  // The refits of the uncertainty analysis see the problem as the fit did.
  summary.uncertainty = AnalyseUncertainty(P, *run.options, statistics, labels, run.uncertainty);
  linear.Restore();
  // The engine's judgement of the fit decides its outcome everywhere.
  FitResults built = BuildFitResults(P, *run.options, statistics, labels, summary.outcome);
  if (emf) AddEmfResults(*emf_task, P, statistics, *emf, built);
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
    WriteReport(sheet, *results, statistics);
    WriteFitVerdict(sheet, *results);
    sheet.AttachResults(results);
    const std::optional<PointInfluence>& influence = summary.uncertainty->influence;
    const std::span<const double> model =
        emf && emf_task->alone ? std::span<const double>(emf->ecalc) : std::span<const double>();
    sheet.AttachFigures(Figures(run, statistics, influence ? &*influence : nullptr, model,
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
RunSummary CrossValidate(const FitPipelineInput& run, LinearShifts& linear, Sheet& sheet, Progress& progress) {
  const FitProblem& P = *run.problem;
  RunSummary summary;
  summary.cross = true;
  sheet.ActiveSheet();
  sheet.AttachFigures(nullptr);
  WriteCrossValidationTitle(sheet);
  const PhaseClock fit_clock;
  const LeaveOneOutResult fits = LeaveOneOut(P, *run.options, run.cv_threads, progress);
  linear.Restore();
  summary.fit = fit_clock.Stop();
  // Each fit is judged as a single fit is; one that failed fails the table.
  summary.outcome = JudgeLeaveOneOut(fits.outcomes);
  const PhaseClock report_clock;
  const std::size_t l = static_cast<std::size_t>(P.l), sv = static_cast<std::size_t>(P.sv);
  const double variance = CrossValidationVariance(fits.held_out.data(), P.n, P.l, P.svl, P.sv);
  summary.results = std::make_shared<const FitResults>(BuildCrossValidationResults(
      P, *run.options, *run.labels, fits.held_out, fits.refined, variance, summary.outcome));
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
  return summary;
}

}  // namespace

RunSummary RunFitPipeline(FitPipelineInput& input, Sheet& sheet, Progress& progress) {
  LinearShifts linear(*input.problem, input.labels->observed);
  if (!input.cross) return SingleFit(input, linear, sheet, progress);
  return CrossValidate(input, linear, sheet, progress);
}

}  // namespace kvorn
