# The selection panel: the standard song's waveform drawn after it is chosen, and the longest
# event-loop gap meanwhile (bench/README.md, "quillon waveform").
add_executable(waveform_bench ${CMAKE_CURRENT_LIST_DIR}/waveform_bench.cpp)
set_target_properties(waveform_bench PROPERTIES AUTOMOC OFF)
target_link_libraries(waveform_bench PRIVATE quillon_window benchmark::benchmark)
add_dependencies(waveform_bench quillon)
target_compile_definitions(waveform_bench PRIVATE QUILLON_EXE="$<TARGET_FILE:quillon>")
