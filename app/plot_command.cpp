/*
 * Draws a figure by running a Python script as a child process and handing its exit status back.
 * CommandPlot finds the script through PlotScript, checks the interpreter, builds the argument
 * list, starts the child and waits for it. Whatever stops this on the program's side is told on
 * stderr and returns 1.
 */
#include "app/plot_command.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

extern char** environ;

namespace kvorn {
namespace {

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kScript = "kvorn_plot.py";

std::filesystem::path ProgramFolder() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : self.parent_path();
}

bool IsFile(const std::filesystem::path& path) {
  std::error_code ec;
  // With the error code a path that cannot be examined counts as no file instead of throwing, so
  // the search goes on.
  return !path.empty() && std::filesystem::is_regular_file(path, ec);
}

}  // namespace

std::filesystem::path PlotScript() {
  const std::filesystem::path here = ProgramFolder();
  std::vector<std::filesystem::path> candidates;
  if (!here.empty()) {
    candidates.push_back(here / ".." / "clients" / "python" / kScript);
    candidates.push_back(here / ".." / "share" / "kvorn" / kScript);
  }
#ifdef KVORN_CLIENT_DIR
  candidates.push_back(std::filesystem::path(KVORN_CLIENT_DIR) / kScript);
#endif
  // The first hit wins. Normalizing removes the "..": /src/build/../clients/python becomes
  // /src/clients/python.
  for (const std::filesystem::path& p : candidates)
    if (IsFile(p)) return p.lexically_normal();
  return {};
}

int CommandPlot(const PlotOptions& options) {
  const std::filesystem::path script = PlotScript();
  if (script.empty()) {
    std::fprintf(stderr, "kvorn: error: plot: the plotting script %s is not beside the program (expected it in "
                         "clients/python of the source tree or in share/kvorn of the installation)\n", kScript);
    return 1;
  }
  if (access(kPython, X_OK) != 0) {
    std::fprintf(stderr, "kvorn: error: plot: %s is missing; install Debian's python3 and python3-matplotlib\n", kPython);
    return 1;
  }
  std::vector<std::string> args = {kPython, script.string(), "--"};
  // Inserting at end() - 1 keeps "--" behind the options, giving {python, script, "-o", output,
  // "--"}. The results file follows it, so a name starting with "-" is not meant as an option.
  if (!options.output.empty()) args.insert(args.end() - 1, {"-o", options.output});
  if (!options.panel.empty()) args.insert(args.end() - 1, {"--panel", options.panel});
  if (!options.x.empty()) args.insert(args.end() - 1, {"--x", options.x});
  args.push_back(options.results);
  std::vector<char*> argv;
  // The pointers lead into the strings of args, which must not change from here until the child is
  // started.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  if (const int error = posix_spawn(&child, kPython, nullptr, nullptr, argv.data(), environ); error != 0) {
    std::fprintf(stderr, "kvorn: error: plot: cannot start %s: %s\n", kPython, std::strerror(error));
    return 1;
  }
  int status = 0;
  // A signal can interrupt the wait while the child still runs, so EINTR only repeats it.
  while (waitpid(child, &status, 0) < 0)
    if (errno != EINTR) {
      std::fprintf(stderr, "kvorn: error: plot: lost the plotting process: %s\n", std::strerror(errno));
      return 1;
    }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  std::fprintf(stderr, "kvorn: error: plot: the plotting process ended by signal %d\n", WTERMSIG(status));
  return 1;
}

}  // namespace kvorn
