// Process entry of the data application: one argument, the application number.
#include <cstdint>

#include "app/startup.h"

// The lap logic partition lives in the computed-channel library and is found by name at start;
// this reference links it into the program.
extern "C" void* codegen_hookPartition_P1(uint32_t slot);
[[gnu::used]] static void* (*const linkedPartition)(uint32_t) = codegen_hookPartition_P1;

int main(int argc, char** argv) {
    return rvt_main(argc, argv);
}
