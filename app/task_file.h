// Task files: a JSON object whose keys name the task object's properties and
// arrays (without regard to case). Vectors are JSON arrays, matrices arrays
// of rows or {"csv": "file.csv"} (relative to the task file's folder, one
// row per line, cells separated by commas). "description" is ignored.
//
// The loader sets the properties first, then allocates and fills each array
// through the task object's own operations, after checking its shape against
// the dimension properties. Anything wrong throws TaskError (BadArgument)
// with a message naming the key, what was expected and what was found.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/task_object.h"

namespace kvorn {

void LoadTaskFile(const std::filesystem::path& path, CKvornDlgAutoProxy& task);

// The same from a parsed document; `base` is the folder CSV paths are
// relative to, `source` names the document in messages.
void LoadTask(const nlohmann::json& doc, const std::filesystem::path& base, const std::string& source,
              CKvornDlgAutoProxy& task);

// A comma-separated file of numbers, one row per line; blank lines are
// skipped. A cell that is not a finite number throws TaskError naming the
// file, line, column and cell.
std::vector<std::vector<double>> ReadCsv(const std::filesystem::path& path);

}  // namespace kvorn
