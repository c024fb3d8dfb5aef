ht_fuzz(fuzz_flac fuzz_flac.cpp quillon_formats quillon_soundcore)
ht_fuzz(fuzz_opus fuzz_opus.cpp quillon_formats quillon_soundcore)
