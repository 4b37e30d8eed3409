// The page's own files (app/web/), built into the program so that `kvorn
// serve` works from any folder, and the chart library the page draws with,
// read from where the system installed it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kvorn {

struct EmbeddedFile {
  const char* name;           // the file's name in app/web/ ("index.html")
  const unsigned char* data;  // its bytes
  std::size_t size;           // their number
  const char* type;           // its media type ("text/html; charset=utf-8")
};

// The page's file of that name, null when there is none.
const EmbeddedFile* FindEmbeddedFile(std::string_view name);

// Where the chart library (plotly.js of Debian's python3-plotly) was found
// when the program was configured.
std::string ChartLibraryPath();

}  // namespace kvorn
