/*
 * Checks how a JSON task, with its matrices inline or in CSV files, is loaded into a TaskObject,
 * and how faulty ones are refused. Most tests take the valid document from Base(), change or erase
 * a few keys, then either load it and read the values back or hand it to ExpectRefused with pieces
 * of text the error must contain. LoadTask takes a parsed document, the folder for relative data
 * files and a name for messages; LoadTaskFile starts from a file on disk. A refused load throws
 * TaskError and leaves the task unfilled.
 */
#include "app/task_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <vector>
#include "tests/fixtures/task_file_fixture.h"

namespace kvorn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class TaskFile : public TaskFileFixture {
 protected:
  // Copies the elements into a vector for comparison; matrices come out row by row, so V reads 1,
  // 0, 0, 1, 1, 1.
  static std::vector<double> Real(TaskObject& t, TaskArrayId id) {
    auto e = t.RealArray(id).elements;
    return {e.begin(), e.end()};
  }
};

// The sizes agree with each other: V is s x m = 3 x 2, beta has s = 3 values, TC is n x m and Prop
// and W are n x l, all 2 x 2. A test that changes one of them has to expect a clash with the rest.
json Base() {
  return json::parse(R"({
    "description": "1:1 host-guest",
    "S": 3, "m": 2, "N": 2, "l": 2, "sv": 1, "svl": 1, "IterMax": 25, "alpha": 0.001,
    "V": [[1, 0], [0, 1], [1, 1]],
    "beta": [0, 0, 4.5],
    "UC": [2], "up": [2], "VC": [[1]],
    "TC": [[1e-3, 0], [1e-3, 5e-4]],
    "Prop": [[0.1, 0.2], [0.3, 0.4]],
    "W": [[1, 1], [1, 1]]
  })");
}

TEST_F(TaskFile, LoadsPropertiesThenArraysWithoutCase) {
  TaskObject t;
  LoadTask(Base(), dir_, "task.json", t);
  EXPECT_EQ(t.s, 3);
  EXPECT_EQ(t.n, 2);
  EXPECT_EQ(t.IterMax, 25);
  EXPECT_EQ(t.Alpha, 0.001);
  EXPECT_EQ(t.GradTol, 5e-6);  // not given: the default
  EXPECT_EQ(Real(t, TaskArrayId::V), (std::vector<double>{1, 0, 0, 1, 1, 1}));
  EXPECT_EQ(Real(t, TaskArrayId::Beta), (std::vector<double>{0, 0, 4.5}));
  EXPECT_EQ(Real(t, TaskArrayId::TC), (std::vector<double>{1e-3, 0, 1e-3, 5e-4}));
  EXPECT_EQ(t.Int32Array(TaskArrayId::UC).elements[0], 2);
  // Arrays the document does not give, and that it can do without, stay unallocated.
  EXPECT_FALSE(t.RealArray(TaskArrayId::Vol).allocated());
  EXPECT_FALSE(t.Int32Array(TaskArrayId::UV).allocated());
}

TEST_F(TaskFile, MatricesFromCsvRelativeToTheTaskFile) {
  // Covers a byte order mark, a space after a comma, CRLF, both exponent letters and a blank last
  // line. The literal is split after \xBF because a hex escape takes in every hex digit that
  // follows, here the 0 of 0.1.
  Write("data/prop.csv", "\xEF\xBB\xBF" "0.1, 0.2\r\n3e-1,4E-1\n\n");
  json doc = Base();
  doc["Prop"] = {{"csv", "data/prop.csv"}};
  const fs::path task = Write("task.json", doc.dump());
  TaskObject t;
  // No folder is passed: "data/prop.csv" is found from the folder of task.json.
  LoadTaskFile(task, t);
  EXPECT_EQ(Real(t, TaskArrayId::Prop), (std::vector<double>{0.1, 0.2, 0.3, 0.4}));
}

TEST_F(TaskFile, BadCsvCellsNameTheFileLineAndColumn) {
  Write("bad.csv", "0.1,0.2\n0.3,abc\n");
  json doc = Base();
  doc["Prop"] = {{"csv", "bad.csv"}};
  // Lines and columns count from 1.
  ExpectRefused(doc, {"bad.csv", "line 2, column 2: expected a finite number, found a cell that is not a number"});
  doc["Prop"] = {{"csv", "missing.csv"}};
  ExpectRefused(doc, {"missing.csv", "cannot read"});
  // A header row of wavelengths read as data gets a hint.
  Write("header.csv", "250,260\n0.1,0.2\n0.3,0.4\n");
  doc["Prop"] = {{"csv", "header.csv"}, {"axis", "none"}};
  // With the axis set to "none" the header counts as data, which makes 3 rows where N asks for 2.
  ExpectRefused(doc, {"\"Prop\"", "expected 2 rows, found 3", "\"axis\": \"row\""});
  // Now the first row becomes the channel labels and the two rows left fit N = 2.
  doc["Prop"] = {{"csv", "header.csv"}, {"axis", "row"}, {"unit", "nm"}};
  TaskObject t;
  LoadTask(doc, dir_, "task.json", t);
  EXPECT_EQ(Real(t, TaskArrayId::Prop), (std::vector<double>{0.1, 0.2, 0.3, 0.4}));
  EXPECT_EQ(t.labels.channels, (std::vector<double>{250, 260}));
  EXPECT_EQ(t.labels.channel_unit, "nm");
}

TEST_F(TaskFile, EveryProblemIsReportedAtOnce) {
  json doc = Base();
  doc["Betta"] = 1;
  doc["UC"] = json::parse("[1.5]");
  doc["TC"] = json::parse("[[1, 2]]");
  // One message covers an unknown key, a fraction where an integer is needed, and a 1 x 2 matrix
  // where 2 x 2 is expected.
  ExpectRefused(doc, {"task.json: 3 problems:", "\"Betta\"", "\"UC\" element [0]", "\"TC\"", "n given"});
  // Nothing was put into the task.
  TaskObject t;
  EXPECT_THROW(LoadTask(doc, dir_, "task.json", t), TaskError);
  // S = 3 is valid in itself, yet it is not stored, because the document as a whole was refused.
  EXPECT_EQ(t.s, 0);
}

TEST_F(TaskFile, MissingArraysAreNamedInTheFilesTerms) {
  json doc = Base();
  doc.erase("Prop");
  doc.erase("UC");
  ExpectRefused(doc, {"2 problems", "UC is missing; expected length sv = 1 (sv given) (when sv > 0), found no key \"UC\"",
                      "Prop is missing; expected n x l = 2 x 2"});
  TaskObject t;
  try {
    LoadTask(doc, dir_, "task.json", t);
  } catch (const TaskError& e) {
    // Messages speak of keys; names with "Alloc" are operations of the task, not keys of the file.
    EXPECT_EQ(std::string(e.what()).find("Alloc"), std::string::npos) << e.what();
  }
}

TEST_F(TaskFile, DimensionsFollowTheArraysAndPlainDefaultsFillIn) {
  json doc = Base();
  // Without the dimension keys the sizes must come from the arrays: V alone gives s = 3 and m = 2.
  for (const char* k : {"S", "m", "N", "l", "sv", "svl", "W", "VC"}) doc.erase(k);
  TaskObject t;
  LoadTask(doc, dir_, "task.json", t);
  EXPECT_EQ(t.s, 3);
  EXPECT_EQ(t.m, 2);
  EXPECT_EQ(t.n, 2);
  EXPECT_EQ(t.l, 2);
  EXPECT_EQ(t.sv, 1);
  EXPECT_EQ(t.svl, 1);
  // A missing W or VC is filled with ones, a missing BPart or Part with zeros; Part has s x m = 6
  // elements.
  EXPECT_EQ(Real(t, TaskArrayId::W), (std::vector<double>{1, 1, 1, 1}));
  EXPECT_EQ(Real(t, TaskArrayId::VC), (std::vector<double>{1}));
  EXPECT_EQ(Real(t, TaskArrayId::BPart), (std::vector<double>{0, 0, 0}));
  EXPECT_EQ(Real(t, TaskArrayId::Part), (std::vector<double>(6, 0.0)));
  // A given dimension that disagrees names both.
  doc["s"] = 4;
  ExpectRefused(doc, {"\"V\"", "s x m = 4 x 2", "s given", "m from the columns of", "found 3 rows"});
  doc.erase("s");
  doc["Prop"] = json::parse("[[0.1, 0.2, 0.3], [0.3, 0.4, 0.5]]");
  doc.erase("W");
  doc["SDChannel"] = {0.5, 0.5, 1.0};
  TaskObject w;
  LoadTask(doc, dir_, "task.json", w);
  // Each weight is 1 / sd²: 0.5 gives 4 and 1.0 gives 1, repeated for both rows. The third column
  // of Prop has raised l to 3.
  EXPECT_EQ(Real(w, TaskArrayId::W), (std::vector<double>{4, 4, 1, 4, 4, 1}));
  doc["W"] = json::parse("[[1, 1, 1], [1, 1, 1]]");
  // Weights can come from one source only, so W and SDChannel together are refused.
  ExpectRefused(doc, {"\"SDChannel\"", "beside \"W\""});
}

TEST_F(TaskFile, WrongShapesKeysAndTypesAreNamed) {
  struct Case {
    const char* key;
    json value;
    std::vector<std::string> pieces;
  };
  // 4294967296 is 2^32, a whole number but too large for 32 bits. "ALPHA" stands beside the
  // "alpha" of Base(): JSON keeps them as two keys, while the loader ignores case and sees one
  // given twice.
  const std::vector<Case> cases = {
      {"TC", json::parse("[[1, 2]]"), {"\"TC\"", "n x m = 2 x 2", "found 1 rows"}},
      {"TC", json::parse("[[1, 2], [3]]"), {"\"TC\"", "2 x 2", "1 values in row 1"}},
      {"TC", json::parse("[1, 2, 3, 4]"), {"\"TC\" row 0", "array of numbers"}},
      {"TC", json::parse("[[1, \"2\"], [3, 4]]"), {"\"TC\" element (0, 1)", "number", "\"2\""}},
      {"TC", json::parse("{\"file\": \"x.csv\"}"), {"\"TC\"", "csv"}},
      {"beta", json::parse("[0, 0]"), {"\"beta\"", "length s = 3", "found 2 values"}},
      {"UC", json::parse("[1.5]"), {"\"UC\" element [0]", "I4", "1.5"}},
      {"UC", json::parse("[4294967296]"), {"\"UC\"", "I4"}},
      {"Vol", json::parse("[[1], [1]]"), {"\"Vol\"", "n x l = 2 x 2", "1 values in row 0"}},
      {"S", json::parse("3.5"), {"\"S\"", "I4", "3.5"}},
      {"alpha", json::parse("\"big\""), {"\"alpha\"", "R8", "\"big\""}},
      {"description", json::parse("1"), {"\"description\"", "string"}},
      {"Betta", json::parse("[0, 0, 0]"), {"unknown key \"Betta\"", "did you mean \"Beta\""}},
      {"AllocV", json::parse("1"), {"unknown key \"AllocV\"", "operation"}},
      {"ALPHA", json::parse("1"), {"\"ALPHA\"", "given twice", "\"alpha\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    json doc = Base();
    // Replaces the key if Base() has it and adds it otherwise.
    doc[c.key] = c.value;
    ExpectRefused(doc, c.pieces);
  }
  ExpectRefused(json::parse("[1]"), {"task.json", "JSON object"});
  json negative = Base();
  negative["N"] = -1;
  ExpectRefused(negative, {"n x ", "-1", "negative"});
}

TEST_F(TaskFile, ZeroDimensionsTakeEmptyArrays) {
  json doc = Base();
  doc["su"] = 0;
  doc["UV"] = json::array();
  TaskObject t;
  LoadTask(doc, dir_, "task.json", t);
  // An empty array is accepted for a size of 0 and leaves UV unallocated.
  EXPECT_FALSE(t.Int32Array(TaskArrayId::UV).allocated());
}

TEST_F(TaskFile, AFileThatIsNotJsonOrMissing) {
  TaskObject t;
  // The text has 8 characters, so the parser meets the end at column 9.
  const fs::path p = Write("broken.json", "{\"s\": 3,");
  try {
    LoadTaskFile(p, t);
    // Reached only if nothing was thrown; without it a load that succeeds would pass unnoticed.
    ADD_FAILURE();
  } catch (const TaskError& e) {
    EXPECT_NE(std::string(e.what()).find("broken.json is not JSON"), std::string::npos) << e.what();
    // Where it broke, in words, without the JSON library's tag.
    EXPECT_NE(std::string(e.what()).find("line 1, column 9"), std::string::npos) << e.what();
    EXPECT_EQ(std::string(e.what()).find("json.exception"), std::string::npos) << e.what();
  }
  EXPECT_THROW(LoadTaskFile(dir_ / "nope.json", t), TaskError);
  // A number beyond a double and runaway nesting are refused the same way.
  for (const std::string& text : {std::string("{\"s\": 1, \"Alpha\": 1e400}"),
                                  "{\"s\": 1, \"V\": {\"a\": " + std::string(200000, '[') +
                                      std::string(200000, ']') + "}}"}) {
    const fs::path q = Write("odd.json", text);
    try {
      LoadTaskFile(q, t);
      ADD_FAILURE();
    } catch (const TaskError& e) {
      EXPECT_NE(std::string(e.what()).find("odd.json is not JSON"), std::string::npos) << e.what();
    }
  }
  // The same task went through each failed load, and the s of 3 or 1 in those texts never reached
  // it.
  EXPECT_EQ(t.s, 0);
}

}  // namespace
}  // namespace kvorn
