// Process entry of the data application: one argument, the application number.
#include "frame/startup.h"

int main(int argc, char** argv) {
    return rvt_main(argc, argv);
}
