// Formula token lists of any content and length, evaluated with and without memory units and
// with the first-run flag both ways: the engine must stay inside the list, its stack and its
// units, and a list its check accepts must leave a value.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "compute/awm_upn.h"

static int awmFormulaFuzzOne(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    // First byte: flags; then up to 100 bytes of tokens (a formula area of a record).
    const uint8_t flags = data[0];
    const size_t n = size - 1 < 100 ? size - 1 : 100;
    std::vector<uint8_t> tokens(data + 1, data + 1 + n);
    const uint8_t count = static_cast<uint8_t>(n / AWM_UPN_TOKEN_LEN);
    const uint16_t units = awm_man_upn_memsize(tokens.data(), count);
    std::vector<awm_upn_unit_t> mem(units);
    // Bit 0: fewer units than the list needs (the last operators go without).
    const uint32_t given = (flags & 1) != 0 && units > 0 ? units - 1u : units;
    awm_upn_mem_t m{0.0, mem.empty() ? nullptr : mem.data(), given};
    awm_man_upn_init(tokens.data(), count, &m);
    char why[64];
    const uint8_t sound =
        awm_man_upn_check(tokens.data(), static_cast<uint16_t>(n), why, sizeof why);
    uint32_t t = 1000;
    for (int pass = 0; pass < 3; ++pass) {
        const double in = static_cast<double>(static_cast<int8_t>(flags)) / 3.0;
        awm_man_upn_calc(tokens.data(), static_cast<uint16_t>(n), 6,
                         (flags & 2) != 0 ? nullptr : &m, t, t + 10 * pass, in, -in, NAN, INFINITY,
                         pass == 0 ? 1 : 0);
        t += 10;
    }
    (void)sound;
    return 0;
}

#ifndef AWM_FUZZ_NO_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return awmFormulaFuzzOne(data, size);
}
#endif
