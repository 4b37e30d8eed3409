// The answer in words: the units of K from a species' stoichiometry, K as a
// chemist writes it, and the outcome line of each way a fit can end.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "engine/fit_records.h"
#include "report/constant_text.h"

namespace kvorn {
namespace {

TEST(ConstantText, TheUnitOfKFollowsTheStoichiometry) {
  const struct {
    double power;
    const char* unit;
  } cases[] = {{-1, "M⁻¹"}, {-2, "M⁻²"}, {-12, "M⁻¹²"}, {0, ""}, {1, "M"}, {2, "M²"}, {-0.5, "M^(-0.5)"}};
  for (const auto& c : cases) EXPECT_EQ(UnitOfPower(c.power), c.unit) << c.power;

  // HG2 from H and 2 G: M⁻²; OH⁻ as H taken away ({"H": -1}) carries M²; a
  // free component's own species (1 H) none.
  FitResults r;
  r.s = 3;
  r.m = 2;
  r.stoichiometry = {3, 2, {1, 2, -1, 0, 1, 0}};
  EXPECT_EQ(OverallUnit(r, 0), "M⁻²");
  EXPECT_EQ(OverallUnit(r, 1), "M²");
  EXPECT_EQ(OverallUnit(r, 2), "");
}

TEST(ConstantText, MagnitudesHaveFourSignificantDigits) {
  const struct {
    double value;
    const char* shown;
  } cases[] = {{15594.3, "1.559 × 10⁴"}, {99995.0, "1.000 × 10⁵"}, {0.50123, "0.5012"}, {2.5e-7, "2.500 × 10⁻⁷"},
               {1234.56, "1235"},        {0.01, "0.01000"},        {0.0, "0"},          {std::nan(""), "NaN"}};
  for (const auto& c : cases) EXPECT_EQ(Magnitude(c.value), c.shown) << c.value;
}

TEST(ConstantText, TheOutcomeLineSaysHowTheFitEnded) {
  FitResults r;
  r.sv = 1;
  r.outcome.iterations = 7;
  const struct {
    std::int32_t term;
    const char* status;
    const char* starts;
  } cases[] = {{kTermGradient, "success", "Converged after 7 iterations: the scaled gradient"},
               {kTermStep, "success", "Converged after 7 iterations: the steps became shorter"},
               {kTermIterLimit, "not converged", "Not converged: stopped at the iteration limit (IterMax) after 7"},
               {kTermLineSearch, "not converged", "Not converged: the line search found no better point"},
               {kTermGradient, "failed", "The fit failed: the covariance is not a finite number."}};
  for (const auto& c : cases) {
    r.outcome.term = c.term;
    r.outcome.status = c.status;
    r.outcome.failure = "the covariance is not a finite number";
    EXPECT_EQ(OutcomeLine(r).rfind(c.starts, 0), 0u) << OutcomeLine(r);
    EXPECT_EQ(OutcomeLine(r).back(), '.');
  }
  r.sv = 0;
  r.outcome.status = "success";
  EXPECT_EQ(OutcomeLine(r).rfind("Evaluated: nothing was refined", 0), 0u);
}

}  // namespace
}  // namespace kvorn
