// Task files: a JSON object in one of two forms, or both where they do not
// overlap.
//
// The raw form: keys naming the task object's properties and arrays (without
// regard to case). Vectors are JSON arrays or {"csv": ..., "column": k};
// matrices arrays of rows or {"csv": "file.csv", "separator", "axis"}
// (relative to the task file's folder; see app/data_file.h). Dimensions left
// out follow from the arrays; W defaults to equal weights (or comes from
// "SDChannel"/"SDPoint", one standard deviation per channel or point), VC to
// the identity, BPart and Part to zeros.
//
// The named form: "components", "species", "constraints" (app/task_model.h)
// and "titrations" (app/titration.h) build the model and the data; a raw key
// they build, given as well, is refused.
//
// Every problem of the file is gathered and reported at once in one
// TaskError (BadArgument), each naming the key, what was expected and what
// was found. Nothing is put into the task unless the whole file is sound.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/task_object.h"

namespace kvorn {

// `messages`, when given, receives what the loader detected in the data
// files ("channel axis in the first row ...") and warnings ("warning: ...").
void LoadTaskFile(const std::filesystem::path& path, TaskObject& task,
                  std::vector<std::string>* messages = nullptr);

// The same from a parsed document; `base` is the folder CSV paths are
// relative to, `source` names the document in messages.
void LoadTask(const nlohmann::json& doc, const std::filesystem::path& base, const std::string& source,
              TaskObject& task, std::vector<std::string>* messages = nullptr);


}  // namespace kvorn
