// Data files laid out as chemists keep them (the concentrations before the
// signals, a header of names, a text label column, a totals column inside the
// signal file) read to the same task as the plain layout.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/data_file.h"
#include "app/task_file.h"
#include "tests/fixtures/task_file_fixture.h"

namespace kvorn {
namespace {

using nlohmann::json;

class DataLayouts : public TaskFileFixture {
 protected:
  // The task `titration` gives, loaded with the notes the loader leaves.
  void Load(const json& titration, TaskObject& task, std::vector<std::string>* notes = nullptr) {
    json doc = json::parse(R"({"components": ["H", "G"],
        "species": [{"name": "H", "spectrum": "fitted"}, {"name": "HG", "formula": {"H": 1, "G": 1}, "log_beta": 4}]})");
    doc["titrations"] = json::array({titration});
    LoadTask(doc, dir_, "task.json", task, notes);
  }
};

// Three points of three channels at 700, 699 and 698 nm, host 1e-3 M, guest
// rising.
const std::vector<double> kTotals = {1e-3, 0, 1e-3, 5e-4, 1e-3, 1e-3};
const std::vector<double> kSignals = {0.1, 0.2, 0.3, 0.15, 0.25, 0.35, 0.2, 0.3, 0.4};
const std::vector<double> kChannels = {700, 699, 698};

TEST_F(DataLayouts, EveryLayoutReadsToTheSameTask) {
  const json totals_by_name = json::parse(R"({"H": {"csv": "d.csv", "column": "host"}, "G": {"csv": "d.csv", "column": "guest"}})");
  struct Case {
    const char* name;
    std::string file;
    json titration;
  };
  const std::vector<Case> cases = {
      {"plain: an axis row under a corner title, totals inline",
       "nm,700,699,698\n0.1,0.2,0.3\n0.15,0.25,0.35\n0.2,0.3,0.4\n",
       {{"totals", {{"H", {1e-3, 1e-3, 1e-3}}, {"G", {0, 5e-4, 1e-3}}}}, {"spectra", {{"csv", "d.csv"}}}}},
      {"the web fitter's layout: totals first, signals from column 3",
       "host,guest,700,699,698\n1e-3,0,0.1,0.2,0.3\n1e-3,5e-4,0.15,0.25,0.35\n1e-3,1e-3,0.2,0.3,0.4\n",
       {{"totals", totals_by_name}, {"spectra", {{"csv", "d.csv"}, {"columns", "3-"}}}}},
      {"signals by header names, totals by column number",
       "host,guest,700,699,698\n1e-3,0,0.1,0.2,0.3\n1e-3,5e-4,0.15,0.25,0.35\n1e-3,1e-3,0.2,0.3,0.4\n",
       {{"totals", {{"H", {{"csv", "d.csv"}, {"column", 1}}}, {"G", {{"csv", "d.csv"}, {"column", 2}}}}},
        {"spectra", {{"csv", "d.csv"}, {"columns", {"700", "699", "698"}}}}}},
      {"a range [3, 5] beside a trailing notes column of text",
       "host,guest,700,699,698,note\n1e-3,0,0.1,0.2,0.3,blank\n1e-3,5e-4,0.15,0.25,0.35,x\n1e-3,1e-3,0.2,0.3,0.4,y\n",
       {{"totals", totals_by_name}, {"spectra", {{"csv", "d.csv"}, {"columns", {3, 5}}}}}},
      {"a text label column first, names matched without case",
       "sample;Host;Guest;700;699;698\ns1;0,001;0;0,1;0,2;0,3\ns2;0,001;0,0005;0,15;0,25;0,35\ns3;0,001;0,001;0,2;0,3;0,4\n",
       {{"totals", {{"H", {{"csv", "d.csv"}, {"column", "host"}}}, {"G", {{"csv", "d.csv"}, {"column", "GUEST"}}}}},
        {"spectra", {{"csv", "d.csv"}, {"columns", "4-6"}}}}},
      {"a totals column inside the signal file, the other total inline",
       "G,700,699,698\n0,0.1,0.2,0.3\n5e-4,0.15,0.25,0.35\n1e-3,0.2,0.3,0.4\n",
       {{"totals", {{"H", {1e-3, 1e-3, 1e-3}}, {"G", {{"csv", "d.csv"}, {"column", "G"}}}}},
        {"spectra", {{"csv", "d.csv"}, {"columns", "2-"}, {"axis", "row"}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write("d.csv", c.file);
    std::vector<std::string> notes;
    TaskObject task;
    Load(c.titration, task, &notes);
    const auto tc = task.RealArray(TaskArrayId::TC).elements;
    const auto prop = task.RealArray(TaskArrayId::Prop).elements;
    EXPECT_EQ(std::vector<double>(tc.begin(), tc.end()), kTotals);
    EXPECT_EQ(std::vector<double>(prop.begin(), prop.end()), kSignals);
    EXPECT_EQ(task.labels.channels, kChannels);
    // What was chosen is said.
    ASSERT_FALSE(notes.empty());
    EXPECT_NE(notes.front().find("700 to 698"), std::string::npos) << notes.front();
  }
}

TEST_F(DataLayouts, SilentMisreadingsAreRefusedOrSaid) {
  const std::string web = "host,guest,700,699\n1e-3,0,0.1,0.2\n1e-3,5e-4,0.15,0.25\n";
  Write("d.csv", web);
  // "axis": "row" over a header of names used to take the first data row
  // (the totals and signals of point 0) as the wavelengths.
  DataFileOptions row;
  row.axis = AxisPlace::Row;
  try {
    ReadMatrixFile(dir_ / "d.csv", row);
    ADD_FAILURE() << "accepted a header of names as the axis";
  } catch (const TaskError& e) {
    EXPECT_NE(std::string(e.what()).find("found names; choose the signal columns with \"columns\""), std::string::npos)
        << e.what();
  }
  // A name the header does not hold, a range past the last column.
  const json totals = {{"H", {1e-3, 1e-3}}, {"G", {0, 5e-4}}};
  struct Refused {
    json titration;
    std::string message;
  };
  const std::vector<Refused> refused = {
      {{{"totals", {{"H", {{"csv", "d.csv"}, {"column", "hots"}}}}}, {"spectra", {{"csv", "d.csv"}, {"columns", "3-"}}}},
       "expected a header cell \"hots\""},
      {{{"totals", totals}, {"spectra", {{"csv", "d.csv"}, {"columns", "3-9"}}}},
       "expected the columns 3 to 9 (\"columns\"), found 4 columns"},
      {{{"totals", totals}, {"spectra", {{"csv", "d.csv"}, {"columns", "x-"}}}}, "\"columns\": expected a range of column numbers"},
      {{{"totals", totals}, {"spectra", {{"csv", "d.csv"}, {"columns", "3-"}, {"axis", "column"}}}},
       "expected no \"axis\" or \"row\", found \"column\""},
  };
  for (const Refused& r : refused) {
    json doc = json::parse(R"({"components": ["H", "G"],
        "species": [{"name": "HG", "formula": {"H": 1, "G": 1}, "log_beta": 4}]})");
    doc["titrations"] = json::array({r.titration});
    ExpectRefused(doc, {r.message});
  }

  // Without an axis "from" and "to" count the channels from 1, and say so.
  Write("bare.csv", "0.1,0.2,0.3\n0.4,0.5,0.6\n");
  std::vector<std::string> notes;
  TaskObject task;
  Load({{"totals", totals}, {"spectra", {{"csv", "bare.csv"}, {"axis", "none"}, {"from", 2}, {"to", 3}}}}, task, &notes);
  const auto prop = task.RealArray(TaskArrayId::Prop).elements;
  EXPECT_EQ(std::vector<double>(prop.begin(), prop.end()), (std::vector<double>{0.2, 0.3, 0.5, 0.6}));
  bool said = false;
  for (const std::string& n : notes) said = said || n.find("count the channels from 1") != std::string::npos;
  EXPECT_TRUE(said);
}

}  // namespace
}  // namespace kvorn
