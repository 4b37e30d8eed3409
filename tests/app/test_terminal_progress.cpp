/*
 * Checks how progress values become text and how a terminal view writes them to a stream. The view
 * tests write to a temporary file, feed fields through SetText and compare the exact bytes read
 * back by Contents. Each view lives in an inner scope, because its destructor may still write and
 * the file has to stay open until then.
 */
#include "app/terminal_progress.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>

#include "app/progress_text.h"

namespace kvorn {
namespace {

std::string Contents(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string out;
  // c is an int so that EOF stays distinct from each byte value.
  for (int c; (c = std::fgetc(f)) != EOF;) out += static_cast<char>(c);
  return out;
}

TEST(ProgressText, FormatsAndNeverOverflows) {
  EXPECT_EQ(ProgressText("%10d", 5), "         5");
  EXPECT_EQ(ProgressText("%10g", 0.5), "       0.5");
  EXPECT_EQ(ProgressText("%10f", 2.5), "  2.500000");
  // 1e250 under "%10f" is 250 digits, a point and 6 decimals: more than
  // the 255 characters of a window text.
  const std::string big = ProgressText("%10f", 1e250);
  EXPECT_EQ(big.size(), 257u);
  // The double nearest to 1e250 lies slightly below it, so the digits start with nines and there
  // are 250 of them, not 251.
  EXPECT_EQ(big.substr(0, 8), "99999999");
  EXPECT_EQ(big.substr(big.size() - 7), ".000000");
}


TEST(ProgressText, EachFieldOfTheRecordInItsFormat) {
  ProgressRecord r;
  r.status = "Running";
  r.method = FitMethod::GaussNewton;
  r.percent_outliers = 5;
  r.iteration = 12;
  r.criterion = 0.125;
  r.relative_gradient = 3e-7;
  r.scale_iteration = 2;
  r.scale_criterion = 0.25;
  r.scale_relative_gradient = 1e-9;
  r.scale = 1.5;
  const std::pair<ProgressField, const char*> expected[] = {
      {ProgressField::Status, "Running"},           {ProgressField::Method, "Gauss-Newton"},
      {ProgressField::PercentOutliers, "         5"}, {ProgressField::Iteration, "        12"},
      {ProgressField::Criterion, "     0.125"},     {ProgressField::RelGrad, "     3e-07"},
      {ProgressField::ScaleIteration, "         2"}, {ProgressField::ScaleCriterion, "  0.250000"},
      {ProgressField::ScaleRelGrad, "     1e-09"},  {ProgressField::Scale, "  1.500000"}};
  // Numbers are padded to ten columns, while status and method stay as they are. The criterion
  // drops trailing zeros, but the scale criterion keeps six decimals: 0.25 gives 0.250000.
  for (const auto& [field, text] : expected) EXPECT_EQ(ProgressText(field, r), text) << ProgressKey(field);
}

TEST(TerminalProgress, RedrawsOneLineInPlaceOnATerminal) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  {
    TerminalProgress p(f, true);
    p.SetText(ProgressField::Status, "Running");
    p.SetText(ProgressField::Method, "Newton");
    p.SetText(ProgressField::Iteration, "         2");
    EXPECT_EQ(p.Line(), "Running  Newton  iter 2");
  }  // the line is ended when the view goes
  // Each SetText returns to column 0 with \r, writes the whole line and clears the rest with
  // ESC[K, so no remains of a longer line stay visible.
  EXPECT_EQ(Contents(f), "\rRunning\x1b[K\rRunning  Newton\x1b[K\rRunning  Newton  iter 2\x1b[K\n");
  std::fclose(f);
}

TEST(TerminalProgress, WritesOneLinePerEvaluationAndStatusElsewhere) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  {
    TerminalProgress p(f, false);
    p.SetText(ProgressField::Status, "Running");
    p.SetText(ProgressField::Iteration, "1");  // the criterion of iteration 1 follows
    p.SetText(ProgressField::Criterion, "  0.5");
    p.SetText(ProgressField::RelGrad, "0.1");  // no line of its own
    p.SetText(ProgressField::Status, "Running");  // unchanged: no line
    p.SetText(ProgressField::Iteration, "2");
    p.SetText(ProgressField::Criterion, "  0.4");
    p.SetText(ProgressField::Status, "Success");
  }
  // A new criterion or a changed status writes a line; other fields wait for the next one. The
  // gradient 0.1 set during iteration 1 therefore first appears in the line of iteration 2.
  EXPECT_EQ(Contents(f),
            "Running\nRunning  iter 1  crit 0.5\nRunning  iter 2  crit 0.4  grad 0.1\n"
            "Success  iter 2  crit 0.4  grad 0.1\n");
  std::fclose(f);
}

TEST(TerminalProgress, CutsTheLineToTheTerminalWidthSoThatItNeverWraps) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  {
    TerminalProgress p(f, true, 16);  // 15 columns for the text
    p.SetText(ProgressField::Status, "Running");
    p.SetText(ProgressField::Method, "Gauss-Newton");
    p.SetText(ProgressField::Iteration, "12");
  }
  // "Running", two blanks and "Gauss-" fill the 15 columns, so the iteration set last falls
  // outside the cut, though the line is still redrawn.
  EXPECT_EQ(Contents(f), "\rRunning\x1b[K\rRunning  Gauss-\x1b[K\rRunning  Gauss-\x1b[K\n");
  std::fclose(f);

  struct Case {
    const char* line;
    int columns;
    const char* fitted;
  };
  // The width counts characters, not bytes: the sigma takes two bytes but one column and is never
  // split. A blank left at the cut is dropped, so "ab cd" in 3 columns gives "ab".
  for (const Case& c : {Case{"abc", 3, "abc"}, Case{"abcd", 3, "abc"}, Case{"ab cd", 3, "ab"}, Case{"abc", 0, ""},
                        Case{"\xcf\x83 = 1.5", 3, "\xcf\x83 ="}, Case{"\xcf\x83\xcf\x83", 1, "\xcf\x83"}})
    EXPECT_EQ(TerminalProgress::Fit(c.line, c.columns), c.fitted) << c.line << " in " << c.columns;
}

}  // namespace
}  // namespace kvorn
