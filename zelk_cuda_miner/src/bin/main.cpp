#include <csignal>

#include "bin/program_entry.hpp"

int main(int argc, char** argv) {
    // A reader that went away (a closed pipe on standard output, a pool that
    // dropped its connection) shows up as a failed write with EPIPE, which the
    // writer reports, instead of ending the process silently.
    std::signal(SIGPIPE, SIG_IGN);
    const zelk::Result<int> outcome = zelk::run(argc, argv);
    if (!outcome) {
        zelk::report_fatal_error(outcome.error());
        return 1;
    }
    return *outcome; // 0, or 3 after a hung GPU (runtime.hpp)
}
