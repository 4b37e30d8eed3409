// The files a run reads, so that its report can never replace one of them.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace kvorn {

// The task file and every data file it names (every {"csv": "file.csv"}
// object, at any depth, relative to the task file's folder). A task file that
// cannot be read or parsed gives the task file alone (the loader reports it).
std::vector<std::filesystem::path> TaskInputFiles(const std::filesystem::path& task);

// One file a run writes, as its messages name it.
struct RunOutput {
  std::filesystem::path path;
  std::string what;    // "the report", "the results file", "the batch summary", ...
  std::string owner;   // the task file it belongs to; empty for an output of the whole run
  std::string advice;  // how to choose another path ("name another path with -o"); of an output with
                       // an owner, how to make its default path another
};

// Throws TaskError (BadArgument) when an output is the same file as one of
// `inputs` or as another output, naming both (and their task files) and the
// advice of the output. Files are compared by identity: an existing file by
// its device and inode, so that other names for it (a relative path, a link,
// a hard link) are caught too; a file that does not exist yet by its folder's
// identity and its name, links followed. The message ends with the advice
// of the output whose path the user chose (one without owner), or, for an
// output of a task over an input, to rename one of them. Reads nothing but
// the file system's metadata; called before any fit.
void RefuseOutputClashes(std::span<const RunOutput> outputs, std::span<const std::filesystem::path> inputs);

}  // namespace kvorn
