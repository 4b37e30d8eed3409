// The fit preparation: every array comes back in the client's order, units
// and layouts; a reordering that changes the order of the refined species
// gives the same fit as a listing where nothing moves; repeated fits on the
// same records; bad input refused unchanged; the problem restored when the
// minimiser leaves by an exception.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/prepare.h"
#include "engine/progress.h"
#include "tests/fixtures/synthetic.h"

namespace kvorn {
namespace {

class CountingProgress : public Progress {
 public:
  int iterations = 0;

 protected:
  void Changed(ProgressField field, const ProgressRecord&) override {
    if (field == ProgressField::Iteration) ++iterations;
  }
};

// Gives up (as an allocation would) at the given iteration text.
class FailingProgress final : public Progress {
 public:
  explicit FailingProgress(int at) : at_(at) {}

 protected:
  void Changed(ProgressField field, const ProgressRecord&) override {
    if (field == ProgressField::Iteration && ++count_ == at_) throw std::bad_alloc();
  }

 private:
  int at_;
  int count_ = 0;
};

// A task with everything the preparation moves: non-unit weights, charges
// and class codes (exchanged with the species although no correction uses
// them here), a nonzero BPart.
struct Client {
  explicit Client(const synthetic::Recipe& recipe) : task(synthetic::Make(recipe)) {
    for (std::size_t e = 0; e < task.W.size(); ++e) task.W[e] = 0.5 + 0.25 * static_cast<double>((e * 7 + e / 3) % 5);
    charge.resize(task.s);
    face.resize(task.s);
    for (int j = 0; j < task.s; ++j) {
      charge[j] = 0.5 * j - 1.0;
      face[j] = 10 + j;
    }
    problem = task.Problem();
    problem.Charge = charge.data();
    problem.Face = face.data();
    before = task;
    chargeBefore = charge;
    faceBefore = face;
  }
  synthetic::Task task;
  std::vector<double> charge;
  std::vector<std::int32_t> face;
  FitProblem problem{};
  synthetic::Task before;
  std::vector<double> chargeBefore;
  std::vector<std::int32_t> faceBefore;
};

void ExpectNear(const std::vector<double>& got, const std::vector<double>& want, double rel, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t e = 0; e < got.size(); ++e)
    EXPECT_NEAR(got[e], want[e], rel * std::fabs(want[e]) + 1e-300) << what << "[" << e << "]";
}

// The inputs are as the client gave them (up to the rounding of the square
// root and of the logarithm factors), and the problem's dimensions too.
void ExpectInputsRestored(const Client& c) {
  const synthetic::Task& t = c.task;
  const synthetic::Task& b = c.before;
  EXPECT_EQ(c.problem.m, b.m);
  EXPECT_EQ(c.problem.s, b.s);
  EXPECT_EQ(t.V, b.V);
  EXPECT_EQ(t.TC, b.TC);
  EXPECT_EQ(t.Prop, b.Prop);
  EXPECT_EQ(t.VC, b.VC);
  EXPECT_EQ(t.UC, b.UC);
  EXPECT_EQ(t.UP, b.UP);
  EXPECT_EQ(t.UV, b.UV);
  EXPECT_EQ(c.charge, c.chargeBefore);
  EXPECT_EQ(c.face, c.faceBefore);
  ExpectNear(t.W, b.W, 4e-16, "W");
  ExpectNear(t.BPart, b.BPart, 4e-16, "BPart");
  // Fixed constants unchanged; the given rows of Part untouched.
  std::vector<bool> refined(t.s, false), fitted(t.s, false);
  for (int j : t.UC) refined[j] = true;
  for (int j : t.UP) fitted[j] = true;
  for (int j = 0; j < t.s; ++j) {
    if (!refined[j]) {
      EXPECT_NEAR(t.Beta[j], b.Beta[j], 4e-16 * std::fabs(b.Beta[j])) << "Beta " << j;
    }
    if (!fitted[j]) {
      for (int ch = 0; ch < t.l; ++ch) EXPECT_EQ(t.Part[j * t.l + ch], b.Part[j * t.l + ch]) << "Part " << j;
    }
  }
}

// The results are in the client's order and layouts: constants and factors
// near the truth, Conc the true concentrations, and Resid the weighted
// residuals of the returned model, point by point.
void ExpectResultsInClientOrder(const Client& c, double noise) {
  const synthetic::Task& t = c.task;
  const int n = t.n, l = t.l, s = t.s;
  for (int p = 0; p < t.sv; ++p) EXPECT_NEAR(t.Beta[t.UC[p]], t.trueParams[p], 0.02) << "parameter " << p;
  for (int j : t.UP)
    for (int ch = 0; ch < l; ++ch) {
      const double want = t.truePart[j * l + ch];
      EXPECT_NEAR(t.Part[j * l + ch], want, 0.05 * std::fabs(want) + 2.0) << "Part " << j << "," << ch;
    }
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < s; ++j) {
      const double want = t.trueConc[i * s + j];
      EXPECT_NEAR(t.Conc[i * s + j], want, 0.05 * want + 1e-12) << "Conc " << i << "," << j;
    }
  double worst = 0.0;
  for (int i = 0; i < n; ++i)
    for (int ch = 0; ch < l; ++ch) {
      double model = 0.0;
      for (int j = 0; j < s; ++j) model += t.Conc[i * s + j] * t.Part[j * l + ch];
      const double want = std::sqrt(t.W[i * l + ch]) * (t.Prop[i * l + ch] - model);
      worst = std::fmax(worst, std::fabs(t.Resid[i * l + ch] - want));
    }
  EXPECT_LT(worst, 0.05 * noise) << "Resid is not the weighted residual of its point and channel";
}

struct RoundTripCase {
  const char* name;
  synthetic::Recipe recipe;
};

std::vector<RoundTripCase> RoundTripCases() {
  const double noise = 1e-4;
  std::vector<RoundTripCase> cases;
  // svl = 0 and su = 0: no reordering; every spectrum given.
  synthetic::Recipe known = synthetic::OneToOne(20, 25, noise);
  known.UP.clear();
  cases.push_back({"nothing moves", known});
  // UP moves ML, ML2, ML3 in front of M and L; BPart nonzero.
  synthetic::Recipe moved = synthetic::StepwiseML3(20, 25, noise);
  moved.BPart = {0.0, 0.0, 0.3, -0.2, 0.1};
  moved.logBeta = {0.0, 0.0, 5.0, 9.0, 12.0};
  cases.push_back({"UP moves species", moved});
  // UP already at the front: every exchange is of a species with itself.
  cases.push_back({"UP in front", synthetic::PermuteSpecies(synthetic::StepwiseML3(20, 25, noise), {2, 3, 4, 0, 1})});
  // A free-concentration component (su = 1) and UP moving species.
  cases.push_back({"free proton", synthetic::DiproticAcid(20, 25, noise)});
  return cases;
}

TEST(PrepareFit, RoundTripLeavesTheClientsOrderUnitsAndLayouts) {
  for (const RoundTripCase& rc : RoundTripCases()) {
    for (int method : {1, 0, 2}) {
      SCOPED_TRACE(std::string(rc.name) + " method " + std::to_string(method));
      Client c(rc.recipe);
      FitOptions O = synthetic::DefaultOptions(method);
      SilentProgress silent;
      PrepareFit(c.problem, O, silent);
      EXPECT_TRUE(c.problem.Term == 1 || c.problem.Term == 2) << c.problem.Term;
      ExpectInputsRestored(c);
      ExpectResultsInClientOrder(c, rc.recipe.noise);
    }
  }
}

// With the activity correction (Newton), MolConc and Conc come back in the
// client's species order too: the molar concentrations satisfy the client's
// mass balances, and only the charged species have activities apart from
// their concentrations.
TEST(PrepareFit, ActivityCorrectionResultsInClientOrder) {
  synthetic::Task task = synthetic::Make(synthetic::StepwiseML3(15, 20, 1e-4));
  std::vector<double> charge = {2.0, -1.0, 1.0, 0.0, -1.0};  // M, L, ML, ML2, ML3
  FitProblem P = task.Problem();
  P.Act = 1;
  P.Charge = charge.data();
  P.Pa = 1.17;
  P.Pb = 1.5;
  FitOptions O = synthetic::DefaultOptions(0);
  SilentProgress silent;
  PrepareFit(P, O, silent);
  EXPECT_TRUE(P.Term == 1 || P.Term == 2) << P.Term;
  const int s = task.s, m = task.m;
  for (int i = 0; i < task.n; ++i) {
    for (int c = 0; c < m; ++c) {
      double total = 0.0;
      for (int j = 0; j < s; ++j) total += task.V[j * m + c] * task.MolConc[i * s + j];
      EXPECT_NEAR(total, task.TC[i * m + c], 1e-9 * task.TC[i * m + c]) << "point " << i << ", component " << c;
    }
    for (int j = 0; j < s; ++j) {
      const double molar = task.MolConc[i * s + j], activity = task.Conc[i * s + j];
      if (charge[j] == 0.0) {
        EXPECT_NEAR(activity, molar, 1e-12 * molar) << i << "," << j;
      } else {
        EXPECT_LT(activity, molar * (1.0 - 1e-4)) << i << "," << j;
      }
    }
  }
  EXPECT_EQ(charge, (std::vector<double>{2.0, -1.0, 1.0, 0.0, -1.0}));
}

// The activity correction belongs to the Newton evaluation: with Gauss-Newton
// a task with Act 1 needs no charges and fits as without the correction, while
// the Newton method refuses it for want of them.
TEST(PrepareFit, ActivityWithoutChargesNeedsTheNewtonMethodToBeRefused) {
  synthetic::Task plain = synthetic::Make(synthetic::StepwiseML3(10, 12, 1e-3));
  synthetic::Task act = plain;
  FitProblem P0 = plain.Problem();
  FitProblem P1 = act.Problem();
  P1.Act = 1;
  P1.Charge = nullptr;
  FitOptions O0 = synthetic::DefaultOptions(1), O1 = O0;
  SilentProgress silent;
  PrepareFit(P0, O0, silent);
  PrepareFit(P1, O1, silent);
  EXPECT_EQ(act.Beta, plain.Beta);
  EXPECT_EQ(P1.Term, P0.Term);

  synthetic::Task newton = synthetic::Make(synthetic::StepwiseML3(10, 12, 1e-3));
  FitProblem P2 = newton.Problem();
  P2.Act = 1;
  P2.Charge = nullptr;
  FitOptions O2 = synthetic::DefaultOptions(0);
  try {
    PrepareFit(P2, O2, silent);
    ADD_FAILURE() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("Charge"), std::string::npos) << e.what();
  }
}

// The refined species ML and ML2 with UP = (ML2): the exchange puts ML2 in
// front of ML, so the refined species change their order. The parameters are
// log beta(ML) and the stepwise log K2, tied by a non-identity VC. The same
// task listed with ML2 first, so that nothing moves, must give the same fit.
TEST(PrepareFit, ReorderedRefinedSpeciesKeepTheirParameters) {
  synthetic::Recipe a;
  a.s = 4;
  a.m = 2;
  a.n = 25;
  a.l = 30;
  a.V = {1, 0, 0, 1, 1, 1, 1, 2};  // M, L, ML, ML2
  a.logBeta = {0.0, 0.0, 5.0, 9.0};
  a.TC.resize(a.n * 2);
  for (int i = 0; i < a.n; ++i) {
    a.TC[i * 2] = 1e-3;
    a.TC[i * 2 + 1] = 4e-3 * (i + 0.5) / a.n;
  }
  a.UC = {2, 3};
  a.UP = {3};
  a.VC = {1, 0, 1, 1};  // log beta(ML) = theta0, log beta(ML2) = theta0 + theta1
  a.part.assign(4 * a.l, 0.0);
  for (int ch = 0; ch < a.l; ++ch) {
    a.part[2 * a.l + ch] = synthetic::Band(ch, a.l, 0.35, 0.15, 900.0);
    a.part[3 * a.l + ch] = synthetic::Band(ch, a.l, 0.65, 0.15, 1400.0);
  }
  a.startOffset = {0.3, -0.4};
  a.noise = 1e-3;
  a.seed = 5;
  const std::vector<int> order = {3, 0, 1, 2};  // ML2, M, L, ML
  std::vector<int> params;
  const synthetic::Recipe b = synthetic::PermuteSpecies(a, order, &params);
  ASSERT_EQ(b.UP, std::vector<std::int32_t>{0});
  ASSERT_EQ(params, (std::vector<int>{1, 0}));

  for (int method : {1, 0, 2}) {
    SCOPED_TRACE(method);
    Client ca(a), cb(b);
    FitOptions O = synthetic::DefaultOptions(method);
    SilentProgress silent;
    PrepareFit(ca.problem, O, silent);
    PrepareFit(cb.problem, O, silent);
    ExpectInputsRestored(ca);
    const synthetic::Task& A = ca.task;
    const synthetic::Task& B = cb.task;
    const int s = a.s, l = a.l, n = a.n, sv = 2;
    for (int j = 0; j < s; ++j) {
      const int k = (j + 1) % s;  // species j of A is species k of B
      EXPECT_NEAR(A.Beta[j], B.Beta[k], 1e-7) << "Beta " << j;
      for (int ch = 0; ch < l; ++ch)
        EXPECT_NEAR(A.Part[j * l + ch], B.Part[k * l + ch], 1e-6 * (1.0 + std::fabs(B.Part[k * l + ch]))) << j;
      for (int i = 0; i < n; ++i)
        EXPECT_NEAR(A.Conc[i * s + j], B.Conc[i * s + k], 1e-8 * B.Conc[i * s + k] + 1e-15) << j;
    }
    // Parameter t of A is parameter params^-1(t) of B.
    for (int r = 0; r < sv; ++r)
      for (int t = 0; t < sv; ++t) {
        const double want = B.InfoMat[(1 - r) * sv + (1 - t)];
        EXPECT_NEAR(A.InfoMat[r * sv + t], want, 1e-6 * std::fabs(want)) << r << "," << t;
      }
    EXPECT_NEAR(ca.problem.CovFactor, cb.problem.CovFactor, 1e-6 * cb.problem.CovFactor);
    EXPECT_NEAR(ca.problem.Crit, cb.problem.Crit, 1e-8 * std::fabs(cb.problem.Crit));
    // And both recover the truth.
    for (int t = 0; t < sv; ++t) EXPECT_NEAR(A.Beta[A.UC[t]], A.trueParams[t], 0.05) << t;
  }
}

TEST(PrepareFit, TwoFitsInARowOnTheSameRecordsBothIterate) {
  for (int method : {1, 0, 2}) {
    SCOPED_TRACE(method);
    synthetic::Task task = synthetic::Make(synthetic::StepwiseML3(20, 25, 1e-3));
    FitProblem P = task.Problem();
    FitOptions O = synthetic::DefaultOptions(method);
    CountingProgress first, second;
    PrepareFit(P, O, first);
    EXPECT_TRUE(P.Term == 1 || P.Term == 2) << P.Term;
    const std::vector<double> beta = task.Beta;
    const double crit = P.Crit;
    PrepareFit(P, O, second);
    EXPECT_GT(first.iterations, 1);
    EXPECT_GT(second.iterations, 1);
    EXPECT_TRUE(P.Term == 1 || P.Term == 2) << P.Term;
    // The second fit starts at the first one's result and stays there.
    for (int t = 0; t < P.sv; ++t) EXPECT_NEAR(task.Beta[task.UC[t]], beta[task.UC[t]], 1e-4) << t;
    EXPECT_NEAR(P.Crit, crit, 1e-3 * std::fabs(crit));
  }
}

TEST(PrepareFit, NoRefinedConstantsFitsTheFactorsOnly) {
  for (int method : {1, 0, 2}) {
    SCOPED_TRACE(method);
    synthetic::Recipe recipe = synthetic::StepwiseML3(20, 25, 0.0);
    recipe.UC.clear();
    recipe.startOffset.clear();
    synthetic::Task task = synthetic::Make(recipe);
    task.BPart.clear();  // optional without refined constants
    const std::vector<double> beta = task.Beta;
    FitProblem P = task.Problem();
    ASSERT_EQ(P.BPart, nullptr);
    ASSERT_EQ(P.sv, 0);
    FitOptions O = synthetic::DefaultOptions(method);
    SilentProgress silent;
    PrepareFit(P, O, silent);
    EXPECT_EQ(P.Term, 1);
    for (int j = 0; j < task.s; ++j) EXPECT_NEAR(task.Beta[j], beta[j], 4e-16 * std::fabs(beta[j])) << j;
    for (int j : task.UP)
      for (int ch = 0; ch < task.l; ++ch)
        EXPECT_NEAR(task.Part[j * task.l + ch], task.truePart[j * task.l + ch], 1e-6 * (1.0 + task.truePart[j * task.l + ch]));
    EXPECT_TRUE(std::isfinite(P.CovFactor));
  }
}

TEST(PrepareFit, BadInputIsRefusedAndChangesNothing) {
  struct Case {
    const char* name;
    void (*spoil)(FitProblem&, synthetic::Task&);
    const char* mentions;
  };
  const std::vector<Case> cases = {
      {"UP beyond s", [](FitProblem& P, synthetic::Task&) { P.UP[2] = P.s; }, "UP[2]"},
      {"UP not ascending", [](FitProblem& P, synthetic::Task&) { P.UP[1] = P.UP[0]; }, "UP"},
      {"UC negative", [](FitProblem& P, synthetic::Task&) { P.UC[0] = -1; }, "UC[0]"},
      {"UV beyond m", [](FitProblem& P, synthetic::Task& t) {
         t.UV = {2};
         P.su = 1;
         P.UV = t.UV.data();
       }, "UV[0]"},
      {"svl beyond s", [](FitProblem& P, synthetic::Task&) { P.svl = P.s + 1; }, "svl"},
      {"negative weight", [](FitProblem& P, synthetic::Task&) { P.W[7] = -1.0; }, "W[0][7]"},
      {"weight not a number", [](FitProblem& P, synthetic::Task&) { P.W[3 * P.l] = std::nan(""); }, "W[3][0]"},
      {"BPart missing with refined constants", [](FitProblem& P, synthetic::Task&) { P.BPart = nullptr; }, "BPart"},
      {"UP missing", [](FitProblem& P, synthetic::Task&) { P.UP = nullptr; }, "UP"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    synthetic::Task task = synthetic::Make(synthetic::StepwiseML3(10, 12, 1e-3));
    FitProblem P = task.Problem();
    k.spoil(P, task);
    const synthetic::Task before = task;
    FitOptions O = synthetic::DefaultOptions(1);
    SilentProgress silent;
    try {
      PrepareFit(P, O, silent);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(k.mentions), std::string::npos) << e.what();
    }
    EXPECT_EQ(task.Beta, before.Beta);
    EXPECT_EQ(task.V, before.V);
    EXPECT_EQ(task.Part, before.Part);
    EXPECT_EQ(task.Prop, before.Prop);
    EXPECT_EQ(task.UC, before.UC);
    for (std::size_t e = 0; e < task.W.size(); ++e)
      EXPECT_TRUE(task.W[e] == before.W[e] || (std::isnan(task.W[e]) && std::isnan(before.W[e])));
  }
}

TEST(PrepareFit, ProblemRestoredWhenTheMinimiserThrows) {
  // The reordering case with a non-identity VC, so that the permuted VC and
  // UC must come back too.
  synthetic::Recipe r = synthetic::PermuteSpecies(synthetic::StepwiseML3(15, 20, 1e-3), {0, 1, 2, 4, 3});
  r.UP = {4};  // ML2 only: moves in front of ML3 and ML
  r.VC = {1, 0, 0, 1, 1, 0, 1, 1, 1};
  for (int at : {1, 3}) {
    SCOPED_TRACE(at);
    Client c(r);
    FitOptions O = synthetic::DefaultOptions(0);
    FailingProgress failing(at);
    EXPECT_THROW(PrepareFit(c.problem, O, failing), std::bad_alloc);
    ExpectInputsRestored(c);
    EXPECT_EQ(c.problem.Resid, c.task.Resid.data());
  }
}

}  // namespace
}  // namespace kvorn
