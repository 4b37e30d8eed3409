// The progress of a fit as one status line on a stream (stderr): redrawn in
// place when the stream is a terminal, otherwise written as a new line each
// time the status or an iteration count changes.
#pragma once

#include <cstdio>
#include <map>
#include <string>

#include "engine/progress.h"

namespace kvorn {

class TerminalProgress final : public Progress {
 public:
  // `interactive`: redraw in place (the stream is a terminal).
  TerminalProgress(std::FILE* stream, bool interactive) : stream_(stream), interactive_(interactive) {}
  ~TerminalProgress() override { Finish(); }

  void SetText(ProgressField field, const std::string& text) override;
  // Ends the status line (a newline after an in-place line).
  void Finish();

  // The status line for the texts set so far.
  std::string Line() const;

 private:
  std::FILE* stream_;
  bool interactive_;
  bool drawn_ = false;
  std::map<ProgressField, std::string> texts_;
};

}  // namespace kvorn
