# The four layers, each built against only its own headers and those of the
# layers below it: numlib <- engine <- report <- app.
#
# Headers are included by their folder ("engine/equilibrium.h"), so a layer
# cannot get the source root as its include directory (that would show it
# every folder). Each layer gets an include root of its own in the build tree
# instead, holding one link named for the layer's folder; a layer's target
# puts its root in its public include directories, so a layer above sees it
# and a layer below does not.
#
# Third-party headers live in the system's include folder, which every
# compilation searches. A layer that must not use a library gets a folder of
# stand-in headers searched before the system's, each stopping the
# compilation with an #error that says whose library it is.

# kvorn_layer_root(LAYER VAR): VAR = the include root that shows LAYER/.
function(kvorn_layer_root layer var)
  set(root ${CMAKE_BINARY_DIR}/layers/${layer})
  file(MAKE_DIRECTORY ${root})
  if(NOT EXISTS ${root}/${layer})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${layer} ${root}/${layer} SYMBOLIC)
  endif()
  set(${var} ${root} PARENT_SCOPE)
endfunction()

# kvorn_forbid_headers(TARGET WHY HEADER...): compiling TARGET's sources,
# including any of the headers stops with "WHY" naming the header.
function(kvorn_forbid_headers target why)
  string(MAKE_C_IDENTIFIER "${target}" id)
  set(dir ${CMAKE_BINARY_DIR}/layers/forbidden/${id})
  foreach(header ${ARGN})
    file(CONFIGURE OUTPUT ${dir}/${header}
         CONTENT "#error \"${header}: ${why}\"\n")
  endforeach()
  target_include_directories(${target} BEFORE PRIVATE ${dir})
endfunction()

# The libraries of the report and the program, which the engine never uses.
set(KVORN_NOT_ENGINE_HEADERS xlsxwriter.h zlib.h csv.h nlohmann/json.hpp nlohmann/json_fwd.hpp CLI/CLI.hpp httplib.h)
set(KVORN_NOT_ENGINE_WHY "the fitting engine links only Matvek; this library belongs to the report or the program")
# The program's libraries, which the report never uses.
set(KVORN_NOT_REPORT_HEADERS csv.h CLI/CLI.hpp httplib.h)
set(KVORN_NOT_REPORT_WHY "the report does not link the program's command line and data file libraries")
