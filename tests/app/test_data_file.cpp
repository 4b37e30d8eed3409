/*
 * Checks the readers for matrix and vector files, and the selection of channels, against small
 * files each test writes itself. A test passes text to Write, hands the resulting path to a reader
 * and compares the parsed numbers exactly. Accepted layouts are held against one shared matrix
 * with a point per row and a channel per column. Refused input goes through one helper that turns
 * the thrown error into its message, in which the tests then look for path, line, column and
 * reason.
 */
#include "app/data_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/task_error.h"
#include "tests/fixtures/task_file_fixture.h"

namespace kvorn {
namespace {

namespace fs = std::filesystem;
using Matrix = std::vector<std::vector<double>>;

class DataFile : public TaskFileFixture {
 protected:
  // The message of the TaskError that reading `path` throws.
  static std::string Refusal(const fs::path& path, const DataFileOptions& o = {}) {
    // Only a TaskError is caught, so an exception of another type leaves the helper and fails the
    // test by itself.
    try {
      ReadMatrixFile(path, o);
    } catch (const TaskError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::BadArgument);
      return e.what();
    }
    // Reached only when the read returned normally. ADD_FAILURE records the failure without ending
    // the test, so a loop over cases goes on with the empty message.
    ADD_FAILURE() << "accepted " << path;
    return "";
  }
};

// Two points of three channels at 250, 260, 270 nm, as exports write them.
const Matrix kSpectra = {{0.11, 0.25, 0.5}, {0.2, 0.375, 1.5}};
const std::vector<double> kAxis = {250, 260, 270};

TEST_F(DataFile, RealLookingExportsReadToTheSameMatrix) {
  struct Case {
    const char* name;
    std::string text;
    AxisPlace axis;
    bool has_axis;
  };
  // With a wavelength column the file holds a channel per line, so the reader must turn it: 0.11,
  // 0.25 and 0.5 stand below each other under the first title and come back as the first row. A
  // comma separates cells in some cases and marks the decimals in others, where ';' or a tab
  // separates.
  const std::vector<Case> cases = {
      {"plain comma", "0.11,0.25,0.5\n0.2,0.375,1.5\n", AxisPlace::Detect, false},
      {"wavelength header row", "250,260,270\n0.11,0.25,0.5\n0.2,0.375,1.5\n", AxisPlace::Row, true},
      {"header row detected by its corner", "nm,250,260,270\n0.11,0.25,0.5\n0.2,0.375,1.5\n", AxisPlace::Detect, true},
      {"blank corner, trailing separators", ",250,260,270,\n0.11,0.25,0.5,\n0.2,0.375,1.5,,\n", AxisPlace::Detect, true},
      {"wavelength first column, tab", "nm\tA\tB\n250\t0.11\t0.2\n260\t0.25\t0.375\n270\t0.5\t1.5\n", AxisPlace::Column, true},
      {"wavelength first column detected", "nm\tp1\tp2\n250\t0.11\t0.2\n260\t0.25\t0.375\n270\t0.5\t1.5\n",
       AxisPlace::Detect, true},
      {"semicolon, decimal comma", "nm;250;260;270\n0,11;0,25;0,5\n0,2;0,375;1,5\n", AxisPlace::Detect, true},
      {"tab, decimal comma", "0,11\t0,25\t0,5\n0,2\t0,375\t1,5\n", AxisPlace::Detect, false},
      {"spaces and tabs around comma-separated cells", " 0.11 , 0.25, 0.5\n0.2\t,\t0.375\t, 1.5\t\n", AxisPlace::Detect, false},
      {"comments and blank lines", "# Cary export\n\n0.11, 0.25, 0.5\n# between\n0.2,0.375,1.5\n\n", AxisPlace::Detect, false},
      {"windows line ends and BOM", "\xEF\xBB\xBF" "0.11,0.25,0.5\r\n0.2,0.375,1.5\r\n", AxisPlace::Detect, false},
      {"quoted title cells", "\"Wavelength (nm)\",\"250\",\"260\",\"270\"\n0.11,0.25,0.5\n0.2,0.375,1.5\n",
       AxisPlace::Detect, true},
      {"no header, shape tells the axis row", "250,260,270\n0.11,0.25,0.5\n0.2,0.375,1.5\n", AxisPlace::Detect, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataFileOptions o;
    o.axis = c.axis;
    // The last case has neither title nor corner to go by. Its three rows are one more than the
    // two points given here, which makes 250, 260, 270 the axis; the plain two-row file has no row
    // to spare.
    o.points = 2;
    const DataTable t = ReadMatrixFile(Write("x.csv", c.text), o);
    EXPECT_EQ(t.rows, kSpectra);
    // A file without an axis must leave the channels empty rather than have them numbered by the
    // reader.
    if (c.has_axis) {
      EXPECT_EQ(t.channels, kAxis);
    } else {
      EXPECT_TRUE(t.channels.empty());
    }
  }
}

TEST_F(DataFile, APointColumnBesideTheAxisRowLabelsThePoints) {
  // A pH column and the spectra in one file, European style.
  const DataTable t = ReadMatrixFile(Write("ph.csv", "pH;250;260;270\r\n2,00;0,11;0,25;0,5\r\n7,5;0,2;0,375;1,5\r\n"), {});
  EXPECT_EQ(t.rows, kSpectra);
  EXPECT_EQ(t.channels, kAxis);
  // The first cell of each data line is taken out of the signals: "2,00;0,11;0,25;0,5" gives the
  // label 2.0 and the row 0.11, 0.25, 0.5.
  EXPECT_EQ(t.point_labels, (std::vector<double>{2.0, 7.5}));
  EXPECT_EQ(t.point_title, "pH");
  EXPECT_NE(t.note.find("first row"), std::string::npos);
  // A numeric header over an axis column labels the points (added volumes).
  DataFileOptions o;
  // The header "mL,0,0.5" is numeric after its corner and could pass for an axis row, so the axis
  // is placed explicitly.
  o.axis = AxisPlace::Column;
  const DataTable c = ReadMatrixFile(Write("v.csv", "mL,0,0.5\n250,0.11,0.2\n260,0.25,0.375\n270,0.5,1.5\n"), o);
  EXPECT_EQ(c.rows, kSpectra);
  EXPECT_EQ(c.point_labels, (std::vector<double>{0.0, 0.5}));
}

TEST_F(DataFile, MalformedFilesNameFileLineAndColumnWithoutTheirContent) {
  struct Case {
    std::string text;
    std::string piece;
  };
  const std::vector<Case> cases = {
      {"0.1,0.2\n0.3,secret\n", "line 2, column 2: expected a finite number, found a cell that is not a number"},
      {"0.1,,0.2\n", "line 1, column 2: expected a finite number, found an empty cell"},
      {"0.1,0.2\n# note\n0.3,nan\n", "line 3, column 2: expected a finite number, found a number that is not finite"},
      {"1e999,1\n", "line 1, column 1"},
      {"0.1,0.2\n0.3\n", "line 2: expected 2 cells like line 1, found 1"},
      {"# only a comment\n\n", "found no data"},
      {std::string("0.1,0.2\n\0\0\0secret\n", 17), "line 2: expected text, found a NUL byte"},
  };
  for (const Case& c : cases) {
    const fs::path p = Write("bad.csv", c.text);
    const std::string message = Refusal(p);
    EXPECT_NE(message.find(p.string()), std::string::npos) << message;
    EXPECT_NE(message.find(c.piece), std::string::npos) << message << "\n  lacks: " << c.piece;
    // The cell's text must stay out of the message, which may name only its place and what kind of
    // thing was found.
    EXPECT_EQ(message.find("secret"), std::string::npos) << message;
  }
}

TEST_F(DataFile, OnlyRegularFilesOfBoundedSizeAreRead) {
  // Nothing opens this FIFO for writing, so an ordinary blocking open for reading would wait
  // forever. /dev/zero below is the opposite hazard: it never reaches an end of file.
  ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  const fs::path big = dir_ / "big.csv";
  {
    // Sparse: one byte over the limit costs no disk.
    const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMaxDataFileBytes) + 1), 0);
    ::close(fd);
  }
  struct Case {
    fs::path path;
    std::string piece;
  };
  for (const Case& c : {Case{"/dev/zero", "expected a regular file, found a character device"},
                        Case{dir_ / "fifo", "expected a regular file, found a FIFO"},
                        Case{dir_, "expected a regular file, found a folder"},
                        Case{big, "expected at most 256 MiB"},
                        Case{dir_ / "missing.csv", "No such file"}}) {
    const std::string message = Refusal(c.path);  // returns at once: nothing blocks or reads without end
    EXPECT_NE(message.find(c.path.string()), std::string::npos) << message;
    EXPECT_NE(message.find(c.piece), std::string::npos) << message << "\n  lacks: " << c.piece;
  }
}

// Numbers take a fast path where it gives strtod's double; every spelling
// must read as strtod reads it, to the bit, and what strtod refuses or makes
// infinite stays refused.
TEST_F(DataFile, EveryNumberSpellingReadsAsStrtodReadsIt) {
  // The list leans on hard roundings. 9007199254740993 is 2^53 + 1, halfway between two doubles,
  // and becomes 9007199254740992; 1e-310 and 4.9e-324 are subnormal; 1e-400 underflows to zero,
  // which is accepted, while overflow is refused further down.
  const std::vector<std::string> numbers = {
      "0.1", "-0.1", "+2.5", "1e-5", "1E+5", ".5", "5.", "-0", "0x1p-3", "0X1.8P1", "1e-310", "4.9e-324",
      "2.2250738585072011e-308", "1.7976931348623157e308", "1e-400", "-1e-400", "0.30000000000000004",
      "9007199254740993", "123456789012345678901234567890", "0.1000000000000000055511151231257827", "00012.50",
      "1.00000000000000011102230246251565404236316680908203125"};
  std::string text;
  for (const std::string& n : numbers) text += n + "\n";
  const std::vector<double> read = ReadVectorFile(Write("spellings.csv", text), 0, std::nullopt);
  // An assertion, because the loop below indexes the result by the position of the spelling.
  ASSERT_EQ(read.size(), numbers.size());
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    const double expected = std::strtod(numbers[i].c_str(), nullptr);
    // Bytes are compared because == holds 0.0 and -0.0 equal, which would hide a lost sign in "-0"
    // or "-1e-400".
    EXPECT_EQ(std::memcmp(&read[i], &expected, sizeof expected), 0) << numbers[i] << " read as " << read[i];
  }
  // With a decimal comma (a ';' separated file) the comma is the point.
  const std::vector<double> comma = ReadVectorFile(Write("comma.csv", "2,5;1,25e-3;-0,1\n"), 0, std::nullopt);
  EXPECT_EQ(comma, (std::vector<double>{2.5, 1.25e-3, -0.1}));

  struct Refused {
    std::string cell;
    std::string found;
  };
  const std::vector<Refused> refused = {
      {"1e400", "a number that is not finite"}, {"-1e400", "a number that is not finite"},
      {"inf", "a number that is not finite"},   {"nan", "a number that is not finite"},
      {"1e", "a cell that is not a number"},    {"--1", "a cell that is not a number"},
      {"0x", "a cell that is not a number"},    {"1.5.2", "a cell that is not a number"},
  };
  for (const Refused& r : refused) {
    const std::string message = Refusal(Write("refused.csv", "1,2\n3," + r.cell + "\n"));
    EXPECT_NE(message.find("line 2, column 2: expected a finite number, found " + r.found), std::string::npos)
        << r.cell << ": " << message;
  }
}

TEST_F(DataFile, VectorsAndChannelSelection) {
  // A vector may stand as a column, with or without a title, or as a single row, as in the next
  // line.
  EXPECT_EQ(ReadVectorFile(Write("v.csv", "pH\n2.0\n3.5\n"), 0, std::nullopt), (std::vector<double>{2.0, 3.5}));
  EXPECT_EQ(ReadVectorFile(Write("r.csv", "1;2,5;3\n"), 0, std::nullopt), (std::vector<double>{1, 2.5, 3}));
  // The chosen column counts from 1: 2 takes the values under "pH", not those under "V".
  EXPECT_EQ(ReadVectorFile(Write("c.csv", "V,pH\n0,2.0\n0.1,3.5\n"), 0, 2), (std::vector<double>{2.0, 3.5}));
  // Two rows of two columns are no vector, and no column is chosen to settle it.
  EXPECT_THROW(ReadVectorFile(Write("m.csv", "1,2\n3,4\n"), 0, std::nullopt), TaskError);

  DataTable t;
  t.channels = {250, 255, 260, 265, 270, 275};
  t.rows = {{0, 1, 2, 3, 4, 5}};
  // The limits are inclusive and the step counts from the first channel kept: 255, 260, 265, 270
  // lie inside, and every second one leaves 255 and 265. The rows are cut in place to the same
  // positions, here the cells 1 and 3.
  SelectChannels(t, 255.0, 270.0, 2, "spectra");
  EXPECT_EQ(t.channels, (std::vector<double>{255, 265}));
  EXPECT_EQ(t.rows, (Matrix{{1, 3}}));
  // The table now holds just 255 and 265, so this range would leave no channel.
  EXPECT_THROW(SelectChannels(t, 300.0, 400.0, 1, "spectra"), TaskError);
  DataTable bare;
  bare.rows = {{1, 2}};
  EXPECT_THROW(SelectChannels(bare, 250.0, std::nullopt, 1, "spectra"), TaskError);
}

}  // namespace
}  // namespace kvorn
