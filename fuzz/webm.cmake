ht_fuzz(fuzz_webm fuzz_webm.cpp quillon_formats quillon_soundcore)
