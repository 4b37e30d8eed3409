#include "app/registration.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "app/task_error.h"

namespace kvorn {
namespace {

using nlohmann::json;

[[noreturn]] void Fail(const std::string& message) { throw TaskError(ErrorKind::Resource, message); }

// Writes `text` to `target` through a temporary file in the same folder,
// flushed to disk, then renamed over the target.
void WriteAtomically(const std::filesystem::path& target, const std::string& text) {
  std::string temp = (target.parent_path() / (target.filename().string() + ".XXXXXX")).string();
  std::vector<char> name(temp.begin(), temp.end());
  name.push_back('\0');
  const int fd = mkstemp(name.data());
  if (fd < 0) Fail("cannot create a temporary file beside " + target.string() + ": " + std::strerror(errno));
  const std::string temp_path(name.data());
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t w = write(fd, text.data() + done, text.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      const std::string reason = std::strerror(errno);
      close(fd);
      unlink(temp_path.c_str());
      Fail("cannot write " + temp_path + ": " + reason);
    }
    done += static_cast<std::size_t>(w);
  }
  if (fsync(fd) != 0 || close(fd) != 0) {
    const std::string reason = std::strerror(errno);
    unlink(temp_path.c_str());
    Fail("cannot write " + temp_path + ": " + reason);
  }
  if (std::rename(temp_path.c_str(), target.c_str()) != 0) {
    const std::string reason = std::strerror(errno);
    unlink(temp_path.c_str());
    Fail("cannot replace " + target.string() + ": " + reason);
  }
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

void RegisterServer(const std::filesystem::path& registry, const std::filesystem::path& server) {
  json doc = json::object();
  std::error_code ec;
  if (std::filesystem::exists(registry, ec)) {
    std::ifstream in(registry, std::ios::binary);
    if (!in) Fail("cannot read " + registry.string() + ": " + std::strerror(errno));
    std::stringstream text;
    text << in.rdbuf();
    try {
      doc = json::parse(text.str());
    } catch (const json::parse_error& e) {
      Fail("the registry " + registry.string() + " is not JSON (" + e.what() + "); left as it is");
    }
    if (!doc.is_object()) Fail("the registry " + registry.string() + " is not a JSON object; left as it is");
  }
  for (const char* key : {"ProgID", "CLSID"})
    if (doc.contains(key) && !doc[key].is_object())
      Fail("the registry " + registry.string() + " holds \"" + key + "\" that is not an object; left as it is");

  const std::string absolute = std::filesystem::absolute(server).lexically_normal().string();
  doc["ProgID"][kProgId] = json{{"CLSID", kClsid}};
  doc["CLSID"][kClsid] = json{{"ProgID", kProgId}, {"LocalServer", absolute}};

  std::filesystem::create_directories(registry.parent_path(), ec);
  if (ec) Fail("cannot create the folder " + registry.parent_path().string() + ": " + ec.message());
  WriteAtomically(registry, doc.dump(2) + "\n");
}

}  // namespace kvorn
