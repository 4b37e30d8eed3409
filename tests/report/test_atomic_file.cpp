#include "report/atomic_file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "report/sheet.h"
#include "tests/fixtures/temp_dir.h"

namespace kvorn {
namespace {

using testing::TempDirTest;

std::string Read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void Put(const std::filesystem::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

mode_t ModeOf(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// The names in the folder.
std::set<std::string> Names(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

class AtomicFileTest : public TempDirTest {};

// Makes a folder take no new files while it lives: read-only, or for root
// (whom permissions do not bind) immutable where the file system allows it.
struct FolderLock {
  explicit FolderLock(const std::filesystem::path& folder) : path(folder) {
    if (geteuid() != 0) {
      locked = chmod(folder.c_str(), 0555) == 0;
      return;
    }
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    int flags = 0;
    locked = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
             (flags |= FS_IMMUTABLE_FL, ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
    if (fd >= 0) close(fd);
  }
  ~FolderLock() {
    chmod(path.c_str(), 0755);
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY);
    int flags = 0;
    if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_IMMUTABLE_FL) != 0) {
      flags &= ~FS_IMMUTABLE_FL;
      ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    if (fd >= 0) close(fd);
  }
  std::filesystem::path path;
  bool locked = false;
};

TEST_F(AtomicFileTest, AReplacedFileKeepsItsModeAndANewFileGetsTheUsualOne) {
  for (const mode_t mode : {0444, 0600, 0640, 0755}) {
    const std::filesystem::path target = dir_ / ("old" + std::to_string(mode));
    Put(target, "old");
    ASSERT_EQ(chmod(target.c_str(), mode), 0);
    WriteFileAtomically(target, "new content");
    EXPECT_EQ(Read(target), "new content") << std::oct << mode;
    EXPECT_EQ(ModeOf(target), mode) << std::oct << mode;
  }
  for (const mode_t mask : {022, 077, 002}) {
    const mode_t old_mask = umask(mask);
    const std::filesystem::path target = dir_ / ("new" + std::to_string(mask));
    WriteFileAtomically(target, "x");
    umask(old_mask);
    EXPECT_EQ(ModeOf(target), 0666 & ~mask) << "umask " << std::oct << mask;
  }
  std::set<std::string> expected;
  for (const char* n : {"old292", "old384", "old416", "old493", "new18", "new63", "new2"}) expected.insert(n);
  EXPECT_EQ(Names(dir_), expected);  // no temporary file stays
}

TEST_F(AtomicFileTest, ALinkWritesTheFileItPointsToAndStays) {
  Put(dir_ / "real", "old");
  ASSERT_EQ(chmod((dir_ / "real").c_str(), 0604), 0);
  std::filesystem::create_symlink("real", dir_ / "link");
  WriteFileAtomically(dir_ / "link", "new");
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ / "link"));
  EXPECT_EQ(Read(dir_ / "real"), "new");
  EXPECT_EQ(ModeOf(dir_ / "real"), 0604u);
  EXPECT_EQ(Names(dir_), (std::set<std::string>{"link", "real"}));
}

// Every failure leaves the target as it was and no temporary file.
TEST_F(AtomicFileTest, EveryFailureLeavesTheTargetAsItWasAndNoTemporaryFile) {
  const std::filesystem::path target = dir_ / "r.json";
  Put(target, "old");
  {  // the writer gives up (an exception of its own) before the commit
    AtomicFile file(target);
    file.Write("half");
    EXPECT_TRUE(std::filesystem::exists(file.temporary()));
  }
  EXPECT_EQ(Names(dir_), std::set<std::string>{"r.json"});

  {  // a write that the system refuses: the file size limit
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    const auto old_handler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 1000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    try {
      AtomicFile file(target);
      file.Write(std::string(5000, 'x'));
      ADD_FAILURE() << "a write beyond the file size limit passed";
    } catch (const ReportError& e) {
      EXPECT_NE(std::string(e.what()).find("cannot write"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("File too large"), std::string::npos) << e.what();
    }
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, old_handler);
  }
  EXPECT_EQ(Names(dir_), std::set<std::string>{"r.json"});

  {  // the temporary file removed by someone else while it is written
    AtomicFile file(target);
    file.Write("new");
    std::filesystem::remove(file.temporary());
    EXPECT_THROW(file.Commit(), ReportError);
  }
  // the rename refused: a folder with files in it stands at the target
  std::filesystem::create_directory(dir_ / "folder");
  Put(dir_ / "folder" / "inside", "kept");
  try {
    WriteFileAtomically(dir_ / "folder", "new");
    ADD_FAILURE() << "a file replaced a folder";
  } catch (const ReportError& e) {
    EXPECT_NE(std::string(e.what()).find("in the place of"), std::string::npos) << e.what();
  }
  EXPECT_EQ(Read(target), "old");
  EXPECT_EQ(Names(dir_), (std::set<std::string>{"r.json", "folder"}));
  EXPECT_EQ(Read(dir_ / "folder" / "inside"), "kept");
}

TEST_F(AtomicFileTest, AFolderThatTakesNoNewFileIsRefusedAndKeepsItsFile) {
  const std::filesystem::path folder = dir_ / "locked";
  std::filesystem::create_directory(folder);
  Put(folder / "r.json", "old");
  // Permissions do not bind root; an immutable folder does.
  const FolderLock lock(folder);
  if (!lock.locked) GTEST_SKIP() << "cannot make a folder take no new files here";
  try {
    WriteFileAtomically(folder / "r.json", "new");
    ADD_FAILURE() << "wrote into a read-only folder";
  } catch (const ReportError& e) {
    EXPECT_NE(std::string(e.what()).find("cannot create a file in the folder"), std::string::npos) << e.what();
    const std::string why = e.what();
    EXPECT_TRUE(why.find("Permission denied") != std::string::npos ||
                why.find("Operation not permitted") != std::string::npos)
        << why;
  }
  EXPECT_THROW(CheckReportPath(folder / "r.json"), ReportError);
  EXPECT_EQ(Read(folder / "r.json"), "old");
  EXPECT_EQ(Names(folder), std::set<std::string>{"r.json"});
}

TEST_F(AtomicFileTest, TheLiveTemporaryFilesAreRemovedAtOnceForASignalHandler) {
  AtomicFile a(dir_ / "a.xlsx");
  AtomicFile b(dir_ / "b.json");
  EXPECT_EQ(Names(dir_).size(), 2u);
  RemoveLiveTemporaryFiles();
  EXPECT_TRUE(Names(dir_).empty());
  // A removed file is not removed again, nor is one committed meanwhile.
  AtomicFile c(dir_ / "c.json");
  c.Write("c");
  c.Commit();
  RemoveLiveTemporaryFiles();
  EXPECT_EQ(Names(dir_), std::set<std::string>{"c.json"});
}

// A process id that no longer exists: a child's that has been waited for.
pid_t GonePid() {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  return child;
}

TEST_F(AtomicFileTest, OnlyTheLeftoversOfProcessesThatAreGoneAreRemoved) {
  const std::string host = TemporaryHostTag();
  const std::string gone = std::to_string(GonePid()), live = std::to_string(getpid());
  struct Case {
    std::string name;
    bool old;      // last changed two days ago
    bool locked;   // a process holds its lock
    bool removed;
  };
  const Case cases[] = {
      {".r.xlsx.kvorn-" + host + "-" + gone + "-Ab3xYz", false, false, true},
      {".r.results.json.kvorn-" + host + "-" + gone + "-000000", false, false, true},
      {".r.xlsx.kvorn-" + host + "-" + live + "-Ab3xYz", false, false, false},  // its process lives
      {".r.xlsx.kvorn-" + host + "-" + live + "-Ab3xYw", true, false, true},    // but a day has passed
      {".r.xlsx.kvorn-" + host + "-" + gone + "-Ab3xYw", false, true, false},   // locked: live elsewhere
      {".r.xlsx.kvorn-" + host + "-" + gone + "-Ab3xYv", true, true, false},
      {".r.xlsx.kvorn-otherhost-" + gone + "-Ab3xYz", false, false, false},  // another machine's, recent
      {".r.xlsx.kvorn-otherhost-" + gone + "-Ab3xYy", true, false, true},
      {".r.xlsx.kvorn-" + host + "-" + gone + "-Ab3xY", true, false, false},  // not a name of ours
      {".r.xlsx.kvorn-" + host + "-" + gone + "-Ab3x.Yz", true, false, false},
      {"r.xlsx.kvorn-" + host + "-" + gone + "-Ab3xYz", true, false, false},
      {".r.xlsx.kvorn-" + host + "-x" + gone + "-Ab3xYz", true, false, false},
      {".r.xlsx.Ab3xYz", true, false, false},
      {".r.xlsx", true, false, false},
      {"r.xlsx", true, false, false},
  };
  std::vector<int> locks;
  std::set<std::string> kept;
  for (const Case& c : cases) {
    Put(dir_ / c.name, "x");
    if (c.old) {
      const struct timespec times[2] = {{time(nullptr) - 2 * 86400, 0}, {time(nullptr) - 2 * 86400, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, (dir_ / c.name).c_str(), times, 0), 0);
    }
    if (c.locked) {
      locks.push_back(open((dir_ / c.name).c_str(), O_RDONLY));
      ASSERT_EQ(flock(locks.back(), LOCK_EX), 0);
    }
    if (!c.removed) kept.insert(c.name);
  }
  // A folder and a link with the name of a leftover stay too.
  std::filesystem::create_directory(dir_ / (".d.kvorn-" + host + "-" + gone + "-Ab3xYz"));
  std::filesystem::create_symlink("r.xlsx", dir_ / (".l.kvorn-" + host + "-" + gone + "-Ab3xYz"));
  kept.insert(".d.kvorn-" + host + "-" + gone + "-Ab3xYz");
  kept.insert(".l.kvorn-" + host + "-" + gone + "-Ab3xYz");

  // The first file written into the folder cleans it.
  WriteFileAtomically(dir_ / "new.json", "{}");
  kept.insert("new.json");
  EXPECT_EQ(Names(dir_), kept);
  for (int fd : locks) close(fd);
}

}  // namespace
}  // namespace kvorn
