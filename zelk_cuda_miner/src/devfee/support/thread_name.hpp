#pragma once
// Names the calling thread for debuggers and `top -H`. Linux keeps at most 15
// bytes of a thread name, so longer names are cut there.

#include <string_view>

namespace zelk {

void set_current_thread_name(std::string_view name);

} // namespace zelk
