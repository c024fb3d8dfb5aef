# braxel-window: a 10,000-entry archive of 1 GB listed, the thumbnails of a 500-picture pack with the
# longest stall of the event loop, and Save of a one-entry change beside the console's -p
# (bench/README.md, "braxel-window").
if(TARGET braxel_window)
  add_executable(braxel_window_bench ${CMAKE_CURRENT_LIST_DIR}/braxel_window_bench.cpp)
  target_link_libraries(braxel_window_bench PRIVATE braxel_window benchmark::benchmark)
  target_compile_definitions(braxel_window_bench PRIVATE BRAXEL_EXE="$<TARGET_FILE:braxel>")
  add_dependencies(braxel_window_bench braxel)
endif()
