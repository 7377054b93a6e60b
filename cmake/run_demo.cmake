# The demo: draws the bundled example plate, runs it through `wellgrid batch`
# (the grid found from the plate format alone, every well measured, the
# overlay and the QC pages written) and prints what a person opens to judge
# the result. Run by the `demo` target as
#   cmake -DEXAMPLE=make_example_plate -DWELLGRID=wellgrid -DOUT=dir -P run_demo.cmake
foreach(var EXAMPLE WELLGRID OUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "run_demo.cmake needs -D${var}=...")
  endif()
endforeach()

file(MAKE_DIRECTORY ${OUT}/pictures)
execute_process(COMMAND ${EXAMPLE} ${OUT} RESULT_VARIABLE status ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the example plate could not be drawn: ${err}")
endif()
# The example is drawn as gridfit's tmp.bmp; the screen names it.
file(COPY_FILE ${OUT}/tmp.bmp ${OUT}/pictures/example_plate.bmp ONLY_IF_DIFFERENT)

string(TIMESTAMP start "%s%f")
# Exit 0: every plate fitted and trusted; 3: fitted, some grid not to be trusted.
execute_process(COMMAND ${WELLGRID} batch ${OUT}/pictures --format 8x12 --jobs 1 -o ${OUT}/screen
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(TIMESTAMP stop "%s%f")
if(NOT (status EQUAL 0 OR status EQUAL 3))
  message(FATAL_ERROR "wellgrid batch failed (exit ${status}): ${err}")
endif()

set(plate ${OUT}/screen/plates/example_plate)
file(READ ${plate}/plate.json record)
string(JSON wells GET "${record}" wells)
string(JSON present GET "${record}" wells_present)
string(JSON verdict GET "${record}" grids 0 verdict)
string(JSON trusted GET "${record}" grids 0 trusted)
if(trusted)
  set(verdict "trusted")
else()
  set(verdict "NOT trusted: ${verdict}")
endif()
math(EXPR tenths "(${stop} - ${start} + 50000) / 100000")
math(EXPR whole "${tenths} / 10")
math(EXPR frac "${tenths} % 10")

message("")
message("Open these to judge the result:")
message("  ${plate}/plate.html    the QC page: the grid on the picture, the wells as heatmaps")
message("  ${plate}/overlay.png   the grid drawn on the picture")
message("  ${plate}/wells.csv     one row per well: presence, colony size, colour")
message("  ${plate}/profile.grd   the grid, for the other commands")
message("  ${OUT}/screen/index.html  the run's page (one tile per plate)")
message("")
message("example plate: ${wells} wells (8 x 12) found from the format alone, ${present} with a spot, ${verdict}, ${whole}.${frac} s")
