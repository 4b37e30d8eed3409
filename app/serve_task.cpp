/*
 * Checks the task documents that the page edits and describes the files they can use. The walk in
 * DataFileReferences underlies the work on documents: CheckTaskDocument confines each file it
 * finds, runs the loader, splits the loader's message and has ProblemField place each problem,
 * while WithAbsoluteDataFiles rewrites the same references. PreviewDataFile reads one table and
 * reports a corner of it, and ListServedFolder walks the folder for names. No state is kept
 * between calls; each works from its arguments and the disk.
 */
#include "app/serve_task.h"

#include <algorithm>
#include <cctype>
#include <fstream>

#include "app/data_file.h"
#include "app/serve_http.h"
#include "app/task_error.h"
#include "app/task_file.h"
#include "app/task_object.h"

namespace kvorn {
namespace {

using nlohmann::json;

// Walks the document depth first with `at` as the JSON pointer of `j`. {"titrations": [{"spectra":
// {"csv": "a.csv"}}]} gives the pointer "/titrations/0/spectra" and the file "a.csv". A "csv" that
// is not a string is no reference, but it is still walked.
void CollectReferences(const json& j, const std::string& at, std::vector<DataFileReference>& out) {
  if (j.is_object()) {
    if (j.contains("csv") && j["csv"].is_string()) out.push_back({at, j["csv"].get<std::string>()});
    for (auto it = j.begin(); it != j.end(); ++it) {
      std::string key = it.key();
      std::string escaped;
      // JSON pointers write '~' as "~0" and '/' as "~1". Going character by character keeps a '~'
      // just added from being escaped again: "a/b~c" becomes "a~1b~0c".
      for (char c : key) escaped += c == '~' ? "~0" : c == '/' ? "~1" : std::string(1, c);
      CollectReferences(it.value(), at + "/" + escaped, out);
    }
  } else if (j.is_array()) {
    for (std::size_t i = 0; i < j.size(); ++i) CollectReferences(j[i], at + "/" + std::to_string(i), out);
  }
}

// The object at `pointer` in `doc`, or null when the document has none there.
const json* At(const json& doc, const std::string& pointer) {
  // A malformed pointer throws in nlohmann::json, and here that counts as not found. The result
  // points into `doc` and lasts only as long as that value does.
  try {
    const json::json_pointer p(pointer);
    return doc.contains(p) ? &doc.at(p) : nullptr;
  } catch (const json::exception&) {
    return nullptr;
  }
}

// The pointer a message's key path spells, `key "a"[0] "b" ("name") "c"`,
// cut to the longest part `doc` holds; "" when the message has none.
std::string KeyPathField(const std::string& message, const json& doc) {
  std::size_t at = message.find("key \"");
  // The path may follow a short head such as "the task: " (10 characters), but a key mentioned far
  // into the message is not taken for its subject. Adding 4 lands on the opening quote.
  if (at == std::string::npos || at > 40) return std::string();
  at += 4;
  std::string pointer, best;
  // Takes the position of an opening quote and returns the one after the closing quote, or npos
  // when the quote is not closed.
  auto quoted = [&](std::size_t from, std::string& out) {
    const std::size_t end = message.find('"', from + 1);
    if (end == std::string::npos) return std::string::npos;
    out = message.substr(from + 1, end - from - 1);
    return end + 1;
  };
  // For `key "titrations"[0] "spectra": bad`, the pointer grows to "/titrations", "/titrations/0"
  // and "/titrations/0/spectra", and the ':' ends the loop. If the document has no "spectra"
  // there, the result is "/titrations/0".
  for (bool first = true; at < message.size(); first = false) {
    std::string part;
    if (message[at] == '"') {
      at = quoted(at, part);
    } else if (message[at] == '[') {
      const std::size_t end = message.find(']', at);
      if (end == std::string::npos) break;
      part = message.substr(at + 1, end - at - 1);
      if (part.empty() || !std::all_of(part.begin(), part.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) break;
      at = end + 1;
    } else if (!first && message.compare(at, 2, " \"") == 0) {
      at = quoted(at + 1, part);
    } else if (!first && message.compare(at, 3, " (\"") == 0) {
      // A name in parentheses only describes the element before it, so it is passed over and adds
      // no step to the pointer.
      std::string skipped;
      const std::size_t end = quoted(at + 2, skipped);
      if (end == std::string::npos || end >= message.size() || message[end] != ')') break;
      at = end + 1;
      continue;
    } else {
      break;
    }
    if (at == std::string::npos) break;
    pointer += "/" + part;
    if (At(doc, pointer) == nullptr) break;
    best = pointer;
  }
  return best;
}

// `text` with `prefix` (the served folder and a '/') taken out wherever it
// stands, so that messages name files as the page shows them.
std::string WithoutPrefix(std::string text, const std::string& prefix) {
  // `prefix` must not be empty: an empty one is found at 0 each time and the loop would not end.
  // The callers' prefixes end in '/'.
  for (std::size_t at; (at = text.find(prefix)) != std::string::npos;) text.erase(at, prefix.size());
  return text;
}

// The loader's message split into its problems (one, or "SOURCE: N
// problems:" and one per line).
std::vector<std::string> SplitProblems(const std::string& text, const std::string& source) {
  // `source` must be the name given to LoadTask, or the head is not recognised and the message
  // stays whole. "the task: 2 problems:\n  A\n  B" gives "A" and "B".
  const std::string head = source + ": ";
  if (text.rfind(head, 0) != 0 || text.find(" problems:\n") == std::string::npos) return {text};
  std::vector<std::string> out;
  std::size_t at = text.find('\n');
  while (at != std::string::npos) {
    const std::size_t end = text.find('\n', at + 1);
    std::string line = text.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
    if (line.rfind("  ", 0) == 0) line.erase(0, 2);
    if (!line.empty()) out.push_back(line);
    at = end;
  }
  return out;
}

// The first line that is neither blank nor a '#' comment decides. ';' is tried first because a
// comma beside it may be a decimal comma: "1,5;2,5" gives ';'. A file that cannot be opened gives
// ','.
char DetectedSeparator(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  for (int count = 0; count < 10000 && std::getline(in, line); ++count) {
    if (line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
    if (line.empty() || line[0] == '#' || line.find_first_not_of(" \t\r") == std::string::npos) continue;
    if (line.find(';') != std::string::npos) return ';';
    return line.find('\t') != std::string::npos ? '\t' : ',';
  }
  return ',';
}

// A missing option, or one of the wrong type, keeps the reader's default, as does an empty string
// or a `points` below 1; other unknown text throws. Each contains() test has to come before the
// [], which on a const json must not be given a missing key.
DataFileOptions PreviewOptions(const json& options) {
  DataFileOptions o;
  if (!options.is_object()) return o;
  if (options.contains("separator") && options["separator"].is_string()) {
    const std::string s = options["separator"];
    if (s == ",") o.separator = ',';
    else if (s == ";") o.separator = ';';
    else if (s == "tab") o.separator = '\t';
    else if (!s.empty()) throw TaskError(ErrorKind::BadArgument, "\"separator\": expected \",\", \";\" or \"tab\", found \"" + s + "\"");
  }
  if (options.contains("axis") && options["axis"].is_string()) {
    const std::string a = options["axis"];
    if (a == "row") o.axis = AxisPlace::Row;
    else if (a == "column") o.axis = AxisPlace::Column;
    else if (a == "none") o.axis = AxisPlace::None;
    else if (a != "detect" && !a.empty()) throw TaskError(ErrorKind::BadArgument, "\"axis\": expected \"row\", \"column\", \"none\" or \"detect\", found \"" + a + "\"");
  }
  if (options.contains("points") && options["points"].is_number_integer() && options["points"].get<long long>() > 0)
    o.points = options["points"].get<long long>();
  return o;
}

std::string AxisPlaceText(const DataTable& t, const DataFileOptions& o) {
  if (o.axis == AxisPlace::Row) return "row";
  if (o.axis == AxisPlace::Column) return "column";
  if (o.axis == AxisPlace::None || t.channels.empty()) return "none";
  // The detected place is read from the wording of the reader's note, so a change to the words
  // "first column" there would turn this answer into "row".
  return t.note.find("first column") != std::string::npos ? "column" : "row";
}

// A data file named relative to `base` (a folder inside `root`), confined
// to `root`.
std::filesystem::path ConfinedDataFile(const std::filesystem::path& root, const std::filesystem::path& base,
                                       const std::string& file) {
  // The name is rebuilt relative to `root` before it is confined: with `base` at root/sub, "a.csv"
  // is checked as "sub/a.csv".
  const std::string dir = RelativeToRoot(root, base);
  return ConfinedPath(root, dir.empty() ? file : dir + "/" + file, "the data file");
}

}  // namespace

std::vector<DataFileReference> DataFileReferences(const json& doc) {
  std::vector<DataFileReference> out;
  CollectReferences(doc, "", out);
  return out;
}

// A key path wins over a file name, being more exact. The file test looks for the full path, so
// the message must be passed before WithoutPrefix shortens it. When two references name the same
// file, the first one gets the problem.
std::string ProblemField(const std::string& message, const json& doc, const std::filesystem::path& base) {
  std::string field = KeyPathField(message, doc);
  if (!field.empty()) return field;
  for (const DataFileReference& r : DataFileReferences(doc))
    if (message.find((base / r.file).string()) != std::string::npos ||
        message.rfind(r.file + ":", 0) == 0 || message.rfind(r.file + " line", 0) == 0)
      return r.pointer;
  return std::string();
}

DocumentCheck CheckTaskDocument(const json& doc, const std::filesystem::path& root, const std::filesystem::path& base) {
  DocumentCheck check;
  const std::string prefix = root.string() + "/";
  bool confined = true;
  for (const DataFileReference& r : DataFileReferences(doc)) {
    try {
      ConfinedDataFile(root, base, r.file);
    } catch (const TaskError& e) {
      check.problems.push_back({r.pointer, e.what()});
      confined = false;
    }
  }
  // The loader would read the files, so it is not run while one of them lies outside `root`. All
  // references are checked first, so each such file is reported in one go.
  if (!confined) return check;
  const std::string source = "the task";
  try {
    TaskObject task;
    std::vector<std::string> messages;
    // The loaded task is dropped; only its messages matter here. When the loader throws, the lines
    // that copy them are skipped and notes stays empty.
    LoadTask(doc, base, source, task, &messages);
    for (const std::string& m : messages) check.notes.push_back(WithoutPrefix(m, prefix));
  } catch (const TaskError& e) {
    for (const std::string& p : SplitProblems(e.what(), source))
      check.problems.push_back({ProblemField(p, doc, base), WithoutPrefix(p, prefix)});
  }
  return check;
}

json WithAbsoluteDataFiles(json doc, const std::filesystem::path& root, const std::filesystem::path& base) {
  // The references are collected before the first change, and replacing a "csv" string moves no
  // object, so the later pointers still fit.
  for (const DataFileReference& r : DataFileReferences(doc)) {
    const std::filesystem::path file = ConfinedDataFile(root, base, r.file);
    doc[json::json_pointer(r.pointer)]["csv"] = file.string();
  }
  return doc;
}

json PreviewDataFile(const std::filesystem::path& path, const std::string& shown, const json& options) {
  const DataFileOptions o = PreviewOptions(options);
  const DataTable t = ReadMatrixFile(path, o);
  // Only reported to the page: the table has already been read by ReadMatrixFile, so this guess
  // has to follow the same rules as the reader's.
  const char sep = o.separator != 0 ? o.separator : DetectedSeparator(path);
  // The width is that of the first row, so the copy below relies on each row being at least that
  // long. With 40 points and 200 channels, `rows` holds 10 rows of 12 numbers, while the counts
  // still say 40 and 200.
  const std::size_t l = t.rows.empty() ? 0 : t.rows[0].size();
  json rows = json::array();
  for (std::size_t r = 0; r < std::min<std::size_t>(t.rows.size(), 10); ++r) {
    json row = json::array();
    for (std::size_t c = 0; c < std::min<std::size_t>(l, 12); ++c) row.push_back(t.rows[r][c]);
    rows.push_back(std::move(row));
  }
  const std::string prefix = path.parent_path().string() + "/";
  // `decimal_comma` follows from the separator alone: a comma that separates values cannot also be
  // a decimal sign.
  return {{"file", shown},
          {"separator", sep == '\t' ? "tab" : std::string(1, sep)},
          {"decimal_comma", sep != ','},
          {"axis", AxisPlaceText(t, o)},
          {"note", WithoutPrefix(t.note, prefix)},
          {"points", t.rows.size()},
          {"channels", l},
          {"channel_axis", t.channels},
          {"point_labels", t.point_labels},
          {"point_title", t.point_title},
          {"rows", std::move(rows)}};
}

json ListServedFolder(const std::filesystem::path& root) {
  std::vector<std::string> tasks, data;
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(root, std::filesystem::directory_options::skip_permission_denied, ec);
  std::size_t seen = 0;
  // `seen` counts hidden entries and folders too. The limit applies before sorting, so in a larger
  // folder the names listed depend on the order of the walk. A root that cannot be opened gives
  // empty lists.
  for (; !ec && it != std::filesystem::recursive_directory_iterator() && seen < 5000; it.increment(ec), ++seen) {
    const std::filesystem::path& p = it->path();
    const std::string name = p.filename().string();
    if (name.empty() || name[0] == '.') {
      // Without this the walk would still enter the hidden folder and list what is in it.
      if (it->is_directory(ec)) it.disable_recursion_pending();
      continue;
    }
    if (it->is_directory(ec)) {
      // Entries directly in `root` have depth 0. For a/b/c/d/e/f, the folder f has depth 5 and is
      // not entered, so a/b/c/d/e/x.csv is listed and a/b/c/d/e/f/x.csv is not.
      if (it.depth() >= 5) it.disable_recursion_pending();
      continue;
    }
    const std::string rel = RelativeToRoot(root, p);
    const std::string ext = p.extension().string();
    // ".results.json" has 13 characters. These files also end in ".json" and would otherwise be
    // listed as tasks.
    if (ext == ".json" && name.size() > 13 && name.compare(name.size() - 13, 13, ".results.json") == 0) continue;
    if (ext == ".json") tasks.push_back(rel);
    else if (ext == ".csv" || ext == ".tsv" || ext == ".txt" || ext == ".dat") data.push_back(rel);
  }
  std::sort(tasks.begin(), tasks.end());
  std::sort(data.begin(), data.end());
  return {{"tasks", tasks}, {"data", data}};
}

}  // namespace kvorn
