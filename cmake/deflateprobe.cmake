# Our own encoder (src/output/deflate/) writes the image data only where
# it gives the bytes that libpng and this system's zlib give: a probe program
# writes test images both ways and compares the files. The writer uses the
# encoder when KOLVIK_FASTDEFLATE is 1 in gen/deflateprobe.h, else libpng.
# Run again whenever the encoder or the probe changes.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/cmake/deflateprobe.cpp ${CMAKE_SOURCE_DIR}/src/output/deflate.h
  ${CMAKE_SOURCE_DIR}/src/output/pngframe.cpp)
file(GLOB kolvik_encoder_files ${CMAKE_SOURCE_DIR}/src/output/deflate/*)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${kolvik_encoder_files})
unset(kolvik_probe_run CACHE)
unset(kolvik_probe_built CACHE)
try_run(kolvik_probe_run kolvik_probe_built
  ${CMAKE_BINARY_DIR}/deflateprobe ${CMAKE_SOURCE_DIR}/cmake/deflateprobe.cpp
  CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${CMAKE_SOURCE_DIR}/src"
  COMPILE_DEFINITIONS -DKOLVIK_FASTDEFLATE=0 -O2
  LINK_LIBRARIES PkgConfig::PNG ZLIB::ZLIB Threads::Threads
  CXX_STANDARD 20
  COMPILE_OUTPUT_VARIABLE kolvik_probe_compile
  RUN_OUTPUT_VARIABLE kolvik_probe_output)
if(kolvik_probe_built AND kolvik_probe_run EQUAL 0)
  set(KOLVIK_FASTDEFLATE 1)
  message(STATUS "kolvik: ${kolvik_probe_output} gives the bytes of our encoder: image data written by it")
elseif(NOT kolvik_probe_built)
  set(KOLVIK_FASTDEFLATE 0)
  message(STATUS "kolvik: the encoder probe did not build: image data written by libpng")
else()
  set(KOLVIK_FASTDEFLATE 0)
  message(STATUS "kolvik: our encoder's bytes are not this zlib's (${kolvik_probe_output}): image data written by libpng")
endif()
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/gen/deflateprobe.h
  CONTENT "// Written by cmake/deflateprobe.cmake.\n#define KOLVIK_FASTDEFLATE ${KOLVIK_FASTDEFLATE}\n")
