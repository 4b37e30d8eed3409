#include "app/commands.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "app/automation.h"
#include "app/batch.h"
#include "app/input_files.h"
#include "app/registration.h"
#include "app/report_limits.h"
#include "app/task_file.h"
#include "app/terminal_progress.h"
#include "report/constant_text.h"
#include "report/layout.h"
#include "report/summary_sheet.h"

namespace kvorn {
namespace {

void PrintError(const std::string& message) { std::fprintf(stderr, "kvorn: error: %s\n", message.c_str()); }

// Writes a summary file; false (with the error printed) when it fails.
bool WriteSummaryFile(const std::filesystem::path& path, const std::string& text) {
  try {
    WriteFileAtomically(path, text);
  } catch (const ReportError& e) {
    PrintError("cannot write the batch summary " + path.string() + ": " + e.reason());
    return false;
  }
  return true;
}

// The batch summary files of --summary PATH as outputs of the run.
std::vector<RunOutput> SummaryOutputs(const std::string& summary) {
  if (summary.empty()) return {};
  const auto [csv, json] = BatchSummaryPaths(summary);
  return {{csv, "the batch summary", "", "name another path with --summary"},
          {json, "the batch summary", "", "name another path with --summary"}};
}

// Where the outputs of a run go: those the options name (one task), or the
// defaults (a batch); with or without the workbook.
TaskFileTargets TargetsOf(const RunOptions& options) {
  const bool batch = options.tasks.size() > 1 || !options.summary.empty();
  return batch ? TaskFileTargets{"", "", options.workbook} : TaskFileTargets{options.output, options.json, options.workbook};
}

int CommandRunBatch(const RunOptions& options) {
  if (!options.output.empty() || !options.json.empty()) {
    PrintError("-o and --json name the outputs of one task; a batch writes X.xlsx and X.results.json beside each task file X.json");
    return kExitBadInput;
  }
  for (std::size_t i = 0; i < options.tasks.size(); ++i)
    for (std::size_t k = 0; k < i; ++k)
      if (std::filesystem::path(options.tasks[i]).lexically_normal() ==
          std::filesystem::path(options.tasks[k]).lexically_normal()) {
        PrintError("the task file " + options.tasks[i] + " is given twice; its outputs would be written twice at once");
        return kExitBadInput;
      }
  if (options.jobs < 0) {
    PrintError("-j " + std::to_string(options.jobs) + ": expected the number of tasks fitted at a time, 1 or more");
    return kExitBadInput;
  }
  // The outputs are checked against each other and every input, and the
  // summary files for writing, before any task is fitted.
  const TaskFileTargets targets = TargetsOf(options);
  const std::vector<RunOutput> summary = SummaryOutputs(options.summary);
  try {
    RefuseBatchClashes(options.tasks, targets, summary);
  } catch (const TaskError& e) {
    PrintError(e.what());
    return kExitBadInput;
  }
  try {
    for (const RunOutput& output : summary) CheckReportPath(output.path);
  } catch (const ReportError& e) {
    PrintError(std::string("batch summary: ") + e.what());
    return kExitReportFailed;
  }
  const int jobs = options.jobs > 0 ? options.jobs : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  std::size_t finished = 0;
  const std::size_t total = options.tasks.size();
  const std::vector<TaskFileOutcome> outcomes =
      // The tasks run side by side: each cross-validation on one thread
      // unless --threads says otherwise.
      FitTaskFiles(options.tasks, targets, jobs, options.threads > 0 ? options.threads : 1, [&](const TaskFileOutcome& o) {
        ++finished;
        for (const std::string& m : o.messages)
          if (m.rfind("warning: ", 0) == 0) std::fprintf(stderr, "kvorn: %s: %s\n", o.task.c_str(), m.c_str());
        if (!options.quiet)
          std::fprintf(stderr, "[%zu/%zu] %s: %s\n", finished, total, o.task.c_str(),
                       o.status == 0 ? "done" : o.error.c_str());
      });
  std::fputs(BatchTable(outcomes).c_str(), stdout);
  std::fflush(stdout);
  int status = WorstStatus(outcomes);
  if (!options.summary.empty()) {
    const auto [csv, json] = BatchSummaryPaths(options.summary);
    if (!WriteSummaryFile(csv, BatchCsv(outcomes)) || !WriteSummaryFile(json, BatchJson(outcomes)))
      status = std::max<int>(status, kExitReportFailed);
  }
  return status;
}

}  // namespace

int ExitStatusFor(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::UnknownMember:
    case ErrorKind::BadArgument:
    case ErrorKind::RunRefused: return kExitBadInput;
    case ErrorKind::ReportTarget: return kExitReportFailed;
    case ErrorKind::Resource: return kExitFailure;
    case ErrorKind::FitFailed: return kExitFitFailed;
  }
  return kExitFailure;
}

RunSummary FitAndReport(TaskObject& task, ReportWorkbook& report, Progress& progress, int cv_threads) {
  ValidateTask(task);
  RequireWorkbookFits(task);
  Sheet& sheet = report.Open(task.Cross != 0);
  try {
    RunSummary summary = RunTask(task, sheet, progress, cv_threads);
    task.last_results = summary.results;
    return summary;
  } catch (...) {
    report.Abandon();  // the run's sheet goes; the saved workbook never held it
    throw;
  }
}

RunSummary FitOnly(TaskObject& task, Progress& progress, int cv_threads) {
  NoSheet none;
  RunSummary summary = RunTask(task, none, progress, cv_threads);
  task.last_results = summary.results;
  return summary;
}

// Kept whole: the summary's lines in the order a reader takes them, the answer first.
std::string SummaryText(const RunSummary& summary) {
  char line[160];
  std::string text;
  if (summary.cross || !summary.results) {
    if (!summary.outcome.success()) text += "The fit failed: " + summary.outcome.reason + ".\n";
    std::snprintf(line, sizeof line, "Cross-validation variance: %.6g\n", summary.cross_variance);
    return text + line;
  }
  const FitResults& r = *summary.results;
  // The answer: the outcome, then the constants.
  text += OutcomeLine(r) + "\n";
  if (!r.refined.empty()) {
    text += "Refined constants (decimal logarithm ± standard deviation; K with its unit, M = mol/l):\n";
    text += ConstantLines(r);
  }
  // How the optimiser ended, and what the criterion and sigma are.
  if (const char* message = TerminationMessage(r.outcome.term))
    text += std::string(message) + "\n";
  else
    text += "No termination message (termination code " + std::to_string(r.outcome.term) + ").\n";
  std::snprintf(line, sizeof line, "Criterion: %.6g", r.outcome.criterion);
  text += std::string(line) + ", " + CriterionInWords(r) + "\n";
  if (r.statistics) {
    std::snprintf(line, sizeof line, "Sigma: %.6g", r.statistics->sigma);
    text += std::string(line) + ", " + SigmaInWords(r) + "\n";
  }
  if (summary.uncertainty) text += UncertaintyText(*summary.uncertainty);
  if (summary.activity_ignored)
    text += "Act 1 was not applied: the Gauss-Newton method (Method 1) has no activity correction; the Newton and the trust-region methods apply it.\n";
  if (summary.results && !summary.results->labels.warnings.empty()) {
    text += "Warnings about the input:\n";
    for (const std::string& w : summary.results->labels.warnings) text += "  " + w + "\n";
  }
  return text;
}

int CommandRegister() {
  try {
    const RegistrationOutcome outcome = RegisterServer(RegistryPath(), ProgramPath());
    if (!outcome.kept_aside.empty())
      std::fprintf(stderr, "kvorn: warning: the registry could not be read (%s); kept aside as %s and replaced\n",
                   outcome.problem.c_str(), outcome.kept_aside.c_str());
  } catch (const TaskError& e) {
    PrintError(e.what());
    return ExitStatusFor(e.kind());
  }
  std::printf("%s\n", kRegisteredText);
  return kExitOk;
}

int CommandServe(const ServeOptions& options) {
  // A client that goes away must not kill the server mid-write; the end of
  // its input then ends the server as a release.
  std::signal(SIGPIPE, SIG_IGN);
  std::ios::sync_with_stdio(false);
  TaskObject task;
  AutomationServer server(task, std::cout);
  // One workbook for the life of the server: every Run writes into it.
  ReportWorkbook report(options.report);
  // A fit that failed is an error of Run, after its report was written.
  task.SetRunProcedure([&](TaskObject& t) { RequireFitSuccess(FitAndReport(t, report, server.progress())); });
  return server.Serve(std::cin);
}

int CommandRun(const RunOptions& options) {
  if (options.tasks.size() > 1 || !options.summary.empty()) return CommandRunBatch(options);
  SilentProgress silent;
  TerminalProgress terminal(stderr, isatty(fileno(stderr)) != 0);
  Progress& progress = options.quiet ? static_cast<Progress&>(silent) : terminal;
  // What the loader detected in the data files, and its warnings (shown
  // also with --quiet).
  auto show = [&](const std::string& m) {
    if (!options.quiet || m.rfind("warning: ", 0) == 0) std::fprintf(stderr, "kvorn: %s\n", m.c_str());
  };
  if (!options.workbook && !options.output.empty()) {
    PrintError("-o names the report workbook, which --no-workbook does not write (--json names the results file)");
    return kExitBadInput;
  }
  const TaskFileOutcome outcome = FitTaskFile(options.tasks.at(0), TargetsOf(options), progress, show, options.threads);
  terminal.Finish();
  if (outcome.status != kExitOk) {
    PrintError(outcome.error);
    if (outcome.fit_finished) {
      // The fit finished, failed or with its report lost: its summary is
      // printed all the same.
      std::fputs(SummaryText(outcome.summary).c_str(), stdout);
      std::fflush(stdout);
    }
    return outcome.status;
  }
  if (options.timings)
    std::fputs(TimingsText(outcome.load_time, outcome.summary.fit, outcome.summary.report).c_str(), stderr);
  std::fputs(SummaryText(outcome.summary).c_str(), stdout);
  std::fflush(stdout);
  return kExitOk;
}

}  // namespace kvorn
