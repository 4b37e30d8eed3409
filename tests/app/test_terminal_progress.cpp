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

}  // namespace
}  // namespace kvorn
