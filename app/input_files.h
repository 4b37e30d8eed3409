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

// Throws TaskError (BadArgument) naming both paths when `report` is the same
// file as one of `inputs`: the same device and inode, so that other names
// for it (a relative path, a link, a hard link) are caught too. A report
// that does not exist yet is none of them. `what` names the output in the
// message ("the report", "the results file").
void RefuseReportOverInput(const std::filesystem::path& report, std::span<const std::filesystem::path> inputs,
                           const std::string& what = "the report");

}  // namespace kvorn
