// The point axes beside the measured one: the equivalents of a titrant and
// the totals of a component, chosen for the charts by "charts": {"x": ...}.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/task_file.h"
#include "tests/fixtures/task_file_fixture.h"

namespace kvorn {
namespace {

using nlohmann::json;

class PointAxes : public TaskFileFixture {
 protected:
  // 1 mL of host 1 mM, guest stock 10 mM: after 0.1 and 0.2 mL the host is
  // 1/1.1 and 1/1.2 mM, the guest 1/1.1 and 2/1.2 mM.
  static json Task() {
    return json::parse(R"({"concentration_unit": "mM", "components": ["H", "G"],
        "species": [{"name": "HG", "formula": {"H": 1, "G": 1}, "log_beta": 4}],
        "titrations": [{"cell": {"volume": 1.0, "totals": {"H": 1}},
                        "titrants": [{"totals": {"G": 10}, "added": [0.1, 0.2]}], "volumes": "cumulative",
                        "volume_unit": "mL", "spectra": [[0.1], [0.2]]}]})");
  }
};

TEST_F(PointAxes, TheChartsTakeTheAxisTheTaskChooses) {
  struct Case {
    json x;  // null: no "x"
    std::vector<double> points;
    std::string title;
  };
  const std::vector<Case> cases = {
      {nullptr, {0.1, 0.2}, "added volume / mL"},
      {"equivalents", {1.0, 2.0}, "equivalents of G over H"},
      {{{"equivalents", "H"}, {"over", "G"}}, {1.0, 0.5}, "equivalents of H over G"},
      {{{"total", "G"}}, {1 / 1.1, 2 / 1.2}, "total G / mM"},
      {"added volume", {0.1, 0.2}, "added volume / mL"},
      {"point", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x.dump());
    json doc = Task();
    if (!c.x.is_null()) doc["charts"] = {{"x", c.x}};
    TaskObject task;
    LoadTask(doc, dir_, "task.json", task);
    ASSERT_EQ(task.labels.points.size(), c.points.size());
    for (std::size_t i = 0; i < c.points.size(); ++i) EXPECT_NEAR(task.labels.points[i], c.points[i], 1e-12);
    EXPECT_EQ(task.labels.point_axis, c.title);
    // The added volume and the default equivalents stay beside it for the
    // results file, whatever the charts draw.
    EXPECT_EQ(task.labels.added_volume, (std::vector<double>{0.1, 0.2}));
    ASSERT_EQ(task.labels.equivalents.size(), 2u);
    EXPECT_EQ(task.labels.equivalents_titrant, c.x.is_object() && c.x.contains("over") ? 0 : 1);
  }
  for (const auto& [x, message] : std::vector<std::pair<json, std::string>>{
           {{{"total", "X"}}, "key \"charts.x\" \"total\": unknown component \"X\""},
           {"sideways", "key \"charts.x\": expected \"equivalents\""},
           {{{"equivalents", "G"}, {"over", "G"}}, "found the titrant itself"}}) {
    json doc = Task();
    doc["charts"] = {{"x", x}};
    ExpectRefused(doc, {message});
  }
}

TEST_F(PointAxes, ARaggedRawTcIsRefusedByItsShapeBeforeAnyAxisIsMade) {
  // The axes are made before the shapes are checked; a short row of TC once
  // was read past its end.
  ExpectRefused(json::parse(R"({"V": [[1, 0], [0, 1], [1, 1]], "Beta": [0, 0, 3.5], "UC": [2], "UP": [2],
                                "TC": [[5e-5, 1e-5], [0.0], [5e-5, 3e-5]], "Prop": [[1], [2], [3]]})"),
                {"key \"TC\": expected n x m"});
}

}  // namespace
}  // namespace kvorn
