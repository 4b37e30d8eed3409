#include "report/workbook_limits.h"

#include <algorithm>
#include <vector>

#include "report/data_sheet.h"
#include "report/figures.h"
#include "report/sheet.h"

namespace kvorn {
namespace {

std::size_t Characters(const std::string& text) {
  std::size_t count = 0;
  for (unsigned char ch : text)
    if ((ch & 0xC0) != 0x80) ++count;
  return count;
}

// The first name of the task too long for a cell with the words around it.
std::string NameProblem(const WorkbookShape& w) {
  if (w.labels == nullptr) return {};
  const TaskLabels& t = *w.labels;
  const std::size_t most = kCellTextLimit - kTextAroundName;
  auto check = [&](const std::string& name, const std::string& what) -> std::string {
    const std::size_t length = Characters(name);
    if (length <= most) return {};
    std::size_t cut = 0;  // the first 20 characters, for the message
    for (std::size_t shown = 0; cut < name.size() && shown < 20; ++shown)
      for (++cut; cut < name.size() && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80;) ++cut;
    return what + " (\"" + name.substr(0, cut) + "...\") has " + std::to_string(length) + " characters; a workbook cell holds at most " +
           std::to_string(kCellTextLimit) + ", and the report writes the name with up to " +
           std::to_string(kTextAroundName) + " more (expected at most " + std::to_string(most) + ")";
  };
  std::string problem;
  for (std::size_t j = 0; j < t.species.size() && problem.empty(); ++j)
    problem = check(t.species[j], "the name of species " + std::to_string(j));
  for (std::size_t c = 0; c < t.components.size() && problem.empty(); ++c)
    problem = check(t.components[c], "the name of component " + std::to_string(c));
  for (std::size_t r = 0; r < t.titrations.size() && problem.empty(); ++r)
    problem = check(t.titrations[r], "the name of titration " + std::to_string(r));
  if (problem.empty()) problem = check(t.channel_unit, "the channel axis title");
  if (problem.empty()) problem = check(t.point_axis, "the point axis title");
  if (!problem.empty() || w.cross || w.stoichiometry.size() < static_cast<std::size_t>(w.s) * w.m) return problem;
  // The report's notes list every species in one text.
  std::size_t list = 0;
  for (std::int32_t j = 0; j < w.s; ++j) list += Characters(SpeciesLabel(t, w.stoichiometry, w.m, j)) + 2;
  if (list > most)
    return "the names of the " + std::to_string(w.s) + " species take " + std::to_string(list) +
           " characters together; the report's notes list them in one text of at most " + std::to_string(most) +
           " (shorter names, or fewer species)";
  return {};
}

std::string ExtentProblem(const SheetExtent& e, const std::string& sheet, const std::string& why_rows,
                          const std::string& why_columns) {
  if (e.columns > kSheetMaxColumn)
    return sheet + " needs " + std::to_string(e.columns) + " columns (" + why_columns + "); a sheet holds at most " +
           std::to_string(kSheetMaxColumn);
  if (e.rows > kSheetMaxRow)
    return sheet + " needs " + std::to_string(e.rows) + " rows (" + why_rows + "); a sheet holds at most " +
           std::to_string(kSheetMaxRow);
  return {};
}

}  // namespace

SheetExtent ReportSheetExtent(const WorkbookShape& w) {
  const long long S = w.s, K = w.sv, N = w.n, L = w.l;
  // The table: a row per point after its title, the held-out residuals and
  // the refined constants of each point across.
  if (w.cross) return {N + 3, L + K + 1};
  // The blocks down the sheet, the last the concentrations (then the
  // activity coefficients); the residuals with their point means across.
  const long long concentrations = (K + 2 * S + N) + 5 * K + 28;
  const long long rows = concentrations + N + (w.activity ? N + 1 : 0);
  return {rows, std::max({L + 4, S + 1, K + 1})};
}

SheetExtent DataSheetExtent(const WorkbookShape& w) {
  if (w.cross) return {};
  // The planned tables with the most columns the task can give them: every
  // channel drawn that the options name (else four), every species in the
  // distribution and the spectra, both axes with titles of their own.
  FitFigures f;
  f.l = w.l;
  f.point_title = "points";
  f.channel_title = "channels";
  f.runs.assign(w.labels != nullptr && w.labels->titrations.size() > 1 ? 2 : 1, 0);
  f.channels.resize(w.drawn_channels > 0 ? w.drawn_channels : static_cast<std::size_t>(std::min(4, w.l)));
  f.distribution.resize(static_cast<std::size_t>(w.s));
  f.spectra.resize(static_cast<std::size_t>(w.s));
  if (w.influence) f.influence.resize(static_cast<std::size_t>(w.sv));
  const DataSheetLayout d = PlanDataSheet(f, "Data");
  long long last = static_cast<long long>(d.map_column) + w.l;  // 0-based column after the map
  if (d.limit_column >= 0) last = std::max<long long>(last, d.limit_column + 2LL);
  return {d.first_row + static_cast<long long>(std::max(w.n, w.l)), last};
}

std::string WorkbookLimitProblem(const WorkbookShape& w) {
  const std::string what = w.cross ? "the cross-validation table" : "the report sheet";
  std::string problem =
      ExtentProblem(ReportSheetExtent(w), what, "the points, species and refined constants down the sheet",
                    w.cross ? "the channels and refined constants across" : "the channels across");
  if (problem.empty())
    problem = ExtentProblem(DataSheetExtent(w), "the data sheet", "the points or the channels down the sheet",
                            "the residual map across the channels, beside the tables");
  if (problem.empty()) problem = NameProblem(w);
  return problem;
}

}  // namespace kvorn
