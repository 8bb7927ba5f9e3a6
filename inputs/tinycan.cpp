// TinyCan frames and XTEA.
#include "inputs/tinycan_internal.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace {

// XTEA adds this constant to sum once per cycle; 32 cycles are its usual 64 rounds.
constexpr uint32_t kDelta = 0x9E3779B9u;
constexpr int kCycles = 32;

// Little-endian on whatever host: 01 02 03 04 gives 0x04030201. The top byte is cast first because
// shifting an int of 0x80 or more by 24 would overflow.
uint32_t ld32(const uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
void st32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

bool allZero(const uint8_t f[8]) {
    for (int i = 0; i < 8; ++i) {
        if (f[i] != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

void xteaEncrypt(uint8_t block[8], const uint32_t key[4]) {
    uint32_t v0 = ld32(block), v1 = ld32(block + 4), sum = 0;
    for (int i = 0; i < kCycles; ++i) {
        v0 += (((v1 << 4) ^ (v1 >> 5)) + v1) ^ (sum + key[sum & 3]);
        sum += kDelta;
        v1 += (((v0 << 4) ^ (v0 >> 5)) + v0) ^ (sum + key[(sum >> 11) & 3]);
    }
    st32(block, v0);
    st32(block + 4, v1);
}

void xteaDecrypt(uint8_t block[8], const uint32_t key[4]) {
    // Begins with the sum that encryption ends with, 0x9E3779B9 * 32 modulo 2^32 = 0xC6EF3720, and
    // undoes the steps in reverse order.
    uint32_t v0 = ld32(block), v1 = ld32(block + 4), sum = kDelta * kCycles;
    for (int i = 0; i < kCycles; ++i) {
        v1 -= (((v0 << 4) ^ (v0 >> 5)) + v0) ^ (sum + key[(sum >> 11) & 3]);
        sum -= kDelta;
        v0 -= (((v1 << 4) ^ (v1 >> 5)) + v1) ^ (sum + key[sum & 3]);
    }
    st32(block, v0);
    st32(block + 4, v1);
}

// Word 3 wraps from 0xFFFFFFFF to 0 without a carry into word 2. Both directions share one key, so
// the two ends must count the same frames in the same order.
void xteaIncKey(uint32_t key[4]) {
    ++key[3];
}

void xteaGenerateEntropy(uint8_t out[8]) {
    // getrandom may deliver fewer bytes than asked for, so the loop collects the rest; a signal
    // just repeats the call.
    size_t got = 0;
    while (got < 8) {
        const ssize_t n = getrandom(out + got, 8 - got, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        got += static_cast<size_t>(n);
    }
}

// The key text, worked on with itself as the key, gives k. The first entropy encrypted under k
// becomes half the result and also alters k before the second is encrypted, so swapping the two
// entropies gives another key.
void xteaDeriveKey(const uint32_t m[4], const uint8_t first[8], const uint8_t second[8],
                   uint32_t out[4]) {
    uint8_t half[8];
    uint32_t k[4];
    st32(half, m[0]);
    st32(half + 4, m[1]);
    xteaEncrypt(half, m);
    k[0] = ld32(half);
    k[1] = ld32(half + 4);
    st32(half, m[2]);
    st32(half + 4, m[3]);
    xteaDecrypt(half, m);
    k[2] = ld32(half);
    k[3] = ld32(half + 4);
    uint8_t a[8], b[8];
    std::memcpy(a, first, 8);
    xteaEncrypt(a, k);
    k[1] ^= ld32(a);
    k[2] ^= ld32(a + 4);
    std::memcpy(b, second, 8);
    xteaEncrypt(b, k);
    out[0] = ld32(a);
    out[1] = ld32(a + 4);
    out[2] = ld32(b);
    out[3] = ld32(b + 4);
}

// Own entropy goes first; the peer has to put the same one first to arrive at this key.
void xteaGenerateKey(ttc_context_t* c) {
    xteaDeriveKey(c->keyText, c->ownEntropy, c->peerEntropy, c->key);
}

ttc_context_t* ttcCreateContext(const char* connectText, const char* keyText, uint8_t exchange) {
    ttc_context_t* c = new (std::nothrow) ttc_context_t{};
    if (c == nullptr) {
        return nullptr;
    }
    // Byte 0 is the header (type 1, sequence 0); bytes 1..7 the connect text.
    c->connectFrame[0] = 0x01;
    for (int i = 0; connectText != nullptr && i < 7 && connectText[i] != '\0'; ++i) {
        c->connectFrame[1 + i] = static_cast<uint8_t>(connectText[i]);
    }
    uint8_t kt[16] = {};
    for (int i = 0; keyText != nullptr && i < 16 && keyText[i] != '\0'; ++i) {
        kt[i] = static_cast<uint8_t>(keyText[i]);
    }
    for (int w = 0; w < 4; ++w) {
        c->keyText[w] = ld32(kt + 4 * w);
    }
    std::memset(kt, 0, sizeof kt);
    c->exchange = exchange;
    return c;
}

void ttcDeleteContext(ttc_context_t* c) {
    if (c != nullptr) {
        std::memset(c, 0, sizeof *c);
        delete c;
    }
}

// Drops the session but keeps the connect frame, the key text and exchange, so that ttcConnect can
// start again.
void ttcInitContext(ttc_context_t* c) {
    c->state = 0;
    c->encrypt = 0;
    c->seq = 0;
    std::memset(c->key, 0, sizeof c->key);
}

// Fills the next handshake frame and returns 0, or returns 1 with the frame untouched once no more
// is needed. Between calls the reply goes through ttcRecReply. Without exchange, state 1 jumps to
// 3 and frames stay in plain text.
int ttcConnect(ttc_context_t* c, uint8_t frame[8]) {
    switch (c->state) {
        case 0:
            std::memset(frame, 0, 8);
            c->state = 1;
            return 0;
        case 1:
            if (c->exchange) {
                xteaGenerateEntropy(c->ownEntropy);
                std::memcpy(frame, c->ownEntropy, 8);
                c->state = 2;
            } else {
                std::memcpy(frame, c->connectFrame, 8);
                c->state = 3;
            }
            return 0;
        case 2:
            // Needs the peer entropy that ttcRecReply stored in state 2. The connect frame is the
            // first one encrypted.
            xteaGenerateKey(c);
            c->encrypt = 1;
            std::memcpy(frame, c->connectFrame, 8);
            xteaEncrypt(frame, c->key);
            xteaIncKey(c->key);
            c->state = 3;
            return 0;
        case 3:
            c->state = 4;
            return 1;
        default:
            return 1;
    }
}

// Sequence 3 and type 2 give header 0x32. seq stays as it is: ttcRecReply advances it when the
// matching reply comes.
void ttcSendCmd(uint8_t type, ttc_context_t* c, uint8_t frame[8]) {
    frame[0] = static_cast<uint8_t>(((c->seq & 0x0F) << 4) | (type & 0x0F));
    if (c->encrypt) {
        xteaEncrypt(frame, c->key);
        xteaIncKey(c->key);
    }
}

int ttcRecReply(ttc_context_t* c, uint8_t frame[8]) {
    // Tested before decrypting, so that an empty frame does not step the key.
    if (allZero(frame)) {
        return -2;
    }
    if (c->encrypt) {
        xteaDecrypt(frame, c->key);
        xteaIncKey(c->key);
    }
    switch (c->state) {
        case 1:
            return 0;
        case 2:
            std::memcpy(c->peerEntropy, frame, 8);
            return 0;
        case 3:
        case 4:
            // The header holds four bits of seq, so 16 matches 0. With encryption on, the key has
            // been stepped even if the numbers differ.
            if ((frame[0] >> 4) == (c->seq & 0x0F)) {
                ++c->seq;
                return frame[0] & 0x0F;
            }
            return -1;
        default:
            return -2;
    }
}

// Leaves seq alone, since ttcSendReply puts the same number in the answer and then advances it.
int ttcRecCmd(ttc_context_t* c, uint8_t frame[8]) {
    if (c->encrypt) {
        xteaDecrypt(frame, c->key);
        xteaIncKey(c->key);
    }
    return (frame[0] >> 4) == (c->seq & 0x0F) ? frame[0] & 0x0F : -1;
}

void ttcSendReply(uint8_t type, ttc_context_t* c, uint8_t frame[8]) {
    frame[0] = static_cast<uint8_t>(((c->seq & 0x0F) << 4) | (type & 0x0F));
    ++c->seq;
    if (c->encrypt) {
        xteaEncrypt(frame, c->key);
        xteaIncKey(c->key);
    }
}
