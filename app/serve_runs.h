// The fits of `kvorn serve`: each runs in a process of its own (this
// program's hidden `fit-worker` command), so that a fit can be cancelled at
// any moment and nothing a fit does can stop the server. At most
// kMaxRunningFits run at once, kMaxQueuedFits wait, and a page has at most
// one fit waiting or running. The runs of the session are kept (their task,
// workbook and results file in the session folder) so that the page can go
// back to an earlier fit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/serve_http.h"

namespace kvorn {

enum class RunPhase { Queued, Running, Finished, Cancelled };

const char* RunPhaseName(RunPhase phase);

// One fit of the session, as the page sees it.
struct RunRecord {
  std::string id;          // "1", "2", ... in the order the fits were asked for
  std::string page;        // the page that asked for it
  std::string title;       // the task's name as the page gave it
  std::string dir;         // the task's folder inside the served folder ("" for the folder itself)
  nlohmann::json doc;      // the task document as the page sent it (data files relative to `dir`)
  std::filesystem::path folder;  // the run's own folder: task.json, report.xlsx, report.results.json
  RunPhase phase = RunPhase::Queued;
  int exit_status = -1;    // the worker's exit status (as `kvorn run`'s), -1 until it ends
  std::string error;       // what went wrong when exit_status is not 0
  std::vector<std::string> notes;  // what the loader detected, and warnings
  std::map<std::string, std::string> progress;  // the last text of each progress field, by key
  std::uint64_t version = 0;  // grows at every change of the record
  bool cancel_asked = false;

  std::filesystem::path task_file() const { return folder / "task.json"; }
  std::filesystem::path report_file() const { return folder / "report.xlsx"; }
  std::filesystem::path results_file() const { return folder / "report.results.json"; }
  bool ended() const { return phase == RunPhase::Finished || phase == RunPhase::Cancelled; }
};

// The summary of a record that the page lists (everything but the document).
nlohmann::json RunJson(const RunRecord& run);

class RunStore {
 public:
  // `session`: an empty private folder for the runs; `program`: this
  // program's executable, started as the worker.
  RunStore(std::filesystem::path session, std::filesystem::path program);
  ~RunStore();
  RunStore(const RunStore&) = delete;
  RunStore& operator=(const RunStore&) = delete;

  // Queues a fit of `doc_for_fit` (data files absolute) for `page`; the
  // record keeps `doc` as the page sent it. The id, or a refusal (409 when
  // the page has a fit waiting or running, 429 when the queue is full).
  std::variant<std::string, Refusal> Submit(const std::string& page, const std::string& title, const std::string& dir,
                                            const nlohmann::json& doc, const nlohmann::json& doc_for_fit);
  // Stops a run (a waiting one never starts). False when there is no such run.
  bool Cancel(const std::string& id);
  std::optional<RunRecord> Get(const std::string& id) const;
  std::vector<RunRecord> List() const;
  // Waits until the record's version passes `seen` or `timeout` passes;
  // the record then, null when there is no such run or the store stops.
  std::optional<RunRecord> WaitChange(const std::string& id, std::uint64_t seen, std::chrono::milliseconds timeout);
  // Stops every run and waits for the workers; later calls do nothing.
  void Shutdown();

 private:
  struct Slot {
    RunRecord record;
    pid_t pid = 0;
    std::thread watcher;
  };
  void StartWaiting();  // with lock_ held
  void Watch(Slot* slot, int out_fd, int err_fd);
  void ForgetOldest();  // with lock_ held

  std::filesystem::path session_, program_;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::map<int, std::unique_ptr<Slot>> runs_;  // by number
  std::deque<int> waiting_;
  std::size_t running_ = 0;
  int next_ = 1;
  bool stopping_ = false;
};

// The worker: fits the task file, writes the workbook and the results file,
// writes the progress on stdout as JSON lines and what the loader detected
// and the error on stderr; returns `kvorn run`'s exit status.
int CommandFitWorker(const std::string& task, const std::string& report, const std::string& results);

}  // namespace kvorn
