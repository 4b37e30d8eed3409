// Fitting task files from the command line: one task with its report and
// results file, or a batch of them, several at a time, with one summary
// table.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/input_files.h"
#include "app/run.h"
#include "app/timings.h"
#include "engine/progress.h"

namespace kvorn {

// What fitting one task file left.
struct TaskFileOutcome {
  std::string task;     // the task file as given
  int status = 0;       // its exit status (ExitStatus)
  std::string error;    // the error message when status is not 0
  std::string report;   // the report workbook written
  std::string results_file;  // the results file written
  std::vector<std::string> messages;  // what the loader detected and warned about
  PhaseTime load_time;  // loading the task file
  RunSummary summary;   // the run's summary (results null when it failed)
  // The fit finished but failed (status 4: its report and results file say
  // why) or its report could not be saved (status 3: its results file was
  // written where possible); the summary is the finished fit's.
  bool fit_finished = false;
  bool report_saved = false;   // `report` holds this run's report
  bool results_saved = false;  // `results_file` holds this run's results
};

// Where one task's outputs go: empty strings take the defaults (X.xlsx and
// X.results.json beside the task file X.json, the results file beside the
// report when only the report is given).
struct TaskFileTargets {
  std::string report;
  std::string results;
  bool workbook = true;  // false: no report is written, the results file only (its default path is the same)
};

// The outputs of a task file with `targets`: the report (when the workbook
// is written) and the results file, in this order. `batch`: as a member of
// a batch (the task file named as their owner in messages).
std::vector<RunOutput> TaskFileOutputs(const std::string& task, const TaskFileTargets& targets, bool batch);

// Refuses a batch (TaskError, BadArgument, naming both files and both tasks)
// when an output of one task is an input or an output of another, or when
// an output in `summary` is any input or output of the batch. A task whose
// outputs land on its own inputs is left to its own refusal, so that the
// others are still fitted. Before any fit.
void RefuseBatchClashes(const std::vector<std::string>& tasks, const TaskFileTargets& targets,
                        const std::vector<RunOutput>& summary);

// Loads the task file, checks that its outputs do not land on it, fits it,
// writes the report and the results file. Never throws: failures come back
// as a status and a message. `message`, when given, receives what the
// loader detected in the data files and its warnings, before the fit.
// `cv_threads`: worker threads of a cross-validation (0: one per hardware
// thread).
TaskFileOutcome FitTaskFile(const std::string& task, const TaskFileTargets& targets, Progress& progress,
                            const std::function<void(const std::string&)>& message = {}, int cv_threads = 0);

// Fits every task file, `jobs` at a time (each with the default outputs of
// `targets` and no progress), calling `done` (serialised) as each finishes. The outcomes
// come back in the order of `tasks`.
std::vector<TaskFileOutcome> FitTaskFiles(const std::vector<std::string>& tasks, const TaskFileTargets& targets,
                                          int jobs, int cv_threads,
                                          const std::function<void(const TaskFileOutcome&)>& done);

// The worst exit status of a batch: the largest.
int WorstStatus(const std::vector<TaskFileOutcome>& outcomes);

// The batch summary: a table for the terminal (one line per task: file,
// outcome, constants +- sd), and the same as CSV and JSON. A task whose fit
// finished shows its constants, report and results file whatever its
// status (a failed fit's constants as data beside its status). The CSV has,
// after its fixed columns, two columns per refined constant of any task of
// the batch, "log_beta(NAME)" and "sd(NAME)" (NAME the species' name, or
// "species j"), empty where a task does not refine it.
std::string BatchTable(const std::vector<TaskFileOutcome>& outcomes);
std::string BatchCsv(const std::vector<TaskFileOutcome>& outcomes);
std::string BatchJson(const std::vector<TaskFileOutcome>& outcomes);

// The two summary files for --summary PATH: PATH.csv and PATH.json (an
// extension .csv or .json on PATH is replaced).
std::pair<std::filesystem::path, std::filesystem::path> BatchSummaryPaths(const std::filesystem::path& path);

}  // namespace kvorn
