#include "app/data_file.h"

#include <csv.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string_view>

#include "app/case_blind.h"
#include "app/task_error.h"

namespace kvorn {
namespace {

[[noreturn]] void Fail(const std::string& message) { throw TaskError(ErrorKind::BadArgument, message); }

std::string Num(double v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

// A file descriptor closed on every path.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

const char* KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO (named pipe)";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

struct Line {
  int number = 0;                       // 1-based line of the file
  std::vector<std::string_view> cells;  // into the TextArena of its Lines
};

// Holds the texts of a file's cells for the lines that view them: blocks
// that never move once written, one copy per cell instead of a string each.
class TextArena {
 public:
  std::string_view Keep(std::string_view text) {
    if (text.empty()) return {};
    if (blocks_.empty() || size_ - used_ < text.size()) {
      size_ = std::max<std::size_t>(kBlock, text.size());
      blocks_.push_back(std::make_unique<char[]>(size_));
      used_ = 0;
    }
    char* at = blocks_.back().get() + used_;
    std::memcpy(at, text.data(), text.size());
    used_ += text.size();
    return {at, text.size()};
  }

 private:
  static constexpr std::size_t kBlock = 1 << 16;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t size_ = 0;  // of the last block
  std::size_t used_ = 0;  // of the last block
};

// What a cell holds.
enum class CellKind { Number, Empty, Text, NotFinite };

CellKind Parse(std::string_view text, bool decimal_comma, double& value) {
  if (text.empty()) return CellKind::Empty;
  std::string_view cell = text;
  std::string dotted;  // the cell with its decimal comma as a point
  if (decimal_comma) {
    const std::size_t comma = text.find(',');
    if (comma != std::string_view::npos && text.find('.') == std::string_view::npos &&
        text.find(',', comma + 1) == std::string_view::npos) {
      dotted.assign(text);
      dotted[comma] = '.';
      cell = dotted;
    }
  }
  // A plain decimal number (the common case) through from_chars; both it and
  // strtod round correctly, so they give the same double. Everything else (a
  // leading '+', hexadecimal, inf or nan, a number beyond the range of a
  // double, text) takes strtod as it always did.
  double fast = 0.0;
  const std::from_chars_result got = std::from_chars(cell.data(), cell.data() + cell.size(), fast);
  if (got.ec == std::errc() && got.ptr == cell.data() + cell.size() && std::isfinite(fast)) {
    value = fast;
    return CellKind::Number;
  }
  // strtod follows the C locale's decimal point; the program never changes it.
  const std::string terminated(cell);
  char* stop = nullptr;
  errno = 0;
  const double v = std::strtod(terminated.c_str(), &stop);
  if (stop == terminated.c_str() || stop != terminated.c_str() + terminated.size()) return CellKind::Text;
  if (!std::isfinite(v)) return CellKind::NotFinite;
  value = v;
  return CellKind::Number;
}

const char* Found(CellKind k) {
  switch (k) {
    case CellKind::Empty: return "an empty cell";
    case CellKind::Text: return "a cell that is not a number";
    case CellKind::NotFinite: return "a number that is not finite (or beyond the range of a double)";
    case CellKind::Number: return "a number";
  }
  return "";
}

std::string_view Trim(std::string_view s) {
  const std::size_t a = s.find_first_not_of(" \t");
  if (a == std::string_view::npos) return {};
  const std::size_t b = s.find_last_not_of(" \t");
  return s.substr(a, b - a + 1);
}

// Fields of one line through libcsv.
struct Splitter {
  explicit Splitter(char separator) {
    if (csv_init(&parser, CSV_APPEND_NULL) != 0) throw std::bad_alloc();
    csv_set_delim(&parser, static_cast<unsigned char>(separator));
    // The library's own test of a space is a space or a tab; a tab that
    // separates the fields is no space.
    if (separator == '\t') csv_set_space_func(&parser, &SpaceOnly);
  }
  ~Splitter() { csv_free(&parser); }
  Splitter(const Splitter&) = delete;
  Splitter& operator=(const Splitter&) = delete;

  // Appends the fields of `line`, each trimmed of spaces and tabs and kept
  // in `arena`, to `out`.
  void Split(std::string_view line, TextArena& arena, std::vector<std::string_view>& out) {
    fields = &out;
    texts = &arena;
    if (csv_parse(&parser, line.data(), line.size(), &OnField, nullptr, this) != line.size() ||
        csv_fini(&parser, &OnField, nullptr, this) != 0) {
      if (csv_error(&parser) == CSV_ENOMEM || csv_error(&parser) == CSV_ETOOBIG) throw std::bad_alloc();
    }
  }

  static int SpaceOnly(unsigned char c) { return c == ' '; }
  static void OnField(void* data, std::size_t size, void* self) {
    const std::string_view field = data != nullptr ? std::string_view(static_cast<const char*>(data), size) : std::string_view();
    Splitter& splitter = *static_cast<Splitter*>(self);
    splitter.fields->push_back(splitter.texts->Keep(Trim(field)));
  }

  csv_parser parser{};
  std::vector<std::string_view>* fields = nullptr;  // where Split puts them
  TextArena* texts = nullptr;                       // where their texts stay
};

// The lines of a file split into trimmed cells; comments and blank lines
// skipped, empty trailing cells dropped.
struct Lines {
  std::vector<Line> lines;
  char separator = ',';
  TextArena texts;  // the cells' texts
};

Lines SplitFile(const std::filesystem::path& path, char separator) {
  const std::string text = ReadInputFile(path, "the data file");
  std::size_t pos = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  // Physical lines first, so that every message can name its line.
  std::vector<std::pair<int, std::string_view>> raw;  // views into `text`
  int number = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    pos = end + 1;
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find('\0') != std::string_view::npos)
      Fail(path.string() + " line " + std::to_string(number) + ": expected text, found a NUL byte (a binary file?)");
    const std::string_view t = Trim(line);
    if (t.empty() || t[0] == '#') continue;
    raw.emplace_back(number, line);
  }
  Lines out;
  out.lines.reserve(raw.size());
  if (separator == 0) {
    separator = ',';
    if (!raw.empty()) {
      if (raw.front().second.find(';') != std::string::npos)
        separator = ';';
      else if (raw.front().second.find('\t') != std::string::npos)
        separator = '\t';
    }
  }
  out.separator = separator;
  Splitter splitter(separator);
  std::size_t width = 0;  // the cells of the line before, most likely this one's too
  for (auto& [n, line] : raw) {
    Line l;
    l.number = n;
    l.cells.reserve(width);
    splitter.Split(line, out.texts, l.cells);
    width = l.cells.size();
    while (!l.cells.empty() && l.cells.back().empty()) l.cells.pop_back();
    if (!l.cells.empty()) out.lines.push_back(std::move(l));
  }
  return out;
}

bool StrictlyMonotone(const std::vector<double>& v) {
  if (v.size() < 2) return false;
  bool up = true, down = true;
  for (std::size_t i = 1; i < v.size(); ++i) {
    up = up && v[i] > v[i - 1];
    down = down && v[i] < v[i - 1];
  }
  return up || down;
}

std::string Where(const std::filesystem::path& path, int line, std::size_t column) {
  return path.string() + " line " + std::to_string(line) + ", column " + std::to_string(column);
}

std::string Range(const std::vector<double>& axis) {
  return std::to_string(axis.size()) + " channels, " + Num(axis.front()) + " to " + Num(axis.back());
}

}  // namespace

std::string ReadInputFile(const std::filesystem::path& path, const char* what) {
  Fd f;
  // Non-blocking, so that opening a FIFO never waits for a writer.
  f.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (f.fd < 0) Fail(std::string("cannot read ") + what + " " + path.string() + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) Fail(std::string("cannot read ") + what + " " + path.string() + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode))
    Fail(std::string("cannot read ") + what + " " + path.string() + ": expected a regular file, found " +
         KindOf(st.st_mode));
  if (static_cast<unsigned long long>(st.st_size) > kMaxDataFileBytes)
    Fail(std::string("cannot read ") + what + " " + path.string() + ": expected at most " +
         std::to_string(kMaxDataFileBytes >> 20) + " MiB, found " + std::to_string(st.st_size) + " bytes");
  std::string text;
  text.resize(static_cast<std::size_t>(st.st_size));
  std::size_t have = 0;
  // Bounded even if the file grows while it is read.
  while (have < text.size()) {
    const ssize_t got = ::read(f.fd, text.data() + have, text.size() - have);
    if (got < 0) {
      if (errno == EINTR) continue;
      Fail(std::string("cannot read ") + what + " " + path.string() + ": " + std::strerror(errno));
    }
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  text.resize(have);
  return text;
}

namespace {

// A matrix file read into numbers: its header row (if any), the rows of its
// body and their numbers without a text label column.
class MatrixTable {
 public:
  MatrixTable(const std::filesystem::path& path, const DataFileOptions& options)
      : path_(path), file_(SplitFile(path, options.separator)), decimal_comma_(file_.separator != ','),
        name_(path.string()) {
    if (file_.lines.empty()) Fail(name_ + ": expected a table of numbers, found no data (only blank or comment lines)");
    FindHeader();
    if (options.columns) {
      ReadChosenColumns(*options.columns, options.axis);
      return;
    }
    ReadBody();
    ReadHeaderNumbers();
  }
  // The header and body point into the table's own lines.
  MatrixTable(const MatrixTable&) = delete;
  MatrixTable& operator=(const MatrixTable&) = delete;

  // The table as the options place its channel axis (or detect it).
  DataTable Place(const DataFileOptions& options) {
    const std::optional<long long> n = options.points;
    if (options.columns) return std::move(t_);  // read by ReadChosenColumns
    switch (options.axis) {
      case AxisPlace::Row: TakeAxisRow(""); break;
      case AxisPlace::Column: TakeAxisColumn(""); break;
      case AxisPlace::None: t_.rows = numbers_; break;
      case AxisPlace::Detect: DetectAxis(n); break;
    }
    if (t_.rows.empty() || t_.rows[0].empty()) Fail(name_ + ": expected at least one point and one channel, found none");
    return std::move(t_);  // called once, by ReadMatrixFile
  }

 private:
  // A number beyond a double counts as a number here, so that it is refused
  // where it stands rather than taken for a title.
  bool IsNumber(std::string_view cell) const {
    double scratch;
    const CellKind k = Parse(cell, decimal_comma_, scratch);
    return k == CellKind::Number || k == CellKind::NotFinite;
  }
  bool IsNumericRow(const Line& l, std::size_t from) const {
    for (std::size_t c = from; c < l.cells.size(); ++c)
      if (!IsNumber(l.cells[c])) return false;
    return true;
  }

  // Which rows are headers: leading rows that start with a cell that is not a
  // number and hold text after it (column titles), then one more such row
  // whose other cells are numbers (an axis row under a corner title, such as
  // "nm" or "pH", or a blank corner). A row starting with a number is data.
  void FindHeader() {
    const auto& lines = file_.lines;
    while (first_body_ < lines.size() && !IsNumber(lines[first_body_].cells[0]) &&
           (!IsNumericRow(lines[first_body_], 1) || lines[first_body_].cells.size() == 1))
      ++first_body_;
    if (first_body_ + 1 < lines.size() && !IsNumber(lines[first_body_].cells[0])) ++first_body_;
    header_ = first_body_ > 0 ? &lines[first_body_ - 1] : nullptr;
  }

  // The body: numbers, with an optional text label in the first column.
  void ReadBody() {
    for (std::size_t r = first_body_; r < file_.lines.size(); ++r) body_.push_back(&file_.lines[r]);
    if (body_.empty()) Fail(name_ + ": expected rows of numbers below the header, found none");
    bool text_labels = true;
    for (const Line* l : body_) {
      double v;
      if (Parse(l->cells[0], decimal_comma_, v) != CellKind::Text) text_labels = false;
    }
    const std::size_t skip = text_labels ? 1 : 0;
    for (const Line* l : body_) {
      std::vector<double> row;
      row.reserve(l->cells.size());
      for (std::size_t c = skip; c < l->cells.size(); ++c) {
        double v = 0;
        const CellKind k = Parse(l->cells[c], decimal_comma_, v);
        if (k != CellKind::Number) Fail(Where(path_, l->number, c + 1) + ": expected a finite number, found " + Found(k));
        row.push_back(v);
      }
      numbers_.push_back(std::move(row));
    }
    cols_ = numbers_[0].size();
    for (std::size_t r = 0; r < numbers_.size(); ++r)
      if (numbers_[r].size() != cols_)
        Fail(name_ + " line " + std::to_string(body_[r]->number) + ": expected " + std::to_string(cols_ + skip) +
             " cells like line " + std::to_string(body_[0]->number) + ", found " +
             std::to_string(numbers_[r].size() + skip));
  }

  // The header's numbers after its first cell, when it has them.
  void ReadHeaderNumbers() {
    if (header_ == nullptr || header_->cells.size() < 2 || !IsNumericRow(*header_, 1)) return;
    header_numeric_ = true;
    double v;
    for (std::size_t c = 1; c < header_->cells.size(); ++c) {
      Parse(header_->cells[c], decimal_comma_, v);
      header_numbers_.push_back(v);
    }
  }

  // True when the cells of `l` from `first` (0-based) to `last` (exclusive;
  // the end of the line when past it) are numbers.
  bool NumbersIn(const Line& l, std::size_t first, std::size_t last) const {
    if (first >= l.cells.size()) return false;
    for (std::size_t c = first; c < std::min(last, l.cells.size()); ++c)
      if (!IsNumber(l.cells[c])) return false;
    return true;
  }

  // A leading line is a header for the chosen cells when they are not all
  // numbers, or when it holds text above a number of the next line (a header
  // of names whose chosen cells are wavelengths: "host,guest,700,699").
  bool IsHeaderAbove(std::size_t r, std::size_t from, std::size_t to) const {
    const Line& l = file_.lines[r];
    if (!NumbersIn(l, from, to)) return true;
    if (r + 1 >= file_.lines.size()) return false;
    const Line& next = file_.lines[r + 1];
    double v;
    for (std::size_t c = 0; c < l.cells.size() && c < next.cells.size(); ++c)
      if (Parse(l.cells[c], decimal_comma_, v) == CellKind::Text && IsNumber(next.cells[c])) return true;
    return false;
  }

  // The 0-based cells of the chosen columns, and where the header and the
  // body are for them: by range, the body starts at the first line whose
  // chosen cells are numbers below any header (IsHeaderAbove), the header is
  // the line above it; by name, the
  // header is the first line holding the first name.
  std::vector<std::size_t> ChosenCells(const ColumnChoice& choice) {
    const auto& lines = file_.lines;
    std::vector<std::size_t> cells;
    if (choice.names.empty()) {
      const std::size_t from = static_cast<std::size_t>(choice.first - 1);
      const std::size_t to = choice.last ? static_cast<std::size_t>(*choice.last) : std::string::npos;
      first_body_ = 0;
      while (first_body_ < lines.size() && IsHeaderAbove(first_body_, from, to)) ++first_body_;
      if (first_body_ == lines.size())
        Fail(name_ + ": expected rows of numbers in the columns " + std::to_string(choice.first) +
             (choice.last ? " to " + std::to_string(*choice.last) : std::string(" on")) + " (\"columns\"), found none");
      header_ = first_body_ > 0 ? &lines[first_body_ - 1] : nullptr;
      const Line& first = lines[first_body_];
      const int width = static_cast<int>(first.cells.size());
      const int last = choice.last.value_or(width);
      if (last > width)
        Fail(name_ + " line " + std::to_string(first.number) + ": expected the columns " + std::to_string(choice.first) +
             " to " + std::to_string(last) + " (\"columns\"), found " + std::to_string(width) + " columns");
      for (int c = choice.first; c <= last; ++c) cells.push_back(static_cast<std::size_t>(c - 1));
      return cells;
    }
    header_ = nullptr;
    for (std::size_t r = 0; r < lines.size() && header_ == nullptr; ++r)
      if (CellNamed(lines[r], choice.names.front())) {
        header_ = &lines[r];
        first_body_ = r + 1;
      }
    if (header_ == nullptr)
      Fail(name_ + ": expected a header cell \"" + choice.names.front() + "\" (\"columns\" names header cells), found none");
    for (const std::string& name : choice.names) {
      const std::optional<std::size_t> c = CellNamed(*header_, name);
      if (!c)
        Fail(name_ + " line " + std::to_string(header_->number) + ": expected a header cell \"" + name +
             "\" (a column name), found none among its " + std::to_string(header_->cells.size()) + " cells");
      cells.push_back(*c);
    }
    return cells;
  }

  // The cell of `l` that reads `name` (exactly, else without regard to case).
  static std::optional<std::size_t> CellNamed(const Line& l, const std::string& name) {
    for (int pass = 0; pass < 2; ++pass)
      for (std::size_t c = 0; c < l.cells.size(); ++c) {
        const std::string_view cell = l.cells[c];
        if (pass == 0 ? cell == name : Lower(std::string(cell)) == Lower(name)) return c;
      }
    return std::nullopt;
  }

  // The chosen columns of every body row as the points, and their header
  // cells as the channel axis when all of them are numbers.
  void ReadChosenColumns(const ColumnChoice& choice, AxisPlace axis) {
    if (first_body_ >= file_.lines.size()) Fail(name_ + ": expected rows of numbers below the header, found none");
    const std::vector<std::size_t> cells = ChosenCells(choice);
    for (std::size_t r = first_body_; r < file_.lines.size(); ++r) {
      const Line& l = file_.lines[r];
      std::vector<double> row;
      row.reserve(cells.size());
      for (std::size_t c : cells) {
        double v = 0;
        const CellKind k = c < l.cells.size() ? Parse(l.cells[c], decimal_comma_, v) : CellKind::Empty;
        if (k != CellKind::Number) Fail(Where(path_, l.number, c + 1) + ": expected a finite number, found " + Found(k));
        row.push_back(v);
      }
      t_.rows.push_back(std::move(row));
    }
    std::vector<double> axis_values;
    bool numeric = header_ != nullptr;
    for (std::size_t c : cells) {
      double v = 0;
      numeric = numeric && c < header_->cells.size() && Parse(header_->cells[c], decimal_comma_, v) == CellKind::Number;
      axis_values.push_back(v);
    }
    if (axis == AxisPlace::Row && !numeric)
      Fail(name_ + ": \"axis\": \"row\" expects the header cells over the chosen columns to be channel values, found " +
           (header_ == nullptr ? std::string("no header row") : std::string("cells that are not numbers")));
    if (numeric && axis != AxisPlace::None) t_.channels = std::move(axis_values);
    t_.note = name_ + ": columns " + std::to_string(cells.front() + 1) + " to " + std::to_string(cells.back() + 1) +
              " chosen (" + std::to_string(cells.size()) + " channels" +
              (t_.channels.empty() ? std::string(", no channel axis") : ", channel axis " + Num(t_.channels.front()) + " to " + Num(t_.channels.back()) + " from their header cells") + ")";
  }

  std::vector<double> FirstColumn() const {
    std::vector<double> c;
    for (const auto& r : numbers_) c.push_back(r[0]);
    return c;
  }
  std::vector<std::vector<double>> WithoutFirstColumn() const {
    std::vector<std::vector<double>> out;
    for (const auto& r : numbers_) out.emplace_back(r.begin() + 1, r.end());
    return out;
  }
  static std::vector<std::vector<double>> Transpose(const std::vector<std::vector<double>>& m) {
    std::vector<std::vector<double>> out;
    if (m.empty()) return out;
    out.assign(m[0].size(), std::vector<double>(m.size()));
    for (std::size_t r = 0; r < m.size(); ++r)
      for (std::size_t c = 0; c < m[r].size(); ++c) out[c][r] = m[r][c];
    return out;
  }

  // Axis row: the header's numbers (a labelled table) or the first numeric row.
  void TakeAxisRow(const char* how) {
    if (header_numeric_) {
      t_.point_title = std::string(header_->cells[0]);
      if (header_numbers_.size() == cols_) {
        t_.rows = numbers_;
      } else if (header_numbers_.size() + 1 == cols_) {  // the first column of numbers labels the points
        t_.point_labels = FirstColumn();
        t_.rows = WithoutFirstColumn();
      } else {
        Fail(name_ + " line " + std::to_string(header_->number) + ": expected " + std::to_string(cols_) +
             " channel values over the columns of numbers, found " + std::to_string(header_numbers_.size()));
      }
      t_.channels = header_numbers_;
    } else {
      // A header of names over the columns is no axis; the first row of
      // numbers below it is data.
      if (header_ != nullptr && header_->cells.size() > 1)
        Fail(name_ + " line " + std::to_string(header_->number) +
             ": \"axis\": \"row\" expects channel values in the header row, found names; choose the signal columns "
             "with \"columns\" (a range such as \"3-\" or their header names) to take their header cells as the axis");
      if (numbers_.size() < 2) Fail(name_ + ": expected a channel axis row and at least one row of data, found one row");
      t_.channels = numbers_[0];
      t_.rows.assign(numbers_.begin() + 1, numbers_.end());
    }
    t_.note = name_ + ": channel axis in the first row (" + Range(t_.channels) + ")" + how;
  }

  void TakeAxisColumn(const char* how) {
    if (cols_ < 2) Fail(name_ + ": expected a channel axis column and at least one column of data, found one column");
    t_.channels = FirstColumn();
    t_.rows = Transpose(WithoutFirstColumn());
    if (header_numeric_ && header_numbers_.size() == t_.rows.size()) {
      t_.point_labels = header_numbers_;
      t_.point_title = std::string(header_->cells[0]);
    }
    t_.note = name_ + ": channel axis in the first column (" + Range(t_.channels) + "), one column per point" + how;
  }

  void DetectAxis(std::optional<long long> n) {
    const auto rows = static_cast<long long>(numbers_.size());
    const auto cols = static_cast<long long>(cols_);
    if (header_numeric_) {
      // A labelled table: rows are points unless the points are known to
      // run across the columns.
      const bool across = n && rows != *n && cols - 1 == *n && StrictlyMonotone(FirstColumn());
      if (across)
        TakeAxisColumn(" (detected)");
      else
        TakeAxisRow(" (detected)");
    } else if (header_ != nullptr) {
      // Only the number of points can tell a column of wavelengths from a
      // first spectrum that happens to rise or fall throughout.
      const bool across = n && cols >= 2 && StrictlyMonotone(FirstColumn()) && cols - 1 == *n && rows != *n;
      if (across)
        TakeAxisColumn(" (detected)");
      else
        t_.rows = numbers_;
    } else if (n && rows == *n + 1 && StrictlyMonotone(numbers_[0])) {
      TakeAxisRow(" (detected)");
    } else if (n && rows != *n && cols == *n + 1 && StrictlyMonotone(FirstColumn())) {
      TakeAxisColumn(" (detected)");
    } else {
      t_.rows = numbers_;
    }
  }

  const std::filesystem::path& path_;
  const Lines file_;
  const bool decimal_comma_;
  const std::string name_;
  std::size_t first_body_ = 0;
  const Line* header_ = nullptr;
  std::vector<const Line*> body_;
  std::vector<std::vector<double>> numbers_;
  std::size_t cols_ = 0;
  bool header_numeric_ = false;
  std::vector<double> header_numbers_;
  DataTable t_;
};

}  // namespace

DataTable ReadMatrixFile(const std::filesystem::path& path, const DataFileOptions& options) {
  MatrixTable table(path, options);
  return table.Place(options);
}

std::vector<double> ReadVectorFile(const std::filesystem::path& path, char separator, std::optional<int> column) {
  const Lines file = SplitFile(path, separator);
  const bool decimal_comma = file.separator != ',';
  const std::string name = path.string();
  std::vector<double> out;
  bool started = false;
  std::vector<const Line*> rows;
  for (const Line& l : file.lines) {
    double v;
    bool numeric = true;
    for (std::string_view c : l.cells) numeric = numeric && Parse(c, decimal_comma, v) == CellKind::Number;
    if (!started && !numeric && !column) continue;  // a header row over the only column
    if (!started && column) {
      const std::size_t c = static_cast<std::size_t>(*column - 1);
      if (c < l.cells.size() && Parse(l.cells[c], decimal_comma, v) != CellKind::Number) continue;  // header
    }
    started = true;
    rows.push_back(&l);
  }
  if (rows.empty()) Fail(name + ": expected a column of numbers, found none");
  if (column) {
    if (*column < 1) Fail(name + ": expected a column number from 1, found " + std::to_string(*column));
    const std::size_t c = static_cast<std::size_t>(*column - 1);
    for (const Line* l : rows) {
      if (c >= l->cells.size())
        Fail(name + " line " + std::to_string(l->number) + ": expected a column " + std::to_string(*column) +
             ", found " + std::to_string(l->cells.size()) + " cells");
      double v = 0;
      const CellKind k = Parse(l->cells[c], decimal_comma, v);
      if (k != CellKind::Number) Fail(Where(path, l->number, c + 1) + ": expected a finite number, found " + Found(k));
      out.push_back(v);
    }
    return out;
  }
  // No column named: one column, or one row.
  const bool one_row = rows.size() == 1;
  for (const Line* l : rows) {
    if (!one_row && l->cells.size() != 1)
      Fail(name + " line " + std::to_string(l->number) + ": expected one value per line (a vector), found " +
           std::to_string(l->cells.size()) + " cells; name the column with \"column\"");
    for (std::size_t c = 0; c < l->cells.size(); ++c) {
      double v = 0;
      const CellKind k = Parse(l->cells[c], decimal_comma, v);
      if (k != CellKind::Number) Fail(Where(path, l->number, c + 1) + ": expected a finite number, found " + Found(k));
      out.push_back(v);
    }
  }
  return out;
}

std::vector<double> ReadVectorFile(const std::filesystem::path& path, char separator, const ColumnRef& column) {
  if (column.name.empty()) return ReadVectorFile(path, separator, std::optional<int>(column.number));
  const Lines file = SplitFile(path, separator);
  const bool decimal_comma = file.separator != ',';
  const std::string name = path.string();
  // The first line holding the name (exactly, else without regard to case)
  // is the header; the numbers below it in that column are the vector.
  std::size_t header = file.lines.size(), c = 0;
  for (int pass = 0; pass < 2 && header == file.lines.size(); ++pass)
    for (std::size_t r = 0; r < file.lines.size() && header == file.lines.size(); ++r)
      for (std::size_t k = 0; k < file.lines[r].cells.size(); ++k) {
        const std::string_view cell = file.lines[r].cells[k];
        if (pass == 0 ? cell == column.name : Lower(std::string(cell)) == Lower(column.name)) {
          header = r;
          c = k;
          break;
        }
      }
  if (header == file.lines.size())
    Fail(name + ": expected a header cell \"" + column.name + "\" (a column name), found none");
  std::vector<double> out;
  for (std::size_t r = header + 1; r < file.lines.size(); ++r) {
    const Line& l = file.lines[r];
    double v = 0;
    const CellKind k = c < l.cells.size() ? Parse(l.cells[c], decimal_comma, v) : CellKind::Empty;
    if (k != CellKind::Number) Fail(Where(path, l.number, c + 1) + ": expected a finite number, found " + Found(k));
    out.push_back(v);
  }
  if (out.empty()) Fail(name + ": expected numbers below the header cell \"" + column.name + "\", found none");
  return out;
}

void SelectChannels(DataTable& table, std::optional<double> from, std::optional<double> to, int every,
                    const std::string& where) {
  if (every < 1) Fail(where + ": expected a channel stride \"every\" of 1 or more, found " + std::to_string(every));
  const std::size_t l = table.rows.empty() ? 0 : table.rows[0].size();
  std::vector<std::size_t> keep;
  for (std::size_t c = 0; c < l; ++c) {
    // Without an axis the channels are numbered from 1.
    const double x = table.channels.empty() ? static_cast<double>(c + 1) : table.channels[c];
    if ((from && x < *from) || (to && x > *to)) continue;
    keep.push_back(c);
  }
  std::vector<std::size_t> kept;
  for (std::size_t k = 0; k < keep.size(); k += static_cast<std::size_t>(every)) kept.push_back(keep[k]);
  if (kept.empty())
    Fail(where + ": expected at least one channel in the range, found none among " +
         (table.channels.empty() ? std::to_string(l) + " channels numbered from 1 (no channel axis)" : Range(table.channels)));
  if (kept.size() == l) return;
  for (auto& row : table.rows) {
    std::vector<double> r;
    for (std::size_t c : kept) r.push_back(row[c]);
    row = std::move(r);
  }
  if (!table.channels.empty()) {
    std::vector<double> a;
    for (std::size_t c : kept) a.push_back(table.channels[c]);
    table.channels = std::move(a);
  }
}

}  // namespace kvorn
