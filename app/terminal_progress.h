// The progress of a fit as one status line on a stream (stderr): redrawn in
// place when the stream is a terminal (a carriage return, the line cut to the
// terminal's width so that it never wraps, then erase-to-end-of-line),
// otherwise written as a log: a new line for every evaluation and every
// change of status or scale iteration.
#pragma once

#include <cstdio>
#include <map>
#include <string>

#include "engine/progress.h"

namespace kvorn {

class TerminalProgress final : public Progress {
 public:
  // `interactive`: redraw in place (the stream is a terminal). `width`: the
  // terminal's width in columns; 0 asks the terminal at every redraw (80
  // when it does not say).
  TerminalProgress(std::FILE* stream, bool interactive, int width = 0)
      : stream_(stream), interactive_(interactive), width_(width) {}
  ~TerminalProgress() override { Finish(); }

  // Shows `text` as the field's text.
  void SetText(ProgressField field, const std::string& text);
  // Ends the status line (a newline after an in-place line).
  void Finish();

  // The status line for the texts set so far.
  std::string Line() const;
  // `line` cut to at most `columns` characters (UTF-8 aware).
  static std::string Fit(const std::string& line, int columns);

 protected:
  void Changed(ProgressField field, const ProgressRecord& record) override;

 private:
  std::FILE* stream_;
  bool interactive_;
  int width_;
  bool drawn_ = false;
  std::map<ProgressField, std::string> texts_;
};

}  // namespace kvorn
