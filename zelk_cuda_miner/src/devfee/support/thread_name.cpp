#include "devfee/support/thread_name.hpp"

#include <pthread.h>

#include <string>

namespace zelk {

void set_current_thread_name(std::string_view name) {
    const std::string cut(name.substr(0, 15));
    // Best effort: a name that cannot be set changes nothing else.
    (void)pthread_setname_np(pthread_self(), cut.c_str());
}

} // namespace zelk
