// The kvorn program: with no arguments it registers itself; --automation
// serves one task object over JSON-RPC; `run` fits a task file.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "app/allocator.h"
#include "app/commands.h"
#include "app/compare.h"
#include "app/serve.h"
#include "app/serve_runs.h"
#include "report/atomic_file.h"

namespace {

// The spellings a system uses to start an automation server.
bool IsAutomationSynonym(const char* arg) {
  // The comparison ignores case but covers the whole argument: "/EMBEDDING" matches, "-Embedding2"
  // does not. "--automation" itself needs no entry, since main declares it as a flag.
  for (const char* s : {"-Embedding", "/Embedding", "-Automation", "/Automation"})
    if (strcasecmp(arg, s) == 0) return true;
  return false;
}

// An interrupted save leaves no temporary file: its name is removed, then
// the signal ends the process as it would have.
void RemoveTemporaryFilesAndEnd(int signal_number) {
  kvorn::RemoveLiveTemporaryFiles();
  // The default action must be back before the signal is raised, or the raise would lead into this
  // handler again. The signal is blocked while its handler runs, so the raised one stays pending
  // and ends the process when the handler returns; the parent then sees a death by that signal,
  // not an ordinary exit status.
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

// For SIGINT, SIGTERM and SIGHUP, unless the process was started with the
// signal ignored (a background job keeps ignoring them).
void RemoveTemporaryFilesOnSignals() {
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old {};
    // The first call passes no new action and only reads the present one. A signal found ignored,
    // such as SIGHUP under nohup, is left as it is; a failed query skips that signal too.
    if (sigaction(signal_number, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    // The flags stay zero, so the signal being handled is blocked during its own handler, which
    // RemoveTemporaryFilesAndEnd relies on. The empty mask blocks no other signal in that time.
    action.sa_handler = RemoveTemporaryFilesAndEnd;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
  }
}

}  // namespace

// Kept whole: the command line's subcommands and options declared in one place, as CLI11 reads them.
int main(int argc, char** argv) {
  kvorn::KeepWorkMemoryInHeaps();
  // Installed before the first command can run: registration, which needs no command line, also
  // writes its file through a temporary one.
  RemoveTemporaryFilesOnSignals();
  if (argc <= 1) return kvorn::CommandRegister();

  std::vector<std::string> args;
  // CLI11 takes a vector of arguments last first and without the program's name: `kvorn run a.json
  // -j 4` becomes {"4", "-j", "a.json", "run"}. The synonyms are replaced here because CLI11 would
  // read "-Embedding" as the short option -E with text attached, and "/Embedding" as a positional
  // argument.
  for (int i = argc - 1; i >= 1; --i) args.push_back(IsAutomationSynonym(argv[i]) ? "--automation" : argv[i]);

  CLI::App app{"Kvorn refines the formation constants of chemical equilibrium models from measured data.\n"
               "With no arguments it registers itself as the automation server Kvorn.Application.",
               "kvorn"};
  app.set_version_flag("--version", std::string("kvorn ") + KVORN_VERSION);
  // These statuses are plain text, so a change to the kExit constants or to what a command returns
  // has to be repeated here.
  app.footer("Exit status: 0 success, 2 bad task file or arguments, 3 report target failed, 4 the fit failed (the "
             "report was written and says why), 1 other failures;\n"
             "a batch exits with the largest status of its tasks.");

  bool automation = false;
  kvorn::ServeOptions serve;
  auto* automation_flag = app.add_flag(
      "--automation", automation,
      "serve one task object over JSON-RPC on stdin/stdout (also -Embedding, /Embedding, -Automation, /Automation)");
  // The default shown in the help is captured at this call, so serve.report must hold it already.
  // Because of needs(), --report without --automation is a parse error and ends with
  // kExitBadInput.
  app.add_option("--report", serve.report, "report workbook written by Run in automation mode")
      ->capture_default_str()
      ->needs(automation_flag);

  // The options below are bound to the fields of this object by reference and filled during
  // app.parse, so it has to outlive the parse. The same holds for serve, compare, web and the
  // worker's strings.
  kvorn::RunOptions run;
  CLI::App* run_cmd = app.add_subcommand(
      "run", "fit the task in TASK.json and write its report and results file; several task files make a batch");
  run_cmd->add_option("task", run.tasks, "task file(s) (JSON, matrices inline or as CSV)")->required();
  run_cmd->add_option("-o,--output", run.output, "report workbook (default: the task file's name with .xlsx)");
  run_cmd->add_option("--json", run.json,
                      "results file (default: the report's name with .results.json, X.results.json beside X.xlsx)");
  run_cmd->add_option("-j,--jobs", run.jobs, "task files fitted at a time in a batch (default: the number of cores)");
  run_cmd->add_option("--summary", run.summary, "write the batch summary as PATH.csv and PATH.json");
  // The leading "!" makes this a negated flag: giving --no-workbook stores false in run.workbook,
  // and leaving it out keeps the value RunOptions starts with. --no-loo and --no-browser below
  // work the same way.
  run_cmd->add_flag("!--no-workbook", run.workbook,
                    "write the results file only, no report workbook (for batches and pipelines)");
  run_cmd->add_flag("--quiet", run.quiet, "show no progress line on stderr");
  // Both ends of the range are accepted; 4097 fails the check during parsing, before any task file
  // is opened.
  run_cmd->add_option("--threads", run.threads,
                      "worker threads of a cross-validation and of the uncertainty refits unless the task sets Threads (default 0: one per hardware thread; the table is the "
                      "same for every count)")
      ->check(CLI::Range(0, 4096));
  run_cmd->add_flag("--timings", run.timings, "print the CPU and elapsed times of task load, fit and report on stderr");

  kvorn::CompareOptions compare;
  CLI::App* compare_cmd =
      app.add_subcommand("compare", "fit several models of the same data and say which the data prefer");
  compare_cmd->add_option("tasks", compare.tasks, "two or more task files with the same points and measurements")
      ->required();
  compare_cmd->add_option("-o,--output", compare.output,
                          "workbook with a Comparison sheet and one report sheet per model (default: kvorn-compare.xlsx)");
  compare_cmd->add_option("--results", compare.results, "results file, JSON (default: the workbook's name with .json)");
  compare_cmd->add_flag("!--no-workbook", compare.workbook, "write the results file only, no workbook");
  compare_cmd->add_flag("!--no-loo", compare.leave_one_out, "skip the leave-one-out prediction error (n refits per model)");
  // Unlike the --threads of run, this one has no upper bound: 0 passes, -1 is a parse error.
  compare_cmd->add_option("--threads", compare.threads, "worker threads of the refits (default: every core)")
      ->check(CLI::NonNegativeNumber);
  compare_cmd->add_flag("--quiet", compare.quiet, "show no progress on stderr");

  kvorn::WebServeOptions web;
  CLI::App* serve_cmd = app.add_subcommand(
      "serve", "serve the page on 127.0.0.1: open, edit and save task files of FOLDER, fit them, see the results");
  serve_cmd->add_option("folder", web.folder, "the folder task files are opened from and saved to")->capture_default_str();
  serve_cmd->add_option("--port", web.port, "the port (default 0: a free port chosen by the system)")
      ->check(CLI::Range(0, 65535));
  serve_cmd->add_flag("!--no-browser", web.browser, "print the address only; do not open the page in a browser");

  // The process of one fit of the page (started by serve, not by hand).
  std::string worker_task, worker_report, worker_results;
  // The empty group hides the subcommand from --help, yet it parses like the others. Its three
  // arguments are all required, so a call that lacks one never reaches CommandFitWorker.
  CLI::App* worker_cmd = app.add_subcommand("fit-worker", "")->group("");
  worker_cmd->add_option("task", worker_task)->required();
  worker_cmd->add_option("--report", worker_report)->required();
  worker_cmd->add_option("--json", worker_results)->required();

  try {
    app.parse(args);
  } catch (const CLI::CallForHelp& e) {
    // Help and version requests arrive as exceptions derived from CLI::ParseError, so their
    // handlers must stand before the general one, or --help would be reported as an error.
    // app.exit prints the requested text and returns 0.
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // Printed here instead of through app.exit, which would return CLI11's own error codes rather
    // than the status the footer promises for bad arguments.
    std::fprintf(stderr, "kvorn: error: %s\n", e.what());
    std::fprintf(stderr, "Run with --help for more information.\n");
    return kvorn::kExitBadInput;
  }

  // CLI11 accepts a flag of the program together with a subcommand, as in `kvorn --automation run
  // a.json`, so the conflict has to be refused by hand.
  if (automation && (run_cmd->parsed() || compare_cmd->parsed() || serve_cmd->parsed())) {
    std::fprintf(stderr, "kvorn: error: --automation excludes the subcommands run, compare and serve\n");
    return kvorn::kExitBadInput;
  }
  try {
    if (automation) return kvorn::CommandServe(serve);
    if (run_cmd->parsed()) return kvorn::CommandRun(run);
    if (compare_cmd->parsed()) return kvorn::CommandCompare(compare);
    if (serve_cmd->parsed()) return kvorn::CommandWebServe(web);
    if (worker_cmd->parsed()) return kvorn::CommandFitWorker(worker_task, worker_report, worker_results);
  } catch (const std::exception& e) {
    // Catches what a command lets escape; the exit statuses a command returns itself pass through
    // unchanged.
    std::fprintf(stderr, "kvorn: error: %s\n", e.what());
    return kvorn::kExitFailure;
  }
  // No subcommand is declared as required, so a command line can parse and still choose nothing;
  // that counts as bad arguments.
  std::fprintf(stderr, "kvorn: error: nothing to do; use --automation, run TASK.json, serve, or --help\n");
  return kvorn::kExitBadInput;
}
