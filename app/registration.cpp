#include "app/registration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "app/json_input.h"
#include "app/task_error.h"
#include "report/atomic_file.h"
#include "report/sheet.h"

namespace kvorn {
namespace {

using nlohmann::json;

[[noreturn]] void Fail(const std::string& message) { throw TaskError(ErrorKind::Resource, message); }

// Writes `text` as the registry through an atomic file (the registry keeps
// its mode).
void WriteAtomically(const std::filesystem::path& target, const std::string& text) {
  try {
    WriteFileAtomically(target, text);
  } catch (const ReportError& e) {
    Fail("cannot write the registry " + target.string() + ": " + e.reason());
  }
}

enum class RegistryFile { Missing, Unusable, Read };

// Reads the registry file into `text`, at most kMaxRegistryBytes. A file that
// is not there is Missing; one that is not a regular file or is too large is
// Unusable, with `problem` saying why. Opening never blocks (a FIFO in its
// place) and reading never runs on without end (a device).
RegistryFile ReadRegistry(const std::filesystem::path& registry, std::string& text, std::string& problem) {
  const int fd = open(registry.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return RegistryFile::Missing;
    if (errno != ENXIO) Fail("cannot read the registry " + registry.string() + ": " + std::strerror(errno));
    problem = "it is not a regular file";  // a FIFO without a writer, a socket
    return RegistryFile::Unusable;
  }
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    if (S_ISDIR(info.st_mode)) Fail("the registry " + registry.string() + " is a folder; expected a file");
    problem = "it is not a regular file";
    return RegistryFile::Unusable;
  }
  char buffer[8192];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const std::string reason = std::strerror(errno);
      close(fd);
      Fail("cannot read the registry " + registry.string() + ": " + reason);
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    if (text.size() > kMaxRegistryBytes) {
      close(fd);
      problem = "it is larger than " + std::to_string(kMaxRegistryBytes) + " bytes";
      return RegistryFile::Unusable;
    }
  }
  close(fd);
  return RegistryFile::Read;
}

// Parses the registry text into `doc` with the limits of outside input.
// Returns what makes it unusable, or an empty text.
std::string RegistryProblem(const std::string& text, json& doc) {
  try {
    doc = ParseJsonInput(text);
  } catch (const std::invalid_argument& e) {
    return std::string("it is not JSON: ") + e.what();
  }
  if (!doc.is_object()) return "it is not a JSON object";
  for (const char* key : {"ProgID", "CLSID"})
    if (doc.contains(key) && !doc[key].is_object()) return std::string("its \"") + key + "\" is not an object";
  return {};
}

// Renames the registry to a new unique name beside it and returns that name.
std::filesystem::path KeepAside(const std::filesystem::path& registry) {
  std::string pattern = registry.string() + ".unreadable.XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = mkstemp(name.data());
  if (fd < 0) Fail("cannot create a file beside " + registry.string() + " to keep it aside: " + std::strerror(errno));
  close(fd);
  const std::filesystem::path aside(name.data());
  if (std::rename(registry.c_str(), aside.c_str()) != 0) {
    const std::string reason = std::strerror(errno);
    unlink(aside.c_str());
    Fail("cannot keep the unreadable registry " + registry.string() + " aside as " + aside.string() + ": " + reason);
  }
  return aside;
}

}  // namespace

std::filesystem::path RegistryPath() {
  const char* data = std::getenv("XDG_DATA_HOME");
  std::filesystem::path base;
  if (data != nullptr && data[0] != '\0' && std::filesystem::path(data).is_absolute()) {
    base = data;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0') Fail("cannot find the registry folder: neither XDG_DATA_HOME nor HOME is set");
    base = std::filesystem::path(home) / ".local" / "share";
  }
  return base / "kvorn" / "registry.json";
}

std::filesystem::path ProgramPath() {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) Fail("cannot find the path of this program: " + ec.message());
  return p;
}

RegistrationOutcome RegisterServer(const std::filesystem::path& registry, const std::filesystem::path& server) {
  RegistrationOutcome outcome;
  json doc = json::object();
  std::string text;
  switch (ReadRegistry(registry, text, outcome.problem)) {
    case RegistryFile::Missing: break;
    case RegistryFile::Unusable: break;
    case RegistryFile::Read: outcome.problem = RegistryProblem(text, doc); break;
  }
  if (!outcome.problem.empty()) doc = json::object();

  const std::string absolute = std::filesystem::absolute(server).lexically_normal().string();
  doc["ProgID"][kProgId] = json{{"CLSID", kClsid}};
  doc["CLSID"][kClsid] = json{{"ProgID", kProgId}, {"LocalServer", absolute}};

  std::error_code ec;
  std::filesystem::create_directories(registry.parent_path(), ec);
  if (ec) Fail("cannot create the folder " + registry.parent_path().string() + ": " + ec.message());
  if (!outcome.problem.empty()) outcome.kept_aside = KeepAside(registry);
  WriteAtomically(registry, doc.dump(2) + "\n");
  return outcome;
}

}  // namespace kvorn
