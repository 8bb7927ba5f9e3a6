// The fuel consumption block's side of the fuel calculation: configuration values and inputs
// for the lap logic partition, the results it writes back, and their persistence (NVRAM item 6).
// Values cross between the soft-scheduler task, the partition's model task and the lap-trigger
// receiver's command task, so each one is an atomic of its own.
#pragma once

#include <atomic>
#include <cstdint>

extern std::atomic<float> ADAPTION_FACTOR, CORRECTION_FACTOR, TANK_CAPACITY, TARGET_LAP_CONS;
extern std::atomic<uint8_t> FC_SIG_ACT_LVL, LAP_REMAINING_MODE, FUEL_RESET_MODE, FUEL_INPUT_MODE;
extern std::atomic<uint8_t> MACRO_FUELTOTAL_SET, MACRO_FUELCONS_SET;
extern std::atomic<float> FUELTOTAL_INIT, FUELCONS_INIT;
// Where the partition writes the current total and consumption: two fallback cells before a fuel
// block starts, the NVRAM record's two values after.
extern std::atomic<std::atomic<float>*> fueltotal, fuelcons;
extern std::atomic<float> fuellap, fuellapold, fuelrem, laprem;

// For the partition's 100 ms step.
uint8_t awm_0x0A_fuelcons_getReset();
float awm_0x0A_fuelcons_getFuel();
uint8_t awm_0x0A_fuelcons_getLaptrigger();
// For the lap-trigger receiver: latches a lap trigger and returns the fuel of the lap that ended.
float awm_0x0A_fuelcons_setLaptrigger();

extern "C" {
uint8_t fuelconsGet_FuelLap(float* out);
uint8_t fuelconsGet_FuelLapOld(float* out);
uint8_t fuelconsGet_FuelTotal(float* out);
uint8_t fuelconsGet_FuelRem(float* out);
}
