// Non-negative spectra: "spectra": "nonnegative" (or a species' "spectrum":
// "nonnegative") holds the fitted intensity factors at 0 or above.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <random>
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

class NonNegativeSpectra : public TaskFileFixture {};

// A 1:1 titration (log K 4.2) over 12 channels; in the last six neither the
// host nor the complex absorbs, so there the fitted factors are noise about 0
// and an unconstrained fit takes some of them below 0.
json Titration() {
  const double k = std::pow(10.0, 4.2), h0 = 1e-4;
  // The generator is local and its seed fixed, so repeated calls return the same noise and the
  // cases below differ in their constraints alone.
  std::mt19937 gen(11);
  std::normal_distribution<double> noise(0.0, 0.002);
  json spectra = json::array(), totals_h = json::array(), totals_g = json::array();
  for (int i = 0; i < 14; ++i) {
    const double g0 = 2.5e-5 * i;
    // The free host is the positive root of k x^2 + b x - h0 = 0. With no guest it reduces to x =
    // h0. Volumes are constant here, so h0 needs no dilution.
    const double b = 1 + k * (g0 - h0), x = (-b + std::sqrt(b * b + 4 * k * h0)) / (2 * k);
    json row = json::array();
    for (int c = 0; c < 12; ++c) {
      // Channels 0 to 5 fall from 3000 to 1500 for the host and rise from 1000 to 5500 for the
      // complex; 6 to 11 hold noise alone.
      const double eh = c < 6 ? 3000.0 - 300.0 * c : 0.0, ehg = c < 6 ? 1000.0 + 900.0 * c : 0.0;
      row.push_back(x * eh + (h0 - x) * ehg + noise(gen));
    }
    spectra.push_back(row);
    totals_h.push_back(h0);
    totals_g.push_back(g0);
  }
  return {{"IterMax", 60},
          {"components", {"H", "G"}},
          {"species", {{{"name", "H"}, {"spectrum", "fitted"}},
                       {{"name", "HG"}, {"formula", {{"H", 1}, {"G", 1}}}, {"log_beta", 3.5}}}},
          {"titrations", {{{"totals", {{"H", totals_h}, {"G", totals_g}}}, {"spectra", spectra}}}}};
}

TEST_F(NonNegativeSpectra, TheFittedFactorsStayAtZeroOrAbove) {
  struct Case {
    const char* name;
    json doc;
    bool bounded;
  };
  json per_species = Titration();
  per_species["species"][0]["spectrum"] = "nonnegative";
  per_species["species"][1]["spectrum"] = "nonnegative";
  json all = Titration();
  // This top-level key is separate from the "spectra" inside the titration, which holds the
  // measurements, and has to act on both species that are "fitted".
  all["spectra"] = "nonnegative";
  const std::vector<Case> cases = {{"unconstrained", Titration(), false},
                                   {"\"spectra\": \"nonnegative\"", all, true},
                                   {"each species' \"spectrum\"", per_species, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TaskObject task;
    LoadTask(c.doc, dir_, "task.json", task);
    RecordingSheet sheet;
    SilentProgress progress;
    const RunSummary summary = RunTask(task, sheet, progress);
    ASSERT_TRUE(summary.outcome.success()) << summary.outcome.reason;
    EXPECT_NEAR(summary.refined[0].log_beta, 4.2, 0.05);
    const auto part = task.RealArray(TaskArrayId::Part).elements;
    // Starting at 0 means this cannot end above it, so a result of exactly 0.0 says that no factor
    // was negative. It does not show that the bound was reached; at_zero counts that.
    double lowest = 0.0;
    int at_zero = 0;
    // Rows of Part are species: 0 is H and 2 is HG. Row 1, G, has no fitted spectrum and would add
    // twelve misleading zeros to the count.
    for (int j : {0, 2})
      for (int ch = 0; ch < 12; ++ch) {
        lowest = std::min(lowest, part[j * 12 + ch]);
        at_zero += part[j * 12 + ch] == 0.0;
      }
    const std::vector<std::int32_t> listed = c.bounded ? std::vector<std::int32_t>{0, 2} : std::vector<std::int32_t>{};
    EXPECT_EQ(summary.results->nonnegative_species, listed);
    if (c.bounded) {
      EXPECT_EQ(lowest, 0.0);
      EXPECT_GT(at_zero, 0);  // the bound is active somewhere
    } else {
      // Shows that the data do push factors below 0, without which the bounded cases would prove
      // nothing.
      EXPECT_LT(lowest, 0.0);
    }
  }
  json bad = Titration();
  bad["spectra"] = "positive";
  ExpectRefused(bad, {"key \"spectra\": expected \"nonnegative\""});
}

}  // namespace
}  // namespace kvorn
