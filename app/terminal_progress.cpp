#include "app/terminal_progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include "app/progress_text.h"
#include "engine/fit_outcome.h"

namespace kvorn {
namespace {

std::string Trim(const std::string& s) {
  const std::size_t a = s.find_first_not_of(' ');
  if (a == std::string::npos) return std::string();
  return s.substr(a, s.find_last_not_of(' ') - a + 1);
}

// The width of the terminal behind `stream`, 80 when it does not say.
int TerminalWidth(std::FILE* stream) {
  winsize size{};
  if (ioctl(fileno(stream), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

}  // namespace

std::string TerminalProgress::Fit(const std::string& line, int columns) {
  if (columns < 1) return std::string();
  int count = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) continue;  // inside a character
    if (count == columns) return Trim(line.substr(0, i));
    ++count;
  }
  return line;
}

std::string TerminalProgress::Line() const {
  struct Part {
    ProgressField field;
    const char* label;
  };
  static const Part kParts[] = {{ProgressField::Status, ""},
                                {ProgressField::Method, ""},
                                {ProgressField::Iteration, "iter "},
                                {ProgressField::Criterion, "crit "},
                                {ProgressField::RelGrad, "grad "},
                                {ProgressField::PercentOutliers, "outliers% "},
                                {ProgressField::ScaleIteration, "scale iter "},
                                {ProgressField::Scale, "scale "},
                                {ProgressField::ScaleCriterion, "scale crit "},
                                {ProgressField::ScaleRelGrad, "scale grad "}};
  std::string line;
  std::string reason;  // a failed fit: "Failed" leads the line, its reason ends it
  for (const Part& p : kParts) {
    const auto it = texts_.find(p.field);
    if (it == texts_.end()) continue;
    std::string text = Trim(it->second);
    if (p.field == ProgressField::Status && text.rfind(kFailedPrefix, 0) == 0) {
      reason = text.substr(std::char_traits<char>::length(kFailedPrefix));
      text = "Failed";
    }
    if (text.empty()) continue;
    if (!line.empty()) line += "  ";
    line += p.label + text;
  }
  if (!reason.empty()) line += "  -- " + reason;
  return line;
}

void TerminalProgress::SetText(ProgressField field, const std::string& text) {
  const auto it = texts_.find(field);
  const bool changed = it == texts_.end() || it->second != text;
  texts_[field] = text;
  if (interactive_) {
    // The last column stays free: a line that fills it would wrap on some
    // terminals, and the carriage return would then redraw only its tail.
    const int width = width_ > 0 ? width_ : TerminalWidth(stream_);
    std::fprintf(stream_, "\r%s\x1b[K", Fit(Line(), width - 1).c_str());
    drawn_ = true;
  } else if (field == ProgressField::Criterion ||
             (changed && (field == ProgressField::Status || field == ProgressField::ScaleIteration))) {
    // A log of the fit: one line per evaluation (the criterion is set right
    // after its iteration number), one per change of status or scale.
    std::fprintf(stream_, "%s\n", Line().c_str());
  }
  std::fflush(stream_);
}

void TerminalProgress::Changed(ProgressField field, const ProgressRecord& record) {
  SetText(field, ProgressText(field, record));
}

void TerminalProgress::Finish() {
  if (interactive_ && drawn_) {
    std::fputc('\n', stream_);
    std::fflush(stream_);
  }
  drawn_ = false;
}

}  // namespace kvorn
