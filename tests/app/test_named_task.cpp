// The named form of a task file against the raw arrays a chemist would
// write by hand for the same experiment.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <vector>

#include "app/run.h"
#include "app/task_file.h"
#include "app/titration.h"
#include "engine/progress.h"
#include "tests/fixtures/task_file_fixture.h"
#include "tests/report/recording_sheet.h"

namespace kvorn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Every dimension and array of a task, for comparison.
struct Snapshot {
  std::map<std::string, long long> dims;
  // Integer arrays are widened to double on the way in, which loses nothing for 32-bit values, so
  // one comparison serves index arrays such as UC and real ones such as Beta.
  std::map<std::string, std::vector<double>> arrays;
  bool operator==(const Snapshot&) const = default;
};

// Walks the array ids from 0 to kTaskArrayCount - 1 instead of listing arrays, so an array added
// to the task joins the comparison by itself. The dimensions have no such table: a new one has to
// be added to the list by hand or it goes unchecked. The elements are copied, so a snapshot
// outlives the task it was taken from.
Snapshot Take(const TaskObject& t) {
  Snapshot s;
  s.dims = {{"s", t.s}, {"m", t.m}, {"n", t.n}, {"l", t.l}, {"sv", t.sv}, {"svl", t.svl}, {"su", t.su}};
  for (int i = 0; i < kTaskArrayCount; ++i) {
    const TaskArrayInfo& info = ArrayInfo(static_cast<TaskArrayId>(i));
    std::vector<double> v;
    if (info.integer) {
      for (std::int32_t x : t.Int32Array(info.id).elements) v.push_back(x);
    } else {
      for (double x : t.RealArray(info.id).elements) v.push_back(x);
    }
    s.arrays[info.name] = v;
  }
  return s;
}

// Lets a failed size check print the whole named task, since two sizes alone do not tell which key
// was read differently. The maps are ordered by name, so two printouts can be compared line by
// line.
std::ostream& operator<<(std::ostream& out, const Snapshot& s) {
  for (const auto& [k, v] : s.dims) out << k << "=" << v << " ";
  for (const auto& [k, v] : s.arrays) {
    out << "\n  " << k << ":";
    for (double x : v) out << " " << x;
  }
  return out;
}

class NamedTask : public TaskFileFixture {
 protected:
  // The task is a fresh local unless the caller passes keep, which it does to read labels that a
  // snapshot leaves out. With fresh objects nothing from one load reaches the next, so a named and
  // a raw document start from the same state.
  Snapshot Load(const json& doc, TaskObject* keep = nullptr) {
    TaskObject t;
    TaskObject& task = keep != nullptr ? *keep : t;
    LoadTask(doc, dir_, "task.json", task);
    return Take(task);
  }
};

// Both documents describe one experiment: named is the input under test, raw the result expected
// from it.
struct ModelCase {
  const char* name;
  json named;
  json raw;
};

// Other tests pick cases by position: 0 is the 1:1 model, 4 the diprotic acid and 5 the two
// titrations. Append new cases at the end, or those tests will load a different model.
std::vector<ModelCase> Models() {
  std::vector<ModelCase> cases;
  // The raw side shows the numbering: the components H and G are species 0 and 1, whether or not
  // "species" lists them, and HG follows as 2. H is listed here to give it a fitted spectrum,
  // which puts 0 beside 2 in UP and makes svl 2; G is not listed and gets none. One constant is
  // refined, so UC is [2].
  cases.push_back({"1:1", json::parse(R"({
      "components": ["H", "G"],
      "species": [{"name": "H", "spectrum": "fitted"},
                  {"name": "HG", "formula": {"H": 1, "G": 1}, "log_beta": 4.0}],
      "titrations": [{"totals": {"H": [1e-4, 1e-4, 1e-4], "G": [0, 1e-4, 2e-4]},
                      "spectra": [[0.1, 0.2], [0.3, 0.4], [0.5, 0.6]]}]})"),
                   json::parse(R"({
      "s": 3, "m": 2, "n": 3, "l": 2, "sv": 1, "svl": 2, "su": 0,
      "V": [[1, 0], [0, 1], [1, 1]], "Beta": [0, 0, 4.0], "BPart": [0, 0, 0],
      "UC": [2], "VC": [[1]], "UP": [0, 2],
      "TC": [[1e-4, 0], [1e-4, 1e-4], [1e-4, 2e-4]],
      "Prop": [[0.1, 0.2], [0.3, 0.4], [0.5, 0.6]], "W": [[1, 1], [1, 1], [1, 1]],
      "Part": [[0, 0], [0, 0], [0, 0]]})")});
  // 1:2 with the second constant stepwise: log beta(HG2) = log beta(HG) + log K2.
  cases.push_back({"1:2 stepwise", json::parse(R"({
      "components": ["H", "G"],
      "species": [{"name": "HG", "formula": {"H": 1, "G": 1}, "log_beta": 4.0},
                  {"name": "HG2", "formula": {"H": 1, "G": 2}, "log_beta": 7.0, "spectrum": [900, 800]}],
      "constraints": [{"stepwise": "HG2", "from": "HG"}],
      "titrations": [{"totals": {"H": [1e-4, 1e-4, 1e-4], "G": [0, 1e-4, 2e-4]},
                      "spectra": [[0.1, 0.2], [0.3, 0.4], [0.5, 0.6]]}]})"),
                   json::parse(R"({
      "s": 4, "m": 2, "n": 3, "l": 2, "sv": 2, "svl": 1, "su": 0,
      "V": [[1, 0], [0, 1], [1, 1], [1, 2]], "Beta": [0, 0, 4.0, 3.0], "BPart": [0, 0, 0, 0],
      "UC": [2, 3], "VC": [[1, 0], [1, 1]], "UP": [2],
      "TC": [[1e-4, 0], [1e-4, 1e-4], [1e-4, 2e-4]],
      "Prop": [[0.1, 0.2], [0.3, 0.4], [0.5, 0.6]], "W": [[1, 1], [1, 1], [1, 1]],
      "Part": [[0, 0], [0, 0], [0, 0], [900, 800]]})")});
  // Two species sharing a constant: log beta(HG') = log beta(HG) + 0.3
  // (Gauss-Newton: the second slot's parameter has no effect).
  cases.push_back({"shared constant", json::parse(R"({
      "Method": 1,
      "components": ["H", "G"],
      "species": [{"name": "HG", "formula": {"H": 1, "G": 1}, "log_beta": 4.0},
                  {"name": "HG'", "formula": {"H": 1, "G": 1}, "log_beta": 0, "spectrum": "zero"}],
      "constraints": [{"species": "HG'", "equals": {"HG": 1}, "plus": 0.3}],
      "titrations": [{"totals": {"H": [1e-4, 1e-4, 1e-4], "G": [0, 1e-4, 2e-4]},
                      "spectra": [[0.1, 0.2], [0.3, 0.4], [0.5, 0.6]]}]})"),
                   json::parse(R"({
      "Method": 1, "s": 4, "m": 2, "n": 3, "l": 2, "sv": 2, "svl": 1, "su": 0,
      "V": [[1, 0], [0, 1], [1, 1], [1, 1]], "Beta": [0, 0, 4.0, 4.3], "BPart": [0, 0, 0, 0.3],
      "UC": [2, 3], "VC": [[1, 0], [1, 0]], "UP": [2],
      "TC": [[1e-4, 0], [1e-4, 1e-4], [1e-4, 2e-4]],
      "Prop": [[0.1, 0.2], [0.3, 0.4], [0.5, 0.6]], "W": [[1, 1], [1, 1], [1, 1]],
      "Part": [[0, 0], [0, 0], [0, 0], [0, 0]]})")});
  // ML, ML2, ML3 by protocol: metal in the cell, ligand stock added.
  cases.push_back({"ML ML2 ML3", json::parse(R"({
      "components": ["M", "L"],
      "species": [{"name": "ML", "formula": {"M": 1, "L": 1}, "log_beta": 5},
                  {"name": "ML2", "formula": {"M": 1, "L": 2}, "log_beta": 9},
                  {"name": "ML3", "formula": {"M": 1, "L": 3}, "log_beta": 12, "refine": false, "spectrum": "zero"}],
      "titrations": [{"cell": {"volume": 2.0, "totals": {"M": 1e-3}},
                      "titrants": [{"totals": {"L": 0.01}, "added": [0, 0.5, 1.0]}], "volumes": "cumulative",
                      "spectra": [[0.1, 0.2], [0.3, 0.4], [0.5, 0.6]]}]})"),
                   json::parse(R"({
      "s": 5, "m": 2, "n": 3, "l": 2, "sv": 2, "svl": 2, "su": 0,
      "V": [[1, 0], [0, 1], [1, 1], [1, 2], [1, 3]], "Beta": [0, 0, 5, 9, 12], "BPart": [0, 0, 0, 0, 0],
      "UC": [2, 3], "VC": [[1, 0], [0, 1]], "UP": [2, 3],
      "TC": [[1e-3, 0], [8e-4, 2e-3], [6.666666666666666e-4, 3.3333333333333335e-3]],
      "Prop": [[0.1, 0.2], [0.3, 0.4], [0.5, 0.6]], "W": [[1, 1], [1, 1], [1, 1]],
      "Part": [[0, 0], [0, 0], [0, 0], [0, 0], [0, 0]]})")});
  // A diprotic acid against pH, with a calibration offset of 0.05.
  cases.push_back({"diprotic acid against pH", json::parse(R"({
      "components": ["A", "H"],
      "species": [{"name": "A", "spectrum": "fitted", "charge": -2},
                  {"name": "H", "charge": 1},
                  {"name": "HA", "formula": {"A": 1, "H": 1}, "log_beta": 9.5, "charge": -1},
                  {"name": "H2A", "formula": {"A": 1, "H": 2}, "log_beta": 13.7},
                  {"name": "OH", "formula": {"H": -1}, "log_beta": -13.8, "refine": false, "spectrum": "zero", "charge": -1}],
      "titrations": [{"totals": {"A": [1e-4, 1e-4, 1e-4]},
                      "pH": {"component": "H", "values": [2.95, 6.95, 10.95], "offset": 0.05},
                      "spectra": [[0.1, 0.2], [0.3, 0.4], [0.5, 0.6]]}]})"),
                   json::parse(R"({
      "s": 5, "m": 2, "n": 3, "l": 2, "sv": 2, "svl": 3, "su": 1,
      "V": [[1, 0], [0, 1], [1, 1], [1, 2], [0, -1]], "Beta": [0, 0, 9.5, 13.7, -13.8], "BPart": [0, 0, 0, 0, 0],
      "UC": [2, 3], "VC": [[1, 0], [0, 1]], "UP": [0, 2, 3], "UV": [1],
      "TC": [[1e-4, 1e-3], [1e-4, 1e-7], [1e-4, 1e-11]],
      "Prop": [[0.1, 0.2], [0.3, 0.4], [0.5, 0.6]], "W": [[1, 1], [1, 1], [1, 1]],
      "Part": [[0, 0], [0, 0], [0, 0], [0, 0], [0, 0]], "Charge": [-2, 1, -1, 0, -1]})")});
  // Two titrations fitted together; the guest stock holds host as well.
  cases.push_back({"two titrations", json::parse(R"({
      "components": ["H", "G"],
      "species": [{"name": "HG", "formula": {"H": 1, "G": 1}, "log_beta": 4.0}],
      "titrations": [
        {"name": "G into H", "cell": {"volume": 1.0, "totals": {"H": 1e-4}},
         "titrants": [{"totals": {"G": 1e-3, "H": 1e-4}, "added": [0.5, 0.5]}], "volumes": "per addition",
         "spectra": [[0.1, 0.2], [0.3, 0.4]]},
        {"name": "H into G", "cell": {"volume": 1.0, "totals": {"G": 2e-4}},
         "titrants": [{"totals": {"H": 1e-3}, "added": [1.0]}], "volumes": "cumulative",
         "spectra": [[0.5, 0.6]]}]})"),
                   json::parse(R"({
      "s": 3, "m": 2, "n": 3, "l": 2, "sv": 1, "svl": 1, "su": 0,
      "V": [[1, 0], [0, 1], [1, 1]], "Beta": [0, 0, 4.0], "BPart": [0, 0, 0],
      "UC": [2], "VC": [[1]], "UP": [2],
      "TC": [[1e-4, 3.3333333333333335e-4], [1e-4, 5e-4], [5e-4, 1e-4]],
      "Prop": [[0.1, 0.2], [0.3, 0.4], [0.5, 0.6]], "W": [[1, 1], [1, 1], [1, 1]],
      "Part": [[0, 0], [0, 0], [0, 0]]})")});
  return cases;
}

// Dimensions must match exactly, array elements within rounding. The loop follows the raw side's
// arrays, and at() finds the same keys on the named side because Take fills both from the same
// table.
void ExpectSame(const Snapshot& named, const Snapshot& raw) {
  EXPECT_EQ(named.dims, raw.dims);
  for (const auto& [k, v] : raw.arrays) {
    const std::vector<double>& got = named.arrays.at(k);
    // A failed ASSERT returns from this helper alone: it keeps got[i] below from reading past a
    // shorter array, while the caller goes on with its next model.
    ASSERT_EQ(got.size(), v.size()) << k << "\n" << named;
    // The tolerance is relative above 1 and absolute below: 9e-13 for a spectrum value of 900, but
    // 1e-15 for the 1e-11 in TC of the pH case, which still pins that value to one part in 10,000.
    for (std::size_t i = 0; i < v.size(); ++i)
      EXPECT_NEAR(got[i], v[i], 1e-15 * std::max(1.0, std::fabs(v[i]))) << k << "[" << i << "]";
  }
}

// Both forms go through LoadTask, so agreement alone would not show that either is right; the
// sizes and arrays written out in Models carry that part.
TEST_F(NamedTask, BuildsTheArraysOfTheHandWrittenRawTask) {
  for (const ModelCase& c : Models()) {
    SCOPED_TRACE(c.name);
    ExpectSame(Load(c.named), Load(c.raw));
  }
}

TEST_F(NamedTask, NamedModelWithRawData) {
  // The diprotic acid's model by name, its data as raw TC and Prop.
  json doc = Models()[4].named;
  json raw = Models()[4].raw;
  // Raw TC beside "titrations" is refused, as the refusal test below shows, so the protocols have
  // to go before the arrays come in.
  doc.erase("titrations");
  // The erased pH protocol was what marked H as a component known by its free concentration. The
  // entry now has to say so itself, to give the UV = [1] and su = 1 of the raw task.
  doc["components"][1] = {{"name", "H"}, {"free", true}};
  // The second column of TC therefore holds free H and not a total: pH 2.95 plus the offset 0.05
  // is 3.00, hence 1e-3 at the first point.
  doc["TC"] = raw["TC"];
  doc["Prop"] = raw["Prop"];
  ExpectSame(Load(doc), Load(raw));
}

// The named form, for chemists who give no limit, allows enough iterations
// for a 1:2 model or a robust fit; the raw form keeps the object's default,
// and a limit the file or a client set is kept.
TEST_F(NamedTask, IterationLimitOfTheNamedForm) {
  const json named = Models()[0].named, raw = Models()[0].raw;
  struct Case {
    const char* name;
    json doc;
    std::int32_t before;  // the client's setting before the load
    std::int32_t after;
  };
  json named_with = named;
  named_with["IterMax"] = 7;
  json named_without = named;
  // Erasing an absent key does nothing, which is the case today; it keeps the "without a limit"
  // cases true to their names should the model in Models gain an IterMax.
  named_without.erase("IterMax");
  json raw_without = raw;
  raw_without.erase("IterMax");
  // The first and third cases differ only in the setting before the load: 10, the object's
  // default, is raised to 100, while 25 is taken as a client's choice and stays. In the second
  // case the file's 7 wins.
  const Case cases[] = {
      {"named form without a limit", named_without, 10, 100},
      {"named form with a limit", named_with, 10, 7},
      {"named form, a client's limit", named_without, 25, 25},
      {"raw form without a limit", raw_without, 10, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TaskObject t;
    // This has to come before LoadTask, which decides from the value it finds whether to raise the
    // limit.
    t.IterMax = c.before;
    LoadTask(c.doc, dir_, "task.json", t);
    EXPECT_EQ(t.IterMax, c.after);
  }
}

// Labels are not part of a Snapshot, so the array comparisons above would not notice a lost name
// or a wrong axis; the tasks are kept here to read them directly.
TEST_F(NamedTask, KeepsNamesAndAxes) {
  TaskObject t;
  Load(Models()[5].named, &t);
  EXPECT_EQ(t.labels.species, (std::vector<std::string>{"H", "G", "HG"}));
  EXPECT_EQ(t.labels.components, (std::vector<std::string>{"H", "G"}));
  EXPECT_EQ(t.labels.titration, (std::vector<int>{0, 0, 1}));
  EXPECT_EQ(t.labels.titrations, (std::vector<std::string>{"G into H", "H into G"}));
  // The axis is cumulative within a titration and starts afresh with the next: additions of 0.5
  // and 0.5 become 0.5 and 1.0, then the second titration gives its own 1.0.
  EXPECT_EQ(t.labels.points, (std::vector<double>{0.5, 1.0, 1.0}));
  EXPECT_EQ(t.labels.point_axis, "added volume");
  TaskObject p;
  Load(Models()[4].named, &p);
  EXPECT_EQ(p.labels.point_axis, "pH");
  // The axis carries the corrected pH, 6.95 + 0.05, and not the reading; the sum is rounded in
  // binary, hence the tolerance.
  EXPECT_NEAR(p.labels.points[1], 7.0, 1e-12);
}

TEST_F(NamedTask, FitGivesTheConstantsOfTheRawTask) {
  // A 1:1 titration made from log K = 4.2 with no noise, fitted both ways.
  const double k = std::pow(10.0, 4.2), h0 = 1e-4, eps_h = 1000, eps_hg = 6000;
  // The expected totals in tc are worked out here and not taken from the loader, so the raw fit
  // does not depend on the protocol's dilution sums.
  json titrants = json::array(), spectra = json::array(), tc = json::array();
  std::vector<double> added;
  for (int i = 0; i < 8; ++i) added.push_back(0.05 * (i + 1));
  for (double a : added) {
    // Both totals are diluted by the added volume. With a = 0.05 the volume is 1.05, and host and
    // guest are both 1e-4 / 1.05, one equivalent; the last point, a = 0.4, reaches eight.
    const double v = 1.0 + a, h = h0 / v, g = 2e-3 * a / v;
    // Putting the guest balance into the host balance gives k x^2 + b x - h = 0. Its roots have
    // opposite signs, so the plus sign picks the one physical root. At the first point g equals h,
    // b is 1, and x is about 5.2e-5 out of 9.5e-5.
    const double b = 1 + k * (g - h), x = (-b + std::sqrt(b * b + 4 * k * h)) / (2 * k);  // free host
    const double hg = h - x;
    spectra.push_back({x * eps_h + hg * eps_hg});
    tc.push_back({h, g});
  }
  // HG starts at 3.5, well off the true 4.2, so an unchanged constant cannot pass. The host's
  // spectrum is given as a number and not fitted, leaving one constant and one factor to find from
  // a single channel.
  json named = {{"IterMax", 50},
                {"components", {"H", "G"}},
                {"species", {{{"name", "H"}, {"spectrum", {eps_h}}},
                             {{"name", "HG"}, {"formula", {{"H", 1}, {"G", 1}}}, {"log_beta", 3.5}}}},
                {"titrations", {{{"cell", {{"volume", 1.0}, {"totals", {{"H", h0}}}}},
                                 {"titrants", {{{"totals", {{"G", 2e-3}}}, {"added", added}}}},
                                 {"volumes", "cumulative"},
                                 {"spectra", spectra}}}}};
  // This must pose the same problem as the named form: the same start, the same IterMax and the
  // host's known factor in row 0 of Part. The sizes, VC and W are left out, so the loader has to
  // supply them.
  json raw = {{"IterMax", 50}, {"V", {{1, 0}, {0, 1}, {1, 1}}}, {"Beta", {0, 0, 3.5}}, {"UC", {2}}, {"UP", {2}},
              {"TC", tc}, {"Prop", spectra}, {"Part", {{eps_h}, {0}, {0}}}};
  double fitted[2];
  for (int i = 0; i < 2; ++i) {
    TaskObject t;
    // A new task for each pass matters because the fit writes into it; a second load on a used
    // object could start from refined values.
    LoadTask(i == 0 ? named : raw, dir_, "task.json", t);
    RecordingSheet sheet;
    SilentProgress progress;
    RunTask(t, sheet, progress);
    // RunTask leaves the refined constant in Beta, in place of the start value. Element 2 is HG in
    // both forms, after the components H and G.
    fitted[i] = t.RealArray(TaskArrayId::Beta).elements[2];
  }
  // The true value is met to 1e-6, which depends on where the iteration stops. The two forms have
  // to agree more closely, to 1e-9, since they start from the same numbers and should take the
  // same path.
  EXPECT_NEAR(fitted[0], 4.2, 1e-6);
  EXPECT_NEAR(fitted[0], fitted[1], 1e-9);
}

TEST_F(NamedTask, DilutionMatchesTotalsComputedByHand) {
  // 2 mL of host 1e-3 M; two stocks: guest 0.05 M with host 1e-3 M, and a
  // salt-free buffer (no component). After 0.2 mL of the first and 0.3 mL of
  // the second: host (2e-3 + 0.2e-3) mmol / 2.5 mL, guest 0.01 mmol / 2.5 mL.
  const std::vector<double> got = DilutedTotals(2.0, {1e-3, 0.0}, {{1e-3, 0.05}, {0.0, 0.0}}, {0.2, 0.3});
  // The bound is close to the limit of a double: 1e-18 is about nine units in the last place of
  // 8.8e-4 but barely more than one of 4e-3. A reordered sum in DilutedTotals could fail here
  // without being wrong chemically.
  EXPECT_NEAR(got[0], 2.2e-3 / 2.5, 1e-18);
  EXPECT_NEAR(got[1], 0.01 / 2.5, 1e-18);
  // The same through a task file, per addition, against the sums done here.
  const json doc = json::parse(R"({
      "components": ["H", "G"],
      "species": [{"name": "HG", "formula": {"H": 1, "G": 1}, "log_beta": 4.0}],
      "titrations": [{"cell": {"volume": 2.0, "totals": {"H": 1e-3}},
                      "titrants": [{"totals": {"G": 0.05, "H": 1e-3}, "added": [0.1, 0.1]},
                                   {"totals": {}, "added": [0.0, 0.3]}],
                      "volumes": "per addition",
                      "spectra": [[0.1], [0.2]]}]})");
  TaskObject t;
  LoadTask(doc, dir_, "task.json", t);
  const auto tc = t.RealArray(TaskArrayId::TC).elements;
  // TC runs point by point, host before guest. After the first addition the volume is 2.1 and the
  // guest 0.1 x 0.05 = 0.005. The second brings the sums to 0.2 and 0.3 mL, the state checked
  // above; the stock with empty totals adds volume alone.
  const double expected[4] = {(2e-3 + 0.1e-3) / 2.1, 0.005 / 2.1, 2.2e-3 / 2.5, 0.01 / 2.5};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(tc[i], expected[i], 1e-18) << i;
}

// The choices act on both directions of the table: the range and "every" thin the channels,
// "exclude" removes a point, and spectra, labels and the given spectrum all have to follow the
// same selection.
TEST_F(NamedTask, SpectraFilesWithAxesRangesAndExcludedPoints) {
  // Semicolons separate the cells here because the comma is the decimal sign; eps.csv below uses
  // commas between cells instead. The header gives the wavelengths and the first column numbers
  // the points.
  Write("s.csv", "nm;250;260;270;280\n0;0,1;0,2;0,3;0,4\n1;0,5;0,6;0,7;0,8\n2;0,9;1,0;1,1;1,2\n");
  Write("ph.txt", "pH\n3\n5\n7\n");
  const json doc = json::parse(R"({
      "components": ["A", "H"],
      "species": [{"name": "HA", "formula": {"A": 1, "H": 1}, "log_beta": 5.0,
                   "spectrum": {"csv": "eps.csv"}}],
      "titrations": [{"totals": {"A": [1e-4, 1e-4, 1e-4]},
                      "pH": {"component": "H", "values": {"csv": "ph.txt"}},
                      "spectra": {"csv": "s.csv", "from": 260, "to": 280, "every": 2, "unit": "nm"},
                      "exclude": [1]}]})");
  // Written after the document but before LoadTask, which is when the files it names have to
  // exist. It has no header; its first column is the wavelength by which values are matched.
  Write("eps.csv", "250,1\n260,2\n270,3\n280,4\n");
  TaskObject t;
  LoadTask(doc, dir_, "task.json", t);
  EXPECT_EQ(t.n, 2);
  EXPECT_EQ(t.l, 2);
  const auto prop = t.RealArray(TaskArrayId::Prop).elements;
  // From 260 to 280 there are three channels, and every second one leaves 260 and 280. Without
  // point 1, the rows 0 and 2 give 0.2, 0.4 and 1.0, 1.2.
  EXPECT_EQ(std::vector<double>(prop.begin(), prop.end()), (std::vector<double>{0.2, 0.4, 1.0, 1.2}));
  EXPECT_EQ(t.labels.channels, (std::vector<double>{260, 280}));
  EXPECT_EQ(t.labels.channel_unit, "nm");
  // The excluded point's pH, 5, has to leave the axis along with its spectrum, or the later points
  // would be drawn at the wrong place.
  EXPECT_EQ(t.labels.points, (std::vector<double>{3, 7}));
  const auto part = t.RealArray(TaskArrayId::Part).elements;  // A, H, HA: HA's given spectrum at 260 and 280
  EXPECT_EQ(std::vector<double>(part.begin(), part.end()), (std::vector<double>{0, 0, 0, 0, 2, 4}));
}

TEST_F(NamedTask, RefusalsNameTheKeyTheExpectedAndTheFound) {
  // The changes below address this document by position: species 0 is H, species 1 is HG, and its
  // single titration has three points.
  const json base = Models()[0].named;
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    // Fragments and not the whole message, so wording between them can change; they cover the key,
    // what was expected and what was found.
    std::vector<std::string> pieces;
  };
  const std::vector<Case> cases = {
      {"raw key beside the named model", [](json& d) { d["V"] = json::parse("[[1, 0]]"); },
       {"key \"V\"", "beside the named model", "keep one of the two"}},
      {"raw key beside the protocols", [](json& d) { d["TC"] = json::parse("[[1, 0]]"); },
       {"key \"TC\"", "beside the titration protocols"}},
      {"unknown species in a constraint",
       [](json& d) { d["constraints"] = json::parse(R"([{"stepwise": "HG", "from": "HG0"}])"); },
       {"key \"constraints\"[0] \"from\"", "unknown species \"HG0\"", "expected one of \"H\", \"G\", \"HG\""}},
      {"unknown component in a formula",
       [](json& d) { d["species"][1]["formula"] = json::parse(R"({"H": 1, "Q": 1})"); },
       {"key \"species\"[1]", "unknown component \"Q\"", "expected one of \"H\", \"G\""}},
      {"negative volume",
       [](json& d) {
         // The whole titration is replaced, because the base gives totals per point and has no
         // "added" list to spoil. The bad volume is the middle one, which checks that the index in
         // the message counts from 0.
         d["titrations"][0] = json::parse(R"({"cell": {"volume": 1, "totals": {"H": 1e-4}},
             "titrants": [{"totals": {"G": 1e-3}, "added": [0, -0.1, 0.2]}], "volumes": "cumulative",
             "spectra": [[0.1, 0.2], [0.3, 0.4], [0.5, 0.6]]})");
       },
       {"\"added\" element [1]", "expected a volume of 0 or more", "found -0.1"}},
      {"decreasing cumulative volumes",
       [](json& d) {
         // The same numbers would be valid as separate additions, which is why the message is
         // expected to offer "per addition".
         d["titrations"][0] = json::parse(R"({"cell": {"volume": 1, "totals": {"H": 1e-4}},
             "titrants": [{"totals": {"G": 1e-3}, "added": [0, 0.2, 0.1]}], "volumes": "cumulative",
             "spectra": [[0.1, 0.2], [0.3, 0.4], [0.5, 0.6]]})");
       },
       {"cumulative volumes cannot decrease", "\"per addition\""}},
      {"points that disagree",
       [](json& d) { d["titrations"][0]["totals"]["G"] = json::parse("[0, 1e-4]"); },
       {"key \"titrations\"[0] \"totals\" \"H\" gives 3 points", "\"totals\" \"G\" gives 2"}},
      {"a shared constant with the Newton method",
       [](json& d) {
         // B gets a constant tied wholly to HG, with no parameter of its own. The base sets no
         // "Method"; the "shared constant" model in Models has the same kind of tie and loads
         // because it sets 1.
         d["species"].push_back(json::parse(R"({"name": "B", "formula": {"H": 1, "G": 2}, "log_beta": 0})"));
         d["constraints"] = json::parse(R"([{"species": "B", "equals": {"HG": 2}}])");
       },
       {"\"B\" follows other species", "expected \"Method\": 1"}},
      {"a constraint cycle",
       [](json& d) {
         // Each of the two constants is defined from the other, so neither can be worked out
         // first.
         d["species"].push_back(json::parse(R"({"name": "B", "formula": {"H": 1, "G": 2}, "log_beta": 0})"));
         d["constraints"] = json::parse(R"([{"stepwise": "B", "from": "HG"}, {"stepwise": "HG", "from": "B"}])");
       },
       {"form a cycle"}},
      {"a standard deviation for an excluded point",
       [](json& d) {
         // The array fits the three points in the file but not the two left after the exclusion;
         // its length is checked against the latter.
         d["titrations"][0]["exclude"] = json::parse("[1]");
         d["SDPoint"] = json::parse("[0.001, 0.002, 0.001]");
       },
       {"key \"SDPoint\"", "(n = 2: the points fitted", "less any \"exclude\")", "found 3"}},
      {"two problems at once",
       [](json& d) {
         // The value 3 is the right size for this model, yet a raw key beside the named model is
         // refused whatever it holds. The bad log_beta must be reported as well, so reading cannot
         // stop at the first problem.
         d["s"] = 3;
         d["species"][1]["log_beta"] = "high";
       },
       {"task.json: 2 problems:", "key \"s\"", "\"log_beta\": expected a number"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each change works on its own copy, so one case's damage does not reach the next.
    json doc = base;
    c.change(doc);
    ExpectRefused(doc, c.pieces);
  }
}

TEST_F(NamedTask, ImplausiblePhIsAWarningNotARefusal) {
  json doc = Models()[4].named;
  // The last reading is checked after the offset, which is why the message speaks of 19.05; its
  // "point 2" counts from 0.
  doc["titrations"][0]["pH"]["values"] = {2.95, 6.95, 19.0};
  TaskObject t;
  std::vector<std::string> messages;
  LoadTask(doc, dir_, "task.json", t, &messages);
  // Stops the test before messages[0] is read from an empty list, and also fails if the two
  // plausible points give warnings.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].find("warning: key \"titrations\"[0] \"pH\" point 2: 19.05 lies outside the plausible range"),
            std::string::npos)
      << messages[0];
  // The doubtful point stays in the fit: the warning does not drop it.
  EXPECT_EQ(t.n, 3);
}

}  // namespace
}  // namespace kvorn
