// The pacing of failed accepts: which errors count as a lack of resources or as an error of one
// connection, the growing pause and the thinned-out log lines.
#include <cerrno>

#include <chrono>
#include <vector>

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include "lmtp_server/accept_backoff.hpp"

namespace {

using namespace std::chrono_literals;

// An error number as the accept reports it.
boost::system::error_code system_error(int number) {
    return {number, boost::system::system_category()};
}

TEST(ResourceShortage, OnlyDescriptorsBufferSpaceAndMemoryCount) {
    EXPECT_TRUE(is_resource_shortage(boost::asio::error::no_descriptors));
    EXPECT_TRUE(is_resource_shortage(system_error(ENFILE)));
    EXPECT_TRUE(is_resource_shortage(system_error(ENOBUFS)));
    EXPECT_TRUE(is_resource_shortage(system_error(ENOMEM)));
    EXPECT_FALSE(is_resource_shortage(boost::asio::error::connection_aborted));
    EXPECT_FALSE(is_resource_shortage(boost::asio::error::not_connected));
    EXPECT_FALSE(is_resource_shortage(boost::asio::error::operation_aborted));
    EXPECT_FALSE(is_resource_shortage(boost::system::error_code()));
    // The same number in another category is another error.
    EXPECT_FALSE(is_resource_shortage({EMFILE, boost::system::generic_category()}));
}

TEST(ConnectionError, OnlyErrorsOfTheDequeuedConnectionCount) {
    struct error_case {
        const char* name;
        boost::system::error_code ec;
        bool of_one_connection;
    };
    const std::vector<error_case> cases = {
        {"aborted by its peer", boost::asio::error::connection_aborted, true},
        {"reset by its peer", boost::asio::error::connection_reset, true},
        {"refused by a firewall rule", system_error(EPERM), true},
        {"protocol error", system_error(EPROTO), true},
        {"network down", system_error(ENETDOWN), true},
        {"host unreachable", system_error(EHOSTUNREACH), true},
        {"network unreachable", system_error(ENETUNREACH), true},
        {"timed out", system_error(ETIMEDOUT), true},
        {"no descriptors", boost::asio::error::no_descriptors, false},
        {"no memory", system_error(ENOMEM), false},
        {"listener closed", system_error(EBADF), false},
        {"not a listener", system_error(EINVAL), false},
        {"not a stream socket", system_error(EOPNOTSUPP), false},
        {"cancelled", boost::asio::error::operation_aborted, false},
        {"no error", boost::system::error_code(), false},
        {"another category", {EPERM, boost::system::generic_category()}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_connection_error(c.ec), c.of_one_connection) << c.name;
        // No error is both: each kind has its own pacing.
        EXPECT_FALSE(is_connection_error(c.ec) && is_resource_shortage(c.ec)) << c.name;
    }
}

// One failed accept, the time since the first, and what the backoff must answer.
struct shortage {
    std::chrono::milliseconds at;
    std::chrono::milliseconds pause;
    bool log;
    long unlogged;
};

// Reports each of `failures` to `backoff` through `fail`, the times counted from `start`, and
// checks the steps it answers.
void expect_steps(accept_backoff& backoff,
                  accept_backoff::step (accept_backoff::*fail)(accept_backoff::clock::time_point),
                  accept_backoff::clock::time_point start, const std::vector<shortage>& failures) {
    for (const auto& f : failures) {
        SCOPED_TRACE(f.at.count());
        const auto step = (backoff.*fail)(start + f.at);
        EXPECT_EQ(step.pause, f.pause);
        EXPECT_EQ(step.log, f.log);
        EXPECT_EQ(step.unlogged, f.unlogged);
    }
}

TEST(AcceptBackoff, PauseDoublesToASecondAndLinesComeAtMostOnceASecond) {
    // Failures at the pace the pauses set: 100, 200, 400, 800 ms, then a second each.
    const std::vector<shortage> failures = {
        {0ms, 100ms, true, 0},      {100ms, 200ms, false, 0},  {300ms, 400ms, false, 0},
        {700ms, 800ms, false, 0},   {1500ms, 1000ms, true, 3}, {2500ms, 1000ms, true, 0},
        {3000ms, 1000ms, false, 0}, {3600ms, 1000ms, true, 1},
    };
    accept_backoff backoff;
    expect_steps(backoff, &accept_backoff::on_shortage, accept_backoff::clock::now(), failures);
}

TEST(AcceptBackoff, AnotherOutcomeShortensThePauseButNotTheLogInterval) {
    accept_backoff backoff;
    const auto start = accept_backoff::clock::now();
    backoff.on_shortage(start);
    backoff.on_shortage(start + 100ms);
    backoff.on_success(); // an accept went through
    // A server at its limit alternates: the pause starts short again, the lines stay sparse.
    const auto again = backoff.on_shortage(start + 400ms);
    EXPECT_EQ(again.pause, 100ms);
    EXPECT_FALSE(again.log);
    const auto later = backoff.on_shortage(start + 1000ms);
    EXPECT_EQ(later.pause, 200ms);
    EXPECT_TRUE(later.log);
    EXPECT_EQ(later.unlogged, 2);
}

TEST(AcceptBackoff, OtherErrorIsRetriedAtOnceThenPacedWhileItRepeats) {
    accept_backoff backoff;
    const auto start = accept_backoff::clock::now();
    const auto first = backoff.on_error(start);
    EXPECT_EQ(first.pause, 0ms);
    EXPECT_TRUE(first.log);
    // The same error again and again (a listener that no longer works): paced like a shortage,
    // with the lines thinned out.
    const std::vector<shortage> repeats = {
        {1ms, 100ms, false, 0},   {101ms, 200ms, false, 0},  {301ms, 400ms, false, 0},
        {701ms, 800ms, false, 0}, {1501ms, 1000ms, true, 4},
    };
    expect_steps(backoff, &accept_backoff::on_error, start, repeats);
    // After an accept that went through, a single failure is retried at once again.
    backoff.on_success();
    EXPECT_EQ(backoff.on_error(start + 5s).pause, 0ms);
}

TEST(AcceptBackoff, ErrorsOfOneConnectionNeverPauseHoweverManyInARow) {
    accept_backoff backoff;
    const auto start = accept_backoff::clock::now();
    // A burst of aborted connections, each retried at once; one line a second at most.
    const std::vector<shortage> burst = {
        {0ms, 0ms, true, 0},     {1ms, 0ms, false, 0},   {2ms, 0ms, false, 0},
        {3ms, 0ms, false, 0},    {999ms, 0ms, false, 0}, {1000ms, 0ms, true, 4},
        {1001ms, 0ms, false, 0}, {2500ms, 0ms, true, 1},
    };
    expect_steps(backoff, &accept_backoff::on_connection_error, start, burst);
}

TEST(AcceptBackoff, ErrorOfOneConnectionEndsThePacingOfEarlierFailures) {
    accept_backoff backoff;
    const auto start = accept_backoff::clock::now();
    backoff.on_shortage(start);
    backoff.on_shortage(start + 100ms); // paused 200 ms now
    // The listener dequeued a connection: descriptors were there again.
    EXPECT_EQ(backoff.on_connection_error(start + 300ms).pause, 0ms);
    EXPECT_EQ(backoff.on_shortage(start + 301ms).pause, 100ms);
    // Another error after it is retried at once the first time, as after a success.
    backoff.on_connection_error(start + 302ms);
    EXPECT_EQ(backoff.on_error(start + 303ms).pause, 0ms);
    EXPECT_EQ(backoff.on_error(start + 304ms).pause, 100ms);
}

} // namespace
