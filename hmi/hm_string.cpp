/*
 * Compiles event-name patterns into small heap records, tests names against them, and steps
 * through UTF-8 text one sequence at a time. A record goes from hm_string_match_compile through
 * any number of matches to hm_string_match_free. The reversal advances with hm_utf8_to_ucs2, so a
 * sequence that decoder rejects also ends the reversal.
 */
#include "hmi/hm_string_internal.h"

#include <cstdlib>
#include <cstring>

#include "hmi/hme_log.h"

struct hm_string_match {
    uint32_t kind;  // 2 any name, 3 exact, 4 contains
    char* text;
};

hm_string_match* hm_string_match_compile(const char* pattern) {
    uint32_t kind;
    const char* start = pattern;
    size_t len = 0;
    if (!pattern || strcmp(pattern, "*") == 0) {
        kind = 2;
    } else {
        size_t n = strlen(pattern);
        if (n >= 2 && pattern[0] == '*' && pattern[n - 1] == '*') {
            // Tested before the wildcard scan, which would reject the outer stars. "*key*" has n =
            // 5 and keeps the 3 bytes "key"; a wildcard between the stars is matched literally.
            kind = 4;
            start = pattern + 1;
            len = n - 2;
        } else if (strpbrk(pattern, "*?[]|") == nullptr) {
            kind = 3;
            len = n;
        } else {
            return nullptr;
        }
    }
    auto* m = static_cast<hm_string_match*>(calloc(1, sizeof(hm_string_match)));
    if (!m)
        return nullptr;
    m->kind = kind;
    if (kind != 2) {
        m->text = static_cast<char*>(malloc(len + 1));
        if (!m->text) {
            free(m);
            return nullptr;
        }
        memcpy(m->text, start, len);
        m->text[len] = '\0';
    }
    return m;
}

int hm_string_match_matches(const hm_string_match* m, const char* name) {
    // A pattern that did not compile is null and so matches no name.
    if (!m || !name)
        return 0;
    switch (m->kind) {
        case 2:
            return 1;
        case 3:
            return strcmp(m->text, name) == 0;
        case 4:
            return strstr(name, m->text) != nullptr;
        default:
            return 0;
    }
}

void hm_string_match_free(hm_string_match* m) {
    if (!m)
        return;
    free(m->text);
    free(m);
}

int hm_utf8_to_ucs2(uint16_t* out, const char* text, int available) {
    if (available < 1 || !text)
        return -1;
    auto b0 = static_cast<unsigned char>(text[0]);
    int n;
    uint32_t v;
    if (b0 < 0x80) {
        n = 1;
        v = b0;
    } else if ((b0 & 0xC0) == 0x80) {
        // A stray continuation byte counts as a one-byte unit, so a reversal goes on past it.
        n = 1;
        v = b0 & 0x7F;
    } else if ((b0 & 0xE0) == 0xC0) {
        n = 2;
        v = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        n = 3;
        v = b0 & 0x0F;
    } else {
        return -1;
    }
    if (n > available)
        return -1;
    for (int i = 1; i < n; ++i) {
        auto b = static_cast<unsigned char>(text[i]);
        if ((b & 0xC0) != 0x80)
            return -1;
        // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
        v = (v << 6) | (b & 0x3F);
    }
    if (out)
        *out = static_cast<uint16_t>(v);
    return n;
}

int hm_isspace(int c) {
    return (c >= 9 && c <= 13) || c == 32 ? 1 : 0;
}

int hm_string_has_rtl(const char*) {
    return 0;
}

char* hm_reverse_string(const char* text, char* buffer, int length) {
    if (length < 0)
        length = 0;
    // A caller's buffer needs length + 1 bytes and must not overlap text; without one, the result
    // is the caller's to free.
    char* out = buffer ? buffer : static_cast<char*>(malloc(static_cast<size_t>(length) + 1));
    if (!out) {
        hme_app_log(nullptr, 0, "Allocation for string reverse failed");
        return nullptr;
    }
    int pos = 0;
    int end = length;
    while (pos < length) {
        int n = hm_utf8_to_ucs2(nullptr, text + pos, length - pos);
        if (n < 0)
            break;
        // Sequences fill out from the back, each with its own bytes in order. For "ab" followed by
        // byte FF, end stops at 1 and the result is "ba".
        end -= n;
        memcpy(out + end, text + pos, static_cast<size_t>(n));
        pos += n;
    }
    // After an invalid sequence the reversed part sits at the end: move it to the front.
    if (end > 0)
        memmove(out, out + end, static_cast<size_t>(length - end));
    out[length - end] = '\0';
    return out;
}

int* intdup(int value) {
    int* p = static_cast<int*>(malloc(sizeof(int)));
    if (p)
        *p = value;
    return p;
}
