# Writes OUT, a C++ source holding the bytes of each file of FILES (a
# list joined by "|") for app/serve_assets.h, and CHART, the chart library's path.
string(REPLACE "|" ";" FILES "${FILES}")
set(body "")
set(table "")
set(index 0)
foreach(file ${FILES})
  get_filename_component(name ${file} NAME)
  get_filename_component(ext ${file} EXT)
  file(READ ${file} hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "const unsigned char kFile${index}[] = {${bytes}0};\n")
  set(type "application/octet-stream")
  if(ext STREQUAL ".html")
    set(type "text/html; charset=utf-8")
  elseif(ext STREQUAL ".js")
    set(type "application/javascript; charset=utf-8")
  elseif(ext STREQUAL ".css")
    set(type "text/css; charset=utf-8")
  elseif(ext STREQUAL ".png")
    set(type "image/png")
  endif()
  string(APPEND table "    {\"${name}\", kFile${index}, ${size}, \"${type}\"},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE ${OUT}.new "// Made by cmake/embed_files.cmake from app/web/; do not edit.
#include \"app/serve_assets.h\"

namespace kvorn {
namespace {
${body}
const EmbeddedFile kFiles[] = {
${table}};
}  // namespace

const EmbeddedFile* FindEmbeddedFile(std::string_view name) {
  for (const EmbeddedFile& f : kFiles)
    if (name == f.name) return &f;
  return nullptr;
}

std::string ChartLibraryPath() { return \"${CHART}\"; }

}  // namespace kvorn
")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
