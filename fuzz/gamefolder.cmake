# The readers of the desktop's and the game launcher's settings behind the game folder search.
ht_fuzz(fuzz_gamefolder fuzz_gamefolder.cpp)
target_sources(fuzz_gamefolder PRIVATE ${PROJECT_SOURCE_DIR}/quillon/app/gamefolder.cpp)
target_include_directories(fuzz_gamefolder PRIVATE ${PROJECT_SOURCE_DIR})
