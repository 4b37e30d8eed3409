/*
 * Turns the arrays of a finished fit, or the table of a leave-one-out run, into a FitResults
 * record that holds its own copies. Both builders start from CommonResults, which checks shape and
 * pointers before it copies the task's data. A single fit then adds the model, the refined
 * constants with their uncertainties and the statistics, while a cross-validation adds its table
 * and variance. Matrices are stored row by row, and NaN stands for a figure that cannot be given.
 * In the pipeline LinearShifts::Restore() has to run first, because the model sum here applies the
 * averaging weights itself to the task's own measurements and factors.
 */
#include "report/fit_results.h"

#include <cmath>
#include <sstream>
#include <limits>
#include <stdexcept>

#include "report/layout.h"

namespace kvorn {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Widens each factor before a product is formed, so that sizes such as n times l are not computed
// in 32-bit integers.
std::size_t Z(long long v) { return static_cast<std::size_t>(v); }

void Require(bool ok, const std::string& what) {
  if (!ok) throw std::invalid_argument("results: " + what);
}

// A null array still gives a matrix of the full shape, filled with NaN, so readers can index it
// without asking whether the array existed.
ResultMatrix Copy(const double* values, std::int32_t rows, std::int32_t cols) {
  ResultMatrix out;
  out.rows = rows;
  out.cols = cols;
  const std::size_t count = Z(rows) * Z(cols);
  if (values != nullptr && count > 0) out.values.assign(values, values + count);
  else out.values.assign(count, kNaN);
  return out;
}

// The caller must pass a vector of exactly rows times cols values, already row by row; only the
// shape is attached here.
ResultMatrix CopyVector(const std::vector<double>& values, std::int32_t rows, std::int32_t cols) {
  ResultMatrix out;
  out.rows = rows;
  out.cols = cols;
  out.values = values;
  return out;
}

// What every result of a run has, single fit or cross-validation: the task's
// shape, its labels, the model and the property at the constants in Beta.
FitResults CommonResults(const FitProblem& P, const FitOptions& options, const TaskLabels& labels, bool with_model) {
  // The signs are tested before any size is computed, since a negative dimension would turn into a
  // huge std::size_t. No refined constants, fitted factors or free components is a valid task.
  Require(P.s > 0 && P.m > 0 && P.n > 0 && P.l > 0 && P.sv >= 0 && P.svl >= 0 && P.su >= 0,
          "a dimension of the problem is out of range");
  // Conc is needed only when the model is built, and UC and UP only when they have entries. The
  // optional arrays (MolConc, NonNeg, UV, VC, BPart) are not listed because each is tested for
  // null where it is used.
  Require(P.Beta != nullptr && P.Part != nullptr && (P.Conc != nullptr || !with_model) && P.Prop != nullptr &&
              P.V != nullptr &&
              P.TC != nullptr && (P.sv == 0 || P.UC != nullptr) && (P.svl == 0 || P.UP != nullptr),
          "an array of the problem is missing");
  FitResults r;
  r.s = P.s;
  r.m = P.m;
  r.n = P.n;
  r.l = P.l;
  r.sv = P.sv;
  r.svl = P.svl;
  r.su = P.su;
  r.metric = options.outlier_percent;
  r.method = options.method;
  // Conc holds activities and MolConc the molar concentrations exactly when
  // the correction applied; with Act 1 and a method that does not apply it,
  // Conc holds the concentrations and MolConc its start values.
  r.activity = ActivityApplies(P.Act, options.method) && P.MolConc != nullptr;
  r.labels = labels;

  // Starts as a plain copy of Beta; BuildFitResults later replaces the entries of the refined
  // species with their overall constants.
  r.log_beta.assign(P.Beta, P.Beta + P.s);
  if (P.sv > 0) r.refined_species.assign(P.UC, P.UC + P.sv);
  if (P.svl > 0) r.fitted_factor_species.assign(P.UP, P.UP + P.svl);
  if (P.NonNeg != nullptr)
    for (std::int32_t j : r.fitted_factor_species)
      if (P.NonNeg[j] != 0) r.nonnegative_species.push_back(j);
  r.intensity_factors = Copy(P.Part, P.s, P.l);
  r.stoichiometry = Copy(P.V, P.s, P.m);
  r.totals = Copy(P.TC, P.n, P.m);
  r.measured = Copy(P.Prop, P.n, P.l);
  // A cross-validation ends here: Conc was not required for it, so there is no model, no residuals
  // and no shares.
  if (!with_model) return r;

  r.concentrations = Copy(r.activity ? P.MolConc : P.Conc, P.n, P.s);
  if (r.activity) r.activities = Copy(P.Conc, P.n, P.s);

  // The property: the model uses the concentrations in Conc, as the fit does.
  r.fitted.rows = r.residuals.rows = P.n;
  r.fitted.cols = r.residuals.cols = P.l;
  r.fitted.values.resize(Z(P.n) * Z(P.l));
  r.residuals.values.resize(Z(P.n) * Z(P.l));
  for (std::int32_t p = 0; p < P.n; ++p)
    for (std::int32_t c = 0; c < P.l; ++c) {
      // With concentrations 0.001 and 0.003, factors 100 and 200 and weights of 1, the sum is 0.1
      // + 0.6 = 0.7; a measured 0.72 then leaves a residual of 0.02.
      double sum = 0.0;
      for (std::int32_t j = 0; j < P.s; ++j)
        sum += P.Conc[Z(p) * Z(P.s) + Z(j)] * P.Part[Z(j) * Z(P.l) + Z(c)] * labels.observed.Weight(Z(p), Z(j));
      const std::size_t at = Z(p) * Z(P.l) + Z(c);
      r.fitted.values[at] = sum;
      // Measured minus calculated, without the fit's weights; the weighted residuals are kept
      // apart in weighted_residuals.
      r.residuals.values[at] = P.Prop[at] - sum;
    }

  // Shares of each component with a given total.
  for (std::int32_t a = 0; a < P.m; ++a) {
    // A component listed in UV has no given total to take shares of, so it gets no entry in
    // shares. The entries therefore carry their component index and must not be looked up by
    // position.
    bool free_component = false;
    for (std::int32_t k = 0; k < P.su && P.UV != nullptr; ++k) free_component = free_component || P.UV[k] == a;
    if (free_component) continue;
    ComponentShareResult share;
    share.component = a;
    share.name = r.ComponentName(a);
    share.percent.rows = P.n;
    share.percent.cols = P.s;
    share.percent.values.assign(Z(P.n) * Z(P.s), 0.0);
    for (std::int32_t p = 0; p < P.n; ++p) {
      // Molar concentrations even when the fit worked with activities, because shares are a mass
      // balance.
      const double* c = r.concentrations.values.data() + Z(p) * Z(P.s);
      double total = 0.0;
      for (std::int32_t j = 0; j < P.s; ++j) {
        const double v = P.V[Z(j) * Z(P.m) + Z(a)];
        // Only positive coefficients make up the total. With coefficients 1, 2 and -1 at
        // concentrations 0.001, 0.002 and 0.001 the total is 0.005, and the shares are 20, 80 and
        // -20 percent.
        if (v > 0.0) total += v * c[j];
      }
      for (std::int32_t j = 0; j < P.s; ++j) {
        const double v = P.V[Z(j) * Z(P.m) + Z(a)];
        double& out = share.percent.values[Z(p) * Z(P.s) + Z(j)];
        // Written as a negation so that a NaN total is caught as well as zero; the whole row of
        // the point then becomes NaN. A species without the component keeps the 0 it was filled
        // with.
        if (!(total > 0.0)) out = kNaN;
        else if (v != 0.0) out = 100.0 * v * c[j] / total;
      }
    }
    r.shares.push_back(std::move(share));
  }
  return r;
}

std::string Trimmed(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

// The power of mol/l in each refined parameter's constant: species j's
// overall constant has 1 - sum_c V_jc (M^-1 for HG, M^-2 for HG2); a
// parameter tied to others (stepwise) takes what its row of VC leaves once
// the others are known. NaN where the rows do not settle it.
std::vector<double> ParameterExponents(const FitProblem& P) {
  const std::size_t sv = Z(P.sv);
  std::vector<double> e(sv, kNaN);
  if (P.V == nullptr || P.VC == nullptr || P.UC == nullptr) return e;
  // One pass may settle a parameter that an earlier row depends on, so the rows are gone through
  // up to sv times. For HG and HG2 with VC rows (1, 0) and (1, 1), the first row gives -1 and the
  // second -2 - (-1) = -1, the power of a stepwise constant.
  for (std::size_t pass = 0; pass < sv; ++pass)
    for (std::size_t r = 0; r < sv; ++r) {
      const std::size_t j = Z(P.UC[r]);
      double rest = 1.0;
      for (std::int32_t c = 0; c < P.m; ++c) rest -= P.V[j * Z(P.m) + Z(c)];
      std::size_t unknown = sv, count = 0;
      for (std::size_t t = 0; t < sv; ++t) {
        const double coefficient = P.VC[r * sv + t];
        if (coefficient == 0.0) continue;
        // NaN marks a power not yet settled; settled ones are moved to the other side of the
        // equation.
        if (std::isnan(e[t])) {
          unknown = t;
          ++count;
        } else {
          rest -= coefficient * e[t];
        }
      }
      // Solvable only with exactly one unknown. With several the row waits for a later pass, and
      // with none there is nothing left to set.
      if (count == 1) e[unknown] = rest / P.VC[r * sv + unknown];
    }
  return e;
}

// "M^-1", "M^-2", "M", "" (dimensionless) for a power of mol/l; empty also
// when the power is not known.
// VC[r][t], the identity when the problem has none.
double VCAt(const FitProblem& P, std::size_t r, std::size_t t) {
  return P.VC != nullptr ? P.VC[r * Z(P.sv) + t] : (r == t ? 1.0 : 0.0);
}

// The overall decimal log constant of refined species UC[k]:
// BPart_j + sum_t VC[k][t] Beta[UC[t]].
double OverallLogBeta(const FitProblem& P, std::int32_t k) {
  const std::size_t sv = Z(P.sv);
  const std::size_t j = Z(P.UC[k]);
  double v = P.BPart != nullptr ? P.BPart[j] : 0.0;
  // For a second step with VC row (1, 1), no offset and Beta values 3 and 2, the overall constant
  // is 5.
  for (std::size_t t = 0; t < sv; ++t) v += VCAt(P, Z(k), t) * P.Beta[Z(P.UC[t])];
  return v;
}

// What refined parameter k is: the overall constant (VC row k the unit
// vector, no offset), a stepwise log K (the task says so), no parameter of
// its own (VC column k 0), or a combination.
std::string ParameterKind(const FitProblem& P, const TaskLabels& labels, std::int32_t k) {
  const std::size_t sv = Z(P.sv);
  const std::size_t j = Z(P.UC[k]);
  bool unit = P.BPart == nullptr || P.BPart[j] == 0.0, used = false;
  for (std::size_t t = 0; t < sv; ++t) {
    // Row k tells how species k's constant is composed, while column k tells whether parameter k
    // enters any constant at all. The comparisons are exact, so a coefficient merely close to 1
    // makes a combination.
    unit = unit && VCAt(P, Z(k), t) == (t == Z(k) ? 1.0 : 0.0);
    used = used || VCAt(P, t, Z(k)) != 0.0;
  }
  // Tested first, so a parameter that enters no constant is "none" even if the task calls it
  // stepwise.
  if (!used) return "none";
  if (j < labels.stepwise_from.size() && labels.stepwise_from[j] >= 0) return "stepwise";
  return unit ? "overall" : "combination";
}

// Declared ahead because Parameter() needs it before its definition.
std::string MolarUnit(double exponent);

// Describes the parameter as it was refined, that is Beta itself, whereas BuildFitResults derives
// the overall constant from it. With value 5, sd 0.1 and 10 degrees of freedom the limits are 5 ±
// 0.22281; a NaN t makes both limits NaN.
ParameterResult Parameter(const FitProblem& P, const TaskLabels& labels, const ResultMatrix& covariance,
                          std::int32_t k, double exponent, double t) {
  ParameterResult p;
  const std::size_t j = Z(P.UC[k]);
  p.kind = ParameterKind(P, labels, k);
  if (p.kind == "stepwise") p.from = labels.stepwise_from[j];
  p.value = P.Beta[j];
  p.sd = std::sqrt(covariance.at(k, k));
  p.low95 = p.value - t * p.sd;
  p.high95 = p.value + t * p.sd;
  p.K = std::pow(10.0, p.value);
  p.K_unit = MolarUnit(exponent);
  return p;
}

// An exponent of -2 gives "M^-2". An unsettled (NaN) power and a dimensionless constant both give
// an empty text.
std::string MolarUnit(double exponent) {
  if (!std::isfinite(exponent) || exponent == 0.0) return "";
  if (exponent == 1.0) return "M";
  std::ostringstream out;
  out << "M^" << exponent;
  return out.str();
}

}  // namespace

double StudentT95(double df) {
  // Also catches NaN. The NaN returned carries through to every confidence limit built on it.
  if (!(df >= 1.0)) return kNaN;
  static constexpr double kTable[30] = {12.7062, 4.3027, 3.1824, 2.7764, 2.5706, 2.4469, 2.3646, 2.3060,
                                        2.2622,  2.2281, 2.2010, 2.1788, 2.1604, 2.1448, 2.1314, 2.1199,
                                        2.1098,  2.1009, 2.0930, 2.0860, 2.0796, 2.0739, 2.0687, 2.0639,
                                        2.0595,  2.0555, 2.0518, 2.0484, 2.0452, 2.0423};
  // A fractional df is cut to the integer below, which errs towards the wider interval: 10.7 reads
  // entry 9, 2.2281. The bound of 31 keeps the index within the 30 entries.
  if (df < 31.0) return kTable[static_cast<int>(df) - 1];
  // The expansion of the t quantile in powers of 1/df around the normal one.
  const double z = 1.959963984540054, z2 = z * z;
  const double z3 = z2 * z, z5 = z3 * z2, z7 = z5 * z2, z9 = z7 * z2;
  const double g1 = (z3 + z) / 4.0;
  const double g2 = (5.0 * z5 + 16.0 * z3 + 3.0 * z) / 96.0;
  const double g3 = (3.0 * z7 + 19.0 * z5 + 17.0 * z3 - 15.0 * z) / 384.0;
  const double g4 = (79.0 * z9 + 776.0 * z7 + 1482.0 * z5 - 1920.0 * z3 - 945.0 * z) / 92160.0;
  const double v = 1.0 / df;
  // Nested evaluation in 1/df. At df 31 the first two corrections add about 0.0765 and 0.0029 to
  // 1.9600, giving 2.0395, which continues the table's 2.0423 at 30.
  return z + v * (g1 + v * (g2 + v * (g3 + v * g4)));
}

std::string FitResults::SpeciesName(std::int32_t j) const {
  if (j >= 0 && static_cast<std::size_t>(j) < labels.species.size() && !labels.species[Z(j)].empty())
    return labels.species[Z(j)];
  return "species " + std::to_string(j);
}

std::string FitResults::ComponentName(std::int32_t a) const {
  if (a >= 0 && static_cast<std::size_t>(a) < labels.components.size() && !labels.components[Z(a)].empty())
    return labels.components[Z(a)];
  return "component " + std::to_string(a);
}

// Gives texts such as "HG (1 H, 1 G)"; components with coefficient 0 are left out.
std::string FitResults::SpeciesFormula(std::int32_t j) const {
  std::string parts;
  for (std::int32_t a = 0; a < m; ++a) {
    const double v = stoichiometry.at(j, a);
    if (v == 0.0) continue;
    if (!parts.empty()) parts += ", ";
    const bool named = static_cast<std::size_t>(a) < labels.components.size() && !labels.components[Z(a)].empty();
    parts += Trimmed(v);
    parts += ' ';
    parts += named ? labels.components[Z(a)] : ComponentName(a);
  }
  std::string out = SpeciesName(j);
  out += " (";
  out += parts.empty() ? std::string("no component") : parts;
  out += ')';
  return out;
}

RunOutcomeResult OutcomeResult(const FitOutcome& outcome, double criterion, double scale) {
  RunOutcomeResult o;
  o.term = static_cast<std::int32_t>(outcome.termination);
  // A termination code without a message leaves the text at its default.
  if (const char* message = TerminationMessage(outcome.termination)) o.termination = message;
  o.converged = outcome.converged();
  o.iterations = outcome.iterations;
  o.evaluations = outcome.evaluations;
  o.criterion_only_evaluations = outcome.cost_evaluations;
  o.criterion = criterion;
  o.scale = scale;
  o.status = outcome.StatusWord();
  // The reason is copied only for an outcome that is not usable, so a usable one keeps failure at
  // its default.
  if (!outcome.usable()) o.failure = outcome.reason;
  return o;
}

FitResults BuildFitResults(const FitProblem& P, const FitOptions& options, const ReportStatistics& st,
                           const TaskLabels& labels, const FitOutcome& outcome) {
  // The vectors in the statistics are copied below under the problem's dimensions, so the two must
  // agree.
  Require(st.s == P.s && st.n == P.n && st.l == P.l && st.sv == P.sv,
          "the statistics were computed for other dimensions than the problem's");
  FitResults r = CommonResults(P, options, labels, true);
  const std::int32_t sv = P.sv;

  r.outcome = OutcomeResult(outcome, P.Crit, P.Scale);

  r.covariance = CopyVector(st.covariance, sv, sv);
  r.correlation.rows = r.correlation.cols = sv;
  r.correlation.values.assign(Z(sv) * Z(sv), kNaN);
  for (std::int32_t i = 0; i < sv; ++i)
    for (std::int32_t k = 0; k < sv; ++k) {
      // Variances 0.04 and 0.01 with covariance 0.012 give 0.012 / 0.02 = 0.6. A zero or NaN
      // variance leaves NaN, on the diagonal too.
      const double d = std::sqrt(r.covariance.at(i, i) * r.covariance.at(k, k));
      r.correlation.values[Z(i) * Z(sv) + Z(k)] = d > 0.0 ? r.covariance.at(i, k) / d : kNaN;
    }

  const double t = StudentT95(st.df);
  const std::vector<double> exponents = ParameterExponents(P);
  for (std::int32_t k = 0; k < sv; ++k) {
    RefinedResult c;
    c.species = P.UC[k];
    c.name = static_cast<std::size_t>(c.species) < labels.species.size() ? labels.species[Z(c.species)] : "";
    c.parameter = Parameter(P, labels, r.covariance, k, exponents[Z(k)], t);
    // Differs from the parameter's own power when the parameter is stepwise: the overall constant
    // of HG2 has M^-2, its second step M^-1.
    double rest = P.V != nullptr ? 1.0 : kNaN;  // the overall constant's power of mol/l
    for (std::int32_t a = 0; a < P.m && P.V != nullptr; ++a) rest -= P.V[Z(c.species) * Z(P.m) + Z(a)];
    c.K_unit = MolarUnit(rest);
    c.log_beta = OverallLogBeta(P, k);
    // Propagates the full covariance through row k of VC. For row (1, 1) with variances 0.04 and
    // 0.01 and covariance 0.012 it is 0.04 + 0.01 + 2 * 0.012 = 0.074. Zero coefficients are
    // skipped, so a NaN or infinite entry of an unrelated parameter cannot spread through a
    // product with 0.
    double variance = 0.0;
    for (std::int32_t i = 0; i < sv; ++i)
      for (std::int32_t u = 0; u < sv; ++u) {
        const double a = VCAt(P, Z(k), Z(i)), b = VCAt(P, Z(k), Z(u));
        if (a != 0.0 && b != 0.0) variance += a * r.covariance.at(i, u) * b;
      }
    c.sd = std::sqrt(variance);
    c.low95 = c.log_beta - t * c.sd;
    c.high95 = c.log_beta + t * c.sd;
    c.K = std::pow(10.0, c.log_beta);
    // First-order propagation from the logarithm: log beta 3 with sd 0.01 gives 1000 * 2.3026 *
    // 0.01, about 23.
    c.K_sd = c.K * std::log(10.0) * c.sd;
    // The limits are the transformed limits of the logarithm, so they lie unevenly around K and do
    // not follow from K_sd.
    c.K_low95 = std::pow(10.0, c.low95);
    c.K_high95 = std::pow(10.0, c.high95);
    // Written to the record only. P.Beta must keep the refined parameters, since OverallLogBeta
    // reads them again for the species still to come.
    r.log_beta[Z(c.species)] = c.log_beta;
    r.refined.push_back(c);
  }

  r.weighted_residuals = CopyVector(st.residuals, P.n, P.l);

  FitStatisticsResult s;
  s.ssr = st.ssr;
  s.df = st.df;
  s.residual_variance = st.residual_variance;
  s.sigma = std::sqrt(st.residual_variance);
  s.huber_variance = st.huber_variance;
  s.mean = st.mean;
  s.m2 = st.m2;
  s.m3 = st.m3;
  s.m4 = st.m4;
  s.skewness = st.skewness;
  s.kurtosis = st.kurtosis;
  s.chi_observed = st.chi_observed;
  s.chi_theoretical = st.chi_theoretical;
  s.chi_dof = st.dof_is_integer ? static_cast<double>(st.dof_integer) : st.dof_real;
  s.point_mean = st.point_mean;
  s.point_abs_mean = st.point_abs_mean;
  s.channel_mean = st.channel_mean;
  s.channel_abs_mean = st.channel_abs_mean;
  s.general_mean = st.general_mean;
  s.general_abs_mean = st.general_abs_mean;
  s.singular_values = st.singular_values;
  s.singular_vectors = CopyVector(st.singular_vectors, sv, sv);
  s.multiple_correlation = st.multiple_correlation;
  s.partial_correlation = CopyVector(st.partial_correlation, sv, sv);
  r.statistics = std::move(s);
  return r;
}

FitResults BuildCrossValidationResults(const FitProblem& P, const FitOptions& options, const TaskLabels& labels,
                                       std::span<const double> held_out, std::span<const double> refined,
                                       double variance, const FitOutcome& outcome) {
  FitResults r = CommonResults(P, options, labels, false);
  // Copy() takes its lengths from the problem, so the spans must have exactly that many values;
  // with no refined constants an empty span is right.
  Require(held_out.size() == Z(P.n) * Z(P.l) && refined.size() == Z(P.n) * Z(P.sv),
          "the cross-validation table does not match the problem's shape");
  r.cross = true;
  r.outcome = OutcomeResult(outcome, P.Crit, P.Scale);
  // Only an otherwise usable outcome is turned into a failure here, so the reason of a fit that
  // failed earlier is not overwritten.
  if (outcome.usable() && !std::isfinite(variance)) {
    r.outcome.status = "failed";
    r.outcome.failure = "the cross-validation variance is not a finite number";
  }
  CrossValidationResult cv;
  cv.held_out = Copy(held_out.data(), P.n, P.l);
  cv.refined = Copy(refined.data(), P.n, P.sv);
  cv.variance = variance;
  r.cross_validation = std::move(cv);
  return r;
}

}  // namespace kvorn
