// Data files as instruments and spreadsheets write them: a table of numbers
// with optional header rows, a channel axis (wavelengths) in the first row or
// the first column, separated by commas, semicolons or tabs, possibly with a
// decimal comma, trailing separators, comment lines, Windows line ends and a
// UTF-8 byte-order mark.
//
// Only regular files are read, up to kMaxDataFileBytes; anything else (a
// device, a FIFO, a folder, a larger file) is refused before a byte is read.
// Errors are TaskError (BadArgument) naming the file, the line and the column
// and what was expected; they never quote the file's content.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kvorn {

// Largest data or task file read: far above any real spectrum file (1000
// spectra of 2000 channels written with 17 digits take about 40 MB).
inline constexpr std::size_t kMaxDataFileBytes = 256u << 20;  // 256 MiB

// The whole of a regular file of at most kMaxDataFileBytes. `what` names the
// file's role in messages ("the task file", "the data file").
std::string ReadInputFile(const std::filesystem::path& path, const char* what);

enum class AxisPlace {
  Detect,  // decide from the file's header and shape (see ReadMatrixFile)
  Row,     // the first row holds the channel values; each later row is a point
  Column,  // the first column holds the channel values; each later column is a point
  None     // no channel axis: the numbers are the matrix, rows are points
};

// A column of a data file, chosen by its 1-based number or by the text of its
// header cell.
struct ColumnRef {
  int number = 0;    // 1-based; 0 when chosen by name
  std::string name;  // the header cell (matched exactly, else without regard to case)
};

// The columns of a matrix file that hold the measurements ("columns"): a
// 1-based range of the file's columns, first to last inclusive (no last: to
// the end of the rows), or header names in the order wanted. The header cells
// of the chosen columns, when they are all numbers, are the channel axis.
struct ColumnChoice {
  int first = 1;
  std::optional<int> last;
  std::vector<std::string> names;  // non-empty: chosen by name instead of the range
};

struct DataFileOptions {
  // Cell separator: ',', ';' or '\t'; 0 detects it (a semicolon anywhere in
  // the first non-comment line, else a tab, else a comma).
  char separator = 0;
  AxisPlace axis = AxisPlace::Detect;
  // Number of points the matrix should have, when known: detection uses it
  // to tell an axis row or column from data.
  std::optional<long long> points;
  // The measurement columns; none: every column, the axis placed by `axis`.
  std::optional<ColumnChoice> columns;
};

struct DataTable {
  // The numbers, one row per point (already turned when the channels run
  // down the first column), each of the same length.
  std::vector<std::vector<double>> rows;
  // Channel axis values, one per column of `rows` (empty: none in the file).
  std::vector<double> channels;
  // Point labels, one per row of `rows`, when the file gives them (a first
  // column beside an axis row, or a numeric header row over an axis column).
  std::vector<double> point_labels;
  // The file's title for the point labels (the corner cell), may be empty.
  std::string point_title;
  // What was detected, for the user ("channel axis in the first row, 40
  // channels 250 to 445"); empty when nothing was detected.
  std::string note;
};

// Reads a table of numbers. With AxisPlace::Detect: leading rows holding a
// cell that is not a number are headers; a header whose cells after the
// first are numbers is an axis row (and the first column then labels the
// points); a text header over a strictly monotone first column whose other
// columns number `points` (which must be known) makes that column the axis; without a header, a
// strictly monotone first row over `points` rows is an axis row. A decimal
// comma is read where the separator is a semicolon or a tab. Lines starting
// with '#' and blank lines are skipped; empty cells at the end of a line are
// dropped.
//
// With `columns`, only the chosen columns are read (the other cells may hold
// anything) and the header cells above them are the channel axis when they
// are all numbers (`axis` "none" drops it; "row" requires it). "row" over a
// header of names (which is no axis) is refused rather than taking the first
// row of data for the axis.
DataTable ReadMatrixFile(const std::filesystem::path& path, const DataFileOptions& options);

// A vector from a file: the only column (or the only row), or column
// `column` (1-based) when given. Leading header rows with text are skipped.
std::vector<double> ReadVectorFile(const std::filesystem::path& path, char separator, std::optional<int> column);
// The column of a wider file chosen by number or by its header cell's text
// (the numbers below the first line that holds that cell).
std::vector<double> ReadVectorFile(const std::filesystem::path& path, char separator, const ColumnRef& column);

// Keeps the channels whose axis value lies in [from, to] (either bound may
// be absent), then every `every`-th of them. Without an axis the bounds are
// channel numbers from 1. Throws
// TaskError naming `where` when nothing would remain.
void SelectChannels(DataTable& table, std::optional<double> from, std::optional<double> to, int every,
                    const std::string& where);

}  // namespace kvorn
