# The workshop's library: a situation of 200 ditties read from their headers, by the scanner alone
# and into the window's list (bench/README.md, "quillon library").
add_executable(library_bench ${CMAKE_CURRENT_LIST_DIR}/library_bench.cpp)
target_link_libraries(library_bench PRIVATE quillon_window benchmark::benchmark)
