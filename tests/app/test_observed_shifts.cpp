// NMR in fast exchange: the averaged shift of the host's signals, fitted from
// the task file's "observed" against the same data transformed by hand into a
// property linear in the concentrations.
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

// H, G, HG (log beta 3.6) and H2G (log beta 6.3); two host signals with the
// shifts below (ppm). 0.5 mL of host 2 mM, guest stock 25 mM added: the host
// total falls from point to point.
constexpr double kLogHG = 3.6, kLogH2G = 6.3;
const double kShift[3][2] = {{7.10, 3.20}, {7.85, 3.05}, {8.30, 2.60}};  // H, HG, H2G

struct Titration {
  std::vector<double> added, host, guest;
  std::vector<std::vector<double>> observed;  // points x signals, ppm
};

// The free host of the mass balances (monotone in h: bisection in log h).
double FreeHost(double th, double tg) {
  const double k1 = std::pow(10.0, kLogHG), k2 = std::pow(10.0, kLogH2G);
  double lo = std::log(th) - 60, hi = std::log(th);
  for (int it = 0; it < 200; ++it) {
    const double mid = 0.5 * (lo + hi), h = std::exp(mid);
    const double g = tg / (1 + k1 * h + k2 * h * h);
    (h + k1 * h * g + 2 * k2 * h * h * g > th ? hi : lo) = mid;
  }
  return std::exp(0.5 * (lo + hi));
}

Titration Make() {
  Titration t;
  const double k1 = std::pow(10.0, kLogHG), k2 = std::pow(10.0, kLogH2G);
  for (int i = 0; i < 12; ++i) {
    const double a = 0.02 * i * (i + 1) / 2.0, v = 0.5 + a;
    const double th = 0.5 * 2e-3 / v, tg = a * 25e-3 / v;
    const double h = FreeHost(th, tg), g = tg / (1 + k1 * h + k2 * h * h);
    const double x[3] = {h / th, k1 * h * g / th, 2 * k2 * h * h * g / th};  // fractions of the host
    std::vector<double> row;
    for (int c = 0; c < 2; ++c) row.push_back(x[0] * kShift[0][c] + x[1] * kShift[1][c] + x[2] * kShift[2][c]);
    t.added.push_back(a);
    t.host.push_back(th);
    t.guest.push_back(tg);
    t.observed.push_back(row);
  }
  return t;
}

const json kSpecies = json::parse(R"([
    {"name": "HG", "formula": {"H": 1, "G": 1}, "log_beta": 3.0},
    {"name": "H2G", "formula": {"H": 2, "G": 1}, "log_beta": 5.5}])");

json Named(const Titration& t, bool delta) {
  json observed = t.observed;
  if (delta)
    for (auto& row : observed)
      for (int c = 0; c < 2; ++c) row[c] = row[c].get<double>() - kShift[0][c];
  json doc = {{"IterMax", 60},
              {"components", {"H", "G"}},
              {"species", kSpecies},
              {"observed", {{"component", "H"}, {"shifts", "ppm"}, {"delta", delta}}},
              {"titrations", {{{"cell", {{"volume", 0.5}, {"totals", {{"H", 2e-3}}}}},
                               {"titrants", {{{"totals", {{"G", 25e-3}}}, {"added", t.added}}}},
                               {"volumes", "cumulative"},
                               {"spectra", observed}}}}};
  return doc;
}

// The chemist's transform: each point's shifts times the host total, the
// weights over its square, the fitted factors nu_j delta_j.
json ByHand(const Titration& t) {
  json tc = json::array(), prop = json::array(), w = json::array();
  for (std::size_t i = 0; i < t.host.size(); ++i) {
    tc.push_back({t.host[i], t.guest[i]});
    prop.push_back({t.observed[i][0] * t.host[i], t.observed[i][1] * t.host[i]});
    const double weight = 1.0 / (t.host[i] * t.host[i]);
    w.push_back({weight, weight});
  }
  return {{"IterMax", 60}, {"V", {{1, 0}, {0, 1}, {1, 1}, {2, 1}}}, {"Beta", {0, 0, 3.0, 5.5}}, {"UC", {2, 3}},
          {"UP", {0, 2, 3}}, {"TC", tc}, {"Prop", prop}, {"W", w}};
}

class ObservedShiftsTest : public TaskFileFixture {
 protected:
  RunSummary Fit(const json& doc, TaskObject& task) {
    LoadTask(doc, dir_, "task.json", task);
    RecordingSheet sheet;
    SilentProgress progress;
    return RunTask(task, sheet, progress);
  }
};

TEST_F(ObservedShiftsTest, FastExchangeFitsItsTruthAndAgreesWithTheHandTransform) {
  const Titration t = Make();
  ASSERT_GT(t.host.front() / t.host.back(), 2.0);  // the dilution is not negligible
  TaskObject named, hand;
  const RunSummary a = Fit(Named(t, false), named);
  const RunSummary b = Fit(ByHand(t), hand);
  ASSERT_TRUE(a.outcome.success()) << a.outcome.reason;
  ASSERT_EQ(a.refined.size(), 2u);
  EXPECT_NEAR(a.refined[0].log_beta, kLogHG, 1e-6);
  EXPECT_NEAR(a.refined[1].log_beta, kLogH2G, 1e-6);
  for (int k = 0; k < 2; ++k) {
    EXPECT_NEAR(a.refined[k].log_beta, b.refined[k].log_beta, 1e-9);
    EXPECT_NEAR(a.refined[k].sd, b.refined[k].sd, 1e-6 * b.refined[k].sd + 1e-12);
  }
  // The species' shifts: the hand fit's factors over the host units per species.
  const auto shifts = named.RealArray(TaskArrayId::Part).elements;
  const auto factors = hand.RealArray(TaskArrayId::Part).elements;
  const double units[3] = {1, 1, 2};
  const int species[3] = {0, 2, 3};
  for (int q = 0; q < 3; ++q)
    for (int c = 0; c < 2; ++c) {
      EXPECT_NEAR(shifts[species[q] * 2 + c], kShift[q][c], 1e-6);
      EXPECT_NEAR(shifts[species[q] * 2 + c], factors[species[q] * 2 + c] / units[q], 1e-9);
    }
  // The task's measurements stay the shifts; the results name them and fit them.
  const FitResults& r = *a.results;
  EXPECT_EQ(named.RealArray(TaskArrayId::Prop).elements[0], t.observed[0][0]);
  EXPECT_EQ(named.RealArray(TaskArrayId::W).elements[0], 1.0);
  EXPECT_TRUE(r.labels.observed.active());
  for (std::size_t e = 0; e < r.fitted.values.size(); ++e) EXPECT_NEAR(r.fitted.values[e], r.measured.values[e], 1e-9);
}

TEST_F(ObservedShiftsTest, ShiftChangesRelativeToTheFreeHostGiveTheSameConstants) {
  const Titration t = Make();
  TaskObject task;
  const RunSummary a = Fit(Named(t, true), task);
  ASSERT_TRUE(a.outcome.success()) << a.outcome.reason;
  EXPECT_NEAR(a.refined[0].log_beta, kLogHG, 1e-6);
  EXPECT_NEAR(a.refined[1].log_beta, kLogH2G, 1e-6);
  const auto shifts = task.RealArray(TaskArrayId::Part).elements;
  for (int c = 0; c < 2; ++c) {
    EXPECT_EQ(shifts[c], 0.0);  // the free host: no change
    EXPECT_NEAR(shifts[2 * 2 + c], kShift[1][c] - kShift[0][c], 1e-6);
    EXPECT_NEAR(shifts[3 * 2 + c], kShift[2][c] - kShift[0][c], 1e-6);
  }
}

TEST_F(ObservedShiftsTest, SpeciesWithoutTheObservedComponentHaveNoShift) {
  json doc = Named(Make(), false);
  doc["species"].push_back({{"name", "G2"}, {"formula", {{"G", 2}}}, {"log_beta", 1}, {"spectrum", "fitted"}});
  ExpectRefused(doc, {"(\"G2\") \"spectrum\": the species holds no \"H\", so it adds nothing"});
  json free_delta = Named(Make(), true);
  free_delta["species"].push_back({{"name", "H"}, {"spectrum", "fitted"}});
  ExpectRefused(free_delta, {"whose own change is 0"});
  json unknown = Named(Make(), false);
  unknown["observed"]["component"] = "X";
  ExpectRefused(unknown, {"key \"observed\" \"component\": unknown component \"X\""});
}

}  // namespace
}  // namespace kvorn
