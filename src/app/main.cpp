// The process entry: limits and arguments first, then the application.
#include "app/app.h"
#include "common/process_setup.h"
#include "host/host.h"

int main(int argc, char** argv) {
    // Before any other thread or descriptor exists.
    tavori::raise_descriptor_limit();
    tavori::tune_allocator();
    host::set_process_args(argc, argv);
    tavori::entry_main();
}
