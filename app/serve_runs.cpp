/*
 * Queues fits, runs each one as a child process and keeps a record of how it went. Submit writes
 * the task file into the run's folder and queues the run's number; StartWaiting takes numbers from
 * the front, spawns the worker and starts a thread in Watch for it. Watch turns the worker's
 * stdout into progress and its stderr into notes and the error, records the end and calls
 * StartWaiting for the next run. The records, the queue and the running count are guarded by
 * lock_; a change meant for the page raises the record's version and signals changed_, on which
 * WaitChange sleeps.
 */
#include "app/serve_runs.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>

#include "app/automation.h"
#include "app/batch.h"
#include "app/json_input.h"
#include "app/task_error.h"

extern char** environ;

namespace kvorn {
namespace {

using nlohmann::json;

// Most kept of a worker's diagnostics (its stderr), the last bytes.
constexpr std::size_t kMaxDiagnosticBytes = 1u << 20;
// Longest progress line taken from a worker.
constexpr std::size_t kMaxProgressLineBytes = 64u << 10;

void WriteTextFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing before the test flushes the buffer, so a full disk is reported here and not met later
  // by a worker reading half a task.
  out.close();
  if (!out) throw TaskError(ErrorKind::Resource, "cannot write " + path.string() + ": " + std::strerror(errno));
}

// Owns the two ends of a pipe until they are handed on.
struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() {
    // O_CLOEXEC keeps both ends out of other programs the server starts. The copies that adddup2
    // makes as 1 and 2 do not carry the flag, so the worker keeps those.
    if (pipe2(fd, O_CLOEXEC) != 0)
      throw TaskError(ErrorKind::Resource, std::string("cannot make a pipe for the fit: ") + std::strerror(errno));
  }
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
  // Gives the end to the caller, who must then close it; the -1 left behind makes the destructor
  // skip it.
  int Take(int end) { return std::exchange(fd[end], -1); }
};

// Starts the worker on the run's files; its stdout and stderr go to the
// pipes' write ends. The signals the server blocks are unblocked in it.
pid_t SpawnWorker(const std::filesystem::path& program, const RunRecord& run, int out_fd, int err_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  // File actions run in the order added, so this has to follow the dup2 calls that still need
  // out_fd and err_fd. It also keeps the server's other descriptors from staying open in the
  // worker.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so these are put back to their default action.
  // SIGTERM then ends a worker that installs no handler for it, which Cancel and Shutdown count
  // on.
  for (int s : {SIGINT, SIGTERM, SIGPIPE, SIGHUP}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> args = {program.string(), "fit-worker", run.task_file().string(), "--report",
                                   run.report_file().string(), "--json", run.results_file().string()};
  // argv points into these strings, so args must stay alive and unchanged until posix_spawn
  // returns.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn returns its error number, so the message below uses that and not errno.
  const int error = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (error != 0) throw TaskError(ErrorKind::Resource, "cannot start the fit's process " + program.string() + ": " + std::strerror(error));
  return pid;
}

// The worker's stderr read into the record: "kvorn: error: ..." (to the
// end) is the error, other "kvorn: " lines are the loader's notes.
void ReadDiagnostics(const std::string& text, RunRecord& run) {
  const std::string error_head = "kvorn: error: ";
  const std::size_t error_at = text.find(error_head);
  if (error_at != std::string::npos) {
    run.error = text.substr(error_at + error_head.size());
    while (!run.error.empty() && run.error.back() == '\n') run.error.pop_back();
  }
  std::size_t at = 0;
  // With no error in the text, error_at is npos, the largest size_t, and the whole text is scanned
  // for notes. For "kvorn: a\nkvorn: error: b\n", error_at is 9: the loop takes the note "a" and
  // stops at 9, and the error is "b".
  while (at < std::min(text.size(), error_at)) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    if (line.rfind("kvorn: ", 0) == 0) run.notes.push_back(line.substr(7));
    at = end + 1;
  }
}

}  // namespace

const char* RunPhaseName(RunPhase phase) {
  switch (phase) {
    case RunPhase::Queued: return "queued";
    case RunPhase::Running: return "running";
    case RunPhase::Finished: return "finished";
    case RunPhase::Cancelled: return "cancelled";
  }
  return "unknown";
}

// A fit that failed is Finished too, so the phase alone does not prove there are results; the file
// is looked for on disk at each call.
json RunJson(const RunRecord& run) {
  return {{"id", run.id},
          {"page", run.page},
          {"title", run.title},
          {"dir", run.dir},
          {"phase", RunPhaseName(run.phase)},
          {"exit_status", run.exit_status},
          {"error", run.error},
          {"notes", run.notes},
          {"progress", run.progress},
          {"has_results", run.phase == RunPhase::Finished && std::filesystem::exists(run.results_file())}};
}

RunStore::RunStore(std::filesystem::path session, std::filesystem::path program)
    : session_(std::move(session)), program_(std::move(program)) {}

RunStore::~RunStore() { Shutdown(); }

// Holds lock_ from the checks to the start, so two requests from one page cannot both find it
// without a live fit. If the folder or the task file cannot be made, the exception leaves before
// the run enters runs_ or waiting_, and its number is not used again.
std::variant<std::string, Refusal> RunStore::Submit(const std::string& page, const std::string& title,
                                                    const std::string& dir, const json& doc, const json& doc_for_fit) {
  std::unique_lock<std::mutex> hold(lock_);
  if (stopping_) return Refusal{503, "the server is stopping"};
  for (const auto& [n, slot] : runs_)
    if (slot->record.page == page && !slot->record.ended())
      return Refusal{409, "this page has a fit " + std::string(RunPhaseName(slot->record.phase)) + " (run " +
                              slot->record.id + "); cancel it or wait for it to end"};
  if (waiting_.size() >= kMaxQueuedFits)
    return Refusal{429, "the queue holds " + std::to_string(waiting_.size()) + " fits, the most it takes; try again when one has ended"};
  ForgetOldest();
  const int number = next_++;
  auto slot = std::make_unique<Slot>();
  RunRecord& r = slot->record;
  r.id = std::to_string(number);
  r.page = page;
  r.title = title;
  r.dir = dir;
  r.doc = doc;
  r.folder = session_ / r.id;
  std::filesystem::create_directory(r.folder);
  WriteTextFile(r.task_file(), doc_for_fit.dump(1) + "\n");
  // The slot is on the heap, so r stays valid when its owner moves into the map.
  runs_[number] = std::move(slot);
  waiting_.push_back(number);
  // The fit may start at once. If its process cannot be started, the caller still gets the id and
  // finds the failure in the record.
  StartWaiting();
  changed_.notify_all();
  return r.id;
}

// The map is ordered by number, so the first ended run is the oldest. Its watcher set the ended
// phase under lock_, so once this caller holds the lock that thread has only to return, and the
// join cannot deadlock. When no run has ended, nothing is dropped and the count may pass
// kMaxKeptRuns.
void RunStore::ForgetOldest() {
  if (runs_.size() < kMaxKeptRuns) return;
  for (auto it = runs_.begin(); it != runs_.end(); ++it) {
    if (!it->second->record.ended()) continue;
    if (it->second->watcher.joinable()) it->second->watcher.join();
    std::error_code ec;
    std::filesystem::remove_all(it->second->record.folder, ec);
    runs_.erase(it);
    return;
  }
}

// Fills the free places from the front of the queue. A run that fails to start takes no place, as
// running_ grows only after a successful spawn, and the loop goes on to the next. Waking the
// waiters is left to the caller.
void RunStore::StartWaiting() {
  while (running_ < kMaxRunningFits && !waiting_.empty() && !stopping_) {
    Slot* slot = runs_.at(waiting_.front()).get();
    waiting_.pop_front();
    RunRecord& r = slot->record;
    try {
      // The write ends stay in these objects and are closed when the try block ends. If the server
      // kept them open, Watch would not reach end of file after the worker exits.
      Pipe out, err;
      slot->pid = SpawnWorker(program_, r, out.fd[1], err.fd[1]);
      ++running_;
      r.phase = RunPhase::Running;
      ++r.version;
      const int out_fd = out.Take(0), err_fd = err.Take(0);
      slot->watcher = std::thread([this, slot, out_fd, err_fd] { Watch(slot, out_fd, err_fd); });
    } catch (const TaskError& e) {
      r.phase = RunPhase::Finished;
      r.exit_status = 1;
      r.error = e.what();
      ++r.version;
    }
  }
}

// Reads both pipes in one loop so that the worker cannot block on a full one while the other is
// read. lock_ is taken only to publish progress and the end, so other calls go on while the fit
// runs.
void RunStore::Watch(Slot* slot, int out_fd, int err_fd) {
  std::string line, diagnostics;
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  char buffer[65536];
  int open_fds = 2;
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (pollfd& p : fds) {
      // Any event leads to a read, because a closed pipe may report POLLHUP without POLLIN; the
      // read then returns 0. poll skips entries whose fd is -1.
      if (p.fd < 0 || p.revents == 0) continue;
      const ssize_t n = read(p.fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        close(p.fd);
        p.fd = -1;
        --open_fds;
        continue;
      }
      if (&p == &fds[1]) {
        diagnostics.append(buffer, static_cast<std::size_t>(n));
        if (diagnostics.size() > kMaxDiagnosticBytes) diagnostics.erase(0, diagnostics.size() - kMaxDiagnosticBytes);
        continue;
      }
      // Gathers the last text of each field in this chunk, so three lines for one field raise the
      // version once, not three times.
      std::map<std::string, std::string> seen;
      for (ssize_t i = 0; i < n; ++i) {
        if (buffer[i] != '\n') {
          // line outlives the chunk, so a line split over two reads is joined. Bytes past the
          // limit are dropped up to the newline, and the cut line then normally fails to parse.
          if (line.size() < kMaxProgressLineBytes) line += buffer[i];
          continue;
        }
        try {
          const json m = ParseJsonInput(line);
          const json& params = m.at("params");
          seen[params.at("field").get<std::string>()] = params.at("text").get<std::string>();
        } catch (const std::exception&) {
          // not a progress line: left out
        }
        line.clear();
      }
      if (seen.empty()) continue;
      const std::lock_guard<std::mutex> hold(lock_);
      for (auto& [k, v] : seen) slot->record.progress[k] = v;
      ++slot->record.version;
      changed_.notify_all();
    }
  }
  for (pollfd& p : fds)
    if (p.fd >= 0) close(p.fd);
  int status = 0;
  while (waitpid(slot->pid, &status, 0) < 0 && errno == EINTR) {
  }
  const std::lock_guard<std::mutex> hold(lock_);
  RunRecord& r = slot->record;
  ReadDiagnostics(diagnostics, r);
  // Must come after ReadDiagnostics, whose error a cancel replaces. A run asked to cancel ends as
  // Cancelled even if its worker finished by itself first.
  if (r.cancel_asked) {
    r.phase = RunPhase::Cancelled;
    r.error = "cancelled";
  } else {
    r.phase = RunPhase::Finished;
  }
  if (WIFEXITED(status)) {
    r.exit_status = WEXITSTATUS(status);
  } else {
    r.exit_status = 1;
    if (!r.cancel_asked) r.error = "the fit's process ended on signal " + std::to_string(WTERMSIG(status));
  }
  slot->pid = 0;
  ++r.version;
  // The place has to be given back before StartWaiting, or the next run would find it still taken.
  --running_;
  StartWaiting();
  changed_.notify_all();
}

// A run that has ended is left as it is and still gives true. For a running one this only sends
// SIGTERM and returns; the phase stays Running until Watch sees the process end.
bool RunStore::Cancel(const std::string& id) {
  const std::lock_guard<std::mutex> hold(lock_);
  for (auto& [n, slot] : runs_) {
    RunRecord& r = slot->record;
    if (r.id != id) continue;
    if (r.ended()) return true;
    r.cancel_asked = true;
    if (r.phase == RunPhase::Queued) {
      std::erase(waiting_, n);
      r.phase = RunPhase::Cancelled;
      r.error = "cancelled before it started";
      ++r.version;
      changed_.notify_all();
    } else if (slot->pid > 0) {
      kill(slot->pid, SIGTERM);
    }
    return true;
  }
  return false;
}

std::optional<RunRecord> RunStore::Get(const std::string& id) const {
  const std::lock_guard<std::mutex> hold(lock_);
  for (const auto& [n, slot] : runs_)
    if (slot->record.id == id) return slot->record;
  return std::nullopt;
}

std::vector<RunRecord> RunStore::List() const {
  const std::lock_guard<std::mutex> hold(lock_);
  std::vector<RunRecord> out;
  for (const auto& [n, slot] : runs_) {
    out.push_back(slot->record);
    out.back().doc = nullptr;
  }
  return out;
}

std::optional<RunRecord> RunStore::WaitChange(const std::string& id, std::uint64_t seen,
                                              std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> hold(lock_);
  // Looked up anew after each wake, because the lock is released during the wait and ForgetOldest
  // may erase the run meanwhile.
  const auto find = [&]() -> const RunRecord* {
    for (const auto& [n, slot] : runs_)
      if (slot->record.id == id) return &slot->record;
    return nullptr;
  };
  changed_.wait_for(hold, timeout, [&] {
    const RunRecord* r = find();
    return stopping_ || r == nullptr || r->version > seen;
  });
  // After a timeout the record comes back unchanged, so the caller compares versions: with seen 1,
  // a version of 2 is news.
  const RunRecord* r = find();
  if (stopping_ || r == nullptr) return std::nullopt;
  RunRecord copy = *r;
  copy.doc = nullptr;
  return copy;
}

void RunStore::Shutdown() {
  std::vector<std::thread> watchers;
  {
    const std::lock_guard<std::mutex> hold(lock_);
    if (stopping_ && runs_.empty()) return;
    stopping_ = true;
    waiting_.clear();
    for (auto& [n, slot] : runs_) {
      if (slot->pid > 0) {
        slot->record.cancel_asked = true;
        kill(slot->pid, SIGTERM);
      }
      if (slot->watcher.joinable()) watchers.push_back(std::move(slot->watcher));
    }
    changed_.notify_all();
  }
  // Joined without lock_, which each Watch needs to record its end. The slots are cleared only
  // afterwards, since Watch holds plain pointers to them.
  for (std::thread& t : watchers) t.join();
  const std::lock_guard<std::mutex> hold(lock_);
  runs_.clear();
}

int CommandFitWorker(const std::string& task, const std::string& report, const std::string& results) {
  // With SIGPIPE ignored, writing to a pipe the server has closed fails with an error instead of
  // killing the fit.
  std::signal(SIGPIPE, SIG_IGN);
  RpcProgress progress(std::cout);
  const auto show = [](const std::string& m) { std::fprintf(stderr, "kvorn: %s\n", m.c_str()); };
  const TaskFileOutcome outcome = FitTaskFile(task, {report, results}, progress, show, 0);
  std::fflush(stderr);
  // The error goes last: ReadDiagnostics takes everything after its head as the error, so a note
  // printed later would become part of it.
  if (outcome.status != 0) std::fprintf(stderr, "kvorn: error: %s\n", outcome.error.c_str());
  return outcome.status;
}

}  // namespace kvorn
