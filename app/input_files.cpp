/*
 * Lists the files a run reads and stops the run when an output would overwrite one of them or
 * another output. TaskInputFiles collects the inputs from the task's JSON; RefuseOutputClashes
 * turns paths into FileIdentity values and throws at the first match. The identities describe the
 * file system at the moment of the call, so the check belongs before the first output is written.
 */
#include "app/input_files.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "app/data_file.h"
#include "app/json_input.h"
#include "app/task_error.h"
#include "report/atomic_file.h"

namespace kvorn {

namespace {

// Adds base / name for every {"csv": name} object anywhere in `value`.
void CollectDataFiles(const nlohmann::json& value, const std::filesystem::path& base,
                      std::vector<std::filesystem::path>& files) {
  // An absolute name replaces base under the path operator /. The search goes on into the members
  // of this object as well.
  if (value.is_object() && value.contains("csv") && value["csv"].is_string())
    files.push_back(base / value["csv"].get<std::string>());
  if (value.is_object() || value.is_array())
    for (const nlohmann::json& item : value) CollectDataFiles(item, base, files);
}

}  // namespace

std::vector<std::filesystem::path> TaskInputFiles(const std::filesystem::path& task) {
  std::vector<std::filesystem::path> files{task};
  nlohmann::json doc;
  try {
    doc = ParseJsonInput(ReadInputFile(task, "the task file"));
  } catch (const std::invalid_argument&) {
    return files;
  } catch (const TaskError&) {
    return files;
  }
  // ParseJsonInput has already refused nesting beyond kMaxJsonDepth, which also bounds this
  // recursion.
  CollectDataFiles(doc, task.parent_path(), files);
  return files;
}

namespace {

// What a path names on the file system: an existing file's device and inode,
// or, for a file that does not exist yet, its folder's with the file's name.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  std::string name;  // empty for an existing file
  // While false, the identity equals nothing, not even another unknown one.
  bool known = false;
  bool operator==(const FileIdentity& o) const {
    return known && o.known && device == o.device && inode == o.inode && name == o.name;
  }
};

FileIdentity IdentityOf(const std::filesystem::path& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) == 0) return {info.st_dev, info.st_ino, {}, true};
  const std::filesystem::path target = ReportFileOf(path);
  std::filesystem::path folder = target.parent_path();
  // A bare file name has an empty parent path, which stat would not find.
  if (folder.empty()) folder = ".";
  // Without a folder or a file name the identity stays unknown, so such a path never counts as a
  // clash.
  if (stat(folder.c_str(), &info) != 0 || !target.has_filename()) return {};
  return {info.st_dev, info.st_ino, target.filename().string(), true};
}

std::string Named(const RunOutput& o) {
  return o.what + " " + o.path.string() + (o.owner.empty() ? "" : " of the task " + o.owner);
}

}  // namespace

void RefuseOutputClashes(std::span<const RunOutput> outputs, std::span<const std::filesystem::path> inputs) {
  std::vector<FileIdentity> input_ids;
  for (const std::filesystem::path& input : inputs) {
    struct stat info {};
    // An input that stat cannot find still takes a place, so that input_ids[i] keeps matching
    // inputs[i].
    input_ids.push_back(stat(input.c_str(), &info) == 0 ? FileIdentity{info.st_dev, info.st_ino, {}, true}
                                                         : FileIdentity{});
  }
  std::vector<FileIdentity> output_ids;
  for (const RunOutput& output : outputs) {
    const FileIdentity id = IdentityOf(output.path);
    for (std::size_t i = 0; i < inputs.size(); ++i)
      if (id == input_ids[i])
        throw TaskError(ErrorKind::BadArgument,
                        Named(output) + " is the input file " + inputs[i].string() +
                            " of this run; writing it would replace the input (" +
                            (output.owner.empty() ? output.advice : "rename the task file or the input file") + ")");
    for (std::size_t k = 0; k < output_ids.size(); ++k)
      if (id == output_ids[k])
        throw TaskError(ErrorKind::BadArgument, Named(outputs[k]) + " and " + Named(output) +
                                                    " are the same file; one would replace the other (" +
                                                    (outputs[k].owner.empty() ? outputs[k] : output).advice + ")");
    // Added only after the comparison, so an output is not compared with itself and each pair is
    // tested once.
    output_ids.push_back(id);
  }
}

}  // namespace kvorn
