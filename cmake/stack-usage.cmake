# Board builds for the worst-case stack report (the board-stack preset includes this file as
# CMAKE_PROJECT_INCLUDE): every C and C++ unit also writes its frame sizes (.su) and its call graph
# with frame sizes (.ci) next to its object file. The images themselves are the board preset's.
add_compile_options($<$<COMPILE_LANGUAGE:C,CXX>:-fstack-usage> $<$<COMPILE_LANGUAGE:C,CXX>:-fcallgraph-info=su>)
