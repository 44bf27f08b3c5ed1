// The read condition of a bounded command line.
#include "lmtp_server/command_line_bound.hpp"

#include <algorithm>

command_line_end::result_type command_line_end::operator()(iterator begin, iterator end) const {
    const iterator line_feed = std::find(begin, end, '\n');
    if (line_feed != end) return {line_feed + 1, true};
    return {end, buffer_->size() >= command_line_limit};
}
