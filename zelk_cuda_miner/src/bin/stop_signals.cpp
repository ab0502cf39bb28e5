#include "bin/stop_signals.hpp"

#include <pthread.h>

#include <csignal>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "devfee/support/thread_name.hpp"

namespace zelk {
namespace {

sigset_t stop_signal_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

} // namespace

Result<StopSignals> StopSignals::start(RunStops stops, std::shared_ptr<ReloadRequests> reloads) {
    const sigset_t set = stop_signal_set();
    if (const int err = pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0)
        return fail(fmt::format("block SIGINT, SIGTERM and SIGHUP failed: {}", std::strerror(err)));
    try {
        return StopSignals(std::jthread(
            [stops = std::move(stops), reloads = std::move(reloads)](std::stop_token done) mutable {
                set_current_thread_name("brackwyn-signals");
                const sigset_t waited = stop_signal_set();
                while (true) {
                    int signal_number = 0;
                    if (sigwait(&waited, &signal_number) != 0) continue;
                    // The destructor's own wake-up, or a signal after the run.
                    if (done.stop_requested()) return;
                    if (signal_number == SIGHUP) {
                        if (reloads) reloads->request();
                        continue;
                    }
                    // The first signal stops the run (unless it is stopping
                    // already); any later one insists.
                    if (!stops.stop.request_stop()) stops.insist.request_stop();
                }
            }));
    } catch (const std::system_error& e) {
        return fail(Error(e.what()).context("spawn signal waiter"));
    }
}

StopSignals::~StopSignals() {
    if (!waiter_.joinable()) return;
    waiter_.request_stop();
    // Wakes the waiter's sigwait: a signal directed at that thread alone.
    pthread_kill(waiter_.native_handle(), SIGTERM);
    waiter_.join();
}

} // namespace zelk
