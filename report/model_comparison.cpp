#include "report/model_comparison.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "engine/probability.h"

namespace kvorn {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::string Format(const char* format, double v) {
  char text[64];
  std::snprintf(text, sizeof text, format, v);
  return text;
}

// Pads to `width` characters (UTF-8 sequences count as one).
std::string Cell(const std::string& text, std::size_t width) {
  std::size_t length = 0;
  for (unsigned char ch : text)
    if ((ch & 0xC0) != 0x80) ++length;
  return length >= width ? text + " " : text + std::string(width - length, ' ');
}

// The index of the smallest value among the candidates (the first among
// equals); NaN never wins.
template <class Get>
std::size_t Lowest(const std::vector<ModelFigures>& models, const std::vector<std::size_t>& candidates, Get get) {
  std::size_t best = candidates.front();
  for (std::size_t i : candidates)
    if (get(models[i]) < get(models[best]) || std::isnan(get(models[best]))) best = i;
  return best;
}

// A model may be preferred only when its fit succeeded (a status that is not
// known counts as success: figures made without a fit's verdict).
bool Eligible(const ModelFigures& m) { return m.status.empty() || m.status == "success"; }

// "b.json (failed: ...)", "c.json (did not converge)".
std::string ExcludedText(const ModelComparison& c) {
  std::string text;
  for (std::size_t i : c.excluded) {
    const ModelFigures& m = c.models[i];
    text += (text.empty() ? "" : "; ") + m.name +
            (m.status == "failed" ? " (its fit failed: " + m.failure + ")" : " (its fit did not converge)");
  }
  return text;
}

// Criteria equal to within rounding: identical models tie.
bool Equal(double a, double b) { return std::fabs(a - b) <= 1e-9 * std::fmax(1.0, std::fabs(a)); }

std::string PValue(double p) { return p < 1e-4 ? Format("%.1e", p) : Format("%.4f", p); }

// Another candidate with the AICc and BIC of the best: no preference (the
// verdict says so). Returns whether it did.
bool Tied(ModelComparison& c, const std::vector<std::size_t>& candidates, std::size_t best,
          const std::string& left_out) {
  for (std::size_t i : candidates)
    if (i != best && Equal(c.models[i].aicc, c.models[best].aicc) && Equal(c.models[i].bic, c.models[best].bic)) {
      c.preferred = c.models.size();
      c.verdict = "no preference: " + c.models[best].name + " and " + c.models[i].name + " have equal AICc and BIC" +
                  left_out;
      return true;
    }
  return false;
}

}  // namespace

void InformationCriteria(ModelFigures& m) {
  const double N = m.measurements;
  const double k = m.fitted + 1.0;
  m.sigma = m.dof > 0 ? std::sqrt(m.ssr / m.dof) : kNaN;
  const double fit = N * std::log(m.ssr / N);
  m.aic = fit + 2.0 * k;
  m.aicc = N - k - 1.0 > 0.0 ? m.aic + 2.0 * k * (k + 1.0) / (N - k - 1.0) : kNaN;
  m.bic = fit + k * std::log(N);
}

bool IsNested(const ModelFigures& a, const ModelFigures& b) {
  if (a.fitted >= b.fitted || a.measurements != b.measurements) return false;
  for (std::size_t i = 0; i < a.species.size(); ++i) {
    bool found = false;
    for (std::size_t j = 0; j < b.species.size() && !found; ++j)
      found = a.species[i] == b.species[j] && (!a.refined[i] || b.refined[j]);
    if (!found) return false;
  }
  return true;
}

ModelComparison CompareModels(std::vector<ModelFigures> models) {
  ModelComparison c;
  c.models = std::move(models);
  for (ModelFigures& m : c.models) InformationCriteria(m);
  const std::size_t count = c.models.size();
  for (std::size_t a = 0; a < count; ++a)
    for (std::size_t b = 0; b < count; ++b) {
      if (a == b || !IsNested(c.models[a], c.models[b])) continue;
      const ModelFigures& small = c.models[a];
      const ModelFigures& large = c.models[b];
      NestedTest t;
      t.smaller = a;
      t.larger = b;
      t.df1 = large.fitted - small.fitted;
      t.df2 = large.dof;
      t.f = ((small.ssr - large.ssr) / t.df1) / (large.ssr / t.df2);
      t.p = t.df2 > 0 ? FUpperTail(t.f, t.df1, t.df2) : kNaN;
      c.tests.push_back(t);
    }
  if (count == 0) return c;

  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < count; ++i) (Eligible(c.models[i]) ? candidates : c.excluded).push_back(i);
  const std::string left_out = c.excluded.empty() ? "" : "; not considered: " + ExcludedText(c);
  if (candidates.empty()) {
    c.preferred = count;
    c.verdict = "no preference: no model's fit succeeded" + left_out;
    return c;
  }
  const std::size_t by_aicc = Lowest(c.models, candidates, [](const ModelFigures& m) { return m.aicc; });
  const std::size_t by_bic = Lowest(c.models, candidates, [](const ModelFigures& m) { return m.bic; });
  const std::size_t by_loo = Lowest(c.models, candidates, [](const ModelFigures& m) { return m.loo_rms; });
  if (Tied(c, candidates, by_aicc, left_out)) return c;
  c.preferred = by_aicc;
  const ModelFigures& best = c.models[by_aicc];
  std::string why = by_bic == by_aicc ? "lowest AICc and BIC" : "lowest AICc (BIC prefers " + c.models[by_bic].name + ")";
  if (count == 2) why = by_bic == by_aicc ? "lower AICc and BIC" : "lower AICc (BIC prefers " + c.models[by_bic].name + ")";
  const auto tied = std::count_if(candidates.begin(), candidates.end(), [&](std::size_t i) {
    return c.models[i].loo_rms == c.models[by_loo].loo_rms;
  });
  if (!std::isnan(c.models[by_loo].loo_rms) && tied == 1) {
    if (by_loo == by_aicc)
      why += count == 2 ? ", lower leave-one-out prediction error" : ", lowest leave-one-out prediction error";
    else
      why += ", though " + c.models[by_loo].name + " predicts left-out points better";
  }
  if (candidates.size() == 1) why = "the only model whose fit succeeded";
  for (const NestedTest& t : c.tests) {
    if (!Eligible(c.models[t.smaller]) || !Eligible(c.models[t.larger])) continue;
    if (t.larger == by_aicc)
      why += ", F-test against " + c.models[t.smaller].name + " p = " + PValue(t.p);
    else if (t.smaller == by_aicc)
      why += ", F-test of the extra parameters of " + c.models[t.larger].name + " p = " + PValue(t.p);
  }
  c.verdict = "prefer " + best.name + ": " + why + left_out;
  return c;
}

std::string ComparisonText(const ModelComparison& c) {
  std::size_t width = 20;
  for (const ModelFigures& m : c.models) width = std::max(width, m.name.size() + 2);
  const std::size_t label = 26;
  std::string text = Cell("", label);
  for (const ModelFigures& m : c.models) text += Cell(m.name, width);
  text += "\n";
  auto row = [&](const std::string& name, auto value) {
    text += Cell(name, label);
    for (const ModelFigures& m : c.models) text += Cell(value(m), width);
    text += "\n";
  };
  // A value that is not a number (a failed fit) is shown as "-".
  auto shown = [](const char* format, double v) { return std::isfinite(v) ? Format(format, v) : std::string("-"); };
  row("outcome", [](const ModelFigures& m) {
    if (m.status.empty() || m.status == "success") return std::string("converged");
    return m.status == "failed" ? std::string("FAILED") : std::string("NOT CONVERGED");
  });
  row("fitted parameters", [](const ModelFigures& m) { return std::to_string(m.fitted); });
  row("degrees of freedom", [](const ModelFigures& m) { return std::to_string(m.dof); });
  row("sigma", [&](const ModelFigures& m) { return shown("%.6g", m.sigma); });
  row("sum of squares", [&](const ModelFigures& m) { return shown("%.6g", m.ssr); });
  row("criterion", [&](const ModelFigures& m) { return shown("%.6g", m.criterion); });
  row("AIC", [&](const ModelFigures& m) { return shown("%.3f", m.aic); });
  row("AICc", [&](const ModelFigures& m) { return shown("%.3f", m.aicc); });
  row("BIC", [&](const ModelFigures& m) { return shown("%.3f", m.bic); });
  row("leave-one-out rms error", [&](const ModelFigures& m) { return shown("%.6g", m.loo_rms); });
  // One row per refined species, matched across the models by stoichiometry.
  std::vector<std::pair<std::string, std::string>> keys;  // key, name shown
  for (const ModelFigures& m : c.models)
    for (std::size_t t = 0; t < m.keys.size(); ++t)
      if (std::none_of(keys.begin(), keys.end(), [&](const auto& k) { return k.first == m.keys[t]; }))
        keys.emplace_back(m.keys[t], t < m.names.size() ? m.names[t] : m.keys[t]);
  for (const auto& entry : keys) {
    const std::string& key = entry.first;
    row(entry.second, [&](const ModelFigures& m) {
      for (std::size_t t = 0; t < m.keys.size(); ++t)
        if (m.keys[t] == key) return Format("%.4f", m.log_beta[t]) + " ± " + shown("%.4f", m.sd[t]);
      return std::string("-");
    });
  }
  // A test with a model whose fit failed or did not converge has no meaning.
  for (const NestedTest& t : c.tests)
    if (Eligible(c.models[t.smaller]) && Eligible(c.models[t.larger]))
      text += "F-test " + c.models[t.smaller].name + " within " + c.models[t.larger].name + ": F(" +
              std::to_string(t.df1) + ", " + std::to_string(t.df2) + ") = " + Format("%.4g", t.f) + ", p = " +
              PValue(t.p) + "\n";
  text += c.verdict + "\n";
  return text;
}

}  // namespace kvorn
