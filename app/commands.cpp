#include "app/commands.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>

#include "app/automation.h"
#include "app/registration.h"
#include "app/task_file.h"
#include "app/terminal_progress.h"
#include "report/layout.h"

namespace kvorn {
namespace {

void PrintError(const std::string& message) { std::fprintf(stderr, "kvorn: error: %s\n", message.c_str()); }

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

RunSummary FitAndReport(CKvornDlgAutoProxy& task, ReportWorkbook& report, Progress& progress, int cv_threads) {
  ValidateTask(task);
  Sheet& sheet = report.Open();
  return RunTask(task, sheet, progress, cv_threads);
}

std::string SummaryText(const RunSummary& summary) {
  char line[160];
  std::string text;
  if (!summary.outcome.success()) text += "The fit failed: " + summary.outcome.reason + ".\n";
  if (summary.cross) {
    std::snprintf(line, sizeof line, "Cross-validation variance: %.6g\n", summary.cross_variance);
    return text + line;
  }
  if (const char* message = TerminationMessage(summary.term))
    text += std::string(message) + "\n";
  else
    text += "No termination message (termination code " + std::to_string(summary.term) + ").\n";
  std::snprintf(line, sizeof line, "Criterion: %.6g\n", summary.crit);
  text += line;
  if (!summary.refined.empty()) text += "Refined log constants (decimal) with standard deviations:\n";
  for (const RefinedConstant& k : summary.refined) {
    std::snprintf(line, sizeof line, "  species %d: log beta = %.4f +- %.4f\n", static_cast<int>(k.species),
                  k.log_beta, k.sd);
    text += line;
  }
  if (summary.activity_ignored)
    text += "Act 1 was not applied: the activity correction applies with the Newton method only (Method not 1).\n";
  return text;
}

int CommandRegister() {
  try {
    RegisterServer(RegistryPath(), ProgramPath());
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
  CKvornDlgAutoProxy task;
  AutomationServer server(task, std::cout);
  // One workbook for the life of the server: every Run writes into it.
  ReportWorkbook report(options.report);
  // A fit that failed is an error of Run, after its report was written.
  task.SetRunProcedure([&](CKvornDlgAutoProxy& t) { RequireFitSuccess(FitAndReport(t, report, server.progress())); });
  return server.Serve(std::cin);
}

int CommandRun(const RunOptions& options) {
  CKvornDlgAutoProxy task;
  const PhaseClock load_clock;
  try {
    std::vector<std::string> messages;
    LoadTaskFile(options.task, task, &messages);
    for (const std::string& m : messages)
      if (!options.quiet || m.rfind("warning: ", 0) == 0) std::fprintf(stderr, "kvorn: %s\n", m.c_str());
  } catch (const TaskError& e) {
    PrintError(e.what());
    return kExitBadInput;
  }
  const PhaseTime load_time = load_clock.Stop();
  std::string path = options.output;
  if (path.empty()) path = std::filesystem::path(options.task).replace_extension(".xlsx").string();
  ReportWorkbook report(path);

  SilentProgress silent;
  TerminalProgress terminal(stderr, isatty(fileno(stderr)) != 0);
  Progress& progress = options.quiet ? static_cast<Progress&>(silent) : terminal;
  RunSummary summary;
  task.SetRunProcedure([&](CKvornDlgAutoProxy& t) { summary = FitAndReport(t, report, progress, options.threads); });
  try {
    task.Run();
  } catch (const TaskError& e) {
    terminal.Finish();
    PrintError(e.what());
    return ExitStatusFor(e.kind());
  }
  terminal.Finish();
  if (options.timings) std::fputs(TimingsText(load_time, summary.fit, summary.report).c_str(), stderr);
  std::fputs(SummaryText(summary).c_str(), stdout);
  std::fflush(stdout);
  if (!summary.outcome.success()) {
    PrintError("the fit failed: " + summary.outcome.reason + "; the report " + report.path().string() +
               " was written and says so at the top");
    return kExitFitFailed;
  }
  return kExitOk;
}

}  // namespace kvorn
