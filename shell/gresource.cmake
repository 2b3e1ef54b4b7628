cmake_minimum_required(VERSION 3.25)
# Writes the GResource list of the built page (PAGE_DIR, every file) and the window icons (ICON_DIR,
# kolvia-finder-<size>.png) to OUTPUT. Run with cmake -P after the page build.
file(GLOB_RECURSE page_files RELATIVE ${PAGE_DIR} ${PAGE_DIR}/*)
list(SORT page_files)
if(NOT "index.html" IN_LIST page_files)
  message(FATAL_ERROR "the page build left no index.html in ${PAGE_DIR}")
endif()

set(xml "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n")
string(APPEND xml "  <gresource prefix=\"/org/kolvia/finder/web\">\n")
foreach(file IN LISTS page_files)
  string(APPEND xml "    <file>${file}</file>\n")
endforeach()
string(APPEND xml "  </gresource>\n  <gresource prefix=\"/org/kolvia/finder/icons\">\n")
# The layout GtkIconTheme expects under a resource path: <size>x<size>/apps/<name>.png.
foreach(size IN LISTS ICON_SIZES)
  string(APPEND xml "    <file alias=\"${size}x${size}/apps/kolvia-finder.png\">kolvia-finder-${size}.png</file>\n")
endforeach()
string(APPEND xml "  </gresource>\n</gresources>\n")
file(WRITE ${OUTPUT} "${xml}")
