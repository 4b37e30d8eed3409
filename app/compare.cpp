#include "app/compare.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "app/commands.h"
#include "app/task_file.h"
#include "report/model_comparison.h"
#include "report/recording_sheet.h"
#include "report/xlsx_sheet.h"

namespace kvorn {
namespace {

std::size_t Z(long long v) { return v > 0 ? static_cast<std::size_t>(v) : 0; }

[[noreturn]] void Fail(const std::string& message) { throw TaskError(ErrorKind::BadArgument, message); }

std::string Number(double v) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

void SameDimension(const char* name, std::int32_t a, std::int32_t b, const std::string& first,
                   const std::string& other) {
  if (a != b)
    Fail(other + " and " + first + " hold different data: " + name + " is " + std::to_string(b) + " in " + other +
         " and " + std::to_string(a) + " in " + first + "; compare needs the same points and measurements");
}

template <class T>
void SameArray(const CKvornDlgAutoProxy& a, const CKvornDlgAutoProxy& b, TaskArrayId id, std::int32_t cols,
               std::size_t count, const std::string& first, const std::string& other) {
  const char* name = ArrayInfo(id).name;
  std::span<const T> x, y;
  if constexpr (std::is_same_v<T, double>) {
    x = a.RealArray(id).elements;
    y = b.RealArray(id).elements;
  } else {
    x = a.Int32Array(id).elements;
    y = b.Int32Array(id).elements;
  }
  if (x.empty() != y.empty())
    Fail(other + " and " + first + " hold different data: " + name + " is given in " + (x.empty() ? other : first) +
         " only; compare needs the same points and measurements");
  for (std::size_t i = 0; i < count && i < x.size() && i < y.size(); ++i)
    if (!(x[i] == y[i])) {
      const std::string where = cols > 1 ? "(" + std::to_string(i / Z(cols)) + ", " + std::to_string(i % Z(cols)) + ")"
                                         : "[" + std::to_string(i) + "]";
      Fail(other + " and " + first + " hold different data: " + name + where + " is " + Number(y[i]) + " in " + other +
           " and " + Number(x[i]) + " in " + first + "; compare needs the same points and measurements");
    }
}

// The stoichiometric row of species j as text: "1 2".
std::string RowKey(const CKvornDlgAutoProxy& t, std::int32_t j) {
  const auto V = t.RealArray(TaskArrayId::V).elements;
  std::string key;
  for (std::int32_t c = 0; c < t.m; ++c) {
    if (c > 0) key += ' ';
    key += Number(V[Z(j) * Z(t.m) + Z(c)]);
  }
  return key;
}

// A worksheet name from a file name: at most 31 characters, none of
// []:*?/\, unique in the workbook.
std::string SheetName(const std::string& file, std::set<std::string>& taken) {
  std::string base = std::filesystem::path(file).stem().string();
  for (char& ch : base)
    if (std::string("[]:*?/\\'").find(ch) != std::string::npos) ch = '_';
  if (base.empty()) base = "model";
  if (base.size() > 28) base.resize(28);
  std::string name = base;
  for (int k = 2; taken.count(name) > 0 || name == "Comparison"; ++k) name = base + "~" + std::to_string(k);
  taken.insert(name);
  return name;
}

void Put(XlsxWorksheet& w, std::int32_t row, std::int32_t column, const std::string& text, bool bold = false) {
  XlsxCell& cell = w.cells[CellPosition{row, column}];
  cell.value = text;
  cell.bold = bold;
}
void Put(XlsxWorksheet& w, std::int32_t row, std::int32_t column, double value) {
  XlsxCell& cell = w.cells[CellPosition{row, column}];
  if (std::isfinite(value))
    cell.value = value;
  else
    cell.value = std::isnan(value) ? std::string("NaN") : std::string(value > 0 ? "Inf" : "-Inf");
}

XlsxWorksheet FromRecording(const RecordingSheet& sheet, std::string name) {
  XlsxWorksheet w;
  w.name = std::move(name);
  for (const auto& [position, state] : sheet.cells()) {
    XlsxCell& cell = w.cells[position];
    cell.bold = state.bold;
    cell.colour = state.colour;
    if (const auto* text = std::get_if<std::string>(&state.value)) cell.value = *text;
    if (const auto* number = std::get_if<double>(&state.value))
      Put(w, position.row, position.column, *number);
    if (const auto* integer = std::get_if<std::int32_t>(&state.value)) cell.value = static_cast<double>(*integer);
  }
  return w;
}

XlsxWorksheet ComparisonSheet(const ModelComparison& c) {
  XlsxWorksheet w;
  w.name = "Comparison";
  Put(w, 1, 1, "Model comparison", true);
  const char* rows[] = {"task file",  "fitted parameters", "degrees of freedom", "sigma", "sum of squares",
                        "criterion",  "AIC",               "AICc",               "BIC",   "leave-one-out rms error"};
  for (std::int32_t r = 0; r < 10; ++r) Put(w, r + 2, 1, rows[r], true);
  for (std::size_t k = 0; k < c.models.size(); ++k) {
    const ModelFigures& m = c.models[k];
    const auto col = static_cast<std::int32_t>(k) + 2;
    Put(w, 2, col, m.name, true);
    Put(w, 3, col, m.fitted);
    Put(w, 4, col, m.dof);
    Put(w, 5, col, m.sigma);
    Put(w, 6, col, m.ssr);
    Put(w, 7, col, m.criterion);
    Put(w, 8, col, m.aic);
    Put(w, 9, col, m.aicc);
    Put(w, 10, col, m.bic);
    Put(w, 11, col, m.loo_rms);
    for (std::size_t t = 0; t < m.names.size(); ++t) {
      Put(w, 13 + static_cast<std::int32_t>(t), col, m.names[t] + " = " + Number(m.log_beta[t]).substr(0, 8) +
                                                          " ± " + Number(m.sd[t]).substr(0, 6));
    }
  }
  Put(w, 12, 1, "Refined constants", true);
  std::int32_t row = 14;
  for (std::size_t k = 0; k < c.models.size(); ++k) row = std::max(row, 13 + static_cast<std::int32_t>(c.models[k].names.size()));
  Put(w, row + 1, 1, "F-tests of nested models", true);
  Put(w, row + 2, 1, "smaller", true);
  Put(w, row + 2, 2, "larger", true);
  Put(w, row + 2, 3, "df1", true);
  Put(w, row + 2, 4, "df2", true);
  Put(w, row + 2, 5, "F", true);
  Put(w, row + 2, 6, "p", true);
  row += 3;
  for (const NestedTest& t : c.tests) {
    Put(w, row, 1, c.models[t.smaller].name);
    Put(w, row, 2, c.models[t.larger].name);
    Put(w, row, 3, t.df1);
    Put(w, row, 4, t.df2);
    Put(w, row, 5, t.f);
    Put(w, row, 6, t.p);
    ++row;
  }
  Put(w, row + 1, 1, "Verdict", true);
  Put(w, row + 2, 1, c.verdict);
  return w;
}

nlohmann::json ResultsJson(const ModelComparison& c, const std::vector<std::vector<std::string>>& determinability) {
  using nlohmann::json;
  auto finite = [](double v) { return std::isfinite(v) ? json(v) : json(nullptr); };
  json models = json::array();
  for (std::size_t k = 0; k < c.models.size(); ++k) {
    const ModelFigures& m = c.models[k];
    json constants = json::array();
    for (std::size_t t = 0; t < m.names.size(); ++t)
      constants.push_back({{"name", m.names[t]}, {"log_beta", finite(m.log_beta[t])}, {"sd", finite(m.sd[t])}});
    models.push_back({{"task", m.name},
                      {"termination", m.term},
                      {"measurements", m.measurements},
                      {"fitted_parameters", m.fitted},
                      {"degrees_of_freedom", m.dof},
                      {"sigma", finite(m.sigma)},
                      {"sum_of_squares", finite(m.ssr)},
                      {"criterion", finite(m.criterion)},
                      {"aic", finite(m.aic)},
                      {"aicc", finite(m.aicc)},
                      {"bic", finite(m.bic)},
                      {"leave_one_out_rms", finite(m.loo_rms)},
                      {"constants", constants},
                      {"determinability", determinability[k]}});
  }
  json tests = json::array();
  for (const NestedTest& t : c.tests)
    tests.push_back({{"smaller", c.models[t.smaller].name},
                     {"larger", c.models[t.larger].name},
                     {"df1", t.df1},
                     {"df2", t.df2},
                     {"f", finite(t.f)},
                     {"p", finite(t.p)}});
  return {{"comparison", {{"models", models},
                          {"f_tests", tests},
                          {"preferred", c.models.empty() ? json(nullptr) : json(c.models[c.preferred].name)},
                          {"verdict", c.verdict}}}};
}

void WriteText(const std::filesystem::path& path, const std::string& text) {
  const std::filesystem::path temp = path.string() + ".part";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) Fail("cannot write the results file " + temp.string());
  }
  std::error_code error;
  std::filesystem::rename(temp, path, error);
  if (error) Fail("cannot write the results file " + path.string() + ": " + error.message());
}

// What the comparison needs of one fitted model: its counts, criteria,
// species and refined constants; `lines` gets its determinability lines.
ModelFigures FiguresOf(const CKvornDlgAutoProxy& t, const std::string& file, const RunSummary& summary,
                       std::vector<std::string>& lines) {
  ModelFigures m;
  m.name = file;
  m.term = summary.term;
  m.measurements = t.n * t.l;
  m.fitted = t.sv + t.svl * t.l;
  m.dof = summary.dof;
  m.ssr = summary.ssr;
  m.criterion = summary.crit;
  m.loo_rms = NAN;
  const auto UC = t.Int32Array(TaskArrayId::UC).elements;
  for (std::int32_t j = 0; j < t.s; ++j) {
    const auto V = t.RealArray(TaskArrayId::V).elements;
    m.species.emplace_back(V.begin() + Z(j) * Z(t.m), V.begin() + Z(j + 1) * Z(t.m));
    bool refined = false;
    for (std::int32_t i = 0; i < t.sv; ++i) refined = refined || UC[Z(i)] == j;
    m.refined.push_back(refined ? 1 : 0);
  }
  for (const RefinedConstant& r : summary.refined) {
    m.keys.push_back(RowKey(t, r.species));
    m.log_beta.push_back(r.log_beta);
    m.sd.push_back(r.sd);
  }
  if (summary.uncertainty) {
    m.names = summary.uncertainty->names;
    if (summary.uncertainty->influence) m.loo_rms = summary.uncertainty->influence->prediction_rms;
    lines = summary.uncertainty->determinability.Lines();
  }
  return m;
}

}  // namespace

void RequireSameData(const CKvornDlgAutoProxy& a, const std::string& first, const CKvornDlgAutoProxy& b,
                     const std::string& other) {
  SameDimension("n (points)", a.n, b.n, first, other);
  SameDimension("l (channels)", a.l, b.l, first, other);
  SameDimension("m (components)", a.m, b.m, first, other);
  SameDimension("su (components with free concentrations given)", a.su, b.su, first, other);
  const std::size_t nl = Z(a.n) * Z(a.l);
  SameArray<std::int32_t>(a, b, TaskArrayId::UV, 1, Z(a.su), first, other);
  SameArray<double>(a, b, TaskArrayId::TC, a.m, Z(a.n) * Z(a.m), first, other);
  SameArray<double>(a, b, TaskArrayId::Prop, a.l, nl, first, other);
  SameArray<double>(a, b, TaskArrayId::W, a.l, nl, first, other);
  SameArray<double>(a, b, TaskArrayId::Vol, a.l, nl, first, other);
}

int CommandCompare(const CompareOptions& options) {
  auto error = [](const std::string& message) { std::fprintf(stderr, "kvorn: error: %s\n", message.c_str()); };
  if (options.tasks.size() < 2) {
    error("compare needs at least two task files; found " + std::to_string(options.tasks.size()));
    return kExitBadInput;
  }
  const std::filesystem::path workbook = options.output.empty() ? "kvorn-compare.xlsx" : options.output;
  const std::filesystem::path results =
      options.results.empty() ? std::filesystem::path(workbook).replace_extension(".json") : std::filesystem::path(options.results);

  std::vector<std::unique_ptr<CKvornDlgAutoProxy>> tasks;
  try {
    for (const std::string& file : options.tasks) {
      tasks.push_back(std::make_unique<CKvornDlgAutoProxy>());
      LoadTaskFile(file, *tasks.back());
      if (tasks.size() > 1) RequireSameData(*tasks.front(), options.tasks.front(), *tasks.back(), file);
      CKvornDlgAutoProxy& t = *tasks.back();
      if (t.Cross != 0) Fail(file + ": Cross is " + std::to_string(t.Cross) + "; compare fits each model once, expected 0");
      if (options.leave_one_out) t.Influence = 1;
      if (options.threads > 0) t.Threads = options.threads;
      ValidateTask(t);
    }
    CheckReportPath(workbook);
  } catch (const TaskError& e) {
    error(e.what());
    return ExitStatusFor(e.kind());
  } catch (const ReportError& e) {
    error(e.what());
    return kExitReportFailed;
  }

  std::vector<ModelFigures> figures;
  std::vector<XlsxWorksheet> sheets;
  std::vector<std::vector<std::string>> determinability;
  std::set<std::string> taken;
  SilentProgress quiet;
  for (std::size_t k = 0; k < tasks.size(); ++k) {
    CKvornDlgAutoProxy& t = *tasks[k];
    const std::string& file = options.tasks[k];
    if (!options.quiet) std::fprintf(stderr, "fitting %s\n", file.c_str());
    RecordingSheet sheet;
    RunSummary summary;
    try {
      summary = RunTask(t, sheet, quiet);
    } catch (const TaskError& e) {
      error(file + ": " + e.what());
      return ExitStatusFor(e.kind());
    }
    std::vector<std::string> lines;
    ModelFigures m = FiguresOf(t, file, summary, lines);
    determinability.push_back(lines);
    figures.push_back(std::move(m));
    sheets.push_back(FromRecording(sheet, SheetName(file, taken)));
  }

  const ModelComparison comparison = CompareModels(std::move(figures));
  std::string text = ComparisonText(comparison);
  for (std::size_t k = 0; k < determinability.size(); ++k)
    for (const std::string& line : determinability[k])
      if (line.find("not determined") != std::string::npos) text += options.tasks[k] + ": " + line + "\n";
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);

  try {
    const XlsxWorksheet summary_sheet = ComparisonSheet(comparison);
    std::vector<const XlsxWorksheet*> all{&summary_sheet};
    for (const XlsxWorksheet& s : sheets) all.push_back(&s);
    SaveWorkbook(workbook, workbook.string(), all);
    WriteText(results, ResultsJson(comparison, determinability).dump(2) + "\n");
  } catch (const ReportError& e) {
    error(e.what());
    return kExitReportFailed;
  } catch (const TaskError& e) {
    error(e.what());
    return kExitReportFailed;
  }
  return kExitOk;
}

}  // namespace kvorn
