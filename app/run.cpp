/*
 * Checks a task completely, lends its arrays to the engine's records, runs the fit pipeline and
 * turns its exceptions into kinds of TaskError. RunTask is the path through it: ValidateTask
 * refuses by throwing, then Execute builds the RunRecords and calls the pipeline. The checks
 * depend on their order: dimensions first, then array sizes against them, then the contents. Input
 * arrays stay shared with the task object, while residuals, concentrations and the information
 * matrix belong to one run and go with it. ReportWorkbook stands beside this and numbers the
 * sheets that successive runs write into.
 */
#include "app/run.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>
#include <string>

#include "app/uncertainty_options.h"
#include "engine/fit_options.h"
#include "engine/fit_records.h"
#include "engine/memory_block.h"
#include "engine/prepare.h"

namespace kvorn {
namespace {

// Does not return, so the code after a failed check can take its condition as met.
[[noreturn]] void Refuse(const std::string& what) { throw TaskError(ErrorKind::RunRefused, "Run refused: " + what); }

std::string Str(long long v) { return std::to_string(v); }

// ---------------------------------------------------------------------------
// Checking the task
// ---------------------------------------------------------------------------

long long RequiredCount(const TaskObject& t, const TaskArrayInfo& info) {
  // info.rows and info.cols are pointers to members, so the count follows the task's dimensions as
  // they are now, not as they were when the array was allocated. With s = 3 and m = 2 an s x m
  // array needs 6 elements; a null cols makes it a plain list. The product is taken in long long,
  // which two 32-bit dimensions cannot overflow.
  const long long rows = t.*info.rows;
  const long long cols = info.cols != nullptr ? static_cast<long long>(t.*info.cols) : 1;
  return rows * cols;
}

// "s x m = 3 x 2 = 6 elements" or "s = 3 elements".
std::string RequiredText(const TaskObject& t, const TaskArrayInfo& info) {
  const long long rows = t.*info.rows;
  if (info.cols == nullptr) return std::string(info.rows_name) + " = " + Str(rows) + " elements";
  const long long cols = t.*info.cols;
  return std::string(info.rows_name) + " x " + info.cols_name + " = " + Str(rows) + " x " + Str(cols) + " = " +
         Str(rows * cols) + " elements";
}

// The integer flag of the array's table entry picks the accessor. An array without elements counts
// as 0, which is how Allocated and RequireArray recognise a missing one.
long long AllocatedCount(const TaskObject& t, TaskArrayId id) {
  return ArrayInfo(id).integer ? static_cast<long long>(t.Int32Array(id).elements.size())
                               : static_cast<long long>(t.RealArray(id).elements.size());
}

bool Allocated(const TaskObject& t, TaskArrayId id) { return AllocatedCount(t, id) > 0; }

// The array must be allocated with at least the elements the current
// dimensions require; `when` says why the task needs it.
void RequireArray(const TaskObject& t, TaskArrayId id, const std::string& when) {
  // The two refusals differ in their remedy: an array with 0 elements has to be allocated, a short
  // one no longer matches the dimensions and has to be allocated again. A longer array passes,
  // such as 8 elements where 3 x 2 = 6 are required.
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
void CheckIndexList(const TaskObject& t, TaskArrayId id, std::int32_t count, std::int32_t bound,
                    const char* bound_name) {
  // With a count of 0 the list is not in use and may be unallocated, so it must not be read. A
  // positive count relies on an earlier RequireArray for this id, as the indexing below has no
  // bounds check of its own.
  if (count <= 0) return;
  const auto list = t.Int32Array(id).elements;
  const std::string name = ArrayInfo(id).name;
  for (std::int32_t k = 0; k < count; ++k) {
    const std::int32_t v = list[static_cast<std::size_t>(k)];
    if (v < 0 || v >= bound)
      Refuse(name + "[" + Str(k) + "] is " + Str(v) + "; expected an index from 0 to " + Str(bound - 1) + " (" +
             bound_name + " = " + Str(bound) + ")");
    // Strict order also excludes duplicates: the list 0, 2, 2 fails at k = 2.
    if (k > 0 && v <= list[static_cast<std::size_t>(k) - 1])
      Refuse(name + " must be strictly ascending; found " + name + "[" + Str(k) + "] = " + Str(v) + " after " +
             name + "[" + Str(k - 1) + "] = " + Str(list[static_cast<std::size_t>(k) - 1]));
  }
}

// The volume and the activity corrections take the class and the charge of a
// component with a given total from its own species: a row of V that is the
// component's unit vector over the components with given totals.
void RequireOwnSpecies(const TaskObject& t, const char* correction) {
  // Reads s rows of m from V and the first su entries of UV, so the sizes of both arrays must have
  // been checked before.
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
    // With m = 2 and both totals given, the row 1, 0 is component 0's own species and the row 1, 1
    // is not. If component 1 has a given free concentration instead, its column is skipped and 1,
    // 1 counts for component 0.
    for (std::int32_t j = 0; j < s && !found; ++j) {
      bool unit = true;
      for (std::int32_t c = 0; c < m && unit; ++c) {
        if (free_component(c)) continue;
        // The comparison is exact, so a coefficient of 0.999 does not count as 1.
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
FitOptions OptionsOf(const TaskObject& t) {
  // ValidateTask and RunRecords both take their options from here, so the options that are checked
  // are those the fit runs with.
  FitOptions o{};
  o.IterMax = t.IterMax;
  o.outlier_percent = t.Metric;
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

// These pointers lead into the task's own storage and hold only until the array is allocated
// again. For an array without elements there is nothing to read behind them.
double* RealOf(TaskObject& t, TaskArrayId id) { return t.RealArray(id).elements.data(); }
std::int32_t* IntOf(TaskObject& t, TaskArrayId id) { return t.Int32Array(id).elements.data(); }

// The fit records and the output arrays a Run owns, filled from the task:
// the input arrays are the task object's own storage, not copies.
class RunRecords {
 public:
  // Expects a task that has passed ValidateTask, since the blocks are sized from the dimensions
  // without another check. One factor is widened before each product: 50,000 x 50,000 =
  // 2,500,000,000 does not fit 32 bits.
  explicit RunRecords(TaskObject& t)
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
    // What the engine writes through Beta and Part lands directly in the task object, so nothing
    // is copied back after the fit. Resid, Conc, MolConc and InfoMat point into this object's
    // blocks instead, and it must outlive the fit for their sake.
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
    // Null stands for a task without this setting; otherwise ValidateTask has made sure of one
    // entry per species.
    P.NonNeg = t.nonnegative.empty() ? nullptr : t.nonnegative.data();
    ClearInfoMat();
  }

  // The size comes from the record, so problem.sv must be set before the call, as the constructor
  // does. With sv = 0 nothing is written.
  void ClearInfoMat() {
    std::fill_n(infomat_.get(), static_cast<std::size_t>(problem.sv) * static_cast<std::size_t>(problem.sv), 0.0);
  }

 private:
  // The blocks are declared ahead of the references below because members are initialized in the
  // order of their declaration: problem and options bind to element 0 of blocks that must exist by
  // then.
  Block<FitProblem> problem_block_;
  Block<FitOptions> options_block_;
  Block<double> resid_, conc_, molconc_, infomat_;

 public:
  FitProblem& problem;
  FitOptions& options;
};

// The averaged shifts must match the task's dimensions.
void CheckObserved(const TaskObject& t) {
  const ObservedShifts& o = t.labels.observed;
  // Averaged shifts that are not active put no demand on the dimensions.
  if (!o.active()) return;
  if (o.component >= t.m || o.weights.size() != static_cast<std::size_t>(t.s) ||
      o.totals.size() != static_cast<std::size_t>(t.n))
    Refuse("the averaged shifts were set up for another task (component " + Str(o.component) + ", " +
           Str(static_cast<long long>(o.weights.size())) + " species, " + Str(static_cast<long long>(o.totals.size())) +
           " points); expected m > " + Str(o.component) + ", s = " + Str(t.s) + ", n = " + Str(t.n));
  // The negated comparison also catches NaN, for which > is false; isfinite then excludes
  // infinity.
  for (std::size_t i = 0; i < o.totals.size(); ++i)
    if (!(o.totals[i] > 0.0) || !std::isfinite(o.totals[i]))
      Refuse("the observed component's total at point " + Str(static_cast<long long>(i)) +
             " is not a finite number above 0; the averaged shift needs it");
}

// The pipeline's input over the task object's arrays and names.
RunSummary Execute(TaskObject& task, Sheet& sheet, Progress& progress, int cv_threads) {
  // The pipeline input holds pointers into these records and into the task, so both must stay in
  // place until RunFitPipeline returns.
  RunRecords records(task);
  FitPipelineInput input;
  input.problem = &records.problem;
  input.options = &records.options;
  input.labels = &task.labels;
  input.charts = &task.charts;
  input.emf = &task.emf;
  input.uncertainty = UncertaintyOptionsOf(task);
  input.cross = task.Cross != 0;
  input.cv_threads = cv_threads;
  try {
    return RunFitPipeline(input, sheet, progress);
  } catch (const ReportNotWritten& e) {
    // Converted here because the exception still carries the summary of the finished fit; the
    // handlers in RunTask pass on a message only.
    throw ReportNotSaved(e.summary(), std::string("Run: ") + e.what());
  }
}

// The arrays the Run makes for the results must fit memory blocks.
void RequireOutputsFit(const TaskObject& t) {
  // The counts are compared before RunRecords allocates, so oversized dimensions are refused with
  // their numbers instead of failing in the allocation. The check of the concentrations covers
  // both blocks of that size, conc_ and molconc_.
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
void RequireVolumesAndWeights(const TaskObject& t, bool has_vol) {
  if (has_vol) {
    const auto Vol = t.RealArray(TaskArrayId::Vol).elements;
    for (std::int32_t r = 0; r < t.n; ++r) {
      // Only the first element of a row is the volume factor: with l = 4 the points 0, 1 and 2 are
      // read at 0, 4 and 8.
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
      // Written as a negated >= so that NaN is refused too. A single weight of 0 is allowed here;
      // RequireSomeWeight looks at the weights as a whole later.
      if (!(w >= 0.0))
        Refuse("W(" + Str(r) + ", " + Str(c) + ") is " + std::to_string(w) + "; expected a weight of 0 or more");
    }
}

}  // namespace

// What a fit with emf data does not offer (yet): the refits of a
// cross-validation and of the uncertainty analysis, which refit the spectra
// alone, and the activity correction; and the shape of a task whose
// property the emf are.
void ValidateEmf(const TaskObject& t) {
  // Each entry pairs a property with whether it is switched on, and the name goes into the
  // message. Act counts as on only at 1, the others at any nonzero value.
  const std::pair<const char*, bool> refused[] = {{"Cross", t.Cross != 0},     {"Profile", t.Profile != 0},
                                                  {"Bootstrap", t.Bootstrap != 0}, {"Influence", t.Influence != 0},
                                                  {"Act", t.Act == 1}};
  for (const auto& [name, on] : refused)
    if (on)
      Refuse(std::string(name) + " is set; expected 0 for a task with emf readings (a fit of emf data has no " +
             name + " yet)");
  // When the emf readings are the only data, each reading is a point with one channel and no
  // fitted intensity factors: 5 readings need n = 5, l = 1 and svl = 0.
  if (t.emf.alone && (t.n != t.emf.n() || t.l != 1 || t.svl != 0))
    Refuse("the emf readings are the property: expected n = " + Str(t.emf.n()) + ", l = 1 and svl = 0, found n = " +
           Str(t.n) + ", l = " + Str(t.l) + ", svl = " + Str(t.svl));
  // The emf points bring totals of their own, m for each reading: 5 readings with m = 3 need 15
  // values.
  if (t.emf.TC.size() != static_cast<std::size_t>(t.emf.n()) * static_cast<std::size_t>(t.m))
    Refuse("the emf readings hold totals of " + Str(static_cast<std::int32_t>(t.emf.TC.size())) + " values; expected " +
           Str(t.emf.n()) + " points x m = " + Str(t.m));
}

// Stops at the first problem by throwing, so each check may rely on those before it. A new check
// that reads an array belongs after the RequireArray calls.
void ValidateTask(const TaskObject& t) {
  RequireDimension("s", t.s, 1, "the number of species");
  RequireDimension("m", t.m, 1, "the number of components");
  RequireDimension("n", t.n, 1, "the number of points");
  RequireDimension("l", t.l, 1, "the number of channels");
  RequireDimension("sv", t.sv, 0, "the number of refined constants");
  RequireDimension("svl", t.svl, 0, "the number of species with fitted intensity factors");
  RequireDimension("su", t.su, 0, "the number of components with given free concentrations");
  // The lists UC, UP and UV are strictly ascending indices, so they cannot have more entries than
  // there are species or components to point to.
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
  // With n = 6 and svl = 6 a single fit passes, but a cross-validation fits 5 points at a time and
  // is refused.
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
  // Allocating Vol is what turns the volume correction on; it brings the need for Face and,
  // further down, for a species of its own per component with a given total.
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
    // Gives the chart check's message the same kind and prefix as the other refusals.
    Refuse(e.what());
  }

  // These run before RequireOwnSpecies, which compares the entries of UV with component numbers
  // and would not notice one that is out of range.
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
    // Arrays may be longer than the dimensions require, so only the leading part in use is handed
    // over. The subspans rely on the RequireArray calls above; with su = 0 an unallocated UV gives
    // an empty span.
    CheckConcentrations(t.n, t.m, t.RealArray(TaskArrayId::TC).elements.data(),
                        UV.subspan(0, static_cast<std::size_t>(t.su)),
                        t.RealArray(TaskArrayId::V).elements.subspan(0, static_cast<std::size_t>(t.s) * static_cast<std::size_t>(t.m)),
                        ModelNames{t.labels.components, t.labels.species});
    RequireSomeWeight(t.n, t.l, t.RealArray(TaskArrayId::W).elements.data());
    // BPart is required only when sv > 0. It may be empty here, and since taking s entries from an
    // empty span is undefined, the empty span is passed on as it is below.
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

// A fit that fails still yields a summary, and this call turns it into an exception. The reason is
// passed twice, inside the message and on its own.
void RequireFitSuccess(const RunSummary& summary) {
  if (summary.outcome.success()) return;
  throw TaskError(ErrorKind::FitFailed, "Run: the fit failed: " + summary.outcome.reason + " (the report was written)",
                  summary.outcome.reason);
}

RunSummary RunTask(TaskObject& task, Sheet& sheet, Progress& progress, int cv_threads) {
  // Stands outside the try block because its refusals are TaskErrors already.
  ValidateTask(task);
  try {
    return Execute(task, sheet, progress, cv_threads);
  } catch (const ReportError& e) {
    throw TaskError(ErrorKind::ReportTarget, std::string("Run: ") + e.what());
  } catch (const std::invalid_argument& e) {
    // An invalid_argument that appears only after validation is still reported as a refusal of the
    // task, while length_error and bad_alloc both count as missing resources.
    throw TaskError(ErrorKind::RunRefused, std::string("Run refused: ") + e.what());
  } catch (const std::length_error& e) {
    throw TaskError(ErrorKind::Resource, std::string("Run: ") + e.what());
  } catch (const std::bad_alloc&) {
    throw TaskError(ErrorKind::Resource, "Run: the system could not give the memory the fit needs");
  }
}

Sheet& ReportWorkbook::Open(bool cross) {
  try {
    // The first call creates the workbook with the hook set so far. Later calls keep it, with the
    // sheets of earlier runs, and test the path again, since the target can become unwritable
    // between runs.
    if (!sheet_) {
      sheet_.emplace(path_);
      sheet_->SetRunSheetHook(hook_);
    } else {
      CheckReportPath(path_);
    }
    // The two kinds are counted apart: a fit, a cross-validation and another fit give "Fit 1",
    // "Cross-validation 1" and "Fit 2". last_cross_ tells Abandon which counter to take back.
    const int number = cross ? ++cross_validations_ : ++fits_;
    last_cross_ = cross;
    sheet_->BeginSheet((cross ? "Cross-validation " : "Fit ") + std::to_string(number));
  } catch (const ReportError& e) {
    throw TaskError(ErrorKind::ReportTarget, std::string("Run: ") + e.what());
  }
  return *sheet_;
}

void ReportWorkbook::SetRunSheetHook(XlsxSheet::RunSheetHook hook) {
  // The hook is kept even if there is no workbook yet; Open passes it on when it creates one.
  hook_ = std::move(hook);
  if (sheet_) sheet_->SetRunSheetHook(hook_);
}

void ReportWorkbook::Abandon() {
  // Before the first Open there is nothing to drop. Otherwise call this once per Open, because
  // each call lowers the counter of the last kind: after an abandoned "Fit 3" the counter is back
  // at 2 and the next fit is "Fit 3" again.
  if (!sheet_) return;
  sheet_->DropLastSheet();
  --(last_cross_ ? cross_validations_ : fits_);
}

}  // namespace kvorn
