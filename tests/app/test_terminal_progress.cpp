#include "app/terminal_progress.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace kvorn {
namespace {

std::string Contents(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string out;
  for (int c; (c = std::fgetc(f)) != EOF;) out += static_cast<char>(c);
  return out;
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
  EXPECT_EQ(Contents(f), "\rRunning\x1b[K\rRunning  Gauss-\x1b[K\rRunning  Gauss-\x1b[K\n");
  std::fclose(f);

  struct Case {
    const char* line;
    int columns;
    const char* fitted;
  };
  for (const Case& c : {Case{"abc", 3, "abc"}, Case{"abcd", 3, "abc"}, Case{"ab cd", 3, "ab"}, Case{"abc", 0, ""},
                        Case{"\xcf\x83 = 1.5", 3, "\xcf\x83 ="}, Case{"\xcf\x83\xcf\x83", 1, "\xcf\x83"}})
    EXPECT_EQ(TerminalProgress::Fit(c.line, c.columns), c.fitted) << c.line << " in " << c.columns;
}

}  // namespace
}  // namespace kvorn
