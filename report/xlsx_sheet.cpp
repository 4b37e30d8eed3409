#include "report/xlsx_sheet.h"

#include "report/xlsx_formats.h"

#include <xlsxwriter.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <tuple>
#include <system_error>
#include <utility>
#include <vector>

#include "report/atomic_file.h"
#include "report/charts.h"
#include "report/data_sheet.h"
#include "report/figures.h"
#include "report/summary_sheet.h"

namespace kvorn {

namespace {

// Longest text a cell holds, in characters.
constexpr std::size_t kMaxTextLength = 32767;

// The most report sheets of one workbook written in the streaming mode (each
// holds a temporary file open while the workbook is saved).
constexpr std::size_t kStreamedSheets = 64;

std::filesystem::path FolderOf(const std::filesystem::path& path) {
  std::filesystem::path folder = path.parent_path();
  return folder.empty() ? std::filesystem::path(".") : folder;
}

struct WorkbookDeleter {
  void operator()(lxw_workbook* workbook) const noexcept { lxw_workbook_free(workbook); }
};
using Workbook = std::unique_ptr<lxw_workbook, WorkbookDeleter>;

// Font colours of the palette indices the report uses.
lxw_color_t PaletteColour(std::int32_t index) {
  switch (index) {
    case kColourRed:
      return 0xFF0000;
    case kColourBlue:
      return 0x0000FF;
    case kColourMagenta:
      return 0xFF00FF;
    default:
      return LXW_COLOR_UNSET;
  }
}

std::size_t Utf8Length(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char ch : text)
    if ((ch & 0xC0) != 0x80) ++count;
  return count;
}

std::string CellText(CellPosition cell) {
  return "cell (row " + std::to_string(cell.row) + ", column " + std::to_string(cell.column) + ")";
}

// libxlsxwriter builds each part of the workbook in a temporary file of its
// own and does not notice when writing one fails (a full disk, a file size
// limit): the part is then packed cut short and the save reports success.
// So the saved file is read back before it replaces the report: every part
// must inflate to its recorded size and checksum, and every XML part must
// close its root element. Returns an empty text when the file is whole, else
// what is wrong with it.
class ZipReader {
 public:
  explicit ZipReader(const std::vector<unsigned char>& data) : data_(data) {}
  bool Has(std::size_t offset, std::size_t count) const {
    return offset <= data_.size() && count <= data_.size() - offset;
  }
  std::uint32_t U16(std::size_t at) const { return data_[at] | (data_[at + 1] << 8); }
  std::uint32_t U32(std::size_t at) const {
    return static_cast<std::uint32_t>(data_[at]) | (static_cast<std::uint32_t>(data_[at + 1]) << 8) |
           (static_cast<std::uint32_t>(data_[at + 2]) << 16) | (static_cast<std::uint32_t>(data_[at + 3]) << 24);
  }
  const unsigned char* At(std::size_t at) const { return data_.data() + at; }
  std::size_t size() const { return data_.size(); }

 private:
  const std::vector<unsigned char>& data_;
};

std::string XmlPartProblem(const std::string& content) {
  std::size_t at = 0;
  auto skip_space = [&] {
    while (at < content.size() && std::strchr(" \t\r\n", content[at]) != nullptr) ++at;
  };
  skip_space();
  if (content.compare(at, 5, "<?xml") == 0) {
    at = content.find("?>", at);
    if (at == std::string::npos) return "its XML declaration is not closed";
    at += 2;
    skip_space();
  }
  if (at >= content.size() || content[at] != '<') return "it has no root element";
  const std::size_t name_start = ++at;
  while (at < content.size() && std::strchr(" \t\r\n/>", content[at]) == nullptr) ++at;
  const std::string root = content.substr(name_start, at - name_start);
  std::size_t end = content.size();
  while (end > 0 && std::strchr(" \t\r\n", content[end - 1]) != nullptr) --end;
  const std::string closing = "</" + root + ">";
  const bool closed = end >= closing.size() && content.compare(end - closing.size(), closing.size(), closing) == 0;
  const bool self_closed = content.find('>', at) == end - 1 && end >= 2 && content[end - 2] == '/';
  if (root.empty() || !(closed || self_closed)) return "its root element <" + root + "> is cut short";
  return {};
}

std::string WorkbookFileProblem(const std::string& file) {
  std::ifstream in(file, std::ios::binary | std::ios::ate);
  if (!in) return "it cannot be read back";
  const std::streamoff length = in.tellg();
  if (length < 0) return "it cannot be read back";
  std::vector<unsigned char> data(static_cast<std::size_t>(length));
  in.seekg(0);
  if (!in.read(reinterpret_cast<char*>(data.data()), length)) return "it cannot be read back";
  const ZipReader zip(data);

  // The end-of-central-directory record, within the last 64 KiB + 22 bytes.
  if (zip.size() < 22) return "it is too short to be a workbook";
  std::size_t eocd = zip.size() - 22;
  const std::size_t lowest = zip.size() > 65557 ? zip.size() - 65557 : 0;
  while (zip.U32(eocd) != 0x06054b50) {
    if (eocd == lowest) return "its directory of parts is missing";
    --eocd;
  }
  const std::uint32_t entries = zip.U16(eocd + 10);
  std::size_t entry = zip.U32(eocd + 16);
  if (entries == 0) return "it holds no parts";

  for (std::uint32_t i = 0; i < entries; ++i) {
    if (!zip.Has(entry, 46) || zip.U32(entry) != 0x02014b50) return "its directory of parts is damaged";
    const std::uint32_t method = zip.U16(entry + 10);
    const std::uint32_t crc = zip.U32(entry + 16);
    const std::uint32_t packed = zip.U32(entry + 20);
    const std::uint32_t size = zip.U32(entry + 24);
    const std::size_t name_length = zip.U16(entry + 28);
    const std::size_t skip = name_length + zip.U16(entry + 30) + zip.U16(entry + 32);
    const std::size_t local = zip.U32(entry + 42);
    if (!zip.Has(entry + 46, skip)) return "its directory of parts is damaged";
    const std::string name(reinterpret_cast<const char*>(zip.At(entry + 46)), name_length);
    entry += 46 + skip;

    if (!zip.Has(local, 30) || zip.U32(local) != 0x04034b50) return "part " + name + " is missing";
    const std::size_t start = local + 30 + zip.U16(local + 26) + zip.U16(local + 28);
    if (!zip.Has(start, packed)) return "part " + name + " is cut short";
    if (size > 1032ull * packed + 1024) return "part " + name + " is damaged";  // beyond deflate's ratio
    std::string content(size, '\0');
    if (method == 0) {
      if (packed != size) return "part " + name + " is damaged";
      std::memcpy(content.data(), zip.At(start), size);
    } else if (method == 8) {
      z_stream stream{};
      if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return "part " + name + " cannot be unpacked";
      stream.next_in = const_cast<Bytef*>(zip.At(start));
      stream.avail_in = packed;
      stream.next_out = reinterpret_cast<Bytef*>(content.data());
      stream.avail_out = size;
      const int result = inflate(&stream, Z_FINISH);
      const uLong produced = stream.total_out;
      inflateEnd(&stream);
      if (result != Z_STREAM_END || produced != size) return "part " + name + " is damaged";
    } else {
      return "part " + name + " is packed in an unknown way";
    }
    if (crc32(0L, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(size)) != crc)
      return "part " + name + " is damaged";
    const bool xml = name.size() > 4 && (name.ends_with(".xml") || name.ends_with(".rels"));
    if (xml) {
      if (const std::string problem = XmlPartProblem(content); !problem.empty()) return "part " + name + ": " + problem;
    }
  }
  return {};
}

// Writes one cell's value (a blank with a format only when it has one).
lxw_error WriteCell(lxw_worksheet* worksheet, lxw_row_t row, lxw_col_t column, const XlsxCell& cell,
                    lxw_format* format) {
  if (const auto* text = std::get_if<std::string>(&cell.value)) {
    if (!text->empty()) return worksheet_write_string(worksheet, row, column, text->c_str(), format);
    return format != nullptr ? worksheet_write_blank(worksheet, row, column, format) : LXW_NO_ERROR;
  }
  if (const auto* number = std::get_if<double>(&cell.value))
    return worksheet_write_number(worksheet, row, column, *number, format);
  return format != nullptr ? worksheet_write_blank(worksheet, row, column, format) : LXW_NO_ERROR;
}

// The figures' labels that lie on the sheet, in row order then column order;
// of several at one cell the last given, as it would overwrite the others.
std::vector<const ReportLabel*> LabelsInRowOrder(const std::vector<ReportLabel>& given) {
  std::vector<const ReportLabel*> labels;
  for (const ReportLabel& label : given)
    if (label.row >= 1 && label.row <= kSheetMaxRow && label.column >= 1 && label.column <= kSheetMaxColumn)
      labels.push_back(&label);
  auto position = [](const ReportLabel* label) { return CellPosition{label->row, label->column}; };
  std::stable_sort(labels.begin(), labels.end(),
                   [&](const ReportLabel* a, const ReportLabel* b) { return position(a) < position(b); });
  std::vector<const ReportLabel*> last;
  for (std::size_t i = 0; i < labels.size(); ++i)
    if (i + 1 == labels.size() || position(labels[i]) != position(labels[i + 1])) last.push_back(labels[i]);
  return last;
}

bool Before(const ReportLabel& label, CellPosition at) { return CellPosition{label.row, label.column} < at; }
bool At(const ReportLabel& label, CellPosition at) { return CellPosition{label.row, label.column} == at; }

// Writes the cells of a report sheet with their formats: a cell's font, and
// for a number the number format of the last of the figures' ranges that
// holds it. Each combination is looked up in the workbook's formats once.
class ReportCellWriter {
 public:
  ReportCellWriter(lxw_worksheet* worksheet, const FitFigures* figures, XlsxFormats& formats, const std::string& target)
      : worksheet_(worksheet), figures_(figures), formats_(formats), target_(target) {}

  void Cell(CellPosition at, const XlsxCell& cell) {
    const bool is_number = std::holds_alternative<double>(cell.value);
    lxw_format* format = Format(cell.bold, cell.colour, is_number ? NumberFormat(at) : nullptr);
    if (const lxw_error error = WriteCell(worksheet_, static_cast<lxw_row_t>(at.row - 1),
                                          static_cast<lxw_col_t>(at.column - 1), cell, format);
        error != LXW_NO_ERROR)
      throw ReportError(target_, "cannot write " + CellText(at) + ": " + lxw_strerror(error));
  }

  // A label of the figures: grey italic text.
  void Label(const ReportLabel& label) {
    const lxw_error error = worksheet_write_string(worksheet_, static_cast<lxw_row_t>(label.row - 1),
                                                   static_cast<lxw_col_t>(label.column - 1), label.text.c_str(),
                                                   LabelFormat());
    if (error != LXW_NO_ERROR)
      throw ReportError(target_, "cannot write a label into " + CellText({label.row, label.column}) + ": " +
                                     lxw_strerror(error));
  }

 private:
  const std::string* NumberFormat(CellPosition at) const {
    if (figures_ == nullptr) return nullptr;
    for (auto it = figures_->formats.rbegin(); it != figures_->formats.rend(); ++it)
      if (at.row >= it->first_row && at.row <= it->last_row && at.column >= it->first_column &&
          at.column <= it->last_column)
        return &it->format;
    return nullptr;
  }

  lxw_format* LabelFormat() {
    if (label_format_ == nullptr) {
      XlsxFormatKey key;
      key.italic = true;
      key.font_colour = 0x595959;
      label_format_ = formats_.Get(key);
    }
    return label_format_;
  }

  lxw_format* Format(bool bold, std::int32_t colour, const std::string* code) {
    for (const Known& known : known_)
      if (known.bold == bold && known.colour == colour && known.code == code) return known.format;
    XlsxFormatKey key;
    key.bold = bold;
    if (colour != 0) key.font_colour = PaletteColour(colour);
    if (code != nullptr) key.number_format = *code;
    lxw_format* format = formats_.Get(key);
    known_.push_back({bold, colour, code, format});
    return format;
  }

  struct Known {
    bool bold;
    std::int32_t colour;
    const std::string* code;  // into the figures' formats; null: none
    lxw_format* format;
  };
  lxw_worksheet* worksheet_;
  const FitFigures* figures_;
  XlsxFormats& formats_;
  const std::string& target_;
  std::vector<Known> known_;  // the few combinations a report uses
  lxw_format* label_format_ = nullptr;
};

// Checks that the workbook saved into `file` is whole, and commits it.
void CommitWorkbook(AtomicFile& file, const std::string& shown) {
  if (const std::string problem = WorkbookFileProblem(file.temporary()); !problem.empty())
    throw ReportError(shown, "the saved workbook " + file.temporary() + " is incomplete (" + problem +
                                 "); the system may be out of space for temporary files");
  file.Commit();
}

}  // namespace

XlsxSheet::XlsxSheet(std::filesystem::path path) : path_(std::move(path)), name_(path_.string()) {
  CheckReportPath(path_);
}

void XlsxSheet::ActiveSheet() { current_.reset(); }

void XlsxSheet::CellAt(std::int32_t row, std::int32_t column) {
  if (row < 1 || row > kSheetMaxRow || column < 1 || column > kSheetMaxColumn)
    throw ReportError(name_, CellText({row, column}) + " lies outside the sheet (rows 1.." +
                                 std::to_string(kSheetMaxRow) + ", columns 1.." + std::to_string(kSheetMaxColumn) +
                                 ")");
  current_ = CellPosition{row, column};
}

void XlsxSheet::CellNamed(std::string_view name) { current_ = ParseCellName(name, name_); }

const CellPosition& XlsxSheet::Selected(const char* operation) const {
  if (!current_) throw ReportError(name_, std::string(operation) + " with no cell selected (select a cell first)");
  return *current_;
}

XlsxSheet::Cell& XlsxSheet::Current(const char* operation) {
  const CellPosition& cell = Selected(operation);
  if (sheets_.empty()) sheets_.emplace_back();
  return sheets_.back().cells.At(cell);
}

void XlsxSheet::BeginSheet(const std::string& name) {
  if (name.empty() || Utf8Length(name) > 31 || name.find_first_of("[]:*?/\\") != std::string::npos)
    throw ReportError(name_, "the sheet name \"" + name +
                                 "\" is not one a workbook takes (1 to 31 characters, none of []:*?/\\)");
  // Sheet names are compared without regard to case, as spreadsheets do.
  auto same = [](std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
  };
  bool taken = same(name, kSummarySheetName);
  for (const SheetContent& sheet : sheets_) taken = taken || same(sheet.name, name);
  if (taken) throw ReportError(name_, "the workbook already has a sheet named \"" + name + "\"");
  sheets_.push_back(SheetContent{name, {}, nullptr, nullptr, {}, {}});
  current_.reset();
}

void XlsxSheet::WriteSheetWith(SheetWriter writer) {
  if (sheets_.empty()) sheets_.emplace_back();
  sheets_.back().writer = std::move(writer);
}

void XlsxSheet::DropLastSheet() {
  if (!sheets_.empty()) sheets_.pop_back();
  current_.reset();
}

void XlsxSheet::AttachResults(std::shared_ptr<const FitResults> results) {
  if (sheets_.empty()) sheets_.emplace_back();
  sheets_.back().results = std::move(results);
}

void XlsxSheet::WriteText(std::string_view text) {
  const CellPosition& cell = Selected("writing a text");
  if (Utf8Length(text) > kMaxTextLength)
    throw ReportError(name_, "a text of " + std::to_string(Utf8Length(text)) + " characters does not fit " +
                                 CellText(cell) + " (at most " + std::to_string(kMaxTextLength) + ")");
  Current("writing a text").value = std::string(text);
}

void PutNumber(XlsxCell& cell, double value) {
  if (std::isnan(value))
    cell.value = std::string("NaN");
  else if (std::isinf(value))
    cell.value = std::string(value > 0 ? "Inf" : "-Inf");
  else
    cell.value = value;
}

void XlsxSheet::WriteNumber(double value) { PutNumber(Current("writing a number"), value); }

void XlsxSheet::WriteInteger(std::int32_t value) { Current("writing an integer").value = static_cast<double>(value); }

void XlsxSheet::SetBold() { Current("setting bold").bold = true; }

void XlsxSheet::SetColourIndex(std::int32_t index) {
  const CellPosition& cell = Selected("setting a colour");
  if (PaletteColour(index) == LXW_COLOR_UNSET)
    throw ReportError(name_, "colour index " + std::to_string(index) + " for " + CellText(cell) +
                                 " is not one this target has (expected 3, 5 or 7)");
  Current("setting a colour").colour = index;
}

void XlsxSheet::AttachFigures(std::shared_ptr<const FitFigures> figures) {
  if (sheets_.empty()) sheets_.emplace_back();
  sheets_.back().figures = std::move(figures);
}

void XlsxSheet::SetColumnWidth(std::int32_t column, double width) {
  if (column < 1 || column > kSheetMaxColumn)
    throw ReportError(name_, "column " + std::to_string(column) + " is outside the sheet (1 to " +
                                 std::to_string(kSheetMaxColumn) + ")");
  if (!(width > 0.0 && width <= 255.0))
    throw ReportError(name_, "a column width must lie in (0, 255] characters");
  if (sheets_.empty()) sheets_.emplace_back();
  sheets_.back().widths[column] = width;
}

void XlsxSheet::EndReport() {
  current_.reset();
  Save();
}

// Kept whole: the workbook handle, its format registry and the temporary file live for exactly this function, from creation to the atomic commit.
void XlsxSheet::Save() {
  // A link is followed: the workbook replaces the file it points to.
  AtomicFile temp(path_);
  const std::filesystem::path& target = temp.target();

  auto failed = [&](const std::string& what, lxw_error error) {
    return ReportError(name_, what + ": " + lxw_strerror(error));
  };

  // The report sheets stream their rows into the file as they are written
  // (the library's constant-memory mode: no tree of cells, texts inline);
  // the other sheets keep the library's buffered mode, whose data sheets
  // give the charts the cached values of their ranges. A streamed sheet
  // holds a temporary file open until the workbook is closed, so a workbook
  // of very many runs streams only its first kStreamedSheets report sheets
  // (the rest are buffered: the same cells, more memory).
  // The streamed sheets' temporary files go beside the report, in the folder
  // the workbook is being written to, not in the system's temporary folder
  // (which may be full, small or not writable where the report's folder is).
  std::string scratch_folder = FolderOf(target).string();
  lxw_workbook_options options{};
  options.constant_memory = LXW_FALSE;
  options.tmpdir = scratch_folder.data();
  options.use_zip64 = LXW_FALSE;
  Workbook workbook(workbook_new_opt(temp.temporary().c_str(), &options));
  if (!workbook) throw ReportError(name_, "cannot create a workbook for " + temp.temporary() + ": out of memory");
  auto add_worksheet = [&](const char* name, bool streamed) {
    workbook->options.constant_memory = streamed ? LXW_TRUE : LXW_FALSE;  // read when a worksheet is added
    lxw_worksheet* worksheet = workbook_add_worksheet(workbook.get(), name);
    workbook->options.constant_memory = LXW_FALSE;
    return worksheet;
  };
  // The Summary stands first when any report carries results.
  std::vector<SummaryRun> runs;
  for (const SheetContent& sheet : sheets_)
    if (sheet.results) runs.push_back({sheet.name, sheet.results.get()});
  if (sheets_.empty()) sheets_.emplace_back();
  bool first_figures = true;

  // One registry of formats for the whole workbook: the data sheets use the
  // report's number formats too.
  XlsxFormats formats(workbook.get(), name_);
  if (!runs.empty()) WriteSummarySheet(workbook.get(), runs, formats, name_);

  std::size_t streamed = 0;
  for (const SheetContent& sheet : sheets_) {
    const FitFigures* figures_ = sheet.figures.get();
    const bool stream = !sheet.writer && streamed < kStreamedSheets;
    streamed += stream ? 1 : 0;
    lxw_worksheet* worksheet = add_worksheet(sheet.name.empty() ? nullptr : sheet.name.c_str(), stream);
    if (worksheet == nullptr) throw ReportError(name_, "cannot add the worksheet \"" + sheet.name + "\" to the workbook");
    // Readers of the active sheet find the latest report.
    if (&sheet == &sheets_.back()) worksheet_activate(worksheet);
    if (sheet.writer) {
      sheet.writer(workbook.get(), worksheet, formats, name_);
      continue;
    }
    // Notes as comments, before the rows: a streamed sheet takes no cell
    // data for a row it has written.
    if (figures_) {
      for (const ReportLabel& note : figures_->notes) {
        if (note.row < 1 || note.row > kSheetMaxRow || note.column < 1 || note.column > kSheetMaxColumn) continue;
        lxw_comment_options comment{};
        comment.author = const_cast<char*>("kvorn");
        comment.width = 360;
        comment.height = 90;
        const lxw_error error = worksheet_write_comment_opt(worksheet, static_cast<lxw_row_t>(note.row - 1),
                                                            static_cast<lxw_col_t>(note.column - 1), note.text.c_str(),
                                                            &comment);
        if (error != LXW_NO_ERROR) throw failed("cannot add a note to " + CellText({note.row, note.column}), error);
      }
    }
    ReportCellWriter writer(worksheet, figures_, formats, name_);
    // The cells and the figures' labels in row order; a label only where no
    // report has written a value.
    const std::vector<const ReportLabel*> labels = figures_ ? LabelsInRowOrder(figures_->labels)
                                                            : std::vector<const ReportLabel*>{};
    auto label = labels.begin();
    sheet.cells.ForEach([&](CellPosition position, const Cell& cell) {
      for (; label != labels.end() && Before(**label, position); ++label) writer.Label(**label);
      const bool labelled = label != labels.end() && At(**label, position);
      if (labelled && std::holds_alternative<std::monostate>(cell.value))
        writer.Label(**label);
      else
        writer.Cell(position, cell);
      if (labelled) ++label;
    });
    for (; label != labels.end(); ++label) writer.Label(**label);

    if (figures_) {
      const FitFigures& figures = *figures_;
      const auto last = static_cast<lxw_col_t>(std::min(figures.report_columns, kSheetMaxColumn) - 1);
      worksheet_set_column(worksheet, 0, last, 10.5, nullptr);
      // Printed in landscape: the head of the report on one page; the large
      // blocks below it print when a reader chooses them.
      worksheet_set_landscape(worksheet);
      worksheet_set_paper(worksheet, 9);  // A4
      worksheet_print_across(worksheet);
      if (figures.print_rows > 0 && figures.print_columns > 0)
        worksheet_print_area(worksheet, 0, 0, static_cast<lxw_row_t>(figures.print_rows - 1),
                             static_cast<lxw_col_t>(figures.print_columns - 1));
      worksheet_fit_to_pages(worksheet, 1, 1);

      // The first fit's pictures are "Charts" and "Data", a later fit's
      // "Charts Fit 2" and "Data Fit 2".
      const std::string suffix = first_figures || sheet.name.empty() ? std::string() : " " + sheet.name;
      first_figures = false;
      const std::string charts_name = "Charts" + suffix, data_name = "Data" + suffix;
      lxw_worksheet* charts = add_worksheet(charts_name.c_str(), false);
      lxw_worksheet* data = add_worksheet(data_name.c_str(), false);
      if (charts == nullptr || data == nullptr) throw ReportError(name_, "cannot add the chart and data sheets");
      const DataSheetLayout layout = PlanDataSheet(figures, data_name);
      WriteDataSheet(workbook.get(), data, figures, layout, formats, name_);
      WriteCharts(workbook.get(), charts, figures, layout, name_);
    }
    for (const auto& [column, width] : sheet.widths)
      worksheet_set_column(worksheet, static_cast<lxw_col_t>(column - 1), static_cast<lxw_col_t>(column - 1), width,
                           nullptr);
    if (sheet.results && run_sheet_hook_) run_sheet_hook_(workbook.get(), worksheet, sheet.name, *sheet.results);
  }

  if (const lxw_error error = workbook_close(workbook.release()); error != LXW_NO_ERROR)
    throw failed("cannot save the workbook to " + temp.temporary(), error);

  CommitWorkbook(temp, name_);
}

}  // namespace kvorn
