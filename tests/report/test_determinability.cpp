// Determinability: which constants, or combinations, a fit's information
// matrix leaves undetermined, named in species names.
#include "report/determinability.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "engine/prepare.h"
#include "engine/progress.h"
#include "report/statistics.h"
#include "tests/fixtures/synthetic.h"

namespace kvorn {
namespace {

using synthetic::Band;

// Fits the recipe (Gauss-Newton) and analyses the information matrix it leaves.
Determinability Analyse(const synthetic::Recipe& recipe, const std::vector<std::string>& species) {
  synthetic::Task task = synthetic::Make(recipe);
  FitProblem P = task.Problem();
  FitOptions O = synthetic::DefaultOptions(1);
  SilentProgress quiet;
  PrepareFit(P, O, quiet);
  // The statistics are taken from the problem as PrepareFit leaves it, so this must come after
  // that call.
  const ReportStatistics st = ComputeStatistics(P, O);
  TaskLabels labels;
  labels.species = species;
  return AnalyseDeterminability(st.singular_values, st.singular_vectors, P.CovFactor,
                                ParameterNames(labels, task.V, task.m, task.UC));
}

// Compares the start of a line only: rfind from position 0 can match nowhere else. A test can thus
// name the verdict and leave the rest of the line, such as its figures, open.
bool HasLine(const Determinability& d, const std::string& line) {
  const std::vector<std::string> lines = d.Lines();
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(line, 0) == 0; });
}

// M + L with ML (log beta 4) and ML2; the spectrum of ML is fitted, that of
// ML2 given.
synthetic::Recipe MetalLigand(double logBetaML2) {
  synthetic::Recipe r;
  r.s = 4;
  r.m = 2;
  r.n = 15;
  r.l = 8;
  // One row per species, one column per component (M, L): the last row, 1 and 2, is ML2. The rows
  // of TC below have the same two columns.
  r.V = {1, 0, 0, 1, 1, 1, 1, 2};
  r.logBeta = {0.0, 0.0, 4.0, logBetaML2};
  for (int i = 0; i < r.n; ++i) {
    r.TC.push_back(1e-3);
    // The metal stays at 1e-3 while the ligand rises from 1e-4 (i = 0) to 2.9e-3 (i = 14), so the
    // points run from a large excess of metal to nearly three ligands per metal, past the ratios
    // of both complexes.
    r.TC.push_back(3e-3 * (i + 0.5) / r.n);
  }
  r.UC = {2, 3};
  r.UP = {2};
  // One row of r.l channels per species. The rows of free M and free L stay zero, so the two
  // complexes alone give a signal.
  r.part.assign(static_cast<std::size_t>(4) * r.l, 0.0);
  for (int c = 0; c < r.l; ++c) {
    r.part[2 * r.l + c] = Band(c, r.l, 0.4, 0.2, 1000.0);
    r.part[3 * r.l + c] = Band(c, r.l, 0.7, 0.2, 1500.0);
  }
  r.startOffset = {0.2, 0.2};
  r.noise = 1e-3;
  return r;
}

TEST(Determinability, WellPosedFitIsDeterminedThroughout) {
  const Determinability d = Analyse(MetalLigand(7.5), {"M", "L", "ML", "ML2"});
  EXPECT_TRUE(d.all_determined());
  EXPECT_TRUE(d.not_alone.empty());
  EXPECT_EQ(d.Lines(), std::vector<std::string>{"Every refined constant is determined by the data."});
}

TEST(Determinability, ASpeciesThatNeverFormsIsNamed) {
  // ML2 at log beta -4: about 1e-16 of the metal at these concentrations.
  const Determinability d = Analyse(MetalLigand(-4.0), {"M", "L", "ML", "ML2"});
  ASSERT_EQ(d.undetermined.size(), 1u);
  EXPECT_EQ(d.undetermined[0].text, "log β(ML2)");
  // The index counts refined constants, not species: UC is {2, 3}, so position 1 is species 3,
  // ML2.
  EXPECT_EQ(d.not_alone, std::vector<std::int32_t>{1});
  EXPECT_TRUE(HasLine(d, "log β(ML2) is not determined")) << d.Lines()[0];
  EXPECT_TRUE(HasLine(d, "log β(ML) is determined"));
}

TEST(Determinability, ConstantsThatEnterOnlyAsASumAreNamedAsACombination) {
  // Two species of the same stoichiometry and the same spectrum: the data
  // see only the sum of their constants.
  synthetic::Recipe r = MetalLigand(4.0);
  r.V = {1, 0, 0, 1, 1, 1, 1, 1};
  r.part.assign(static_cast<std::size_t>(4) * r.l, 0.0);
  for (int c = 0; c < r.l; ++c) r.part[2 * r.l + c] = r.part[3 * r.l + c] = Band(c, r.l, 0.5, 0.2, 1000.0);
  // No spectrum is fitted, so the two constants are the only unknowns: one combination is
  // determined and one is not.
  r.UP = {};
  const Determinability d = Analyse(r, {"M", "L", "ML", "ML'"});
  ASSERT_EQ(d.undetermined.size(), 1u);
  EXPECT_EQ(d.undetermined[0].text, "log β(ML) − log β(ML')");
  ASSERT_EQ(d.determined.size(), 1u);
  EXPECT_EQ(d.determined[0].text, "log β(ML) + log β(ML')");
  EXPECT_EQ(d.not_alone, (std::vector<std::int32_t>{0, 1}));
  EXPECT_TRUE(HasLine(d, "log β(ML) alone is not determined"));
  EXPECT_TRUE(HasLine(d, "log β(ML') alone is not determined"));
}

TEST(Determinability, CombinationsAreWrittenWithSmallWholeNumbersWhenTheyFit) {
  const std::vector<std::string> names{"log β(ML)", "log β(ML2)", "log β(ML3)"};
  struct Case {
    std::vector<double> c;
    const char* text;
  };
  const double r5 = std::sqrt(5.0);
  // The scale and the overall sign of a combination carry no meaning. (-2/√5, 1/√5) becomes 2 and
  // -1, with the first term made positive; (0.6, 0.8, 0.001) is divided by its largest entry to
  // give 0.75 and 1, and the tiny third term is dropped.
  for (const Case& k : std::vector<Case>{
           {{-2 / r5, 1 / r5, 0.0}, "2·log β(ML) − log β(ML2)"},
           {{0.0, 0.0, -1.0}, "log β(ML3)"},
           {{0.6, 0.8, 0.001}, "0.75·log β(ML) + log β(ML2)"},
           {{1.0, 1.0, 1.0}, "log β(ML) + log β(ML2) + log β(ML3)"},
           {{0.0, 0.0, 0.0}, "0"},
       })
    EXPECT_EQ(CombinationText(k.c, names), k.text);
}

TEST(Determinability, SpeciesNamesFallBackToFormulasThenIndices) {
  const std::vector<double> V{1, 0, 0, 1, 1, 2};
  TaskLabels labels;
  // With neither species nor component names, the index is shown as it is, counted from 0.
  EXPECT_EQ(SpeciesName(labels, V, 2, 2), "species 2");
  labels.components = {"Cu", "L"};
  EXPECT_EQ(SpeciesName(labels, V, 2, 2), "CuL2");
  labels.species = {"Cu2+", "L-", ""};
  EXPECT_EQ(SpeciesName(labels, V, 2, 0), "Cu2+");
  // An empty species name counts as missing, so the formula from the row (1, 2) is used again.
  EXPECT_EQ(SpeciesName(labels, V, 2, 2), "CuL2");
}

}  // namespace
}  // namespace kvorn
