// The pacing of an accept loop that has run out of resources: how long to wait before the next
// attempt, and which failures are logged.
#pragma once

#include <chrono>

#include <boost/system/error_code.hpp>

// Whether a failed accept lacks a resource of the process or the system (descriptors, buffer
// space, memory): retrying at once would fail the same way.
bool is_resource_shortage(const boost::system::error_code& ec);

// Whether a failed accept concerns only the connection it dequeued (aborted or reset by its peer,
// refused by a firewall rule, a network error pending on it): the listener itself is sound.
bool is_connection_error(const boost::system::error_code& ec);

// Paces the accepts that fail: a pause of 100 ms that doubles while the failures repeat, up to
// one second, and at most one log line a second. A lack of resources pauses from the first
// failure; an error of one connection never pauses; another error is retried at once the first
// time and paced while it repeats, as the listener may no longer work.
class accept_backoff {
  public:
    using clock = std::chrono::steady_clock;

    // What to do after one failed accept.
    struct step {
        std::chrono::milliseconds pause; // before the next accept
        bool log = false;                // this failure is logged
        long unlogged = 0;               // failures not logged since the previous line, if logged
    };

    // One more accept failed for lack of resources, at `now`.
    step on_shortage(clock::time_point now);
    // One more accept failed for a reason that concerns its connection only, at `now`: retried at
    // once, and the accept counts as one that went through.
    step on_connection_error(clock::time_point now);
    // One more accept failed for another reason, at `now`.
    step on_error(clock::time_point now);
    // An accept succeeded: the next failure pauses briefly again, or not at all.
    void on_success();

  private:
    // The pause after a failure that pauses, and whether it is logged.
    step paced(clock::time_point now);
    // The step with `pause`, logged unless a line went out less than a second before `now`.
    step logged_if_due(std::chrono::milliseconds pause, clock::time_point now);

    std::chrono::milliseconds pause_{0}; // the previous pause; 0 after a success
    bool failing_ = false;               // the previous accept failed
    bool logged_ = false;                // a line was logged at `last_logged_`
    clock::time_point last_logged_;
    long unlogged_ = 0; // failures since that line that were not logged
};
