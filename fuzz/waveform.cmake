# The window's reader of the waveform summary that quillon waveform-summary writes.
ht_fuzz(fuzz_waveform fuzz_waveform.cpp quillon_app)
