// The pause and the log throttle of accepts that fail for lack of resources.
#include "lmtp_server/accept_backoff.hpp"

#include <algorithm>
#include <cerrno>
#include <utility>

namespace {

constexpr std::chrono::milliseconds first_pause{100};
constexpr std::chrono::milliseconds longest_pause{1000};
constexpr std::chrono::seconds log_interval{1}; // at most one line per interval

} // namespace

bool is_resource_shortage(const boost::system::error_code& ec) {
    // The accept reports the system's error number; compared as such, without the category's
    // virtual lookup of an equivalent condition.
    if (ec.category() != boost::system::system_category()) return false;
    const int number = ec.value();
    return number == EMFILE || number == ENFILE || number == ENOBUFS || number == ENOMEM;
}

bool is_connection_error(const boost::system::error_code& ec) {
    if (ec.category() != boost::system::system_category()) return false;
    // What accept(2) passes on from the dequeued connection; the pending network errors are
    // those that its manual page says to retry like EAGAIN.
    switch (ec.value()) {
    case ECONNABORTED:
    case ECONNRESET:
    case EPERM:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ETIMEDOUT:
        return true;
    default:
        return false;
    }
}

accept_backoff::step accept_backoff::on_connection_error(clock::time_point now) {
    // The listener dequeued a connection, so it works and resources sufficed: the next failure of
    // another kind starts its pacing afresh. Only the log lines are thinned out.
    on_success();
    return logged_if_due(std::chrono::milliseconds(0), now);
}

accept_backoff::step accept_backoff::on_shortage(clock::time_point now) {
    failing_ = true;
    return paced(now);
}

accept_backoff::step accept_backoff::on_error(clock::time_point now) {
    // An error that repeats (a listener that no longer works) would otherwise be retried as fast
    // as the loop turns.
    if (std::exchange(failing_, true)) return paced(now);
    return logged_if_due(std::chrono::milliseconds(0), now);
}

accept_backoff::step accept_backoff::paced(clock::time_point now) {
    pause_ = pause_.count() == 0 ? first_pause : std::min(pause_ * 2, longest_pause);
    return logged_if_due(pause_, now);
}

accept_backoff::step accept_backoff::logged_if_due(std::chrono::milliseconds pause,
                                                   clock::time_point now) {
    step next{pause};
    if (logged_ && now - last_logged_ < log_interval) {
        ++unlogged_;
        return next;
    }
    next.log = true;
    next.unlogged = unlogged_;
    logged_ = true;
    last_logged_ = now;
    unlogged_ = 0;
    return next;
}

void accept_backoff::on_success() {
    pause_ = std::chrono::milliseconds(0);
    failing_ = false;
}
