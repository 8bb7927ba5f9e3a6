// Entry and exit of the process: the start-up sequence, the wait on the shutdown semaphore and
// the orderly shutdown.
#pragma once

#include <cstdint>

// The process's main (argv[1]: the application number). 0 after an orderly shutdown, non-zero
// after a failed start-up.
int rvt_main(int argc, char** argv);
// Releases the orderly shutdown (any task); refused and logged before the semaphore exists.
void startPostrun();
// The logging application's request flags, read by the shutdown's logger wait (bit 5: fast stop
// requested and not yet taken); without it the wait goes straight to the pipelines.
void rtpShutdown_setLoggerFlags(uint32_t (*flags)());
// 1 once rtpShutdown has begun.
uint8_t isRtpShutdownStarted();
// The orderly shutdown; run by rvt_main only.
void rtpShutdown();

// Exit codes of failed start-ups besides the APAL_INIT_* codes of apalInit.
inline constexpr int RVT_EXIT_FATAL = -1;
inline constexpr int RVT_EXIT_NVRAM_FAILED = -2;

// Strict decimal application number: digits only, no sign or blanks, within 32 bits.
bool rvt_parseAppNumber(const char* text, uint32_t* out);
