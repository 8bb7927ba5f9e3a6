// Process entry of the data application: one argument, the application number.
#include "app/startup.h"

int main(int argc, char** argv) {
    return rvt_main(argc, argv);
}
