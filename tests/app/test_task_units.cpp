// Concentration units of a task file and the warnings on inputs that point to
// a slip of units.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/run.h"
#include "app/task_file.h"
#include "engine/progress.h"
#include "tests/fixtures/task_file_fixture.h"
#include "tests/report/recording_sheet.h"

namespace kvorn {
namespace {

using nlohmann::json;

// The fixture supplies dir_, the directory passed to LoadTask, and ExpectRefused.
class TaskUnits : public TaskFileFixture {};

// A 1:1 titration made from log K = 4.2 without noise: 1 mL of host 1e-4 M,
// guest stock 2e-3 M, concentrations written times `scale` (1e3 for mM).
json OneToOne(double scale) {
  const double k = std::pow(10.0, 4.2), h0 = 1e-4, g0 = 2e-3, eps_h = 1000, eps_hg = 6000;
  json spectra = json::array();
  std::vector<double> added;
  for (int i = 0; i < 8; ++i) added.push_back(0.05 * (i + 1));
  for (double a : added) {
    // Each addition dilutes both components. At the first point v = 1.05 and host and guest are
    // equal, as 2e-3 * 0.05 = 1e-4, so both are 1e-4 / 1.05.
    const double v = 1.0 + a, h = h0 / v, g = g0 * a / v;
    // x is the free host, the positive root of k x^2 + b x - h = 0, which follows from h - x = k x
    // (g - (h - x)). At the first point b = 1 and x is about 5.2e-5, some 55% of the host.
    const double b = 1 + k * (g - h), x = (-b + std::sqrt(b * b + 4 * k * h)) / (2 * k);
    spectra.push_back({x * eps_h + (h - x) * eps_hg});
  }
  // Only the totals carry the scale. The spectra come from mol/l values and are the same for each
  // unit, so a wrong conversion would shift the fitted constant. The fit starts at log_beta 3.5,
  // away from the true 4.2.
  return {{"IterMax", 50},
          {"components", {"H", "G"}},
          {"species", {{{"name", "H"}, {"spectrum", {eps_h}}},
                       {{"name", "HG"}, {"formula", {{"H", 1}, {"G", 1}}}, {"log_beta", 3.5}}}},
          {"titrations", {{{"cell", {{"volume", 1.0}, {"totals", {{"H", h0 * scale}}}}},
                           {"titrants", {{{"totals", {{"G", g0 * scale}}}, {"added", added}}}},
                           {"volumes", "cumulative"},
                           {"volume_unit", "mL"},
                           {"spectra", spectra}}}}};
}

TEST_F(TaskUnits, EveryUnitGivesTheConstantsOfMolesPerLitre) {
  struct Case {
    const char* unit;
    double scale;
  };
  // A null unit leaves the key out, which must read as mol/l. The micro sign is written as its two
  // UTF-8 bytes, and uM is its plain ASCII spelling.
  const std::vector<Case> cases = {{nullptr, 1.0}, {"M", 1.0}, {"mM", 1e3}, {"\xC2\xB5M", 1e6}, {"uM", 1e6}, {"nM", 1e9}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unit != nullptr ? c.unit : "no unit");
    json doc = OneToOne(c.scale);
    if (c.unit != nullptr) doc["concentration_unit"] = c.unit;
    TaskObject task;
    std::vector<std::string> messages;
    LoadTask(doc, dir_, "task.json", task, &messages);
    // The streamed message is evaluated only when the check fails, so front() is not called on an
    // empty vector.
    EXPECT_TRUE(messages.empty()) << messages.front();
    // The first host total after conversion and dilution. The tolerance is about 1e-15 of the
    // value, which leaves room for a few roundings only.
    EXPECT_NEAR(task.RealArray(TaskArrayId::TC).elements[0], 1e-4 / 1.05, 1e-19);
    RecordingSheet sheet;
    SilentProgress progress;
    const RunSummary summary = RunTask(task, sheet, progress);
    ASSERT_EQ(summary.results->refined.size(), 1u);
    EXPECT_NEAR(summary.results->refined[0].log_beta, 4.2, 1e-7);
    // The tighter of the two checks: 1e-3 on a K of about 15849 is roughly 3e-8 in log K.
    EXPECT_NEAR(summary.results->refined[0].K, std::pow(10.0, 4.2), 1e-3);
    EXPECT_EQ(summary.results->refined[0].K_unit, "M^-1");
  }
}

TEST_F(TaskUnits, ImplausibleInputsAreWarnedAbout) {
  struct Case {
    const char* name;
    json doc;
    std::string warning;  // empty: none expected
  };
  std::vector<Case> cases;
  cases.push_back({"plausible", OneToOne(1.0), ""});
  // Totals typed in µM without saying so: read as 100 mol/l of host.
  cases.push_back({"µM read as M", OneToOne(1e6), "\"cell\" \"totals\" \"H\": a total of 100 mol/l lies above 10 mol/l"});
  // The additions are now microlitre numbers while volume_unit still says mL, so the last one,
  // 0.4, becomes 400 against a cell volume of 1.
  json microlitres = OneToOne(1.0);
  for (auto& a : microlitres["titrations"][0]["titrants"][0]["added"]) a = a.get<double>() * 1000;
  cases.push_back({"µL against a cell in mL", microlitres, "is 400 times the cell volume (1)"});
  json bucket = OneToOne(1.0);
  bucket["titrations"][0]["cell"]["volume"] = 2000;
  cases.push_back({"a cell of 2 l", bucket, "\"cell\" \"volume\": 2000 mL is more than 1 l"});
  // Per-point totals take the place of the cell, titrants and volumes keys, with one value for
  // each of the 8 spectra. Only H, at 50, exceeds the limit of 10.
  json per_point = OneToOne(1.0);
  per_point["titrations"][0].erase("cell");
  per_point["titrations"][0].erase("titrants");
  per_point["titrations"][0].erase("volumes");
  per_point["titrations"][0]["totals"] = {{"H", std::vector<double>(8, 50.0)}, {"G", std::vector<double>(8, 1.0)}};
  cases.push_back({"per-point totals", per_point, "\"totals\" \"H\": a total of 50 mol/l lies above 10 mol/l"});
  json raw = {{"V", {{1, 0}, {0, 1}, {1, 1}}}, {"Beta", {0, 0, 4}}, {"UC", {2}}, {"UP", {2}},
              {"TC", {{20, 1}, {20, 2}, {20, 3}}}, {"Prop", {{1}, {2}, {3}}}};
  cases.push_back({"raw TC", raw, "key \"TC\": a concentration of 20 mol/l lies above 10 mol/l"});
  json raw_milli = raw;
  // The same numbers now mean 0.02 mol/l, below the limit, so the check has to work on converted
  // values.
  raw_milli["concentration_unit"] = "mM";
  cases.push_back({"raw TC in mM", raw_milli, ""});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TaskObject task;
    std::vector<std::string> messages;
    LoadTask(c.doc, dir_, "task.json", task, &messages);
    if (c.warning.empty()) {
      EXPECT_TRUE(task.labels.warnings.empty());
      continue;
    }
    ASSERT_FALSE(task.labels.warnings.empty());
    // The expected text may stand in any of the warnings, since an input can be implausible in
    // more than one place.
    bool found = false;
    for (const std::string& w : task.labels.warnings) found = found || w.find(c.warning) != std::string::npos;
    EXPECT_TRUE(found) << task.labels.warnings[0];
    // The same warnings go to stderr.
    ASSERT_EQ(messages.size(), task.labels.warnings.size());
    EXPECT_EQ(messages[0], "warning: " + task.labels.warnings[0]);
  }
  // An unknown unit is an error and not a warning, because the numbers could not be converted.
  ExpectRefused({{"concentration_unit", "mmol"}, {"TC", {{1}}}}, {"key \"concentration_unit\": expected \"M\", \"mM\""});
}

}  // namespace
}  // namespace kvorn
