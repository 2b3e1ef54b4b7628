cmake_minimum_required(VERSION 3.25)
# Writes every file of the built page (PAGE_DIR) into OUTPUT as a C++ table of byte arrays, the form
# browser/page_files.h declares. Run with cmake -P after the page build.
file(GLOB_RECURSE page_files RELATIVE ${PAGE_DIR} ${PAGE_DIR}/*)
list(SORT page_files)
if(NOT "index.html" IN_LIST page_files)
  message(FATAL_ERROR "the page build left no index.html in ${PAGE_DIR}")
endif()

set(arrays "")
set(entries "")
set(index 0)
foreach(file IN LISTS page_files)
  file(READ ${PAGE_DIR}/${file} hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # A line break every 32 bytes keeps the generated file readable by editors.
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" bytes "${bytes}")
  string(APPEND arrays "alignas(8) const unsigned char file${index}[] = {\n${bytes}0};\n")
  string(APPEND entries "    {\"/${file}\", std::string_view(reinterpret_cast<const char*>(file${index}), ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()

file(WRITE ${OUTPUT}.new "// Generated from the built page by web/build-tools/embed_page.cmake; do not edit.
#include \"browser/page_files.h\"

namespace kolvia::browser {
namespace {
${arrays}
const PageFile files[] = {
${entries}};
}  // namespace

std::span<const PageFile> pageFiles() {
    return files;
}

}  // namespace kolvia::browser
")
file(RENAME ${OUTPUT}.new ${OUTPUT})
