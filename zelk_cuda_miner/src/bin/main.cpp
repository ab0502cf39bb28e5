#include <csignal>

#include "bin/program_entry.hpp"
#include "console/console_log.hpp"

int main(int argc, char** argv) {
    // A reader that went away (a closed pipe on standard output, a pool that
    // dropped its connection) shows up as a failed write with EPIPE, which the
    // writer reports, instead of ending the process silently.
    std::signal(SIGPIPE, SIG_IGN);
    const zelk::Result<void> outcome = zelk::run(argc, argv);
    if (!outcome) {
        zelk::print_fatal_error(outcome.error());
        return 1;
    }
    return 0;
}
