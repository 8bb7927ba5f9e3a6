// The simulated board of a unit from outside: sets its inputs (analog voltages and wiring faults,
// speed frequencies, digital pin levels, supply and sensor voltages, on-chip monitor values) and
// shows them with what the unit drives (GPIO outputs, PWM output, pin routing, LED array).
//
//   board [-r root] get [name]
//   board [-r root] set name value [name value ...]
//
// The root defaults to env UNIT_ROOT (or ./unit); a running unit sees every change at once. A root
// without a running unit, an unknown input or a value outside what the input takes is refused
// with a message and a non-zero status (1: no unit, 2: a bad command line).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/fpga/fpga_board.h"
#include "platform/kernel/unit_root.h"
#include "tools/tool_usage.h"

namespace {

constexpr const char* kUsage =
    "usage: board [-r root] get [name]\n"
    "       board [-r root] set name value [name value ...]\n";

int usage() {
    return tool_usage::show(kUsage, false);
}

void printAll() {
    for (size_t i = 0; i < boardKnobCount(); ++i) {
        double v = 0;
        boardKnobGet(boardKnobName(i), &v);
        std::printf("%-14s %10.4f   %s\n", boardKnobName(i), v, boardKnobHelp(i));
    }
    for (unsigned pin = 0; pin < BOARD_GPIO_PINS; ++pin) {
        if (boardPinIsOutput(pin)) {
            std::printf("out pin%-3u     %u\n", pin, boardPinOutLevel(pin));
        }
    }
    const BoardPwmOut pwm = boardPwmOut();
    std::printf("pwmout         channel %u duty %.2f frequency %.2f calls %u\n", pwm.channel,
                static_cast<double>(pwm.duty), static_cast<double>(pwm.frequency), pwm.calls);
    uint32_t code = 0, value = 0, calls = 0;
    boardPinRouting(&code, &value, &calls);
    std::printf("pinrouting     code %u value 0x%X calls %u\n", code, value, calls);
    for (unsigned row = 0; row < 6; ++row) {
        for (unsigned led = 0; led < 5; ++led) {
            const uint32_t a = boardLedIntensity(row, led, 0), b = boardLedIntensity(row, led, 1),
                           c = boardLedIntensity(row, led, 2);
            if (a != 0 || b != 0 || c != 0) {
                std::printf("led row %u led %u %u %u %u\n", row, led, a, b, c);
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (tool_usage::helpAsked(argc, argv)) {
        return tool_usage::show(kUsage, true);
    }
    int i = 1;
    const char* root = nullptr;
    if (i + 1 < argc && std::strcmp(argv[i], "-r") == 0) {
        root = argv[i + 1];
        i += 2;
    }
    if (i >= argc) {
        return usage();
    }
    const std::string cmd = argv[i++];
    if (cmd != "get" && cmd != "set") {
        return usage();
    }
    // Only a running unit has a board to read or set: on a root without one a value set would
    // be lost and a value read would be made up.
    if (!unitRootAttach(root, "board")) {
        return 1;
    }
    if (tool_usage::noUnitRunning("board", unitRoot())) {
        return 1;
    }
    if (!boardAttachShared()) {
        std::fprintf(stderr, "board: the board of the unit root is not available\n");
        return 1;
    }
    if (cmd == "get") {
        if (i == argc) {
            printAll();
            return 0;
        }
        double v = 0;
        if (i + 1 != argc || !boardKnobGet(argv[i], &v)) {
            std::fprintf(stderr, "board: unknown input '%s'\n", argv[i]);
            return 2;
        }
        std::printf("%g\n", v);
        return 0;
    }
    if (i == argc || (argc - i) % 2 != 0) {
        return usage();
    }
    const int first = i;
    for (; i + 1 < argc; i += 2) {
        char* end = nullptr;
        const double v = std::strtod(argv[i + 1], &end);
        if (end == argv[i + 1] || *end != '\0' || !std::isfinite(v)) {
            std::fprintf(stderr, "board: '%s' is no number\n", argv[i + 1]);
            return 2;
        }
        BoardKnobRange range{};
        if (!boardKnobRangeOf(argv[i], &range)) {
            std::fprintf(stderr, "board: unknown input '%s'\n", argv[i]);
            return 2;
        }
        if (!(v >= range.lo && v <= range.hi) || (range.integral && v != std::floor(v))) {
            std::fprintf(stderr, "board: %s takes %s from %g to %g, not %s\n", argv[i],
                         range.integral ? "whole numbers" : "values", range.lo, range.hi,
                         argv[i + 1]);
            return 2;
        }
    }
    // Every pair is checked before any is set, so a refused line changes nothing.
    for (i = first; i + 1 < argc; i += 2) {
        boardKnobSet(argv[i], std::strtod(argv[i + 1], nullptr));
    }
    return 0;
}
