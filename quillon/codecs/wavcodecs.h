// The compressed sample codings that players' WAV and AIFC files carry besides PCM: G.711 µ-law
// and A-law (one byte a sample), the two block ADPCM kinds of WAV files, IMA (DVI nibbles behind
// a per-channel header) and Microsoft ADPCM (a two-tap predictor chosen per block), and the IMA
// packets of AIFC files.
// Decoders only; every block size comes from the caller and every byte read lies inside it.
#pragma once

#include <cstdint>

#include "quillon/codecs/dvi.h"

int16_t g711_ulaw(uint8_t code);
int16_t g711_alaw(uint8_t code);

// IMA ADPCM in WAV: each block starts with a 4-byte header per channel (first sample, step index,
// reserved), then groups of 4 bytes per channel in turn, 8 samples a group, low nibble first.
// Frames a block of `bytes` holds (0 when it cannot hold the headers).
int32_t wavima_blockframes(int32_t bytes, int channels);
// Decodes one block into wavima_blockframes(bytes, channels) interleaved frames.
void wavima_decodeblock(const uint8_t* in, int32_t bytes, int channels, int16_t* out);

// Microsoft ADPCM: per channel a predictor index, then per channel the delta, then the two first
// samples, newer before older (the older plays first; 16 bits each); then nibbles, high one
// first, channels alternating.
constexpr int WAVMS_STANDARDCOEFS = 7;
extern const int16_t WAVMS_COEFS[WAVMS_STANDARDCOEFS][2];
int32_t wavms_blockframes(int32_t bytes, int channels);
// Decodes one block with `coefs` (pairs, `ncoefs` of them) into wavms_blockframes(bytes, channels)
// interleaved frames; false when a block names a predictor the table does not have.
bool wavms_decodeblock(const uint8_t* in, int32_t bytes, int channels, const int16_t (*coefs)[2], int ncoefs,
                       int16_t* out);

// IMA ADPCM in AIFC ("ima4"): packets of 34 bytes per channel, the channels' packets in turn. A
// packet holds a 16-bit big-endian header (the predictor in its top nine bits, the step index in
// the low seven) and 64 samples, low nibble first. A header that repeats the channel's step index
// with a predictor within 127 of the channel's own only confirms it: the channel goes on from its
// state, as the format's own decoder does. `states` start at zero.
constexpr int QTIMA_PACKETBYTES = 34;
constexpr int QTIMA_PACKETFRAMES = 64;
// Decodes one packet of each of `channels` into QTIMA_PACKETFRAMES interleaved frames.
void qtima_decodepackets(const uint8_t* in, int channels, DVI_STATE* states, int16_t* out);
