# Fails when a folder includes what it may not use:
#   base      nothing of the other layers, no libpng or zlib
#   quantize  base only; no libpng, no files, no printing, no exits, no
#             clock, environment or global random generator
#   rwpng     base only (and libpng)
#   pipeline  base, quantize, rwpng, and the public header
#   cli       base and pipeline; no libpng
#   library   base, pipeline, quantize, and the public header: the public C
#             interface's implementation; no libpng, no printing, no exits
#   python    the public header alone
#   examples  the public header alone
#   js        the public header alone (the npm package's calls into the
#             library, js/wasm/)
#   reference  base and quantize's types; the plain algorithm, for the tests
#   bench, fuzz  the layers below the programs, the reference, and the
#             tests' support
# Inside quantize/, the rooms (histogram/, mediancut/, mapping/, kernels/,
# plan/) never include quantize/quantize.h: the top runs the rooms, not the
# other way round.
# A quoted include names its folder from the source root: one that climbs
# with ".." is refused wherever it points, for it would hide the folder it
# reaches. Every room of a layer (its folders at any depth) is checked as
# the layer; js/ is checked in js/wasm/ only (js/node_modules holds others'
# code).
# The compiler enforces the layers' edges too (each layer's target sees only
# the folders it may use); this check also covers the folders built with
# the whole tree in view, and the calls a layer may not make.
# Run as: cmake -DROOT=<source dir> -P check_layers.cmake
cmake_minimum_required(VERSION 3.16)
set(allowed_base "base")
set(allowed_quantize "base|quantize")
set(allowed_rwpng "base|rwpng")
set(allowed_pipeline "base|quantize|rwpng|pipeline")
set(allowed_cli "base|pipeline|cli")
set(allowed_library "base|quantize|pipeline|library")
set(allowed_reference "base|quantize|reference")
set(allowed_python "")
set(allowed_examples "")
set(allowed_js "")
set(allowed_bench "base|quantize|rwpng|pipeline|reference|tests|bench")
set(allowed_fuzz "base|quantize|rwpng|pipeline|reference|tests|fuzz")
set(no_library "png\\.h|pngconf\\.h|zlib\\.h")
set(libpng_free base quantize pipeline cli library reference python examples js)
set(no_calls_quantize "fopen|fdopen|printf|fprintf|puts|fputs|perror|exit|_Exit|abort|getenv|srand|rand|time|getpid")
set(no_calls_rwpng "printf|fprintf|puts|perror|exit|_Exit|abort")
set(no_calls_pipeline "printf|fprintf|puts|perror|exit|_Exit|abort")
set(no_calls_library "printf|fprintf|puts|perror|exit|_Exit|abort|getenv")

set(failures "")
set(checked 0)
foreach(layer base quantize rwpng pipeline cli library reference python examples js bench fuzz)
  if(layer STREQUAL "js")
    file(GLOB sources "${ROOT}/js/wasm/*.h" "${ROOT}/js/wasm/*.c" "${ROOT}/js/wasm/*.cpp")
  else()
    file(GLOB_RECURSE sources "${ROOT}/${layer}/*.h" "${ROOT}/${layer}/*.cpp" "${ROOT}/${layer}/*.c")
  endif()
  foreach(source ${sources})
    math(EXPR checked "${checked} + 1")
    file(RELATIVE_PATH relative "${ROOT}" "${source}")
    file(STRINGS "${source}" lines)
    set(n 0)
    foreach(line IN LISTS lines)
      math(EXPR n "${n} + 1")
      string(REGEX REPLACE "//.*$" "" code "${line}")
      if(code MATCHES "^[ \t]*#[ \t]*include[ \t]*\"[^\"]*\\.\\.")
        string(APPEND failures "  ${source}:${n}: ${layer}/ may not climb with .. in an include\n")
      elseif(code MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([a-z_]+)/")
        set(folder "${CMAKE_MATCH_1}")
        if(allowed_${layer} STREQUAL "" OR NOT folder MATCHES "^(${allowed_${layer}})$")
          string(APPEND failures "  ${source}:${n}: ${layer}/ may not include ${folder}/\n")
        endif()
      endif()
      if(layer STREQUAL "quantize" AND code MATCHES "^[ \t]*#[ \t]*include[ \t]*\"quantize/quantize\\.h\""
         AND relative MATCHES "^quantize/[a-z_]+/")
        string(APPEND failures "  ${source}:${n}: a room of quantize/ may not include quantize/quantize.h\n")
      endif()
      if(layer IN_LIST libpng_free AND code MATCHES "^[ \t]*#[ \t]*include[ \t]*<(${no_library})>")
        string(APPEND failures "  ${source}:${n}: only rwpng/ sees libpng and zlib\n")
      endif()
      if(DEFINED no_calls_${layer} AND code MATCHES "(^|[^A-Za-z0-9_.>])(${no_calls_${layer}})[ \t]*\\(")
        set(call "${CMAKE_MATCH_2}")
        string(APPEND failures "  ${source}:${n}: ${layer}/ may not call ${call}()\n")
      endif()
    endforeach()
  endforeach()
endforeach()
if(failures)
  message(FATAL_ERROR "The layers are crossed:\n${failures}")
endif()
if(checked EQUAL 0)
  message(FATAL_ERROR "no source found under ${ROOT}")
endif()
message(STATUS "${checked} files keep to their layers")
