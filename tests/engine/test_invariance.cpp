// The answer of a fit does not depend on the units of the data. Three changes
// of units leave the weighted residuals of every model unchanged, so they
// must leave the refined constants, their standard deviations and the fitted
// intensity factors (in the new units) unchanged too:
//   (a) the property times a, the weights over a^2;
//   (b) the weights times c;
//   (c) every total and free concentration times b: the log constant of
//       species j moves by (1 - sum_c V[j][c]) log10 b and its intensity
//       factor by 1/b.
// Each model of the table is fitted by both methods, by least squares and
// robustly, in its own units and then in each scaled version.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/prepare.h"
#include "tests/fixtures/synthetic.h"

namespace kvorn {
namespace {

struct Model {
  const char* name;
  synthetic::Recipe recipe;
};

// ML and ML2 refined through VC and BPart: log beta(ML) = 3 + theta0 and
// log beta(ML2) = 1 + 0.5 theta0 + theta1; ML3 fixed.
synthetic::Recipe TiedConstants() {
  synthetic::Recipe r = synthetic::StepwiseML3(12, 5, 2e-3, 4);
  r.UC = {2, 3};
  r.UP = {2, 3};
  r.VC = {1.0, 0.0, 0.5, 1.0};  // log beta(ML2) = BPart + 0.5 theta0 + theta1
  r.BPart = {0.0, 0.0, 3.0, 1.0, 0.0};
  r.startOffset = {0.3, -0.2};
  return r;
}

std::vector<Model> Models() {
  return {
      {"one-to-one", synthetic::OneToOne(10, 4, 2e-3, 3)},
      {"ML-ML2-ML3", synthetic::StepwiseML3(12, 5, 2e-3, 5)},
      {"pH titration, free proton", synthetic::DiproticAcid(12, 4, 2e-3, 6)},
      {"VC and BPart", TiedConstants()},
  };
}

// Tight tolerances, so that both fits end at the minimum itself rather than
// wherever a loose stopping test lets them stop.
FitOptions Options(int method, int metric) {
  FitOptions O = synthetic::DefaultOptions(method, metric);
  O.IterMax = 300;
  O.GradTol = 1e-11;
  O.StepTol = 1e-13;
  O.MaxStep = 1.0;
  return O;
}

struct Result {
  FitOutcome outcome;
  std::vector<double> params, sd, fittedPart;  // fittedPart: the UP rows, s x l order
  int term = 0;
};

Result FitTask(synthetic::Task& task, const FitOptions& options) {
  FitProblem P = task.Problem();
  FitOptions O = options;
  SilentProgress silent;
  Result r;
  r.outcome = PrepareFit(P, O, silent);
  r.term = P.Term;
  const std::vector<double> cov = synthetic::Covariance(P);
  for (int t = 0; t < P.sv; ++t) {
    r.params.push_back(task.Beta[task.UC[t]]);
    r.sd.push_back(std::sqrt(cov[static_cast<std::size_t>(t) * P.sv + t]));
  }
  for (int j : task.UP)
    for (int c = 0; c < task.l; ++c) r.fittedPart.push_back(task.Part[static_cast<std::size_t>(j) * task.l + c]);
  return r;
}

enum class Change { kProperty, kWeights, kConcentrations };

const char* Name(Change c) {
  switch (c) {
    case Change::kProperty: return "property x a, weights / a^2";
    case Change::kWeights: return "weights x c";
    case Change::kConcentrations: return "concentrations x b";
  }
  return "";
}

// The task in other units, and what the fitted parameters and factors of
// the original become in them: the parameter shift (decimal logs) and the
// factor by which the fitted intensity factors are multiplied.
struct Scaled {
  std::vector<double> paramShift;
  double partFactor = 1.0;
};

Scaled Rescale(synthetic::Task& task, const synthetic::Recipe& recipe, Change change, double f) {
  Scaled out;
  out.paramShift.assign(task.sv, 0.0);
  const std::size_t N = static_cast<std::size_t>(task.n) * task.l;
  switch (change) {
    case Change::kProperty:
      for (std::size_t e = 0; e < N; ++e) {
        task.Prop[e] *= f;
        task.W[e] /= f * f;
      }
      for (double& v : task.Part) v *= f;
      out.partFactor = f;
      break;
    case Change::kWeights:
      for (std::size_t e = 0; e < N; ++e) task.W[e] *= f;
      break;
    case Change::kConcentrations: {
      for (double& v : task.TC) v *= f;
      for (double& v : task.Part) v /= f;
      out.partFactor = 1.0 / f;
      const double shiftUnit = std::log10(f);
      const bool tied = !recipe.VC.empty();
      for (int j = 0; j < task.s; ++j) {
        double order = 0.0;
        for (int c = 0; c < task.m; ++c) order += task.V[static_cast<std::size_t>(j) * task.m + c];
        const double shift = (1.0 - order) * shiftUnit;
        int t = -1;
        for (int k = 0; k < task.sv; ++k)
          if (task.UC[k] == j) t = k;
        if (t < 0) {
          task.Beta[j] += shift;  // a fixed constant
        } else if (tied) {
          task.BPart[j] += shift;  // the parameters keep their values
        } else {
          task.Beta[j] += shift;  // the parameter is the log constant itself
          out.paramShift[t] = shift;
        }
      }
      break;
    }
  }
  return out;
}

struct Setting {
  int method;
  int metric;
};

class UnitInvariance : public ::testing::TestWithParam<Setting> {};

TEST_P(UnitInvariance, SameConstantsDeviationsAndFactorsInAnyUnits) {
  const Setting setting = GetParam();
  const FitOptions options = Options(setting.method, setting.metric);
  const std::vector<std::pair<Change, std::vector<double>>> changes = {
      {Change::kProperty, {1e-9, 1e-4, 1e5, 1e6}},
      {Change::kWeights, {1e-9, 1e-3, 1e6}},
      {Change::kConcentrations, {1e-9, 1e-6, 1e3, 1e6}},
  };
  for (const Model& model : Models()) {
    SCOPED_TRACE(model.name);
    synthetic::Task base = synthetic::Make(model.recipe);
    const Result ref = FitTask(base, options);
    ASSERT_TRUE(ref.outcome.success()) << ref.outcome.reason;
    ASSERT_TRUE(ref.term == 1 || ref.term == 2) << "reference fit ended with " << ref.term;
    for (const auto& [change, factors] : changes) {
      for (const double f : factors) {
        SCOPED_TRACE(std::string(Name(change)) + ", factor " + std::to_string(f));
        synthetic::Task task = synthetic::Make(model.recipe);
        const Scaled scaled = Rescale(task, model.recipe, change, f);
        const Result got = FitTask(task, options);
        EXPECT_TRUE(got.outcome.success()) << got.outcome.reason;
        for (std::size_t t = 0; t < ref.params.size(); ++t) {
          EXPECT_NEAR(got.params[t] - scaled.paramShift[t], ref.params[t], 1e-6) << "parameter " << t;
          EXPECT_NEAR(got.sd[t], ref.sd[t], 1e-4 * ref.sd[t]) << "standard deviation " << t;
        }
        double largest = 0.0;
        for (double v : ref.fittedPart) largest = std::fmax(largest, std::fabs(v));
        for (std::size_t e = 0; e < ref.fittedPart.size(); ++e)
          EXPECT_NEAR(got.fittedPart[e] / scaled.partFactor, ref.fittedPart[e], 1e-5 * largest) << "factor " << e;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Settings, UnitInvariance,
                         ::testing::Values(Setting{1, 0}, Setting{1, 5}, Setting{0, 0}, Setting{0, 5}, Setting{2, 0}, Setting{2, 5}),
                         [](const ::testing::TestParamInfo<Setting>& info) {
                           const int m = info.param.method;
                           return std::string(m == 1 ? "GaussNewton" : m == 2 ? "TrustRegion" : "Newton") + "_Metric" +
                                  std::to_string(info.param.metric);
                         });

}  // namespace
}  // namespace kvorn
