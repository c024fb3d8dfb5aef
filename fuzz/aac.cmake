ht_fuzz(fuzz_aac fuzz_aac.cpp quillon_formats quillon_soundcore)
