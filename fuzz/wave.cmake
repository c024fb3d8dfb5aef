ht_fuzz(fuzz_wave fuzz_wave.cpp quillon_formats quillon_soundcore)
ht_fuzz(fuzz_wavcodecs fuzz_wavcodecs.cpp quillon_codecs)
