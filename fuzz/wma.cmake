ht_fuzz(fuzz_wma fuzz_wma.cpp quillon_formats quillon_soundcore)
