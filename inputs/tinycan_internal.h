// "TinyCan": the 8-byte frame transport of the ABS unit's diagnostic connection. A header byte
// (sequence << 4 | type), a handshake that exchanges 8 bytes of fresh entropy each way and
// derives the connection key from them and the shared key text, then XTEA on every frame with
// the key stepped after each one. Building and checking frames only; sending is the caller's.
#pragma once

#include <cstdint>

struct ttc_context_t {
    uint32_t key[4];
    uint8_t connectFrame[8];
    uint32_t state;  // 0 reset, 1 request sent, 2 entropy sent, 3 connect frame sent, 4 connected
    uint8_t exchange;
    uint8_t encrypt;
    uint8_t ownEntropy[8];
    uint8_t peerEntropy[8];
    uint8_t seq;
    uint32_t keyText[4];  // the shared key text as four little-endian words
};

void xteaEncrypt(uint8_t block[8], const uint32_t key[4]);
void xteaDecrypt(uint8_t block[8], const uint32_t key[4]);
void xteaIncKey(uint32_t key[4]);
// 8 bytes from the operating system's random generator.
void xteaGenerateEntropy(uint8_t out[8]);
// The connection key from the key text, the first and the second entropy.
void xteaDeriveKey(const uint32_t keyText[4], const uint8_t first[8], const uint8_t second[8],
                   uint32_t out[4]);
void xteaGenerateKey(ttc_context_t* c);

// connectText: the 7 characters after the header byte; keyText: 16 characters (zero-padded).
ttc_context_t* ttcCreateContext(const char* connectText, const char* keyText, uint8_t exchange);
void ttcDeleteContext(ttc_context_t* c);
void ttcInitContext(ttc_context_t* c);
int ttcConnect(ttc_context_t* c, uint8_t frame[8]);
void ttcSendCmd(uint8_t type, ttc_context_t* c, uint8_t frame[8]);
int ttcRecReply(ttc_context_t* c, uint8_t frame[8]);
// Responder side.
int ttcRecCmd(ttc_context_t* c, uint8_t frame[8]);
void ttcSendReply(uint8_t type, ttc_context_t* c, uint8_t frame[8]);
