// Run on the task object: the checks that refuse a task before anything is
// touched, the single fit with its report, and the leave-one-out
// cross-validation with its table and the restored inputs. The report goes
// into a recording sheet.
#include "app/run.h"

#include "app/commands.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "report/layout.h"
#include "tests/report/recording_sheet.h"
#include "report/statistics.h"
#include "tests/fixtures/synthetic.h"
#include "tests/fixtures/temp_dir.h"

namespace kvorn {
namespace {

// A 1:1 host-guest titration: host H (species 0), guest G (1), complex HG (2);
// log K of HG refined, the spectrum of HG fitted. The 1:1 model of the
// synthetic tasks with a dilute host, other spectra and another constant.
synthetic::Recipe HostGuest(int n, int l = 2) {
  synthetic::Recipe r = synthetic::OneToOne(n, l, 0.002, 7);
  r.logBeta[2] = 4.2;
  for (int i = 0; i < n; ++i) {
    r.TC[i * 2] = 5e-5;
    r.TC[i * 2 + 1] = 1e-3 * (i + 1) / n;
  }
  for (int c = 0; c < l; ++c) {
    r.part[0 * l + c] = 9000.0 - 3000.0 * c;
    r.part[1 * l + c] = 0.0;
    r.part[2 * l + c] = 5000.0 + 2000.0 * c;
  }
  r.startOffset = {-0.4};
  return r;
}

// Fills the task object from a synthetic task through its own operations,
// leaving out the arrays in `skip`. Weights and BPart get values whose trip
// through the engine's conversions is not exact, so that only a restore from
// a copy gives them back bit for bit.
void Load(TaskObject& t, const synthetic::Task& d, const std::set<TaskArrayId>& skip = {}) {
  t.s = d.s;
  t.m = d.m;
  t.n = d.n;
  t.l = d.l;
  t.sv = d.sv;
  t.svl = d.svl;
  t.su = d.su;
  t.IterMax = 50;
  auto want = [&](TaskArrayId id) {
    if (skip.count(id) != 0) return false;
    t.Allocate(id);
    return true;
  };
  auto matrix = [&](TaskArrayId id, const std::vector<double>& values, int rows, int cols) {
    if (!want(id)) return;
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < cols; ++c) t.SetReal(id, r, c, values[static_cast<std::size_t>(r) * cols + c]);
  };
  auto list = [&](TaskArrayId id, const std::vector<std::int32_t>& values) {
    if (values.empty() || !want(id)) return;
    for (std::size_t k = 0; k < values.size(); ++k) t.SetInt(id, static_cast<std::int32_t>(k), 0, values[k]);
  };
  matrix(TaskArrayId::V, d.V, d.s, d.m);
  matrix(TaskArrayId::Beta, d.Beta, d.s, 1);
  matrix(TaskArrayId::TC, d.TC, d.n, d.m);
  matrix(TaskArrayId::Prop, d.Prop, d.n, d.l);
  std::vector<double> w(static_cast<std::size_t>(d.n) * d.l);
  for (std::size_t e = 0; e < w.size(); ++e) w[e] = 0.7 + 0.1 * static_cast<double>(e % 5);
  matrix(TaskArrayId::W, w, d.n, d.l);
  matrix(TaskArrayId::Part, d.Part, d.s, d.l);
  if (d.sv > 0) {
    matrix(TaskArrayId::VC, d.VC, d.sv, d.sv);
    std::vector<double> bpart(static_cast<std::size_t>(d.s), 0.0);
    matrix(TaskArrayId::BPart, bpart, d.s, 1);
    // An offset of 0.1 on the refined species, with the start value moved
    // by as much, so that the model is the same.
    if (skip.count(TaskArrayId::BPart) == 0)
      for (std::int32_t k : d.UC) {
        t.SetElemBPart(k, 0.1);
        if (skip.count(TaskArrayId::Beta) == 0) t.SetElemBeta(k, d.Beta[static_cast<std::size_t>(k)] - 0.1);
      }
  }
  list(TaskArrayId::UC, d.UC);
  list(TaskArrayId::UP, d.UP);
  list(TaskArrayId::UV, d.UV);
}

// Every array and property of a task object, to compare bit for bit.
struct Snapshot {
  std::vector<std::vector<unsigned char>> arrays;
  std::vector<double> properties;

  explicit Snapshot(const TaskObject& t) {
    for (int i = 0; i < kTaskArrayCount; ++i) {
      const auto id = static_cast<TaskArrayId>(i);
      std::vector<unsigned char> bytes;
      auto keep = [&](const void* p, std::size_t size) {
        bytes.resize(size);
        if (size > 0) std::memcpy(bytes.data(), p, size);
      };
      if (ArrayInfo(id).integer) {
        const auto v = t.Int32Array(id).elements;
        keep(v.data(), v.size_bytes());
      } else {
        const auto v = t.RealArray(id).elements;
        keep(v.data(), v.size_bytes());
      }
      arrays.push_back(bytes);
    }
    properties = {t.Alpha,  t.GradTol, t.MaxStep, t.MinStep, t.StepTol, t.TypeF, t.TypeX,
                  t.Pa,     t.Pb,      1.0 * t.Cross, 1.0 * t.IterMax, 1.0 * t.Method, 1.0 * t.Metric,
                  1.0 * t.s, 1.0 * t.m, 1.0 * t.n, 1.0 * t.l, 1.0 * t.sv, 1.0 * t.svl, 1.0 * t.su,
                  1.0 * t.Act};
  }
  // The names of the arrays that differ from `other`.
  std::string Differences(const Snapshot& other) const {
    std::string names;
    for (int i = 0; i < kTaskArrayCount; ++i)
      if (arrays[i] != other.arrays[i]) names += std::string(ArrayInfo(static_cast<TaskArrayId>(i)).name) + " ";
    if (properties != other.properties) names += "(properties)";
    return names;
  }
};

double Number(const RecordingSheet& sheet, int row, int column) {
  const auto cell = sheet.cell(row, column);
  if (!cell || !std::holds_alternative<double>(cell->value)) {
    ADD_FAILURE() << "no number in row " << row << ", column " << column;
    return NAN;
  }
  return std::get<double>(cell->value);
}

std::string Text(const RecordingSheet& sheet, int row, int column) {
  const auto cell = sheet.cell(row, column);
  if (!cell || !std::holds_alternative<std::string>(cell->value)) return "";
  return std::get<std::string>(cell->value);
}

// ---------------------------------------------------------------------------
// Refusals
// ---------------------------------------------------------------------------

struct RefusalCase {
  const char* name;
  std::set<TaskArrayId> skip;
  std::function<void(TaskObject&)> change;
  std::vector<const char*> words;
};

void NoChange(TaskObject&) {}

std::vector<RefusalCase> RefusalCases() {
  using A = TaskArrayId;
  using T = TaskObject;
  return {
      {"no species", {}, [](T& t) { t.s = 0; }, {"s (the number of species) is 0", "at least 1"}},
      {"no components", {}, [](T& t) { t.m = 0; }, {"m (", "is 0"}},
      {"negative points", {}, [](T& t) { t.n = -1; }, {"n (", "is -1"}},
      {"no channels", {}, [](T& t) { t.l = 0; }, {"l (", "is 0"}},
      {"negative sv", {}, [](T& t) { t.sv = -1; }, {"sv (", "is -1", "at least 0"}},
      {"negative svl", {}, [](T& t) { t.svl = -2; }, {"svl (", "is -2"}},
      {"negative su", {}, [](T& t) { t.su = -1; }, {"su (", "is -1"}},
      {"sv above s", {}, [](T& t) { t.sv = 4; }, {"sv is 4", "at most s = 3"}},
      {"svl above s", {}, [](T& t) { t.svl = 5; }, {"svl is 5", "at most s = 3"}},
      {"more free components than components", {}, [](T& t) { t.su = 3; }, {"su is 3", "at most m = 2"}},
      {"cross-validation of one point", {}, [](T& t) {
         t.Cross = 1;
         t.n = 1;
       }, {"n is 1", "at least 2"}},
      {"V missing", {A::V}, NoChange, {"V is missing", "s x m = 3 x 2 = 6 elements", "always", "AllocV"}},
      {"Beta missing", {A::Beta}, NoChange, {"Beta is missing", "s = 3 elements"}},
      {"TC missing", {A::TC}, NoChange, {"TC is missing", "n x m = 4 x 2"}},
      {"Prop missing", {A::Prop}, NoChange, {"Prop is missing", "n x l = 4 x 2"}},
      {"W missing", {A::W}, NoChange, {"W is missing"}},
      {"Part missing", {A::Part}, NoChange, {"Part is missing", "s x l = 3 x 2"}},
      {"UC missing", {A::UC}, NoChange, {"UC is missing", "when sv > 0"}},
      {"VC missing", {A::VC}, NoChange, {"VC is missing", "sv x sv = 1 x 1"}},
      {"BPart missing", {A::BPart}, NoChange, {"BPart is missing", "when sv > 0"}},
      {"UP missing", {A::UP}, NoChange, {"UP is missing", "when svl > 0"}},
      {"UV missing", {}, [](T& t) { t.su = 1; }, {"UV is missing", "when su > 0"}},
      {"Face missing with Vol", {}, [](T& t) { t.AllocVol(); }, {"Face is missing", "when Vol is allocated"}},
      {"Charge missing with activities", {}, [](T& t) { t.Act = 1; },
       {"Charge is missing", "when Act is 1 with the Newton method"}},
      {"TC smaller than n requires", {}, [](T& t) { t.n = 5; }, {"TC holds 8 elements", "n x m = 5 x 2 = 10"}},
      {"Prop smaller than l requires", {}, [](T& t) { t.l = 3; }, {"Prop holds 8 elements", "n x l = 4 x 3 = 12"}},
      {"allocated Charge shorter than s", {},
       [](T& t) {
         t.s = 2;
         t.AllocCharge();
         t.s = 3;
         t.sv = 0;
         t.svl = 0;
       },
       {"Charge holds 2 elements", "s = 3 elements", "reorders it"}},
      {"Vol shorter than n x l", {},
       [](T& t) {
         t.n = 2;
         t.AllocVol();
         t.n = 4;
       },
       {"Vol holds 4 elements", "n x l = 4 x 2 = 8"}},
      {"UC out of range", {}, [](T& t) { t.SetElemUC(0, 3); }, {"UC[0] is 3", "from 0 to 2", "s = 3"}},
      {"UC negative", {}, [](T& t) { t.SetElemUC(0, -1); }, {"UC[0] is -1"}},
      {"UP not ascending", {},
       [](T& t) {
         t.svl = 2;
         t.AllocUP();
         t.SetElemUP(0, 2);
         t.SetElemUP(1, 0);
       },
       {"UP must be strictly ascending", "UP[1] = 0 after UP[0] = 2"}},
      {"UP repeated", {},
       [](T& t) {
         t.svl = 2;
         t.AllocUP();
         t.SetElemUP(0, 2);
         t.SetElemUP(1, 2);
       },
       {"UP must be strictly ascending"}},
      {"UV out of range", {},
       [](T& t) {
         t.su = 1;
         t.AllocUV();
         t.SetElemUV(0, 2);
       },
       {"UV[0] is 2", "m = 2"}},
      {"volume correction without a species of the guest", {},
       [](T& t) {
         t.AllocVol();
         t.AllocFace();
         t.SetElemV(1, 1, 2.0);
       },
       {"component 1 has its total given but no species of its own", "volume correction"}},
      {"activity correction without a species of the host", {},
       [](T& t) {
         t.Act = 1;
         t.AllocCharge();
         t.SetElemV(0, 1, 1.0);
       },
       {"component 0", "activity correction"}},
      {"negative weight", {}, [](T& t) { t.SetElemW(2, 1, -0.5); }, {"W(2, 1) is -0.5", "0 or more"}},
      {"concentrations beyond a memory block", {},
       [](T& t) {
         t.n = 20000;
         t.s = 20000;
       },
       {"the concentrations (n x s) needs 20000 x 20000 = 400000000 elements", "largest memory block"}},
      {"more fitted species than points", {},
       [](T& t) {
         t.svl = 2;
         t.AllocUP();
         t.SetElemUP(0, 0);
         t.SetElemUP(1, 2);
         t.n = 1;
       },
       {"svl is 2", "at most 1", "needs a point"}},
      {"more fitted species than points of a cross-validation fit", {},
       [](T& t) {
         t.Cross = 1;
         t.svl = 2;
         t.AllocUP();
         t.SetElemUP(0, 0);
         t.SetElemUP(1, 2);
         t.n = 2;
       },
       {"svl is 2", "at most 1", "(n - 1)"}},
      {"free concentration of 0", {},
       [](T& t) {
         t.su = 1;
         t.AllocUV();
         t.SetElemUV(0, 1);
         t.SetElemTC(2, 1, 0.0);
       },
       {"TC(2, 1) is 0", "free concentration", "greater than 0"}},
      {"Metric beyond 100", {}, [](T& t) { t.Metric = 150; }, {"Metric", "from 0 to 100", "150"}},
      {"MaxStep of 0", {}, [](T& t) { t.MaxStep = 0.0; }, {"MaxStep", "is 0", "greater than 0"}},
      {"no degrees of freedom", {}, [](T& t) { t.n = 1; }, {"degrees of freedom", "more than 0"}},
      {"negative total", {}, [](T& t) { t.SetElemTC(1, 0, -1e-3); }, {"TC(1, 0) is -0.001", "0 or more"}},
      {"volume factor of 0", {},
       [](T& t) {
         t.AllocFace();
         t.AllocVol();
         for (int r = 0; r < t.n; ++r) t.SetElemVol(r, 0, 1.0);
         t.SetElemVol(3, 0, 0.0);
       },
       {"Vol(3, 0) is 0", "volume factor of point 3"}},
      {"confidence level of 1", {},
       [](T& t) {
         t.Profile = 1;
         t.Level = 1.0;
       },
       {"Level is 1", "between 0 and 1"}},
      {"unknown bootstrap", {}, [](T& t) { t.Bootstrap = 3; }, {"Bootstrap is 3", "Monte Carlo"}},
      {"one bootstrap replicate", {},
       [](T& t) {
         t.Bootstrap = 1;
         t.Replicates = 1;
       },
       {"Replicates is 1", "at least 2"}},
      {"negative thread count", {}, [](T& t) { t.Threads = -1; }, {"Threads is -1", "every core"}},
      {"influence of a single point", {},
       [](T& t) {
         t.Influence = 1;
         t.n = 1;
         t.svl = 0;
       },
       {"n is 1", "leaves out one point"}},
      {"influence with a fitted spectrum per point", {},
       [](T& t) {
         t.Influence = 1;
         t.svl = 2;
         t.AllocUP();
         t.SetElemUP(0, 0);
         t.SetElemUP(1, 2);
         t.n = 2;
       },
       {"svl is 2", "at most 1", "leave-one-out fit"}},
  };
}

TEST(RunRefusal, RefusesEachBadTaskNamingItAndChangesNothing) {
  const synthetic::Task data = synthetic::Make(HostGuest(4));
  for (const RefusalCase& rc : RefusalCases()) {
    SCOPED_TRACE(rc.name);
    TaskObject task;
    Load(task, data, rc.skip);
    rc.change(task);
    const Snapshot before(task);
    RecordingSheet sheet;
    SilentProgress progress;
    try {
      RunTask(task, sheet, progress);
      ADD_FAILURE() << "not refused";
    } catch (const TaskError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::RunRefused) << e.what();
      const std::string message = e.what();
      EXPECT_EQ(message.rfind("Run refused: ", 0), 0u) << message;
      for (const char* w : rc.words) EXPECT_NE(message.find(w), std::string::npos) << message << "\n  lacks: " << w;
    }
    EXPECT_EQ(Snapshot(task).Differences(before), "");
    EXPECT_TRUE(sheet.ops().empty());
  }
}

// What the checks let through is fitted: each such task runs to a fit whose
// results are what that task asks for, a successful one where the data
// determine the constant.
TEST(RunRefusal, AcceptsWhatTheEngineCanFit) {
  const synthetic::Task data = synthetic::Make(HostGuest(4));
  // The same measurements with the last point left out of the arrays.
  synthetic::Task shorter = data;
  shorter.n = 3;
  shorter.TC.resize(static_cast<std::size_t>(shorter.n) * shorter.m);
  shorter.Prop.resize(static_cast<std::size_t>(shorter.n) * shorter.l);
  using T = TaskObject;
  // Runs a task loaded from `d` (BPart left out when `noBPart`) and changed
  // by `change`.
  auto run = [](const synthetic::Task& d, bool noBPart, const std::function<void(T&)>& change, T& task) {
    Load(task, d, noBPart ? std::set<TaskArrayId>{TaskArrayId::BPart} : std::set<TaskArrayId>{});
    change(task);
    EXPECT_NO_THROW(ValidateTask(task));
    RecordingSheet sheet;
    SilentProgress progress;
    return RunTask(task, sheet, progress);
  };
  auto beta = [](const T& t) {
    const auto b = t.RealArray(TaskArrayId::Beta).elements;
    return std::vector<double>(b.begin(), b.end());
  };
  auto plain = [](T&) {};
  // A free component needs no species of its own for the volume correction;
  // Charge is not needed with Act 1 and the Gauss-Newton method; arrays
  // larger than the dimensions require are fine.
  struct Case {
    const char* name;
    bool noBPart;
    std::function<void(T&)> change;
    // Checks the run against what the task asks for.
    std::function<void(const RunSummary&, const T&)> check;
    // Whether the data determine the refined constant: with every component
    // free the complex's concentration is its constant times given free
    // ones, and its fitted spectrum takes any change of the constant, so the
    // fit runs through and ends undetermined.
    bool determined = true;
  };
  const std::vector<Case> cases = {
      {"volume correction, guest free", false,
       [](T& t) {
         t.AllocVol();
         for (int r = 0; r < t.n; ++r) t.SetElemVol(r, 0, 1.0 + 0.1 * r);
         t.AllocFace();
         t.SetElemV(1, 1, 2.0);
         t.su = 1;
         t.AllocUV();
         t.SetElemUV(0, 1);
       },
       [](const RunSummary& s, const T&) { ASSERT_EQ(s.refined.size(), 1u); }},
      {"activities with Gauss-Newton", false,
       [](T& t) {
         t.Act = 1;
         t.Method = 1;
       },
       // The correction is not applied: the fit is that of Act 0, bit for bit.
       [&](const RunSummary& s, const T& t) {
         EXPECT_TRUE(s.activity_ignored);
         T without;
         const RunSummary w = run(data, false, [](T& u) { u.Method = 1; }, without);
         EXPECT_FALSE(w.activity_ignored);
         EXPECT_EQ(beta(t), beta(without));
         EXPECT_EQ(s.crit, w.crit);
       }},
      {"fewer points than allocated", false, [](T& t) { t.n = 3; },
       // The fit of the first three points, bit for bit.
       [&](const RunSummary& s, const T& t) {
         T exact;
         const RunSummary e = run(shorter, false, plain, exact);
         EXPECT_EQ(beta(t), beta(exact));
         EXPECT_EQ(s.crit, e.crit);
         EXPECT_EQ(s.dof, e.dof);
       }},
      {"every component free", false,
       [](T& t) {
         t.su = 2;
         t.AllocUV();
         t.SetElemUV(0, 0);
         t.SetElemUV(1, 1);
       },
       [](const RunSummary& s, const T&) { ASSERT_EQ(s.refined.size(), 1u); }, false},
      {"no refined constant and no BPart", true, [](T& t) { t.sv = 0; },
       // Nothing to refine: the constants stay as given, the spectrum of the
       // complex is still fitted.
       [&](const RunSummary& s, const T& t) {
         EXPECT_TRUE(s.refined.empty());
         const std::vector<double> b = beta(t);
         ASSERT_EQ(b.size(), data.Beta.size());
         // Up to the rounding of the trip to natural logs and back.
         for (std::size_t j = 0; j < b.size(); ++j) EXPECT_DOUBLE_EQ(b[j], data.Beta[j]) << "species " << j;
         EXPECT_EQ(s.dof, (t.n - t.svl) * t.l);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    T task;
    const RunSummary summary = run(data, c.noBPart, c.change, task);
    if (c.determined)
      EXPECT_TRUE(summary.outcome.success()) << summary.outcome.reason;
    else
      EXPECT_EQ(summary.outcome.status, FitStatus::kUndetermined) << summary.outcome.reason;
    EXPECT_TRUE(summary.term == 1 || summary.term == 2) << "Term " << summary.term;
    EXPECT_TRUE(std::isfinite(summary.crit));
    for (const RefinedConstant& r : summary.refined) {
      EXPECT_TRUE(std::isfinite(r.log_beta));
      EXPECT_TRUE(std::isfinite(r.sd) && r.sd > 0.0) << "sd " << r.sd;
    }
    // The fitted spectrum of the complex (species 2) is finite and not the
    // zeros it started from.
    const auto part = task.RealArray(TaskArrayId::Part).elements;
    for (int col = 0; col < task.l; ++col) {
      EXPECT_TRUE(std::isfinite(part[2 * task.l + col])) << "channel " << col;
      EXPECT_NE(part[2 * task.l + col], 0.0) << "channel " << col;
    }
    c.check(summary, task);
  }
}

// ---------------------------------------------------------------------------
// The single fit
// ---------------------------------------------------------------------------

// A fit that fails is written and then reported as a failure: A1 says so,
// the summary carries the reason, and Run's callers turn it into the error
// of kind FitFailed (exit status 4, JSON-RPC -32003).
TEST(RunFit, FailedFitWritesTheReportAndIsNoSuccess) {
  const synthetic::Task data = synthetic::Make(HostGuest(12, 3));
  TaskObject task;
  Load(task, data);
  task.SetElemBeta(2, 400.0);  // concentrations beyond any double: no equilibrium can be solved
  task.IterMax = 0;
  RecordingSheet sheet;
  SilentProgress progress;
  const RunSummary summary = RunTask(task, sheet, progress);
  EXPECT_FALSE(summary.outcome.success());
  EXPECT_EQ(summary.outcome.status, FitStatus::kEquilibrium);
  EXPECT_EQ(Text(sheet, 1, 1).rfind("The fit failed: the equilibrium of point", 0), 0u) << Text(sheet, 1, 1);
  try {
    RequireFitSuccess(summary);
    ADD_FAILURE() << "a failed fit passed";
  } catch (const TaskError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::FitFailed);
    EXPECT_EQ(e.reason(), summary.outcome.reason);
  }
}

TEST(RunFit, RefinesBetaInPlaceAndWritesTheReport) {
  const synthetic::Task data = synthetic::Make(HostGuest(12, 3));
  TaskObject task;
  Load(task, data);
  const double start = task.RealArray(TaskArrayId::Beta).elements[2];
  RecordingSheet sheet;
  SilentProgress progress;
  const RunSummary summary = RunTask(task, sheet, progress);

  // Beta holds the refined parameter (the offset 0.1 sits in BPart).
  const double refined = task.RealArray(TaskArrayId::Beta).elements[2];
  EXPECT_NE(refined, start);
  EXPECT_NEAR(refined + 0.1, 4.2, 0.05);
  EXPECT_FALSE(summary.cross);
  ASSERT_EQ(summary.refined.size(), 1u);
  EXPECT_EQ(summary.refined[0].species, 2);
  EXPECT_EQ(summary.refined[0].log_beta, refined);
  EXPECT_GT(summary.refined[0].sd, 0.0);
  EXPECT_LT(summary.refined[0].sd, 0.05);

  // The report: the active sheet taken before anything is written, the
  // termination message in A1, the refined value in row 5 + 2, the
  // covariance (sd squared) in row S + 6 = 9, and the end of the report last.
  ASSERT_FALSE(sheet.ops().empty());
  EXPECT_EQ(sheet.ops().front().kind, SheetOp::Kind::ActiveSheet);
  EXPECT_EQ(sheet.ops().back().kind, SheetOp::Kind::EndReport);
  ASSERT_GE(summary.term, 1);
  ASSERT_LE(summary.term, 4);
  EXPECT_EQ(Text(sheet, 1, 1), TerminationMessage(summary.term));
  EXPECT_EQ(Number(sheet, 3, 1), summary.crit);
  EXPECT_EQ(Number(sheet, 7, 1), refined);
  EXPECT_EQ(Text(sheet, 8, 1), "Matrix of covariations");
  EXPECT_DOUBLE_EQ(std::sqrt(Number(sheet, 9, 1)), summary.refined[0].sd);
  // The fitted spectrum of the complex is in Part.
  EXPECT_NEAR(task.RealArray(TaskArrayId::Part).elements[2 * 3 + 1], data.truePart[2 * 3 + 1], 0.05 * 7000.0);
}

// The uncertainty options add their analysis to the summary and change
// neither the report nor what the fit leaves in the task.
TEST(RunFit, UncertaintyOptionsAddToTheSummaryOnly) {
  const synthetic::Task data = synthetic::Make(HostGuest(10, 3));
  TaskObject plain, asked;
  Load(plain, data);
  Load(asked, data);
  asked.Profile = 1;
  asked.Bootstrap = 2;
  asked.Replicates = 8;
  asked.Influence = 1;
  asked.Threads = 2;
  RecordingSheet plain_sheet, asked_sheet;
  SilentProgress progress;
  const RunSummary p = RunTask(plain, plain_sheet, progress);
  const RunSummary a = RunTask(asked, asked_sheet, progress);
  ASSERT_EQ(plain_sheet.ops().size(), asked_sheet.ops().size());
  for (std::size_t i = 0; i < plain_sheet.ops().size(); ++i) {
    const SheetOp &x = plain_sheet.ops()[i], &y = asked_sheet.ops()[i];
    EXPECT_TRUE(x.kind == y.kind && x.cell == y.cell && x.text == y.text && x.integer == y.integer &&
                (x.number == y.number || (std::isnan(x.number) && std::isnan(y.number))))
        << "operation " << i;
  }
  EXPECT_EQ(plain.RealArray(TaskArrayId::Beta).elements[2], asked.RealArray(TaskArrayId::Beta).elements[2]);
  ASSERT_TRUE(p.uncertainty.has_value());
  EXPECT_TRUE(p.uncertainty->determinability.all_determined());
  EXPECT_FALSE(p.uncertainty->profile || p.uncertainty->bootstrap || p.uncertainty->influence);
  ASSERT_TRUE(a.uncertainty && a.uncertainty->profile && a.uncertainty->bootstrap && a.uncertainty->influence);
  const ProfileInterval& iv = a.uncertainty->profile->intervals[0];
  ASSERT_TRUE(iv.lower.found && iv.upper.found);
  EXPECT_LT(iv.lower.bound, a.refined[0].log_beta);
  EXPECT_GT(iv.upper.bound, a.refined[0].log_beta);
  EXPECT_EQ(a.uncertainty->bootstrap->kind, 2);
  EXPECT_EQ(a.uncertainty->bootstrap->replicates, 8);
  EXPECT_EQ(a.uncertainty->influence->n, 10);
  EXPECT_EQ(a.uncertainty->names, std::vector<std::string>{"log β(species 2)"});
}

TEST(RunFit, WithoutIterationsLeavesA1AloneAndStillReports) {
  const synthetic::Task data = synthetic::Make(HostGuest(5));
  TaskObject task;
  Load(task, data);
  task.IterMax = 0;
  const double start = task.RealArray(TaskArrayId::Beta).elements[2];
  RecordingSheet sheet;
  SilentProgress progress;
  const RunSummary summary = RunTask(task, sheet, progress);
  EXPECT_EQ(summary.term, 0);
  EXPECT_FALSE(sheet.cell(1, 1).has_value());
  EXPECT_EQ(Text(sheet, 2, 1), "Criterion function");
  EXPECT_NEAR(task.RealArray(TaskArrayId::Beta).elements[2], start, 1e-12);
}

// ---------------------------------------------------------------------------
// The cross-validation
// ---------------------------------------------------------------------------

TEST(RunCrossValidation, WritesTheTableAndRestoresWhatTheClientSet) {
  const int n = 3, l = 2;
  const synthetic::Task data = synthetic::Make(HostGuest(n, l));
  TaskObject task;
  Load(task, data);
  task.Cross = 1;
  task.IterMax = 30;
  const Snapshot before(task);
  RecordingSheet sheet;
  SilentProgress progress;
  const RunSummary summary = RunTask(task, sheet, progress);
  EXPECT_TRUE(summary.cross);

  // Every input, W, Beta and BPart included, holds exactly what the client set.
  EXPECT_EQ(Snapshot(task).Differences(before), "");

  // The table: title, rows 2..4, "Variance" in row 5 (not bold), its value in row 6.
  const auto title = sheet.cell(1, 1);
  ASSERT_TRUE(title.has_value());
  EXPECT_EQ(Text(sheet, 1, 1), "Cross-validation");
  EXPECT_TRUE(title->bold);
  std::vector<double> held_out;
  for (int p = 0; p < n; ++p) {
    for (int c = 0; c < l; ++c) held_out.push_back(Number(sheet, p + 2, c + 1));
    EXPECT_FALSE(sheet.cell(p + 2, l + 1).has_value());
    EXPECT_TRUE(std::isfinite(Number(sheet, p + 2, l + 2)));
    EXPECT_FALSE(sheet.cell(p + 2, l + 3).has_value());
  }
  EXPECT_EQ(Text(sheet, n + 2, 1), "Variance");
  EXPECT_FALSE(sheet.cell(n + 2, 1)->bold);
  EXPECT_DOUBLE_EQ(Number(sheet, n + 3, 1), CrossValidationVariance(held_out.data(), n, l, 1, 1));
  EXPECT_DOUBLE_EQ(summary.cross_variance, Number(sheet, n + 3, 1));
  EXPECT_EQ(sheet.cells().size(), static_cast<std::size_t>(1 + n * (l + 1) + 2));
  EXPECT_EQ(sheet.ops().back().kind, SheetOp::Kind::EndReport);

  // The constant of row p + 2 is the one fitted without point p: a task
  // that never had that point fits the same value.
  for (int p = 0; p < n; ++p) {
    SCOPED_TRACE(p);
    synthetic::Task reduced = data;
    reduced.n = n - 1;
    reduced.TC.erase(reduced.TC.begin() + p * 2, reduced.TC.begin() + p * 2 + 2);
    reduced.Prop.erase(reduced.Prop.begin() + p * l, reduced.Prop.begin() + p * l + l);
    TaskObject alone;
    Load(alone, reduced);
    alone.IterMax = 30;
    // The weights follow the points of the full task.
    const auto w = task.RealArray(TaskArrayId::W).elements;
    for (int i = 0, row = 0; i < n; ++i) {
      if (i == p) continue;
      for (int c = 0; c < l; ++c) alone.SetElemW(row, c, w[static_cast<std::size_t>(i) * l + c]);
      ++row;
    }
    RecordingSheet other;
    RunTask(alone, other, progress);
    EXPECT_NEAR(Number(sheet, p + 2, l + 2), alone.RealArray(TaskArrayId::Beta).elements[2], 1e-9);
  }
}

TEST(RunCrossValidation, AVolumeOfOneChangesNothingAndVolIsRestored) {
  const int n = 4, l = 2;
  const synthetic::Task data = synthetic::Make(HostGuest(n, l));
  RecordingSheet without, with;
  SilentProgress progress;
  {
    TaskObject task;
    Load(task, data);
    task.Cross = 1;
    RunTask(task, without, progress);
  }
  TaskObject task;
  Load(task, data);
  task.Cross = 1;
  task.AllocVol();
  task.AllocFace();
  for (int i = 0; i < n; ++i)
    for (int c = 0; c < l; ++c) task.SetElemVol(i, c, c == 0 ? 1.0 : 7.5);  // the factor stands in column 0
  for (int j = 0; j < 3; ++j) task.SetElemFace(j, j == 2 ? 2 : 1);
  const Snapshot before(task);
  RunTask(task, with, progress);
  EXPECT_EQ(Snapshot(task).Differences(before), "");
  ASSERT_EQ(with.cells().size(), without.cells().size());
  for (const auto& [position, state] : without.cells()) {
    const auto other = with.cell(position.row, position.column);
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(other->value, state.value) << "row " << position.row << ", column " << position.column;
  }
}

// The fits run on a pool of worker threads, each on its own copy of the
// problem: the table is the same bit for bit for every thread count, and the
// task's inputs are never touched.
TEST(RunCrossValidation, TheTableIsTheSameForEveryThreadCount) {
  const int n = 7, l = 3;
  const synthetic::Task data = synthetic::Make(HostGuest(n, l));
  for (int method : {1, 0}) {
    SCOPED_TRACE(method == 1 ? "Gauss-Newton" : "Newton");
    RecordingSheet serial;
    SilentProgress progress;
    TaskObject task;
    Load(task, data);
    task.Cross = 1;
    task.Method = method;
    task.Metric = 10;  // robust weights: the fits depend on every input
    const Snapshot before(task);
    const RunSummary one = RunTask(task, serial, progress, 1);
    for (int threads : {2, 3, 0}) {
      SCOPED_TRACE(threads);
      RecordingSheet parallel;
      const RunSummary many = RunTask(task, parallel, progress, threads);
      EXPECT_EQ(Snapshot(task).Differences(before), "");
      EXPECT_EQ(many.cross_variance, one.cross_variance);
      ASSERT_EQ(parallel.cells().size(), serial.cells().size());
      for (const auto& [position, state] : serial.cells()) {
        const auto other = parallel.cell(position.row, position.column);
        ASSERT_TRUE(other.has_value());
        EXPECT_EQ(other->value, state.value) << "row " << position.row << ", column " << position.column;
      }
    }
  }
}

// Shapes the cross-validation must go through with every input restored:
// no fitted spectra and no free component (empty backups of UP and UV), no
// refined constant and no BPart, a component with a given free concentration.
TEST(RunCrossValidation, RunsWithEmptyAndAbsentOptionalArrays) {
  struct Case {
    const char* name;
    std::function<synthetic::Recipe()> recipe;
    std::set<TaskArrayId> skip;
  };
  const std::vector<Case> cases = {
      {"svl = 0 and su = 0",
       [] {
         synthetic::Recipe r = HostGuest(4);
         r.UP.clear();
         return r;
       },
       {}},
      {"sv = 0 without BPart",
       [] {
         synthetic::Recipe r = HostGuest(4);
         r.UC.clear();
         r.startOffset.clear();
         return r;
       },
       {TaskArrayId::BPart, TaskArrayId::VC, TaskArrayId::UC}},
      {"su = 1",
       [] {
         // An acid HA against pH: the proton's free concentration is given.
         synthetic::Recipe r = HostGuest(5);
         r.logBeta = {0.0, 0.0, 4.7};
         r.TC.clear();
         for (int i = 0; i < r.n; ++i) r.TC.insert(r.TC.end(), {1e-4, std::pow(10.0, -3.0 - 0.8 * i)});
         r.UV = {1};
         return r;
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const synthetic::Task data = synthetic::Make(c.recipe());
    TaskObject task;
    Load(task, data, c.skip);
    task.Cross = 1;
    task.IterMax = 5;
    const Snapshot before(task);
    RecordingSheet sheet;
    SilentProgress progress;
    RunTask(task, sheet, progress);
    EXPECT_EQ(Snapshot(task).Differences(before), "");
    EXPECT_EQ(Text(sheet, data.n + 2, 1), "Variance");
    for (int p = 0; p < data.n; ++p) EXPECT_TRUE(sheet.cell(p + 2, 1).has_value());
    EXPECT_EQ(sheet.cell(2, data.l + 2).has_value(), data.sv > 0);
  }
}

// A sheet that fails at its n-th write.
class FailingSheet final : public Sheet {
 public:
  explicit FailingSheet(int writes_before_failure) : left_(writes_before_failure) {}
  void ActiveSheet() override {}
  void CellAt(std::int32_t, std::int32_t) override {}
  void CellNamed(std::string_view) override {}
  void WriteText(std::string_view) override { Count(); }
  void WriteNumber(double) override { Count(); }
  void WriteInteger(std::int32_t) override { Count(); }
  void SetBold() override {}
  void SetColourIndex(std::int32_t) override {}
  void EndReport() override {}

 private:
  void Count() {
    if (left_-- <= 0) throw ReportError("/shares/report.xlsx", "the disk is full");
  }
  int left_;
};

TEST(RunCrossValidation, AFailingSheetEndsTheRunWithTheInputsRestored) {
  const synthetic::Task data = synthetic::Make(HostGuest(4));
  for (int writes : {0, 4}) {  // the title, or the second row of the table
    SCOPED_TRACE(writes);
    TaskObject task;
    Load(task, data);
    task.Cross = 1;
    task.IterMax = 5;
    const Snapshot before(task);
    FailingSheet sheet(writes);
    SilentProgress progress;
    try {
      RunTask(task, sheet, progress);
      ADD_FAILURE() << "no error";
    } catch (const TaskError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::ReportTarget);
      EXPECT_NE(std::string(e.what()).find("/shares/report.xlsx"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("the disk is full"), std::string::npos) << e.what();
    }
    EXPECT_EQ(Snapshot(task).Differences(before), "");
  }
}

// ---------------------------------------------------------------------------
// The report workbook
// ---------------------------------------------------------------------------

TEST(ReportWorkbook, ABadPathIsRefusedWithThePathAndTheReason) {
  const std::filesystem::path path = std::filesystem::temp_directory_path() / "kvorn-no-such-folder" / "r.xlsx";
  ReportWorkbook workbook(path);
  try {
    workbook.Open();
    ADD_FAILURE() << "no error";
  } catch (const TaskError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::ReportTarget);
    EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
  }
}


// Each Run of one workbook gets a sheet of its own, named for its kind and
// numbered; the run-sheet hook sees every run with its results at every save,
// and a run that fails after its sheet was started leaves no sheet behind.
class ReportWorkbookFolder : public testing::TempDirTest {};

TEST_F(ReportWorkbookFolder, EachRunInItsOwnSheetWithItsResults) {
  const std::filesystem::path folder = dir_;
  ReportWorkbook workbook(folder / "r.xlsx");
  std::vector<std::string> seen;  // every call of the hook, in order
  workbook.SetRunSheetHook([&](lxw_workbook*, lxw_worksheet*, const std::string& name, const FitResults& results) {
    seen.push_back(name + (results.cross ? " (cv)" : ""));
  });

  const synthetic::Task data = synthetic::Make(HostGuest(12, 3));
  TaskObject task;
  Load(task, data);
  SilentProgress progress;
  auto run = [&](std::int32_t cross) {
    task.Cross = cross;
    const RunSummary summary = FitAndReport(task, workbook, progress);
    ASSERT_TRUE(summary.results);
    EXPECT_EQ(summary.results, task.last_results);
    EXPECT_EQ(summary.results->cross, cross != 0);
  };
  run(0);
  run(1);
  run(0);
  // Each save shows every run so far.
  EXPECT_EQ(seen, (std::vector<std::string>{"Fit 1", "Fit 1", "Cross-validation 1 (cv)", "Fit 1",
                                            "Cross-validation 1 (cv)", "Fit 2"}));

  // A run whose save fails (here the hook) leaves no sheet: the next run
  // takes its number.
  bool fail = true;
  workbook.SetRunSheetHook([&](lxw_workbook*, lxw_worksheet*, const std::string& name, const FitResults&) {
    if (fail) throw ReportError("r.xlsx", "the chart could not be drawn");
    seen.push_back(name);
  });
  try {
    FitAndReport(task, workbook, progress);
    ADD_FAILURE() << "no error";
  } catch (const TaskError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::ReportTarget);
  }
  fail = false;
  seen.clear();
  run(0);
  EXPECT_EQ(seen, (std::vector<std::string>{"Fit 1", "Cross-validation 1", "Fit 2", "Fit 3"}));
}

}  // namespace
}  // namespace kvorn
