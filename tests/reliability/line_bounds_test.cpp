// Lines without end against the daemon binary: a command line on the TCP and the Unix-domain
// listener, and a greeting, an EHLO reply and an answer to the final "." from the mail server.
// Each gets its clear answer while the daemon stays up within a small memory, gives its
// descriptors back and delivers the next message, whose long lines stay unbounded.
#include <sys/resource.h>

#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "reliability/reliability_support.hpp"
#include "support/fake_mail_server.hpp"
#include "support/fake_rspamd.hpp"

namespace {

using namespace std::chrono_literals;
using reliability::greeting;
using reliability::scanned;
using reliability::short_message;
using reliability::start_transaction;
using test_support::fake_mail_script;
using test_support::fake_step;
using test_support::line_client;

const std::string forward_failed = "451 Temporary local problem, could not forward email\r\n";

// The most the daemon's peak resident memory may grow while it meets a line without end: the
// bound on a line and the reads around it are a few dozen kilobytes.
constexpr long peak_growth_kb = 16 * 1024;

// Where the line without end comes from.
enum class endless_source { command_line, greeting, ehlo_reply, answer_to_the_final_dot };

struct endless_case {
    const char* name;
    endless_source source;
    bool unix_listener; // the LMTP client connects over the Unix-domain listener
};

// The mail server's script for the connection that carries the faulty message.
fake_mail_script faulty_script(endless_source source) {
    fake_mail_script script;
    if (source == endless_source::greeting) script.greeting = fake_step::endless_line("220 ");
    if (source == endless_source::ehlo_reply)
        script.ehlo = fake_step::endless_line("250-fake.test\r\n250-");
    if (source == endless_source::answer_to_the_final_dot)
        script.message = fake_step::endless_line("250 2.0.0 Ok: queued as ");
    return script;
}

// Limits the address space of process `pid` to its present size and `room_kb` more. Only in a
// build without AddressSanitizer, whose shadow memory reserves terabytes of address space; there
// the peak resident memory is what is checked. Returns whether the limit is in force.
bool limit_address_space(pid_t pid, long room_kb) {
#if defined(__SANITIZE_ADDRESS__)
    (void)pid;
    (void)room_kb;
    return false;
#else
    rlimit limit{};
    if (::prlimit(pid, RLIMIT_AS, nullptr, &limit) != 0) return false;
    const long size_kb = reliability::status_kb(pid, "VmSize");
    limit.rlim_cur = static_cast<rlim_t>(size_kb + room_kb) * 1024;
    return ::prlimit(pid, RLIMIT_AS, &limit, nullptr) == 0;
#endif
}

// The daemon between the two fakes, listening on TCP or on a Unix-domain socket; the mail server
// plays the faulty script on its second connection (the first is the warm-up's).
class EndlessLine : public testing::TestWithParam<endless_case> {
  protected:
    EndlessLine() {
        const endless_source source = GetParam().source;
        mail_.set_script_chooser([source](std::size_t connection) {
            return connection == 1 ? faulty_script(source) : fake_mail_script();
        });
        reliability::raise_descriptor_limit(1024);
        port_ = test_support::free_tcp_port();
        std::string config =
            reliability::tcp_config(port_, rspamd_.port(), mail_.port(), 120, "info");
        if (GetParam().unix_listener) {
            config = reliability::on_unix_listener(config, port_, sockets_.file("lmtp.sock"));
        }
        daemon_ = std::make_unique<reliability::daemon_run>(config);
    }

    // A new LMTP client on the daemon's listener.
    std::unique_ptr<line_client> connect() const {
        if (GetParam().unix_listener)
            return std::make_unique<line_client>(sockets_.file("lmtp.sock"));
        return std::make_unique<line_client>(port_);
    }

    // Sends transaction `id` with `message` on a new connection; the daemon's answer to it.
    std::string transaction(const std::string& id, const std::string& message) const {
        auto client = connect();
        if (client->read_line() != greeting) return "no greeting";
        if (!start_transaction(*client, id)) return "no 354";
        client->send(message);
        return client->read_line(30s);
    }

    // Sends a command line without end, as long as the daemon takes it (256 MiB at most); the
    // daemon's answer.
    std::string endless_command_line() const {
        auto client = connect();
        if (client->read_line() != greeting) return "no greeting";
        const std::string chunk(1 << 20, 'x');
        for (int i = 0; i < 256 && client->send(i == 0 ? "LHLO " + chunk : chunk); ++i) {
        }
        const std::string answer = client->read_line();
        if (!client->wait_closed()) return "still open after: " + answer;
        return answer;
    }

    test_support::temp_dir sockets_;
    test_support::fake_rspamd rspamd_;
    test_support::fake_mail_server mail_;
    unsigned short port_ = 0;
    std::unique_ptr<reliability::daemon_run> daemon_;
};

TEST_P(EndlessLine, IsAnsweredClearlyAndTheDaemonServesOnWithinItsMemory) {
    ASSERT_TRUE(daemon_->started()) << daemon_->standard_error();
    const pid_t pid = daemon_->pid();
    const long descriptors = reliability::open_descriptors(pid);
    // The warm-up brings every part of the road into memory (and the resolver's thread).
    ASSERT_EQ(transaction("warm-up", short_message("warm-up")), scanned);
    ASSERT_TRUE(mail_.wait_for_deliveries(1, 10s));
    ASSERT_TRUE(test_support::wait_until(
        [&] { return reliability::open_descriptors(pid) <= descriptors; }));
    const long peak_before_kb = reliability::status_kb(pid, "VmHWM");
    const bool limited = limit_address_space(pid, 256 * 1024);

    const endless_source source = GetParam().source;
    if (source == endless_source::command_line) {
        EXPECT_EQ(endless_command_line(), "500 5.5.2 Line too long\r\n");
        EXPECT_TRUE(test_support::wait_until(
            [&] { return daemon_->log_count("Command line longer than 4096 bytes") == 1; }));
    } else {
        EXPECT_EQ(transaction("faulty", short_message("faulty")), forward_failed);
        EXPECT_EQ(daemon_->log_count("[error] SMTP Client (TCP) read failed: reply line longer "
                                     "than 4096 bytes"),
                  1);
    }
    EXPECT_TRUE(daemon_->alive()) << daemon_->standard_error();
    const long peak_after_kb = reliability::status_kb(pid, "VmHWM");
    EXPECT_LT(peak_after_kb - peak_before_kb, peak_growth_kb);

    // The next message, with a body line of 1 MiB: a line of a message has no bound.
    const std::string long_body_line = std::string(1 << 20, 'b') + "\r\n";
    EXPECT_EQ(transaction("next", "Subject: next\r\n\r\n" + long_body_line + ".\r\n"), scanned);
    // The smtpd that answered the final "." without end had the message: it counts.
    const std::size_t before_next = source == endless_source::answer_to_the_final_dot ? 2 : 1;
    ASSERT_TRUE(mail_.wait_for_deliveries(before_next + 1, 10s));
    const auto deliveries = mail_.deliveries();
    ASSERT_EQ(deliveries.size(), before_next + 1);
    EXPECT_EQ(deliveries.back().data, "Subject: next\r\n\r\n" + long_body_line);
    EXPECT_TRUE(test_support::wait_until([&] {
        return reliability::open_descriptors(pid) <= descriptors;
    })) << reliability::open_descriptors(pid)
        << " descriptors open, " << descriptors << " before";
    std::cout << "[ bounds   ] " << GetParam().name << ": peak resident " << peak_before_kb
              << " kB before, " << peak_after_kb << " kB after"
              << (limited ? ", under an address-space limit of its size and 256 MiB" : "") << "\n";
    daemon_->stop();
}

INSTANTIATE_TEST_SUITE_P(
    Sources, EndlessLine,
    testing::Values(endless_case{"command_line_tcp", endless_source::command_line, false},
                    endless_case{"command_line_unix", endless_source::command_line, true},
                    endless_case{"greeting", endless_source::greeting, false},
                    endless_case{"ehlo_reply", endless_source::ehlo_reply, false},
                    endless_case{"answer_to_the_final_dot", endless_source::answer_to_the_final_dot,
                                 false}),
    [](const testing::TestParamInfo<endless_case>& info) { return info.param.name; });

} // namespace
