// Choosing between models of the same data: the information criteria of each
// fit, the F-test of every nested pair, and a verdict naming the preferred
// model and why.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kvorn {

// One fitted model, as the comparison reads it.
struct ModelFigures {
  std::string name;                   // the task file as given
  std::int32_t term = 0;              // termination code of its fit
  std::string status;                 // its outcome: "success", "not converged", "failed" (empty: not known)
  std::string failure;                // what failed, in words, when it failed
  std::int32_t measurements = 0;      // N = n * l
  std::int32_t fitted = 0;            // refined constants plus fitted intensity factors: sv + svl * l
  std::int32_t dof = 0;               // N - fitted
  double ssr = 0.0;                   // weighted sum of squared residuals
  double criterion = 0.0;             // the minimiser's criterion
  double loo_rms = 0.0;               // rms of the leave-one-out held-out residuals (NaN: not computed)
  std::vector<std::string> names;     // refined parameter names
  std::vector<std::string> keys;      // per refined parameter: its species' stoichiometric row, as text (matches across models)
  std::vector<double> log_beta, sd;   // refined constants and their standard deviations
  std::vector<std::vector<double>> species;  // stoichiometric rows of every species (for nesting)
  std::vector<std::uint8_t> refined;         // per species: its constant is refined
  // Filled by CompareModels:
  double sigma = 0.0;                 // sqrt(ssr / dof)
  double aic = 0.0, aicc = 0.0, bic = 0.0;  // with k = fitted + 1 (the variance)
};

// The F-test of a model against a larger one that contains it.
struct NestedTest {
  std::size_t smaller = 0, larger = 0;  // indices into the models
  std::int32_t df1 = 0, df2 = 0;        // extra parameters; dof of the larger model
  double f = 0.0;
  double p = 0.0;                       // P(F(df1, df2) > f)
};

struct ModelComparison {
  std::vector<ModelFigures> models;
  std::vector<NestedTest> tests;
  // The model of lowest AICc among those whose fit succeeded; models.size()
  // when none is preferred (no fit succeeded, or the best are equal).
  std::size_t preferred = 0;
  // "prefer B.json: lower AICc and BIC, F-test p = ...", or "no preference:
  // ..."; the models left out of the choice are named after it.
  std::string verdict;
  // The models whose fit failed or did not converge: never preferred.
  std::vector<std::size_t> excluded;
  bool has_preference() const { return preferred < models.size(); }
};

// Akaike's and Schwarz's criteria from the concentrated likelihood of
// least squares: AIC = N ln(SSR / N) + 2k, AICc = AIC + 2k(k + 1) / (N - k - 1),
// BIC = N ln(SSR / N) + k ln N, k = fitted + 1.
void InformationCriteria(ModelFigures& model);

// Whether `smaller` is nested in `larger`: every species of the smaller model
// occurs in the larger one (same stoichiometric row), every constant the
// smaller refines the larger refines too, and the larger fits more.
bool IsNested(const ModelFigures& smaller, const ModelFigures& larger);

// Fills the criteria, tests every nested pair, and words the verdict.
ModelComparison CompareModels(std::vector<ModelFigures> models);

// The table for a terminal: one column per model, then the F-tests and the verdict.
std::string ComparisonText(const ModelComparison& comparison);

}  // namespace kvorn
