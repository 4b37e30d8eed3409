// Writing an output file so that readers find either the file as it was or
// the whole new one, never a part, and the new file keeps the mode of the one
// it replaces. Every file the program writes goes through here: the report
// workbook, the results file, the registry, the comparison, the batch
// summary and the task files the page saves.
//
// How a file is written:
//  1. A temporary file is created beside the target, in the same folder (so
//     that the rename is atomic), with a new unique name of its own,
//     ".NAME.kvorn-HOST-PID-XXXXXX" (NAME the target's file name, cut to 100
//     bytes; HOST this machine's name as TemporaryHostTag gives it; PID this
//     process; XXXXXX random), mode 0600 while it is written when it replaces
//     a file (its content is the new file's, which may be private) and the
//     usual mode of a new file (0666 less the umask) otherwise. It is locked
//     (flock) for as long as the process holds it.
//  2. The data go into it: through Write, or by a library that writes the
//     file by name (temporary()).
//  3. Commit: the data are flushed to disk (fsync), the file gets the mode of
//     the file it replaces, it is renamed over the target, and the folder is
//     flushed so that the rename survives a crash.
// A target that is a symbolic link writes the file the chain of links ends
// at; the link stays.
//
// Failures: every failure throws ReportError naming the target and the
// system's reason. Before the rename, the target is as it was and the
// temporary file is removed (the destructor removes it too, whenever the
// object goes without a successful commit). A failure of the last step (the
// folder's flush) leaves the new file in place, whole, but perhaps not on
// disk yet; the message says so.
//
// Interruptions: the names of the live temporary files stand in a fixed
// table, so that a handler of SIGINT or SIGTERM can remove them
// (RemoveLiveTemporaryFiles) before the process ends. A file left behind by
// a process that could not clean up (kill -9, a power cut) is removed by a
// later process the first time it writes into that folder (see
// RemoveStaleTemporaryFiles).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kvorn {

class AtomicFile {
 public:
  // Creates the temporary file for `target` (step 1). Removes first, once
  // per folder and process, the stale temporary files of the folder. Throws
  // ReportError when the folder takes no new file.
  explicit AtomicFile(const std::filesystem::path& target);
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  // Without a successful Commit, removes the temporary file.
  ~AtomicFile();

  // The file that is replaced: the target with its links followed.
  const std::filesystem::path& target() const { return target_; }
  // The temporary file's path, for a library that writes a file by name.
  const std::string& temporary() const { return temporary_; }

  // Appends `data` to the temporary file. Throws ReportError (the temporary
  // file is then removed by the destructor).
  void Write(std::string_view data);
  // Puts the temporary file in the place of the target (step 3). Throws
  // ReportError; see the header's failures.
  void Commit();

 private:
  void Forget();  // closes and removes the temporary file, if still there

  std::filesystem::path shown_;   // the path as given, for messages
  std::filesystem::path target_;
  std::string temporary_;
  int fd_ = -1;
  int slot_ = -1;        // its place in the table of live temporary files
  bool replaces_ = false;  // whether a file stood at the target when it was created
};

// Writes `text` as the whole new content of `path` through an AtomicFile.
void WriteFileAtomically(const std::filesystem::path& path, std::string_view text);

// The file an output path writes: `path`, or when it is a symbolic link, the
// file the chain of links ends at (which need not exist yet).
std::filesystem::path ReportFileOf(const std::filesystem::path& path);

// Throws ReportError unless a file can be created in the folder of the
// output file and an existing output file can be replaced (`path` itself is
// not a folder; an existing file is a regular file, not immutable or
// append-only, and not another user's in a sticky folder).
void CheckReportPath(const std::filesystem::path& path);

// Removes every live temporary file of the process. Async-signal-safe: for
// a handler of SIGINT or SIGTERM, which then ends the process.
void RemoveLiveTemporaryFiles() noexcept;

// Removes the temporary files in `folder` that an earlier process left. A
// file is removed only when all of these hold: its name has the form of
// step 1; it is a regular file of this user; no process holds its lock; and
// either it was made on this machine by a process that no longer exists, or
// it was last changed more than a day ago. Anything else (other files, a
// live process's temporary file, one of another machine in a shared folder)
// stays. Returns the number removed; errors are ignored.
int RemoveStaleTemporaryFiles(const std::filesystem::path& folder);

// This machine's name as temporary file names carry it: the host name up to
// its first dot, letters, digits and '_' kept, anything else as '_', at most
// 32 characters ("host" when there is none).
std::string TemporaryHostTag();

}  // namespace kvorn
