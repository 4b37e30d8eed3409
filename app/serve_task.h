// Task documents as the page edits them: the task loader's problems put
// beside the fields they concern, the data files a document names kept
// inside the served folder, what the reader makes of a data file, and the
// task and data files of the folder.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kvorn {

// One problem of a task document: the JSON pointer of the field it concerns
// ("/titrations/0/spectra"; "" for the document as a whole) and the
// loader's message, with paths shown relative to the served folder.
struct DocumentProblem {
  std::string field;
  std::string message;
};

// What the task loader makes of a document.
struct DocumentCheck {
  std::vector<DocumentProblem> problems;  // empty: the document can be fitted
  std::vector<std::string> notes;         // what was detected in the data files, and warnings
};

// The JSON pointers of the {"csv": ...} values of a document with the file
// each names, in document order.
struct DataFileReference {
  std::string pointer;  // of the object that holds "csv"
  std::string file;     // its "csv" member, as written
};
std::vector<DataFileReference> DataFileReferences(const nlohmann::json& doc);

// The field a loader message concerns, as a JSON pointer into `doc`: the
// key path the message starts with (key "titrations"[0] "spectra" ...), cut
// to the longest part that `doc` holds; else the data file the message names
// (`base` is the folder the document's files are relative to); else "".
std::string ProblemField(const std::string& message, const nlohmann::json& doc, const std::filesystem::path& base);

// Loads `doc` as the task loader does (data files relative to `base`, a
// folder inside `root`) and returns every problem, each beside its field. A
// data file that resolves outside `root` is a problem of its own and is not
// read.
DocumentCheck CheckTaskDocument(const nlohmann::json& doc, const std::filesystem::path& root,
                                const std::filesystem::path& base);

// `doc` with every data file as the absolute path it resolves to, so that
// the document can be loaded from another folder. Throws TaskError
// (BadArgument) when a file resolves outside `root`.
nlohmann::json WithAbsoluteDataFiles(nlohmann::json doc, const std::filesystem::path& root,
                                     const std::filesystem::path& base);

// What the reader makes of the data file `path` (shown as `shown`) with the
// page's options ("separator", "axis", "points" as in a task file): the
// detection (separator, decimal comma, axis, the reader's note), the numbers
// of points and channels, the channel axis and point labels, and the first
// rows and columns of the table. Throws TaskError with the reader's message.
nlohmann::json PreviewDataFile(const std::filesystem::path& path, const std::string& shown,
                               const nlohmann::json& options);

// The task files (*.json but not *.results.json) and data files (*.csv,
// *.tsv, *.txt, *.dat) under `root`, paths relative to it, sorted; hidden
// files and folders are left out, at most 6 folders deep and 5000 entries.
nlohmann::json ListServedFolder(const std::filesystem::path& root);

}  // namespace kvorn
