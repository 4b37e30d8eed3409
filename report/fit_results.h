// Everything a finished Run leaves, as plain data: built once after the fit
// (or the leave-one-out cross-validation) from the problem as the fit left
// it, and read by the results file, the workbook's Summary sheet and the
// charts. Nothing here reads a spreadsheet cell.
//
// Matrices are row-major with their shape beside them. Indices of species,
// components, points and channels are 0-based, in the task's order. Names and
// axes come from the task's labels and may be empty (readers then show
// indices).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/fit_outcome.h"
#include "engine/fit_records.h"
#include "report/emf_results.h"
#include "report/statistics.h"
#include "report/task_labels.h"
#include "report/uncertainty_results.h"

namespace kvorn {

// A row-major matrix of doubles: rows x cols values.
struct ResultMatrix {
  std::int32_t rows = 0;
  std::int32_t cols = 0;
  std::vector<double> values;  // rows * cols, value (r, c) at c + cols * r
  double at(std::int32_t r, std::int32_t c) const {
    return values[static_cast<std::size_t>(c) + static_cast<std::size_t>(cols) * static_cast<std::size_t>(r)];
  }
};

// The refined parameter of a species, when it is not the species' overall
// constant itself.
struct ParameterResult {
  // "overall": the parameter is log_beta; "stepwise": log K, the species'
  // log beta is that of `from` plus it; "combination": the species' log beta
  // is an offset plus a combination of parameters (VC, BPart); "none": the
  // species follows others and has no parameter of its own.
  std::string kind = "overall";
  std::int32_t from = -1;  // stepwise: the species it is built on
  double value = 0.0;      // the parameter (Beta[UC[k]], decimal logarithm)
  double sd = 0.0;         // its standard deviation: root of the covariance diagonal
  double low95 = 0.0, high95 = 0.0;  // value -+ t * sd
  double K = 0.0;          // 10^value
  std::string K_unit;      // the unit of K, as for RefinedResult
};

// One refined constant.
struct RefinedResult {
  std::int32_t species = 0;  // its index in the task's species order (UC[k])
  std::string name;          // the species name, empty when the task names none
  // Decimal logarithm of the species' overall formation constant, always:
  // BPart_j + sum_t VC[k][t] Beta[UC[t]].
  double log_beta = 0.0;
  // Standard deviation of log_beta: the root of VC_k Cov VC_k^T.
  double sd = 0.0;
  ParameterResult parameter;  // the refined parameter behind it
  // 95 % interval of log_beta: log_beta -+ t * sd with Student's t for the
  // degrees of freedom of the fit; both NaN when the fit has none.
  double low95 = 0.0, high95 = 0.0;
  double K = 0.0;     // 10^log_beta, in mol/l-based units (K_unit)
  double K_sd = 0.0;  // K ln(10) sd, the first-order standard deviation of K
  double K_low95 = 0.0, K_high95 = 0.0;  // 10^low95, 10^high95
  // The unit of K, a power of mol/l: "M^-1" for HG, "M^-2" for HG2; empty
  // for a dimensionless constant. Totals are always held in mol/l, so K
  // is mol/l-based whatever unit the task was written in.
  std::string K_unit;
};

// How the run ended.
struct RunOutcomeResult {
  std::int32_t term = 0;      // termination code (1 gradient, 2 step, 3 iteration limit, 4 line search, 0 none)
  std::string termination;    // the report's termination message, empty for code 0
  bool converged = false;     // term is 1 or 2: the fit stopped at what looks like a minimum
  std::int32_t iterations = -1;  // evaluations of the minimiser; -1 when not known
  // Evaluations of the criterion, the final one included, and of them those
  // of the criterion alone (trial points without derivatives); -1 when not known.
  std::int32_t evaluations = -1, criterion_only_evaluations = -1;
  double criterion = 0.0;     // the robust criterion at the end
  double scale = 0.0;         // Huber's scale sigma of the robust fit
  std::string status;         // "success", "not converged" or "failed"
  std::string failure;        // what failed, in words; empty unless status is "failed"
};

// The statistics of the report, in the report's terms.
struct FitStatisticsResult {
  double ssr = 0.0;                  // sum of the squares of the weighted residuals
  std::int32_t df = 0;               // (n - svl) l - sv
  double residual_variance = 0.0;    // ssr / df
  double sigma = 0.0;                // root of residual_variance: sd of a measurement of weight 1
  double huber_variance = 0.0;       // scale^2
  double mean = 0.0, m2 = 0.0, m3 = 0.0, m4 = 0.0;  // mean and central moments of the residuals
  double skewness = 0.0, kurtosis = 0.0;
  double chi_observed = 0.0, chi_theoretical = 0.0;
  double chi_dof = 0.0;              // degrees of freedom of the chi-square test (integral with Metric 0)
  std::vector<double> point_mean, point_abs_mean;      // n
  std::vector<double> channel_mean, channel_abs_mean;  // l
  double general_mean = 0.0, general_abs_mean = 0.0;
  std::vector<double> singular_values;   // sv, of the information matrix
  ResultMatrix singular_vectors;         // sv x sv, column k belongs to value k
  std::vector<double> multiple_correlation;  // sv
  ResultMatrix partial_correlation;      // sv x sv, lower triangle with diagonal
};

// The percentages of one component over the species, at every point.
struct ComponentShareResult {
  std::int32_t component = 0;
  std::string name;
  // n x s: 100 V(j, a) c(p, j) / sum over species k with V(k, a) > 0 of
  // V(k, a) c(p, k). Species without the component hold 0; a negative
  // coefficient (a proton given off) gives a negative share. NaN where the
  // component is absent at the point.
  ResultMatrix percent;
};

// The leave-one-out table.
struct CrossValidationResult {
  ResultMatrix held_out;  // n x l: residuals of each point at the constants fitted without it
  ResultMatrix refined;   // n x sv: the refined log constants fitted without point p
  double variance = 0.0;  // sum of held_out^2 / ((n - svl) l - sv)
};

struct FitResults {
  bool cross = false;  // a cross-validation (else a single fit)
  std::int32_t s = 0, m = 0, n = 0, l = 0, sv = 0, svl = 0, su = 0;
  std::int32_t metric = 0;  // percent of outliers, 0 least squares
  FitMethod method = FitMethod::Newton;  // the minimisation method
  bool activity = false;    // whether the activity correction applied (ActivityApplies), not only asked for
  TaskLabels labels;

  RunOutcomeResult outcome;

  std::vector<double> log_beta;         // s, every species' decimal log constant as the run left it
  std::vector<std::int32_t> refined_species;  // UC, sv
  std::vector<RefinedResult> refined;   // sv (empty for a cross-validation)
  ResultMatrix covariance;              // sv x sv
  ResultMatrix correlation;             // sv x sv, symmetric, from the covariance

  std::vector<std::int32_t> fitted_factor_species;  // UP, svl
  std::vector<std::int32_t> nonnegative_species;    // those of UP whose factors were held at 0 or above (NonNeg)
  ResultMatrix intensity_factors;       // s x l (Part)
  ResultMatrix stoichiometry;           // s x m (V)
  ResultMatrix totals;                  // n x m (TC)

  ResultMatrix concentrations;          // n x s, mol/l (with activities: molar concentrations)
  ResultMatrix activities;              // n x s when the activity correction applied, else empty
  std::vector<ComponentShareResult> shares;  // one per component with a given total

  ResultMatrix measured;           // n x l, the property as given
  ResultMatrix fitted;             // n x l, sum_j c(p, j) Part(j, c) with the concentrations of the model
  ResultMatrix residuals;          // n x l, measured - fitted
  ResultMatrix weighted_residuals; // n x l, the report's weighted discrepancies

  std::optional<FitStatisticsResult> statistics;  // single fit only
  std::optional<CrossValidationResult> cross_validation;
  // Single fit: determinability, and the profile intervals, bootstrap and
  // influence the task asked for. Empty for a cross-validation.
  std::optional<FitUncertainty> uncertainty;
  // The emf of potentiometric titrations (report/emf_results.h); empty
  // for a task without them.
  std::optional<EmfResults> emf;

  // The display name of a species, component: the task's name or "species j".
  std::string SpeciesName(std::int32_t j) const;
  std::string ComponentName(std::int32_t a) const;
  // The species in words: "HL (1 H, 1 L)", or "species 2 (V row 1 0)".
  std::string SpeciesFormula(std::int32_t j) const;
};

// The outcome of the results record from the engine's verdict: termination
// code and message, convergence, iterations, status and failure; criterion
// and scale as the fit left them.
RunOutcomeResult OutcomeResult(const FitOutcome& outcome, double criterion, double scale);

// The results of a single fit, its outcome from the engine's verdict.
FitResults BuildFitResults(const FitProblem& problem, const FitOptions& options, const ReportStatistics& statistics,
                           const TaskLabels& labels, const FitOutcome& outcome);

// The results of a cross-validation: the task's inputs, the held-out
// residuals (n x l), the refined constants fitted without each point
// (n x sv) and the variance. No single fit is made, so the concentrations,
// shares, fitted property and residuals stay empty.
FitResults BuildCrossValidationResults(const FitProblem& problem, const FitOptions& options, const TaskLabels& labels,
                                       std::span<const double> held_out, std::span<const double> refined,
                                       double variance, const FitOutcome& outcome);

// The two-sided 95 % quantile of Student's t for `df` degrees of freedom
// (1.96 in the limit); NaN for df < 1.
double StudentT95(double df);

}  // namespace kvorn
