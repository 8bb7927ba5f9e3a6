// Process entry of the data application: one argument, the application number.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "app/startup.h"

// The lap logic partition lives in the computed-channel library and is found by name at start;
// this reference links it into the program.
extern "C" void* codegen_hookPartition_P1(uint32_t slot);
[[gnu::used]] static void* (*const linkedPartition)(uint32_t) = codegen_hookPartition_P1;

// The leak check of a sanitizer build (absent otherwise).
extern "C" void __lsan_do_leak_check() __attribute__((weak));

int main(int argc, char** argv) {
    // What the unit makes (files of its root, named objects) is its user's alone, whatever
    // umask it was started with.
    umask(077);
    // Runs last of the exit handlers.
    std::at_quick_exit([] { std::fflush(nullptr); });
    const int status = rvt_main(argc, argv);
    // Tasks of the application may still run after the orderly shutdown (writers finishing,
    // helpers of the display): the objects with static storage they use are not destroyed under
    // them. The process ends through its exit handlers alone.
    std::fflush(nullptr);
    if (__lsan_do_leak_check != nullptr) {
        __lsan_do_leak_check();
    }
    std::quick_exit(status);
}
