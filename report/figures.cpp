/*
 * Turns a finished fit into chart tables and into labels, notes and formats for the report sheet.
 * MakeFigures first checks dimensions, spans and index lists, because the helpers index them
 * without further checks. It then fills one FitFigures step by step: the axes, the drawn channels,
 * the distribution, the spectra and the influence. The annotation step comes last, since it reads
 * the point and channel names made by the axis steps. CheckChartOptions runs the same option
 * resolvers, so a bad option gives the same error before a fit as after it.
 */
#include "report/figures.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace kvorn {
namespace {

using Size = std::size_t;

// Six significant digits without trailing zeros, so 450.0 reads "450". Even a signed value with a
// three-digit exponent fits well within the 32 characters.
std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", value);
  return text;
}

void Require(bool ok, const std::string& what) {
  if (!ok) throw std::invalid_argument(what);
}

template <class T>
void RequireSpan(std::span<const T> span, long long count, const char* name) {
  // This is a lower bound: a longer span passes and its tail is ignored. The message gives both
  // sizes.
  Require(static_cast<long long>(span.size()) >= count, std::string("figures: ") + name + " holds " +
                                                            std::to_string(span.size()) + " values, expected " +
                                                            std::to_string(count));
}

bool Listed(std::span<const std::int32_t> list, std::int32_t value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

std::string ComponentName(const TaskLabels& labels, std::int32_t component) {
  if (static_cast<Size>(component) < labels.components.size() && !labels.components[component].empty())
    return labels.components[component];
  // Components count from 1 in texts, so an unnamed index 0 becomes "C1".
  return "C" + std::to_string(component + 1);
}

std::string Subscript(long long value) {
  // Each subscript digit takes several bytes in UTF-8, so the digits are looked up as strings
  // rather than computed as characters. A value of -12 gives "₋₁₂".
  static const char* const kDigits[] = {"₀", "₁", "₂", "₃", "₄", "₅", "₆", "₇", "₈", "₉"};
  std::string text = value < 0 ? "₋" : "";
  const std::string digits = std::to_string(value < 0 ? -value : value);
  for (char d : digits) text += kDigits[d - '0'];
  return text;
}

// Channel values named in the options, resolved to 0-based channels.
std::vector<std::int32_t> ResolveChannels(const ChartOptions& options, const TaskLabels& labels, std::int32_t l) {
  std::vector<std::int32_t> chosen;
  // The labels count as an axis only with one value per channel; otherwise the options are read as
  // channel numbers.
  const bool axis = static_cast<std::int32_t>(labels.channels.size()) == l;
  for (double value : options.channels) {
    std::int32_t best = -1;
    if (axis) {
      const auto [lo, hi] = std::minmax_element(labels.channels.begin(), labels.channels.end());
      // One mean channel spacing is tolerated beyond either end. With 11 channels from 400 to 500
      // the slack is 10, so 392 is accepted and resolves to the channel at 400, while 389 throws.
      const double slack = l > 1 ? (*hi - *lo) / (l - 1) : 0.0;
      Require(std::isfinite(value) && value >= *lo - slack && value <= *hi + slack,
              "charts.channels: " + Number(value) + " lies outside the channel axis (" + Number(*lo) + " to " +
                  Number(*hi) + (labels.channel_unit.empty() ? "" : " " + labels.channel_unit) + ")");
      double distance = 0.0;
      for (std::int32_t c = 0; c < l; ++c) {
        const double d = std::fabs(labels.channels[c] - value);
        // The strict comparison gives a value halfway between two channels to the one with the
        // lower index.
        if (best < 0 || d < distance) best = c, distance = d;
      }
    } else {
      // The range test comes before the cast below, so the conversion to a 32-bit index cannot
      // overflow.
      Require(std::isfinite(value) && value == std::trunc(value) && value >= 1 && value <= l,
              "charts.channels: " + Number(value) + " is not a channel number (the task has no channel axis; " +
                  "expected whole numbers from 1 to " + std::to_string(l) + ")");
      best = static_cast<std::int32_t>(value) - 1;
    }
    // Two nearby values can resolve to one channel, which must not be drawn twice.
    if (!Listed(chosen, best)) chosen.push_back(best);
  }
  std::sort(chosen.begin(), chosen.end());
  return chosen;
}

// The component named in the options, or -1 when none is named.
std::int32_t ResolveComponent(const ChartOptions& options, const TaskLabels& labels, std::int32_t m) {
  // Names are tried before numbers, so a component actually named "2" wins over the second
  // component.
  if (options.component.empty()) return -1;
  for (std::int32_t a = 0; a < m; ++a)
    if (static_cast<Size>(a) < labels.components.size() && labels.components[a] == options.component) return a;
  char* end = nullptr;
  const long number = std::strtol(options.component.c_str(), &end, 10);
  // The whole text must be a number: "2x" stops at the x and fails. Text without digits fails in
  // the same way, at its first character.
  if (end != nullptr && *end == '\0' && number >= 1 && number <= m) return static_cast<std::int32_t>(number) - 1;
  std::string names;
  for (std::int32_t a = 0; a < m; ++a) names += (a > 0 ? ", " : "") + ComponentName(labels, a);
  throw std::invalid_argument("charts.component: \"" + options.component +
                              "\" is not a component of the task (expected one of " + names + ", or a number from 1 to " +
                              std::to_string(m) + ")");
}

// Up to four channels where the species' intensity factors differ most,
// spread over the channel axis.
std::vector<std::int32_t> ChooseChannels(const FigureInput& in) {
  const Size l = static_cast<Size>(in.l);
  std::vector<double> spread(l, 0.0);
  for (Size c = 0; c < l; ++c) {
    double lo = 0.0, hi = 0.0;
    bool first = true;
    for (Size j = 0; j < static_cast<Size>(in.s); ++j) {
      const double f = in.factors[j * l + c];
      // Non-finite factors do not take part; a channel without a finite factor keeps a spread of 0
      // and sorts among the last.
      if (!std::isfinite(f)) continue;
      lo = first ? f : std::min(lo, f);
      hi = first ? f : std::max(hi, f);
      first = false;
    }
    spread[c] = hi - lo;
  }
  std::vector<std::int32_t> order(l);
  for (Size c = 0; c < l; ++c) order[c] = static_cast<std::int32_t>(c);
  // The stable sort keeps channels of equal spread in ascending order, so the choice is
  // reproducible.
  std::stable_sort(order.begin(), order.end(), [&](std::int32_t a, std::int32_t b) { return spread[a] > spread[b]; });
  const std::int32_t want = std::min<std::int32_t>(4, in.l);
  // The gap is l / (2 * want) rounded up: 100 channels and 4 wanted give (100 + 7) / 8 = 13.
  const std::int32_t gap = std::max<std::int32_t>(1, (in.l + 2 * want - 1) / (2 * want));
  std::vector<std::int32_t> chosen;
  // The first pass takes the widest spreads that keep the gap; the second ignores the gap and
  // fills what is left. With 9 channels the gap is 2, and picks at 1, 4 and 7 block all others, so
  // the fourth channel comes from the second pass.
  for (std::int32_t pass = 0; pass < 2 && static_cast<std::int32_t>(chosen.size()) < want; ++pass)
    for (std::int32_t c : order) {
      if (static_cast<std::int32_t>(chosen.size()) == want) break;
      if (Listed(chosen, c)) continue;
      const bool near = std::any_of(chosen.begin(), chosen.end(), [&](std::int32_t k) { return std::abs(k - c) < gap; });
      if (pass == 0 && near) continue;
      chosen.push_back(c);
    }
  std::sort(chosen.begin(), chosen.end());
  return chosen;
}

// Only these exact spellings turn the axis title into "pH"; another name gives "-log[name]".
bool IsProton(const std::string& name) { return name == "H" || name == "H+" || name == "H⁺" || name == "H3O+"; }

// Chooses the x values of the points in order of preference: the task's own point axis, the -log
// of a fixed free concentration, the total that varies most, and finally the point number. It also
// names the points and splits them into runs, both independently of which axis was chosen.
void PointAxis(const FigureInput& in, FitFigures& f) {
  const Size n = static_cast<Size>(in.n), m = static_cast<Size>(in.m);
  const TaskLabels& labels = in.labels;
  f.point_axis.assign(n, 0.0);
  if (labels.points.size() == n) {
    f.point_axis = labels.points;
    f.point_title = labels.point_axis.empty() ? "point axis" : labels.point_axis;
  } else if (!in.free_components.empty()) {
    // The free concentration of the first component with a fixed one, as -log.
    const std::int32_t a = in.free_components[0];
    const std::string name = ComponentName(labels, a);
    for (Size p = 0; p < n; ++p) f.point_axis[p] = -std::log10(in.totals[p * m + static_cast<Size>(a)]);
    f.point_title = IsProton(name) ? "pH" : "-log[" + name + "]";
  } else {
    // The total that changes most from point to point (the titrant).
    std::int32_t best = -1;
    double best_change = 0.0;
    for (Size a = 0; a < m; ++a) {
      double lo = in.totals[a], hi = in.totals[a];
      for (Size p = 0; p < n; ++p) lo = std::min(lo, in.totals[p * m + a]), hi = std::max(hi, in.totals[p * m + a]);
      // The change is relative to the highest value, so large totals do not win by size alone: 0
      // to 0.01 scores 1, while 0.4 to 0.5 scores 0.2.
      const double change = hi > 0.0 ? (hi - lo) / hi : 0.0;
      // The 1e-12 margin keeps the earlier component when two scores differ only by rounding, and
      // changes up to 1e-9 count as a constant total. If no component passes, best stays -1 and
      // the points are numbered.
      if (std::isfinite(change) && change > best_change * (1 + 1e-12) && change > 1e-9)
        best = static_cast<std::int32_t>(a), best_change = change;
    }
    if (best >= 0) {
      for (Size p = 0; p < n; ++p) f.point_axis[p] = in.totals[p * m + static_cast<Size>(best)];
      f.point_title = "total " + ComponentName(labels, best) + ", mol/l";
    } else {
      for (Size p = 0; p < n; ++p) f.point_axis[p] = static_cast<double>(p + 1);
      f.point_title = "point";
    }
  }
  // Points are named by their axis value only when the axis has a title; untitled values still
  // serve as the x axis, but the names fall back to "point 1", "point 2" and so on.
  const bool named_axis = labels.points.size() == n && !labels.point_axis.empty();
  for (Size p = 0; p < n; ++p)
    f.point_names.push_back(named_axis ? labels.point_axis + " " + Number(labels.points[p])
                                       : "point " + std::to_string(p + 1));

  // A run starts wherever the titration index differs from that of the previous point. Indices 0,
  // 0, 1, 1, 0 give runs at 0, 2 and 4, so a titration that resumes later opens a new run.
  f.runs = {0};
  if (labels.titration.size() == n)
    for (Size p = 1; p < n; ++p)
      if (labels.titration[p] != labels.titration[p - 1]) f.runs.push_back(static_cast<std::int32_t>(p));
  for (std::int32_t start : f.runs) {
    std::string name;
    if (labels.titration.size() == n) {
      const int t = labels.titration[static_cast<Size>(start)];
      name = t >= 0 && static_cast<Size>(t) < labels.titrations.size() && !labels.titrations[t].empty()
                 ? labels.titrations[t]
                 : "titration " + std::to_string(t + 1);
    }
    // A single run gets an empty name, even when its titration has one.
    f.run_names.push_back(f.runs.size() > 1 ? name : std::string());
  }
}

void ChannelAxis(const FigureInput& in, FitFigures& f) {
  const Size l = static_cast<Size>(in.l);
  const TaskLabels& labels = in.labels;
  const bool axis = labels.channels.size() == l;
  const std::string& unit = labels.channel_unit;
  if (axis)
    f.channel_title = unit.empty() ? "channel axis" : unit == "nm" ? "wavelength, nm" : unit;
  else
    f.channel_title = "channel";
  for (Size c = 0; c < l; ++c) {
    f.channel_axis.push_back(axis ? labels.channels[c] : static_cast<double>(c + 1));
    // A unit longer than 8 bytes is left out of the channel names to keep them short; the axis
    // title still shows it.
    if (!axis)
      f.channel_names.push_back("channel " + std::to_string(c + 1));
    else
      f.channel_names.push_back(Number(labels.channels[c]) + (unit.empty() || unit.size() > 8 ? "" : " " + unit));
  }
}

void Distribution(const FigureInput& in, FitFigures& f, std::int32_t component) {
  const Size n = static_cast<Size>(in.n), s = static_cast<Size>(in.s), m = static_cast<Size>(in.m);
  const Size a = static_cast<Size>(component);
  f.component_name = ComponentName(in.labels, component);
  // The total is summed from the species that hold the component, not taken from the input totals,
  // so the percentages add up to 100 wherever it is positive. Species at 0.001 and 0.002 mol/l
  // with coefficients 1 and 2 give a total of 0.005 and shares of 20 and 80 percent.
  std::vector<double> total(n, 0.0);
  for (Size p = 0; p < n; ++p)
    for (Size j = 0; j < s; ++j) {
      const double v = in.stoichiometry[j * m + a];
      if (v > 0.0) total[p] += v * in.concentrations[p * s + j];
    }
  for (Size j = 0; j < s; ++j) {
    const double v = in.stoichiometry[j * m + a];
    // Zero and negative coefficients get no column, matching the test used for the total;
    // otherwise the shares would not sum to 100.
    if (!(v > 0.0)) continue;
    FigureColumn column{SpeciesLabel(in.labels, in.stoichiometry, in.m, static_cast<std::int32_t>(j)), {}, false,
                        static_cast<std::int32_t>(j)};
    for (Size p = 0; p < n; ++p)
      column.values.push_back(total[p] > 0.0 ? 100.0 * v * in.concentrations[p * s + j] / total[p] : 0.0);
    f.distribution.push_back(std::move(column));
  }
}

// Labels, notes, number formats and widths of the report sheet, at the
// positions of its blocks.
void Annotate(const FigureInput& in, FitFigures& f) {
  const std::int32_t S = in.s, K = static_cast<std::int32_t>(in.refined.size()), N = in.n, L = in.l;
  // Row offsets follow from the block sizes, and T + 7 is the last row of the residual block. With
  // S = 3, K = 2 and N = 10, T is 18 and the residuals fill rows 16 to 25. A change in the report
  // layout must be repeated in these offsets.
  const std::int32_t T = K + 2 * S + N;
  auto species = [&](std::int32_t j) { return SpeciesLabel(in.labels, in.stoichiometry, in.m, j); };
  auto refined = [&](std::int32_t k) { return "log β " + species(in.refined[static_cast<Size>(k)]); };
  auto label = [&](std::int32_t row, std::int32_t column, std::string text) {
    f.labels.push_back({row, column, std::move(text)});
  };
  auto format = [&](std::int32_t r0, std::int32_t c0, std::int32_t r1, std::int32_t c1, const char* code) {
    // Blocks of zero size, such as the covariance when K is 0, end before they start and add no
    // format.
    if (r1 >= r0 && c1 >= c0) f.formats.push_back({r0, c0, r1, c1, code});
  };
  std::string species_list, channel_list;
  for (std::int32_t j = 0; j < S; ++j) species_list += (j > 0 ? ", " : "") + species(j);
  // Needs the channel names to be filled already, with at least one channel.
  channel_list = f.channel_names.front() + (L > 1 ? " to " + f.channel_names.back() : "");

  // Log constants: the species beside each value.
  for (std::int32_t j = 0; j < S; ++j)
    label(5 + j, 2, species(j) + (Listed(in.refined, j) ? " (refined)" : ""));
  f.notes.push_back({4, 1, "Decimal logarithms of the formation constants β, one row per species (" + species_list +
                               "); red: refined."});
  // Covariance: rows and columns are the refined constants.
  for (std::int32_t k = 0; k < K; ++k) label(S + 6 + k, K + 1, refined(k));
  std::string refined_list;
  for (std::int32_t k = 0; k < K; ++k) refined_list += (k > 0 ? ", " : "") + refined(k);
  if (K > 0) f.notes.push_back({S + 5, 1, "Rows and columns: " + refined_list + "."});
  // Intensity factors: species beside the rows, channels in a note.
  for (std::int32_t j = 0; j < S; ++j)
    label(K + S + 7 + j, L + 1, species(j) + (Listed(in.fitted, j) ? " (fitted)" : " (given)"));
  const std::string what = in.labels.observed.active()
                               ? "Chemical shifts (" + in.labels.observed.unit + ") of the signals in each species. "
                               : std::string();
  f.notes.push_back({K + S + 6, 1, what + "Rows: species (" + species_list + "); red: fitted. Columns: " +
                                       std::to_string(L) + " channels, " + channel_list + "."});
  // Residuals: points beside the rows.
  for (std::int32_t p = 0; p < N; ++p) label(K + 2 * S + 8 + p, L + 4, f.point_names[static_cast<Size>(p)]);
  f.notes.push_back({K + 2 * S + 7, 1, "Weighted residuals (fitted - measured) x square root of the weight. Rows: " +
                                           std::to_string(N) + " points; columns: channels, " + channel_list +
                                           ". Blue: smallest, magenta: largest."});
  // Correlation coefficients beside their rows.
  for (std::int32_t k = 0; k < K; ++k) {
    // Each refined constant is labelled in three blocks separated by one row: beside a single
    // column, then beside two blocks K columns wide. With T = 18 and K = 2 the labels stand in
    // rows 42 to 43, 45 to 46 and 48 to 49.
    label(T + 24 + k, 2, refined(k));
    label(T + K + 25 + k, K + 1, refined(k));
    label(T + 2 * K + 25 + 1 + k, K + 1, refined(k));
  }
  // Concentrations (and activity coefficients): points beside the rows.
  const std::int32_t conc = T + 5 * K + 28;
  // The points start one row below the note's row. The last is at conc + N, and the activity block
  // starts at conc + N + 2, leaving one row between.
  for (std::int32_t p = 0; p < N; ++p) label(conc + 1 + p, S + 1, f.point_names[static_cast<Size>(p)]);
  f.notes.push_back({conc, 1, "Columns: species " + species_list + "; rows: points; blue: the dominant species."});
  if (in.activities)
    for (std::int32_t p = 0; p < N; ++p) label(conc + N + 2 + p, S + 1, f.point_names[static_cast<Size>(p)]);

  // Number formats: fixed for logarithms and coefficients, scientific with
  // four significant digits where magnitudes vary.
  const char* sci = "0.000E+00";
  format(3, 1, 3, 1, "0.0000E+00");
  format(5, 1, S + 4, 1, "0.000");
  format(S + 6, 1, S + 5 + K, K, sci);
  // One format serves the whole block, chosen from its largest magnitude, so the factors line up
  // by decimals.
  const std::string factors = NumberFormatFor(in.factors.first(static_cast<std::size_t>(S) * static_cast<std::size_t>(L)));
  format(K + S + 7, 1, K + 2 * S + 6, L, factors.c_str());
  format(K + 2 * S + 8, 1, K + 2 * S + 7 + N, L + 3, sci);
  format(T + 9, 1, T + 10, L + 3, sci);
  format(T + 12, 1, T + 12, 2, sci);
  format(T + 14, 1, T + 16, 1, "0.000");
  format(T + 18, 1, T + 20, 1, "0.000");
  format(T + 22, 1, T + 22, 1, "0.##");
  format(T + 24, 1, T + 4 * K + 27 + K, K, "0.0000");
  // This rectangle lies inside the one added just before it. The two differ in column 1 of these K
  // rows, so their order in the list matters to a reader that applies them in turn.
  format(T + 3 * K + 27, 1, T + 4 * K + 26, 1, sci);
  format(conc + 1, 1, conc + N, S, sci);
  if (in.activities) format(conc + N + 2, 1, conc + 2 * N + 1, S, "0.0000");
  // The widest column that carries a label or value: L + 4 beside the residuals, S + 1 beside the
  // concentrations, K + 1 beside the matrices, and at least 2 for the log constants.
  f.report_columns = std::max({L + 4, S + 1, K + 1, 2});
  // Stops at column L, although the number format of these rows runs to L + 3, so the three
  // columns after the channels stay out of the colour scale.
  f.residual_block = {K + 2 * S + 8, 1, K + 2 * S + 7 + N, L, ""};
  // The last row of the covariance block. The printed width leaves room for the labels beside it,
  // with 10 columns as the usual minimum, but never exceeds the used columns.
  f.print_rows = S + 5 + K;
  f.print_columns = std::min(f.report_columns, std::max(K + 2, 10));
}

}  // namespace

std::string NumberFormatFor(std::span<const double> values) {
  double largest = 0.0;
  for (double v : values)
    if (std::isfinite(v)) largest = std::max(largest, std::fabs(v));
  // Covers empty input, all zeros and input without finite values, and keeps zero away from the
  // logarithm below.
  if (largest == 0.0) return "0";
  if (largest < 0.01 || largest >= 1e5) return "0.000E+00";
  // Four significant digits for the largest, at least one decimal below 10^4.
  const int decimals = std::clamp(3 - static_cast<int>(std::floor(std::log10(largest))), largest < 1e4 ? 1 : 0, 6);
  // A largest value of 250 gives 3 - 2 = 1 decimal, "0.0"; 0.05 gives 3 + 2 = 5 decimals; 12345
  // gives -1, which is clamped to 0 and yields "0".
  return decimals == 0 ? "0" : "0." + std::string(static_cast<std::size_t>(decimals), '0');
}

std::string SpeciesLabel(const TaskLabels& labels, std::span<const double> stoichiometry, std::int32_t m,
                         std::int32_t species) {
  if (species >= 0 && static_cast<Size>(species) < labels.species.size() && !labels.species[species].empty())
    return labels.species[species];
  std::string formula;
  for (std::int32_t a = 0; a < m; ++a) {
    const Size at = static_cast<Size>(species) * static_cast<Size>(m) + static_cast<Size>(a);
    // A stoichiometry shorter than the species' row ends the formula early instead of reading past
    // the span.
    if (at >= stoichiometry.size()) break;
    const double v = stoichiometry[at];
    if (v == 0.0) continue;
    formula += ComponentName(labels, a);
    // A coefficient of 1 is left unwritten, whole numbers become subscripts and others stand in
    // brackets. Components M, L and H with 1, 2 and -1 give "ML₂H₋₁", and 1.5 gives "(1.5)". The
    // bound of 1e6 also keeps the integer cast in range.
    if (v != 1.0) {
      if (v == std::trunc(v) && std::fabs(v) < 1e6)
        formula += Subscript(static_cast<long long>(v));
      else
        formula += "(" + Number(v) + ")";
    }
  }
  return formula.empty() ? "species " + std::to_string(species + 1) : formula;
}

void CheckChartOptions(const ChartOptions& options, const TaskLabels& labels, std::int32_t m, std::int32_t l) {
  // The resolved values are discarded; the calls are made for the exceptions they throw.
  ResolveChannels(options, labels, l);
  ResolveComponent(options, labels, m);
}

FitFigures MakeFigures(const FigureInput& in) {
  Require(in.s >= 1 && in.m >= 1 && in.n >= 1 && in.l >= 1, "figures: a dimension is below 1");
  // Widened to 64 bits before multiplying, so that products such as n * l do not overflow 32-bit
  // integers.
  const long long s = in.s, m = in.m, n = in.n, l = in.l;
  RequireSpan(in.stoichiometry, s * m, "the stoichiometry");
  RequireSpan(in.totals, n * m, "the totals");
  RequireSpan(in.measured, n * l, "the measured property");
  RequireSpan(in.residuals, n * l, "the residuals");
  RequireSpan(in.concentrations, n * s, "the concentrations");
  RequireSpan(in.factors, s * l, "the intensity factors");
  // These lists are used directly as array offsets later, so each index is checked here once.
  for (std::int32_t a : in.free_components) Require(a >= 0 && a < in.m, "figures: a free component is out of range");
  for (std::int32_t j : in.refined) Require(j >= 0 && j < in.s, "figures: a refined species is out of range");
  for (std::int32_t j : in.fitted) Require(j >= 0 && j < in.s, "figures: a fitted species is out of range");

  FitFigures f;
  f.n = in.n;
  f.l = in.l;
  PointAxis(in, f);
  ChannelAxis(in, f);
  if (in.labels.observed.active()) {
    f.spectra_title = "Chemical shifts of the species (" + in.labels.observed.unit + ")";
    f.spectra_value = "shift / " + in.labels.observed.unit;
  }

  f.channels = ResolveChannels(in.options, in.labels, in.l);
  // An empty list means that the options named no channel, since each named value either yields a
  // channel or throws.
  if (f.channels.empty()) f.channels = ChooseChannels(in);
  const Size L = static_cast<Size>(l), S = static_cast<Size>(s);
  for (std::int32_t c : f.channels) {
    const std::string& name = f.channel_names[static_cast<Size>(c)];
    FigureColumn measured{name, {}, false}, fitted{name, {}, false}, residual{name, {}, false};
    for (Size p = 0; p < static_cast<Size>(n); ++p) {
      measured.values.push_back(in.measured[p * L + static_cast<Size>(c)]);
      double model = 0.0;  // the sum over the species, in species order
      for (Size j = 0; j < S; ++j)
        model += in.concentrations[p * S + j] * in.factors[j * L + static_cast<Size>(c)] * in.labels.observed.Weight(p, j);
      // A supplied model replaces the sum only when it has exactly n x l values; with another size
      // the sum stands.
      if (in.model.size() == static_cast<Size>(n) * L) model = in.model[p * L + static_cast<Size>(c)];
      fitted.values.push_back(model);
      // Taken from the weighted residuals, so it generally differs from the fitted value minus the
      // measured one in the same row.
      residual.values.push_back(in.residuals[p * L + static_cast<Size>(c)]);
    }
    f.measured.push_back(std::move(measured));
    f.fitted.push_back(std::move(fitted));
    f.residuals.push_back(std::move(residual));
  }
  // Scans all channels, not just the drawn ones, because the colour scale covers the whole
  // residual block.
  for (double r : in.residuals.first(static_cast<std::size_t>(n * l)))
    if (std::isfinite(r)) f.residual_largest = std::max(f.residual_largest, std::fabs(r));
  // Axis and title are taken together; without exactly n values both stay empty and the point axis
  // applies.
  if (in.distribution_axis.size() == static_cast<Size>(n)) {
    f.distribution_axis.assign(in.distribution_axis.begin(), in.distribution_axis.end());
    f.distribution_title = in.distribution_title;
  }

  std::int32_t component = ResolveComponent(in.options, in.labels, in.m);
  if (component < 0) {
    // Picks the first component whose free concentration is not fixed. If all are fixed, component
    // 0 remains.
    component = 0;
    for (std::int32_t a = 0; a < in.m; ++a)
      if (!Listed(in.free_components, a)) {
        component = a;
        break;
      }
  }
  Distribution(in, f, component);

  // Pass 0 adds the fitted species and pass 1 the given ones, so fitted spectra come first. Given
  // rows that are all zero are dropped, while a fitted row stays even if it is zero.
  for (int pass = 0; pass < 2; ++pass)
    for (Size j = 0; j < S; ++j) {
      const bool fitted = Listed(in.fitted, static_cast<std::int32_t>(j));
      if (fitted != (pass == 0)) continue;
      const auto row = in.factors.subspan(j * L, L);
      if (!fitted && std::all_of(row.begin(), row.end(), [](double v) { return v == 0.0; })) continue;
      f.spectra.push_back({SpeciesLabel(in.labels, in.stoichiometry, in.m, static_cast<std::int32_t>(j)) +
                               (fitted ? "" : " (given)"),
                           std::vector<double>(row.begin(), row.end()), !fitted, static_cast<std::int32_t>(j)});
    }

  if (!in.influence.empty()) {
    const Size sv = in.refined.size(), N = static_cast<Size>(n);
    // The size must match exactly, unlike the minimum sizes above: the number of refined constants
    // is the row stride, so a mismatch would assign values to the wrong points.
    Require(in.influence.size() == N * sv, "figures: the influence is not points x refined constants");
    for (Size t = 0; t < sv; ++t) {
      FigureColumn column{"log β(" + SpeciesLabel(in.labels, in.stoichiometry, in.m, in.refined[t]) + ")", {}, false,
                          in.refined[t]};
      for (Size p = 0; p < N; ++p) column.values.push_back(in.influence[p * sv + t]);
      f.influence.push_back(std::move(column));
    }
    f.influence_limit = in.influence_limit;
  }

  Annotate(in, f);
  return f;
}

}  // namespace kvorn
