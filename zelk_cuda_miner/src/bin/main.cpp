#include "bin/program_entry.hpp"
#include "console/console_log.hpp"

int main(int argc, char** argv) {
    const zelk::Result<void> outcome = zelk::run(argc, argv);
    if (!outcome) {
        zelk::print_fatal_error(outcome.error());
        return 1;
    }
    return 0;
}
