/*
 * Checks several task files against each other, fits them one after another and turns the results
 * into a printed verdict, a workbook and a JSON file. CommandCompare drives it in stages: loading
 * and checks, fits, comparison, output. Every check of the tasks and output paths comes before the
 * first fit, so bad input costs no fitting time. The tasks, their figures and their
 * determinability lines sit in separate vectors joined only by position, so all must stay in the
 * order of options.tasks. Helpers report bad input by throwing TaskError, which CommandCompare
 * turns into an exit status.
 */
#include "app/compare.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <nlohmann/json.hpp>
#include <set>

#include "app/commands.h"
#include "app/input_files.h"
#include "app/report_limits.h"
#include "app/task_file.h"
#include "report/comparison_sheet.h"
#include "report/model_comparison.h"
#include "report/summary_sheet.h"
#include "report/xlsx_sheet.h"

namespace kvorn {
namespace {

// Makes a signed count or index usable as a size. A negative value becomes 0 instead of wrapping
// to a huge number, so a loop bounded by it does nothing.
std::size_t Z(long long v) { return v > 0 ? static_cast<std::size_t>(v) : 0; }

[[noreturn]] void Fail(const std::string& message) { throw TaskError(ErrorKind::BadArgument, message); }

// Seventeen significant digits tell any two different finite doubles apart, so a message about two
// unequal values never shows them as the same text, and RowKey gives different rows different
// keys. The longest such text has 24 characters, well within the buffer.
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

// Compares the first `count` elements exactly, with no tolerance. `cols` only shapes the position
// named in the message; it does not change what is compared.
template <class T>
void SameArray(const TaskObject& a, const TaskObject& b, TaskArrayId id, std::int32_t cols,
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
  // An array given in one task only is a difference of its own: the loop below would run zero
  // times and let it pass. Two empty arrays count as equal.
  if (x.empty() != y.empty())
    Fail(other + " and " + first + " hold different data: " + name + " is given in " + (x.empty() ? other : first) +
         " only; compare needs the same points and measurements");
  // Bounded by both sizes as well as `count`, because this runs before ValidateTask and an array
  // may still be shorter than the dimensions say. The negated == makes a NaN on either side a
  // difference.
  for (std::size_t i = 0; i < count && i < x.size() && i < y.size(); ++i)
    if (!(x[i] == y[i])) {
      // Turns the flat index into a 0-based row and column: with cols = 3, element 7 is reported
      // as (2, 1).
      const std::string where = cols > 1 ? "(" + std::to_string(i / Z(cols)) + ", " + std::to_string(i % Z(cols)) + ")"
                                         : "[" + std::to_string(i) + "]";
      Fail(other + " and " + first + " hold different data: " + name + where + " is " + Number(y[i]) + " in " + other +
           " and " + Number(x[i]) + " in " + first + "; compare needs the same points and measurements");
    }
}

// The stoichiometric row of species j as text: "1 2".
std::string RowKey(const TaskObject& t, std::int32_t j) {
  // V is stored row by row with t.m values per species, so species j starts at j * m.
  const auto V = t.RealArray(TaskArrayId::V).elements;
  std::string key;
  for (std::int32_t c = 0; c < t.m; ++c) {
    if (c > 0) key += ' ';
    key += Number(V[Z(j) * Z(t.m) + Z(c)]);
  }
  return key;
}

// The sheet names a report workbook gives itself, or the pictures of its
// first fit: a model's sheet takes none of them.
bool Reserved(const std::string& name) {
  return name == kSummarySheetName || name == kComparisonSheetName || name == "Charts" || name == "Data";
}

// A worksheet name from a file name: none of []:*?/\', unique in the
// workbook, and short enough that its pictures' sheets ("Charts NAME",
// "Data NAME") stay within the 31 characters a sheet name may have.
std::string SheetName(const std::string& file, std::set<std::string>& taken) {
  // Only the stem is used, so a/fit.json and b/fit.json both start as "fit"; the second becomes
  // "fit~2". A file named Data.json becomes "Data~2", since "Data" is reserved.
  std::string base = std::filesystem::path(file).stem().string();
  for (char& ch : base)
    if (std::string("[]:*?/\\'").find(ch) != std::string::npos) ch = '_';
  if (base.empty()) base = "model";
  // "Charts " takes 7 characters and the base at most 20, which leaves 4 of the 31 for a suffix,
  // enough up to "~999".
  if (base.size() > 20) base.resize(20);
  std::string name = base;
  for (int k = 2; taken.count(name) > 0 || Reserved(name); ++k) name = base + "~" + std::to_string(k);
  taken.insert(name);
  return name;
}

// `determinability` must hold one entry per model, in the order of c.models, as it is indexed by
// the same k.
nlohmann::json ResultsJson(const ModelComparison& c, const std::vector<std::vector<std::string>>& determinability) {
  using nlohmann::json;
  // JSON has no NaN or infinity, so a figure that could not be computed is written as null. The
  // leave-one-out figure is one such case when it was not requested.
  auto finite = [](double v) { return std::isfinite(v) ? json(v) : json(nullptr); };
  json models = json::array();
  for (std::size_t k = 0; k < c.models.size(); ++k) {
    const ModelFigures& m = c.models[k];
    json constants = json::array();
    // Runs over the names, which FiguresOf fills only when the summary has an uncertainty; without
    // it the array stays empty even if log_beta has values.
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
  // `preferred` is used as an index only after has_preference() confirms it; otherwise the field
  // is null.
  return {{"comparison", {{"models", models},
                          {"f_tests", tests},
                          {"preferred", c.has_preference() ? json(c.models[c.preferred].name) : json(nullptr)},
                          {"verdict", c.verdict}}}};
}

// What the comparison needs of one fitted model: its counts, criteria,
// species and refined constants; `lines` gets its determinability lines.
ModelFigures FiguresOf(const TaskObject& t, const std::string& file, const RunSummary& summary,
                       std::vector<std::string>& lines) {
  // Reads the counts and V from the task but the fitted values from the summary, so the task must
  // be the one that produced this summary.
  ModelFigures m;
  m.name = file;
  m.term = summary.term;
  if (summary.results) {
    m.status = summary.results->outcome.status;
    m.failure = summary.results->outcome.failure;
  }
  m.measurements = t.n * t.l;
  // sv parameters are shared by all channels and svl are fitted anew in each: sv = 2, svl = 3 and
  // l = 100 give 302.
  m.fitted = t.sv + t.svl * t.l;
  m.dof = summary.dof;
  m.ssr = summary.ssr;
  m.criterion = summary.crit;
  // Stays NaN unless the summary carries an influence result, so a missing prediction error cannot
  // be mistaken for a perfect 0.
  m.loo_rms = NAN;
  const auto UC = t.Int32Array(TaskArrayId::UC).elements;
  for (std::int32_t j = 0; j < t.s; ++j) {
    const auto V = t.RealArray(TaskArrayId::V).elements;
    m.species.emplace_back(V.begin() + Z(j) * Z(t.m), V.begin() + Z(j + 1) * Z(t.m));
    bool refined = false;
    // UC lists the species indices of the sv refined constants; the search turns that list into
    // one flag per species.
    for (std::int32_t i = 0; i < t.sv; ++i) refined = refined || UC[Z(i)] == j;
    m.refined.push_back(refined ? 1 : 0);
  }
  for (const RefinedConstant& r : summary.refined) {
    // The key identifies a constant by its species' stoichiometry, not its index, because the same
    // species may stand in different rows of two models.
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

// The files the comparison writes: the workbook (unless --no-workbook) and
// the results file.
std::vector<RunOutput> CompareOutputs(const CompareOptions& options, const std::filesystem::path& workbook,
                                      const std::filesystem::path& results) {
  std::vector<RunOutput> outputs;
  // The workbook is listed only when it will be written, so an unused path is neither checked for
  // clashes nor for writing.
  if (options.workbook) outputs.push_back({workbook, "the workbook", "", "name another path with -o"});
  outputs.push_back({results, "the results file", "", "name another path with --results"});
  return outputs;
}

// Every task file of the comparison and the data files they name.
std::vector<std::filesystem::path> CompareInputs(const std::vector<std::string>& tasks) {
  std::vector<std::filesystem::path> inputs;
  for (const std::string& task : tasks) {
    const std::vector<std::filesystem::path> files = TaskInputFiles(task);
    inputs.insert(inputs.end(), files.begin(), files.end());
  }
  return inputs;
}

}  // namespace

void RequireSameData(const TaskObject& a, const std::string& first, const TaskObject& b,
                     const std::string& other) {
  // The dimensions go first: the element counts below are taken from `a` alone and describe both
  // tasks only once these agree. The species and the parameter counts are not compared, since they
  // are what may differ between models.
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

// Kept whole: loading, the refusal of different data, the fits and the outputs in the order the command runs them.
int CommandCompare(const CompareOptions& options) {
  auto error = [](const std::string& message) { std::fprintf(stderr, "kvorn: error: %s\n", message.c_str()); };
  if (options.tasks.size() < 2) {
    error("compare needs at least two task files; found " + std::to_string(options.tasks.size()));
    return kExitBadInput;
  }
  if (!options.workbook && !options.output.empty()) {
    error("-o names the workbook, which --no-workbook does not write (--results names the results file)");
    return kExitBadInput;
  }
  const std::filesystem::path workbook = options.output.empty() ? "kvorn-compare.xlsx" : options.output;
  // The default follows the workbook's name even when no workbook is written: -o fit.xlsx gives
  // fit.json, and no options at all give kvorn-compare.json.
  const std::filesystem::path results =
      options.results.empty() ? std::filesystem::path(workbook).replace_extension(".json") : std::filesystem::path(options.results);
  const std::vector<RunOutput> outputs = CompareOutputs(options, workbook, results);

  std::vector<std::unique_ptr<TaskObject>> tasks;
  try {
    // Comes before loading, so an output path that would overwrite a task file or its data is
    // refused first.
    RefuseOutputClashes(outputs, CompareInputs(options.tasks));
    for (const std::string& file : options.tasks) {
      tasks.push_back(std::make_unique<TaskObject>());
      LoadTaskFile(file, *tasks.back());
      // Comparing with the first task is enough: tasks that all equal the first also equal each
      // other.
      if (tasks.size() > 1) RequireSameData(*tasks.front(), options.tasks.front(), *tasks.back(), file);
      TaskObject& t = *tasks.back();
      if (t.Cross != 0) Fail(file + ": Cross is " + std::to_string(t.Cross) + "; compare fits each model once, expected 0");
      // The options are put into the task before ValidateTask, so the values that will be used are
      // the ones checked. When an option is off or 0, the task file's own setting stays.
      if (options.leave_one_out) t.Influence = 1;
      if (options.threads > 0) t.Threads = options.threads;
      ValidateTask(t);
      if (options.workbook) RequireWorkbookFits(t);
    }
    // Covers the results file as well as the workbook, so an unusable path is reported before time
    // is spent on the fits.
    for (const RunOutput& output : outputs) CheckReportPath(output.path);
  } catch (const TaskError& e) {
    error(e.what());
    return ExitStatusFor(e.kind());
  } catch (const ReportError& e) {
    error(e.what());
    return kExitReportFailed;
  }

  std::vector<ModelFigures> figures;
  std::vector<std::vector<std::string>> determinability;
  // Shared by all passes of the loop below, which is what keeps the sheet names unique across
  // models.
  std::set<std::string> taken;
  SilentProgress quiet;
  // The workbook: each model's report as a run writes it (with the Summary
  // sheet, its charts and data), then the comparison.
  std::optional<XlsxSheet> book;
  NoSheet none;
  try {
    if (options.workbook) book.emplace(workbook);
  } catch (const ReportError& e) {
    error(e.what());
    return kExitReportFailed;
  }
  for (std::size_t k = 0; k < tasks.size(); ++k) {
    TaskObject& t = *tasks[k];
    const std::string& file = options.tasks[k];
    if (!options.quiet) std::fprintf(stderr, "fitting %s\n", file.c_str());
    RunSummary summary;
    try {
      // The sheet must be opened before RunTask, which writes this model's report into the book.
      if (book) book->BeginSheet(SheetName(file, taken));
      summary = book ? RunTask(t, *book, quiet) : RunTask(t, none, quiet);
    } catch (const ReportError& e) {
      // A thrown error ends the whole command, with no comparison printed and no results file. An
      // outcome whose status is "failed" is instead carried on in the figures.
      error(e.what());
      return kExitReportFailed;
    } catch (const TaskError& e) {
      error(file + ": " + e.what());
      return ExitStatusFor(e.kind());
    }
    std::vector<std::string> lines;
    ModelFigures m = FiguresOf(t, file, summary, lines);
    // Pushed together with the figures, even when `lines` is empty, so that both vectors keep one
    // entry per task.
    determinability.push_back(lines);
    figures.push_back(std::move(m));
  }

  const ModelComparison comparison = CompareModels(std::move(figures));
  std::string text = ComparisonText(comparison);
  // A failed fit's determinability says nothing: its verdict names why it failed.
  for (std::size_t k = 0; k < determinability.size(); ++k)
    for (const std::string& line : comparison.models[k].status == "failed" ? std::vector<std::string>{}
                                                                            : determinability[k])
      if (line.find("not determined") != std::string::npos) text += options.tasks[k] + ": " + line + "\n";
  // Printed and flushed before anything is saved, so the verdict still reaches the user when
  // writing the workbook or the results file fails.
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);

  try {
    if (book) {
      // Cannot collide with a model's sheet, because SheetName refuses this name.
      book->BeginSheet(kComparisonSheetName);
      book->WriteSheetWith([&comparison](lxw_workbook* workbook, lxw_worksheet* worksheet, XlsxFormats& formats,
                                         const std::string& target) {
        WriteComparisonSheet(workbook, worksheet, comparison, formats, target);
      });
      book->EndReport();
    }
    // Written last, so a workbook error leaves no new results file behind.
    WriteFileAtomically(results, ResultsJson(comparison, determinability).dump(2) + "\n");
  } catch (const ReportError& e) {
    error(e.what());
    return kExitReportFailed;
  } catch (const TaskError& e) {
    // Any error at this stage concerns an output, so a TaskError also gives the report status here
    // instead of going through ExitStatusFor as it does during loading.
    error(e.what());
    return kExitReportFailed;
  }
  return kExitOk;
}

}  // namespace kvorn
