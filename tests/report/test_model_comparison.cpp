// Model comparison: information criteria, nesting, F-tests and the verdict,
// on fits of synthetic data made from a 1:1 and from a 1:2 model.
#include "report/model_comparison.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/prepare.h"
#include "engine/progress.h"
#include "tests/fixtures/synthetic.h"

namespace kvorn {
namespace {

using synthetic::Band;

// M + L titration data from ML (log beta 4.5) and, when logBetaML2 is
// finite, ML2; both spectra unknown.
synthetic::Recipe Data(double logBetaML2, unsigned seed) {
  synthetic::Recipe r;
  r.s = 4;
  r.m = 2;
  r.n = 20;
  r.l = 10;
  // One row of two coefficients per species: M, L, ML and ML2. The first two are the components
  // themselves.
  r.V = {1, 0, 0, 1, 1, 1, 1, 2};
  // Without ML2 the species stays in the recipe, but a log beta of -30 makes its amount
  // negligible. The arrays thus keep their four-species shape in both cases.
  r.logBeta = {0.0, 0.0, 4.5, std::isfinite(logBetaML2) ? logBetaML2 : -30.0};
  for (int i = 0; i < r.n; ++i) {
    r.TC.push_back(1e-3);
    // Each point adds a pair, M then L. L runs over interval midpoints, from 4e-3 * 0.5 / 20 =
    // 1e-4 to 3.9e-3, and so is never zero.
    r.TC.push_back(4e-3 * (i + 0.5) / r.n);
  }
  r.UC = {2, 3};
  r.UP = {2, 3};
  // Spectra are stored species by species, l channels each. Rows 0 and 1 stay zero, so only the
  // two complexes contribute signal.
  r.part.assign(static_cast<std::size_t>(4) * r.l, 0.0);
  for (int c = 0; c < r.l; ++c) {
    r.part[2 * r.l + c] = Band(c, r.l, 0.35, 0.2, 1000.0);
    r.part[3 * r.l + c] = Band(c, r.l, 0.65, 0.2, 1400.0);
  }
  r.noise = 0.004;
  r.seed = seed;
  return r;
}

// The same measurements seen through a model with only the first `species`
// species (3: the 1:1 model, 4: the 1:2 model).
synthetic::Task Model(const synthetic::Recipe& data, int species) {
  // The data are always made with all four species; only the model arrays are cut down afterwards.
  // Both models therefore see identical measurements, which comparing their criteria requires.
  synthetic::Task full = synthetic::Make(data);
  synthetic::Task t = full;
  if (species == 3) {
    t.s = 3;
    t.sv = 1;
    t.svl = 1;
    // Three species of two coefficients. The arrays sized by species or by refined parameters must
    // all shrink together with s, sv and svl.
    t.V.resize(6);
    // The constant starts at 4.0, away from the 4.5 that made the data, so the fit has to move it.
    t.Beta = {0.0, 0.0, 4.0};
    t.BPart = {0.0, 0.0, 0.0};
    t.UC = {2};
    t.UP = {2};
    t.VC = {1.0};
    t.Part.resize(static_cast<std::size_t>(3) * t.l);
    t.Conc.assign(static_cast<std::size_t>(t.n) * 3, 0.0);
    t.MolConc = t.Conc;
    t.InfoMat = {0.0};
  } else {
    t.Beta = {0.0, 0.0, 4.0, 8.0};
  }
  return t;
}

// Runs the fit and gathers what CompareModels needs. The task is taken by non-const reference
// because the residuals and constants are read back from its own vectors after PrepareFit.
ModelFigures Figures(synthetic::Task& task, const std::string& name) {
  FitProblem P = task.Problem();
  FitOptions O = synthetic::DefaultOptions(1);
  SilentProgress quiet;
  PrepareFit(P, O, quiet);
  ModelFigures m;
  m.name = name;
  m.term = P.Term;
  m.measurements = P.n * P.l;
  // Refined constants plus one unknown spectrum value per absorbing species and channel. The 1:1
  // model has 1 + 1 * 10 = 11 and the 1:2 model 2 + 2 * 10 = 22, leaving 189 and 178 of the 200
  // measurements as degrees of freedom.
  m.fitted = P.sv + P.svl * P.l;
  m.dof = m.measurements - m.fitted;
  for (double r : task.Resid) m.ssr += r * r;
  m.criterion = P.Crit;
  m.loo_rms = NAN;
  for (int j = 0; j < P.s; ++j) {
    m.species.emplace_back(task.V.begin() + j * P.m, task.V.begin() + (j + 1) * P.m);
    bool refined = false;
    for (int t = 0; t < P.sv; ++t) refined = refined || task.UC[t] == j;
    m.refined.push_back(refined);
  }
  for (int t = 0; t < P.sv; ++t) {
    // Named by species index, so the constant of species 2 carries the same key in both models.
    m.names.push_back("species " + std::to_string(task.UC[t]));
    m.keys.push_back(m.names.back());
    m.log_beta.push_back(task.Beta[task.UC[t]]);
    m.sd.push_back(0.0);
  }
  return m;
}

ModelComparison Compare(const synthetic::Recipe& data) {
  synthetic::Task one = Model(data, 3), two = Model(data, 4);
  // The order matters: the tests take index 0 as the 1:1 model and index 1 as the 1:2 model.
  return CompareModels({Figures(one, "1to1.json"), Figures(two, "1to2.json")});
}

TEST(ModelComparison, DataFromTheTwoComplexModelPreferItByEveryCriterion) {
  const ModelComparison c = Compare(Data(8.5, 11));
  ASSERT_EQ(c.models.size(), 2u);
  const ModelFigures &one = c.models[0], &two = c.models[1];
  EXPECT_LT(two.aic, one.aic);
  EXPECT_LT(two.aicc, one.aicc);
  EXPECT_LT(two.bic, one.bic);
  EXPECT_LT(two.sigma, one.sigma);
  ASSERT_EQ(c.tests.size(), 1u);
  EXPECT_EQ(c.tests[0].smaller, 0u);
  EXPECT_EQ(c.tests[0].larger, 1u);
  // The difference in fitted values, 22 - 11.
  EXPECT_EQ(c.tests[0].df1, 11);
  EXPECT_LT(c.tests[0].p, 1e-6);
  EXPECT_EQ(c.preferred, 1u);
  // rfind from position 0 compares the beginning only, leaving the printed p value open.
  EXPECT_EQ(c.verdict.rfind("prefer 1to2.json: lower AICc and BIC, F-test against 1to1.json p = ", 0), 0u) << c.verdict;
  const std::string table = ComparisonText(c);
  EXPECT_NE(table.find("F-test 1to1.json within 1to2.json: F(11, 178)"), std::string::npos) << table;
}

// A model whose fit failed is marked in the table, its values that are not
// numbers are shown as "-", and no F-test is made with it.
TEST(ModelComparison, TheTableMarksAFailedModelAndTestsNothingWithIt) {
  // The same data make the 1:2 model win in the test above, so preferring index 0 here can only
  // come from the failure.
  const synthetic::Recipe data = Data(8.5, 11);
  synthetic::Task one = Model(data, 3), two = Model(data, 4);
  ModelFigures failed = Figures(two, "1to2.json");
  failed.status = "failed";
  failed.failure = "the equilibrium of point 3 did not converge";
  failed.ssr = NAN;
  failed.criterion = NAN;
  for (double& sd : failed.sd) sd = NAN;
  const ModelComparison c = CompareModels({Figures(one, "1to1.json"), failed});
  EXPECT_EQ(c.preferred, 0u);
  const std::string table = ComparisonText(c);
  EXPECT_NE(table.find("FAILED"), std::string::npos) << table;
  EXPECT_NE(table.find(" ± "), std::string::npos) << table;
  EXPECT_EQ(table.find("nan"), std::string::npos) << table;
  EXPECT_EQ(table.find("+-"), std::string::npos) << table;
  EXPECT_EQ(table.find("F-test"), std::string::npos) << table;
}

TEST(ModelComparison, DataFromTheOneComplexModelDoNotPreferTheLargerModel) {
  // Several noise seeds, so that the result does not hang on one lucky draw.
  for (unsigned seed : {21u, 22u, 23u}) {
    const ModelComparison c = Compare(Data(NAN, seed));
    const ModelFigures &one = c.models[0], &two = c.models[1];
    EXPECT_LT(one.aicc, two.aicc) << seed;
    EXPECT_LT(one.bic, two.bic) << seed;
    EXPECT_EQ(c.preferred, 0u);
    EXPECT_GT(c.tests[0].p, 0.001) << seed;
    EXPECT_EQ(c.verdict.rfind("prefer 1to1.json: lower AICc and BIC", 0), 0u) << c.verdict;
  }
}

TEST(ModelComparison, CriteriaAndNesting) {
  ModelFigures m;
  m.measurements = 100;
  m.fitted = 4;
  m.dof = 96;
  m.ssr = 2.0;
  InformationCriteria(m);
  const double fit = 100.0 * std::log(0.02);
  // The penalty counts one parameter beyond the 4 fitted ones, as is usual for an estimated
  // variance: K = 5, so 2K = 10. The small-sample term of the next line is 2K(K + 1) / (n - K - 1)
  // = 60 / 94.
  EXPECT_NEAR(m.aic, fit + 10.0, 1e-12);
  EXPECT_NEAR(m.aicc, fit + 10.0 + 60.0 / 94.0, 1e-12);
  EXPECT_NEAR(m.bic, fit + 5.0 * std::log(100.0), 1e-12);
  // Sigma divides by dof, 96, without that extra parameter.
  EXPECT_NEAR(m.sigma, std::sqrt(2.0 / 96.0), 1e-15);

  // Nesting by stoichiometry: a species fixed in the smaller model may be
  // refined in the larger one, not the other way round.
  ModelFigures a, b;
  a.measurements = b.measurements = 100;
  a.fitted = 2;
  b.fitted = 3;
  a.species = {{1, 0}, {0, 1}, {1, 1}};
  b.species = {{1, 0}, {0, 1}, {1, 1}, {1, 2}};
  a.refined = {0, 0, 1};
  b.refined = {0, 0, 1, 1};
  EXPECT_TRUE(IsNested(a, b));
  EXPECT_FALSE(IsNested(b, a));
  // Species 2 is now refined in a but fixed in b.
  b.refined = {0, 0, 0, 1};
  EXPECT_FALSE(IsNested(a, b));
  // The flags are restored first, so that the refusal below comes from stoichiometry: a gains {1,
  // 2}, which b no longer has.
  b.refined = {0, 0, 1, 1};
  b.species[3] = {2, 1};
  a.species.push_back({1, 2});
  a.refined.push_back(0);
  EXPECT_FALSE(IsNested(a, b));
  b.measurements = 90;
  EXPECT_FALSE(IsNested(a, b));
}

}  // namespace
}  // namespace kvorn
