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
  }
  return kExitFailure;
}

// ---------------------------------------------------------------------------
// FitAndReport: the fit is not wired in yet. When the engine's Run procedure
// and the report land, this function calls them; until then Run is refused.
// ---------------------------------------------------------------------------
void FitAndReport(CKvornDlgAutoProxy& /*task*/, const std::string& /*report_path*/, Progress& /*progress*/) {
  throw TaskError(ErrorKind::RunRefused, "Run: the fit is not available in this build of kvorn");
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
  const std::string report = options.report;
  task.SetRunProcedure([&](CKvornDlgAutoProxy& t) { FitAndReport(t, report, server.progress()); });
  return server.Serve(std::cin);
}

int CommandRun(const RunOptions& options) {
  CKvornDlgAutoProxy task;
  try {
    LoadTaskFile(options.task, task);
  } catch (const TaskError& e) {
    PrintError(e.what());
    return kExitBadInput;
  }
  std::string report = options.output;
  if (report.empty()) report = std::filesystem::path(options.task).replace_extension(".xlsx").string();

  SilentProgress silent;
  TerminalProgress terminal(stderr, isatty(fileno(stderr)) != 0);
  Progress& progress = options.quiet ? static_cast<Progress&>(silent) : terminal;
  task.SetRunProcedure([&](CKvornDlgAutoProxy& t) { FitAndReport(t, report, progress); });
  try {
    task.Run();
  } catch (const TaskError& e) {
    terminal.Finish();
    PrintError(e.what());
    return ExitStatusFor(e.kind());
  }
  terminal.Finish();
  return kExitOk;
}

}  // namespace kvorn
