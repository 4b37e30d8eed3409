/*
 * Finds a cell format by its properties in an ordered map, building it in the workbook on a miss;
 * the workbook owns the formats, so the pointers die with it.
 */
#include "report/xlsx_formats.h"

#include "report/sheet.h"

namespace kvorn {

lxw_format* XlsxFormats::Get(const XlsxFormatKey& key) {
  if (key == XlsxFormatKey{}) return nullptr;
  // A new key inserts null, and the reference stores the format made below.
  lxw_format*& format = formats_[key];
  if (format == nullptr) {
    format = workbook_add_format(workbook_);
    if (format == nullptr) throw ReportError(target_, "cannot add a cell format to the workbook: out of memory");
    if (key.bold) format_set_bold(format);
    if (key.italic) format_set_italic(format);
    if (key.font_colour != 0) format_set_font_color(format, key.font_colour);
    if (!key.number_format.empty()) format_set_num_format(format, key.number_format.c_str());
  }
  return format;
}

}  // namespace kvorn
