#include "report/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <tuple>
#include <utility>

#include "report/sheet.h"

namespace kvorn {
namespace {

constexpr const char* kMarker = ".kvorn-";
constexpr std::size_t kRandomLength = 6;
constexpr std::size_t kMaxNameBytes = 100;  // of the target's name in a temporary name
constexpr int kMaxNameTries = 100;
constexpr std::time_t kStaleAge = 24 * 60 * 60;  // seconds
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::string SystemReason(int error) { return std::strerror(error); }

std::filesystem::path FolderOf(const std::filesystem::path& path) {
  std::filesystem::path folder = path.parent_path();
  return folder.empty() ? std::filesystem::path(".") : folder;
}

// ---- the table of live temporary files, read by a signal handler ----------
//
// A slot is Free, Filling (its path being written by the thread that took
// it), Live (the path complete) or Claimed (by the handler, which alone reads
// the path then). Every change is one atomic operation, so the handler never
// reads a path that is being written.
enum SlotState : int { kFree = 0, kFilling = 1, kLive = 2, kClaimed = 3 };
constexpr int kLiveSlots = 256;
constexpr std::size_t kLivePathBytes = 4096;
struct LiveSlot {
  std::atomic<int> state{kFree};
  char path[kLivePathBytes];
};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs lock-free atomics");
LiveSlot g_live[kLiveSlots];

// Enters `path` into the table; -1 when the table is full or the path too
// long (the file is then not removed on a signal, only later as stale).
int EnterLive(const std::string& path) {
  if (path.size() >= kLivePathBytes) return -1;
  for (int i = 0; i < kLiveSlots; ++i) {
    int expected = kFree;
    if (!g_live[i].state.compare_exchange_strong(expected, kFilling)) continue;
    std::memcpy(g_live[i].path, path.c_str(), path.size() + 1);
    g_live[i].state.store(kLive);
    return i;
  }
  return -1;
}

// Takes the slot out of the table; a slot the handler claimed stays claimed.
void LeaveLive(int slot) {
  if (slot < 0) return;
  int expected = kLive;
  g_live[slot].state.compare_exchange_strong(expected, kFree);
}

// ---- temporary names -------------------------------------------------------

std::string RandomText() {
  unsigned char bytes[kRandomLength];
  if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    std::random_device device;
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(device());
  }
  std::string text;
  for (unsigned char b : bytes) text += kAlphabet[b % (sizeof kAlphabet - 1)];
  return text;
}

// The front of a temporary name for `leaf`: ".LEAF.kvorn-HOST-PID-".
std::string TemporaryStem(const std::string& leaf) {
  std::string name(1, '.');
  name.append(leaf, 0, kMaxNameBytes);
  name.append(kMarker);
  name.append(TemporaryHostTag());
  name.append(1, '-');
  name.append(std::to_string(getpid()));
  name.append(1, '-');
  return name;
}

// What a temporary name tells: the host tag and the process id.
struct TemporaryName {
  std::string host;
  long pid = 0;
};

// Reads a name of the form ".NAME.kvorn-HOST-PID-XXXXXX" from its end;
// false for any other name.
bool ParseTemporaryName(const std::string& name, TemporaryName& out) {
  if (name.size() < 2 || name[0] != '.') return false;
  std::size_t end = name.size();
  if (end < kRandomLength + 1) return false;
  for (std::size_t i = end - kRandomLength; i < end; ++i)
    if (std::strchr(kAlphabet, name[i]) == nullptr || name[i] == '\0') return false;
  end -= kRandomLength;
  if (name[--end] != '-') return false;
  const std::size_t pid_end = end;
  while (end > 0 && name[end - 1] >= '0' && name[end - 1] <= '9') --end;
  if (end == pid_end || pid_end - end > 9 || end == 0 || name[--end] != '-') return false;
  const std::size_t host_end = end;
  while (end > 0 && name[end - 1] != '-') --end;
  const std::size_t marker = std::strlen(kMarker);
  if (end < marker + 2 || name.compare(end - marker, marker, kMarker) != 0) return false;
  out.host = name.substr(end, host_end - end);
  out.pid = std::stol(name.substr(host_end + 1, pid_end - host_end - 1));
  return !out.host.empty();
}

// ---- stale temporary files -------------------------------------------------

bool ProcessGone(long pid) { return pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

// Whether the entry `name` of the open folder is a stale temporary file (see
// RemoveStaleTemporaryFiles).
bool IsStale(int folder, const std::string& name, std::time_t now) {
  TemporaryName parsed;
  if (!ParseTemporaryName(name, parsed)) return false;
  const int fd = openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  bool stale = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid() &&
               flock(fd, LOCK_EX | LOCK_NB) == 0;
  stale = stale && ((parsed.host == TemporaryHostTag() && ProcessGone(parsed.pid)) || info.st_mtime < now - kStaleAge);
  close(fd);  // releases the lock taken to test it
  return stale;
}

// Cleans each folder once per process: the identities and names of those done.
std::mutex g_cleaned_lock;
std::set<std::tuple<dev_t, ino_t, std::string>> g_cleaned;

void CleanFolderOnce(const std::filesystem::path& folder) {
  struct stat info {};
  if (stat(folder.c_str(), &info) != 0) return;
  {
    const std::lock_guard<std::mutex> lock(g_cleaned_lock);
    if (!g_cleaned.emplace(info.st_dev, info.st_ino, std::filesystem::absolute(folder).string()).second) return;
  }
  RemoveStaleTemporaryFiles(folder);
}

// The mode a new file gets: 0666 less the process's umask, read without
// changing it (other threads may be creating files); nullopt when unknown.
bool NewFileMode(mode_t& mode) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Umask:", 0) == 0) {
      mode = 0666 & ~static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
      return true;
    }
  return false;
}

// Why the existing file `target` could not be replaced by a rename, or an
// empty text: it must be a regular file, neither immutable nor append-only,
// and a folder with the sticky bit lets only the owners of the file or the
// folder replace it.
std::string ReplaceProblem(const std::filesystem::path& target) {
  struct stat file {};
  if (lstat(target.c_str(), &file) != 0) return {};  // nothing there yet
  if (!S_ISREG(file.st_mode)) return "the output path exists and is not a regular file, so it cannot be replaced";
  const int fd = open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    int flags = 0;
    const bool have_flags = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    close(fd);
    if (have_flags && (flags & FS_IMMUTABLE_FL) != 0)
      return "the file is immutable (chattr +i), so it cannot be replaced";
    if (have_flags && (flags & FS_APPEND_FL) != 0)
      return "the file is append-only (chattr +a), so it cannot be replaced";
  }
  struct stat folder {};
  const uid_t user = geteuid();
  if (stat(FolderOf(target).c_str(), &folder) == 0 && (folder.st_mode & S_ISVTX) != 0 && user != 0 &&
      file.st_uid != user && folder.st_uid != user)
    return "the file belongs to another user in a folder with the sticky bit, so it cannot be replaced";
  return {};
}

}  // namespace

std::string TemporaryHostTag() {
  static const std::string tag = [] {
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    std::string out;
    for (const char* c = host; *c != '\0' && *c != '.' && out.size() < 32; ++c) {
      const unsigned char ch = static_cast<unsigned char>(*c);
      out += std::isalnum(ch) != 0 && ch < 0x80 ? static_cast<char>(ch) : '_';
    }
    return out.empty() ? std::string("host") : out;
  }();
  return tag;
}

AtomicFile::AtomicFile(const std::filesystem::path& target) : shown_(target), target_(ReportFileOf(target)) {
  const std::filesystem::path folder = FolderOf(target_);
  CleanFolderOnce(folder);
  struct stat existing {};
  replaces_ = stat(target_.c_str(), &existing) == 0;
  const std::string stem = (folder / TemporaryStem(target_.filename().string())).string();
  int error = EEXIST;
  for (int attempt = 0; attempt < kMaxNameTries && error == EEXIST; ++attempt) {
    temporary_ = stem + RandomText();
    fd_ = open(temporary_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, replaces_ ? 0600 : 0666);
    error = fd_ < 0 ? errno : 0;
  }
  if (fd_ < 0)
    throw ReportError(shown_.string(), "cannot create a file in the folder " + folder.string() + ": " +
                                           SystemReason(error));
  slot_ = EnterLive(std::filesystem::absolute(temporary_).string());
  flock(fd_, LOCK_EX | LOCK_NB);  // a later process knows it as live; where locks do not work, by its name
}

AtomicFile::~AtomicFile() { Forget(); }

void AtomicFile::Forget() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (!temporary_.empty()) unlink(temporary_.c_str());
  temporary_.clear();
  LeaveLive(slot_);
  slot_ = -1;
}

void AtomicFile::Write(std::string_view data) {
  while (!data.empty()) {
    const ssize_t done = write(fd_, data.data(), data.size());
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) {
      const int error = done < 0 ? errno : EIO;
      throw ReportError(shown_.string(), "cannot write " + temporary_ + ": " + SystemReason(error));
    }
    data.remove_prefix(static_cast<std::size_t>(done));
  }
}

// The mode the committed file takes: that of the file it replaces, or the
// usual mode of a new file; false to keep the mode it was created with.
bool CommitMode(const std::filesystem::path& target, bool created_private, mode_t& mode) {
  struct stat existing {};
  if (stat(target.c_str(), &existing) == 0) {
    mode = existing.st_mode & 0777;
    return true;
  }
  return created_private && NewFileMode(mode);
}

void AtomicFile::Commit() {
  const std::string shown = shown_.string();
  auto fail = [&](int error, const std::string& what) { throw ReportError(shown, what + ": " + SystemReason(error)); };
  // The file written by name must still be the one created.
  struct stat mine {}, named {};
  if (fstat(fd_, &mine) != 0 || stat(temporary_.c_str(), &named) != 0 || mine.st_ino != named.st_ino ||
      mine.st_dev != named.st_dev)
    fail(ESTALE, "the temporary file " + temporary_ + " was replaced or removed while it was written");
  if (fsync(fd_) != 0) fail(errno, "cannot flush " + temporary_ + " to disk");
  // The mode is set only now: a read-only mode set before would have
  // refused a writer that opens the file by name.
  mode_t mode = 0;
  if (CommitMode(target_, replaces_, mode) && fchmod(fd_, mode) != 0)
    fail(errno, "cannot set the mode of " + temporary_);
  if (std::rename(temporary_.c_str(), target_.c_str()) != 0)
    fail(errno, "cannot put " + temporary_ + " in the place of " + target_.string());
  temporary_.clear();  // it is the target now
  Forget();
  const int folder = open(FolderOf(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return;  // a folder that cannot be opened for reading cannot be flushed either
  const int synced = fsync(folder);
  const int error = errno;
  close(folder);
  if (synced != 0 && error != EINVAL && error != EROFS)
    fail(error, "the new file is in place, but its folder could not be flushed to disk");
}

void WriteFileAtomically(const std::filesystem::path& path, std::string_view text) {
  AtomicFile file(path);
  file.Write(text);
  file.Commit();
}

std::filesystem::path ReportFileOf(const std::filesystem::path& path) {
  std::filesystem::path target = path;
  for (int hop = 0; hop < 40; ++hop) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(target, ec)) return target;
    const std::filesystem::path link = std::filesystem::read_symlink(target, ec);
    if (ec) return target;
    target = link.is_absolute() ? link : FolderOf(target) / link;
  }
  return target;  // a loop of links: the rename reports it
}

void CheckReportPath(const std::filesystem::path& path) {
  const std::string shown = path.string();
  if (path.empty()) throw ReportError("\"\"", "the output path is empty (expected a file name such as report.xlsx)");
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec))
    throw ReportError(shown, "the output path is a folder (expected a file path)");
  if (!path.has_filename())
    throw ReportError(shown, "the output path names no file (expected a file path such as report.xlsx)");
  const std::filesystem::path target = ReportFileOf(path);
  if (!target.has_filename()) throw ReportError(shown, "the output path links to " + target.string() + ", no file");
  { const AtomicFile probe(path); }  // refuses a folder that does not take new files
  if (const std::string problem = ReplaceProblem(target); !problem.empty()) throw ReportError(shown, problem);
}

void RemoveLiveTemporaryFiles() noexcept {
  for (LiveSlot& slot : g_live) {
    int expected = kLive;
    if (slot.state.compare_exchange_strong(expected, kClaimed)) unlink(slot.path);
  }
}

int RemoveStaleTemporaryFiles(const std::filesystem::path& folder) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return 0;
  const std::time_t now = std::time(nullptr);
  int removed = 0;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (IsStale(dirfd(dir), name, now) && unlinkat(dirfd(dir), name.c_str(), 0) == 0) ++removed;
  }
  closedir(dir);
  return removed;
}

}  // namespace kvorn
