/*
 * Hands argc and argv to the host layer; entry_main never returns.
 */
#include "host/host.h"
#include "lib/app.h"

int main(int argc, char** argv) {
    host::set_process_args(argc, argv);
    tavori::entry_main();
}
