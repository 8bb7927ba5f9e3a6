// Event-name patterns and small UTF-8 text helpers of the engine.
#pragma once

#include <cstddef>
#include <cstdint>

struct hm_string_match;  // compiled name pattern

// null or "*": every name; "*text*": names containing text; a pattern without "*?[]|": exactly
// that name; anything else does not compile (null).
hm_string_match* hm_string_match_compile(const char* pattern);
int hm_string_match_matches(const hm_string_match* compiled, const char* name);
void hm_string_match_free(hm_string_match* compiled);

// One UTF-8 sequence of at most 3 bytes: bytes used, or -1.
int hm_utf8_to_ucs2(uint16_t* out, const char* text, int available);
int hm_isspace(int character);
int hm_string_has_rtl(const char* text);
char* hm_reverse_string(const char* text, char* buffer, int length);
int* intdup(int value);
