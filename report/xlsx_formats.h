// The cell formats of one workbook being saved, each distinct one made once.
//
// libxlsxwriter gives a format object its style index on first use, but a
// second object with the same properties is looked up by hashing all its
// properties on every cell it formats (and never gets an index of its own).
// Sheets that each made their own formats therefore paid a hash of several
// hundred bytes and a heap allocation per cell; with one registry per
// workbook every cell after the first of its format costs a field read.
#pragma once

#include <xlsxwriter.h>

#include <compare>
#include <cstdint>
#include <map>
#include <string>

namespace kvorn {

// The properties a report cell's format can have.
struct XlsxFormatKey {
  bool bold = false;
  bool italic = false;
  std::uint32_t font_colour = 0;  // 0xRRGGBB; 0: the default (black)
  std::string number_format;      // an Excel number format code; empty: General
  auto operator<=>(const XlsxFormatKey&) const = default;
};

// The key of a plain number format (no font property).
inline XlsxFormatKey NumberFormatKey(std::string code) {
  XlsxFormatKey key;
  key.number_format = std::move(code);
  return key;
}

// The key of bold text in the default font.
inline XlsxFormatKey BoldKey() {
  XlsxFormatKey key;
  key.bold = true;
  return key;
}

class XlsxFormats {
 public:
  // `target` names the file in errors.
  XlsxFormats(lxw_workbook* workbook, std::string target) : workbook_(workbook), target_(std::move(target)) {}
  XlsxFormats(const XlsxFormats&) = delete;
  XlsxFormats& operator=(const XlsxFormats&) = delete;

  // The workbook's format with these properties; null for the default
  // format (no property set), which the library writes without a style.
  // Throws ReportError when the library cannot add a format.
  lxw_format* Get(const XlsxFormatKey& key);

 private:
  lxw_workbook* workbook_;
  std::string target_;
  std::map<XlsxFormatKey, lxw_format*> formats_;
};

}  // namespace kvorn
