# Board builds for the worst-case stack report (the board-stack preset includes this file as
# CMAKE_PROJECT_INCLUDE): every C and C++ unit also writes its frame sizes (.su) and its call graph
# with frame sizes (.ci) next to its object file. The images themselves are the board preset's.
#
# Under link-time optimisation the code of a -flto unit is generated at the link, in link-time
# units: their graphs come from the link, as <image>.ltrans<N>.ltrans.ci beside the image (-dumpdir
# names them after the image, not after the link's temporary objects).
add_compile_options($<$<COMPILE_LANGUAGE:C,CXX>:-fstack-usage> $<$<COMPILE_LANGUAGE:C,CXX>:-fcallgraph-info=su>)
add_link_options(-fstack-usage -fcallgraph-info=su -dumpdir ${CMAKE_BINARY_DIR}/$<TARGET_PROPERTY:NAME>.)
