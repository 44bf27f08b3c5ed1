// The SMTP dialogue of the re-injection client against the scripted fake mail server: the exact
// bytes on the wire, each refusal, multi-line replies and the answer to QUIT.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "smtp_client/delivery_fixture.hpp"
#include "smtp_client/smtp_client_base.hpp"
#include "smtp_client/smtp_dialogue.hpp"
#include "support/end_of_data_bound.hpp"
#include "support/fake_mail_server.hpp"
#include "support/test_env.hpp"

namespace smtp_client_testing {
namespace {

using test_support::fake_mail_script;
using test_support::fake_mail_server;
using test_support::fake_step;
using ::testing::HasSubstr;
using ::testing::Not;

// A script change for one case.
using script_edit = void (*)(fake_mail_script&);

// Each line followed by CRLF, as a client sends its commands.
std::string crlf_lines(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines)
        text += line + "\r\n";
    return text;
}

// XFORWARD data as the LMTP front end stores it for a transaction that carried the command.
XForwardData addr_and_helo() {
    XForwardData xforward;
    xforward.addr = "192.0.2.10";
    xforward.helo = "client.example";
    xforward.has_data = true;
    return xforward;
}

// XFORWARD data with every one of the seven attributes set.
XForwardData all_seven() {
    XForwardData xforward;
    xforward.name = "client.example";
    xforward.addr = "192.0.2.10";
    xforward.port = "4711";
    xforward.proto = "ESMTP";
    xforward.helo = "helo.example";
    xforward.ident = "4Fq2abc";
    xforward.source = "REMOTE";
    xforward.has_data = true;
    return xforward;
}

// XFORWARD data of a transaction that carried the command with no usable value.
XForwardData all_empty() {
    XForwardData xforward;
    xforward.has_data = true;
    return xforward;
}

// Whether any command of the connection is an XFORWARD command.
bool sent_xforward(const test_support::fake_mail_connection& connection) {
    return std::any_of(connection.commands.begin(), connection.commands.end(),
                       [](const std::string& c) { return c.starts_with("XFORWARD"); });
}

// Checks that the last command the client sent on the first connection of `server` begins with
// `last_command`, or that it sent none when that is "".
void expect_last_command(const fake_mail_server& server, const char* last_command) {
    const auto commands = server.connections().at(0).commands;
    if (*last_command == '\0') {
        EXPECT_TRUE(commands.empty());
        return;
    }
    ASSERT_FALSE(commands.empty());
    EXPECT_TRUE(commands.back().starts_with(last_command)) << commands.back();
}

using dialogue_test = delivery_test;

TEST_F(dialogue_test, SendsTheWholeDialogueByteForByte) {
    struct dialogue_case {
        const char* name;
        const char* ehlo;          // the server's EHLO reply
        XForwardData xforward;     // what the transaction carried
        const char* xforward_line; // the command expected on the wire, or nullptr for none
    } cases[] = {
        {"xforward_addr_and_helo", nullptr, addr_and_helo(),
         "XFORWARD ADDR=192.0.2.10 HELO=client.example"},
        {"xforward_all_seven", nullptr, all_seven(),
         "XFORWARD ADDR=192.0.2.10 NAME=client.example PORT=4711 PROTO=ESMTP HELO=helo.example "
         "IDENT=4Fq2abc SOURCE=REMOTE"},
        {"xforward_all_values_empty", nullptr, all_empty(), "XFORWARD"},
        {"server_without_xforward", "250 fake.test\r\n", all_seven(), nullptr},
        {"transaction_without_xforward", nullptr, XForwardData{}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake_mail_script script;
        if (c.ehlo) script.ehlo = c.ehlo;
        fake_mail_server server(script);
        delivery d;
        d.sender = "<sender@example.org>";
        d.recipients = {"<first@example.net>", "<second@example.net>"};
        d.text = "Subject: test\r\n\r\nHello\r\n";
        d.xforward = c.xforward;

        EXPECT_EQ(deliver(tcp_config(server.port()), d), true);

        std::vector<std::string> expected{"EHLO " + ehlo_host_name()};
        if (c.xforward_line) expected.push_back(c.xforward_line);
        for (const char* line : {"MAIL FROM:<sender@example.org>", "RCPT TO:<first@example.net>",
                                 "RCPT TO:<second@example.net>", "DATA"}) {
            expected.push_back(line);
        }
        const auto connections = server.connections();
        ASSERT_EQ(connections.size(), 1u);
        EXPECT_EQ(connections[0].transcript, crlf_lines(expected) +
                                                 "Subject: test\r\n\r\nHello\r\n.\r\n" +
                                                 crlf_lines({"QUIT"}));
        const auto deliveries = server.deliveries();
        ASSERT_EQ(deliveries.size(), 1u);
        EXPECT_EQ(deliveries[0].recipients,
                  (std::vector<std::string>{"<first@example.net>", "<second@example.net>"}));
        if (c.xforward_line) {
            EXPECT_THAT(log(), HasSubstr(std::string("[debug] Sending XFORWARD command: ") +
                                         c.xforward_line + "\n"));
        }
        EXPECT_THAT(log(), Not(HasSubstr("[error]")));
        log_.clear();
    }
}

TEST_F(dialogue_test, FindsXforwardOnAnyLineOfTheEhloReply) {
    struct ehlo_case {
        const char* name;
        const char* ehlo;
        bool detected;
    } cases[] = {
        {"continuation_line", "250-fake.test\r\n250-XFORWARD NAME ADDR\r\n250 SIZE\r\n", true},
        {"last_line", "250-fake.test\r\n250 XFORWARD NAME ADDR\r\n", true},
        {"inside_a_longer_word", "250-fake.test\r\n250-XXFORWARDS\r\n250 SIZE\r\n", true},
        {"lower_case", "250-fake.test\r\n250-xforward name addr\r\n250 SIZE\r\n", false},
        {"one_line_reply", "250 fake.test\r\n", false},
        {"not_announced", "250-fake.test\r\n250-PIPELINING\r\n250 SIZE\r\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake_mail_script script;
        script.ehlo = c.ehlo;
        fake_mail_server server(script);
        delivery d;
        d.xforward = addr_and_helo();

        EXPECT_EQ(deliver(tcp_config(server.port()), d), true);
        EXPECT_EQ(sent_xforward(server.connections().at(0)), c.detected);
    }
}

TEST_F(dialogue_test, PutsEachAddressInOnePairOfBrackets) {
    struct address_case {
        const char* name;
        const char* stored; // the envelope text as the LMTP front end keeps it
        const char* wire;   // what follows the colon on the wire
    } cases[] = {
        {"bare", "user@example.org", "<user@example.org>"},
        {"bracketed", "<user@example.org>", "<user@example.org>"},
        {"bracketed_with_parameters", "<user@example.org> SIZE=1234 BODY=8BITMIME",
         "<user@example.org> SIZE=1234 BODY=8BITMIME"},
        {"null", "<>", "<>"},
        {"empty", "", "<>"},
    };
    fake_mail_server server;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        delivery d;
        d.sender = c.stored;
        d.recipients = {c.stored};

        EXPECT_EQ(deliver(tcp_config(server.port()), d), true);
        const auto commands = server.connections().back().commands;
        EXPECT_THAT(commands, ::testing::Contains(std::string("MAIL FROM:") + c.wire));
        EXPECT_THAT(commands, ::testing::Contains(std::string("RCPT TO:") + c.wire));
    }
}

TEST_F(dialogue_test, DotStuffsTheMessageAndEndsItWithADotLine) {
    struct data_case {
        const char* name;
        const char* text;     // the message as received
        const char* expected; // the bytes after "354", final line included
    } cases[] = {
        {"leading_dots", "Subject: x\r\n\r\n.one\r\n..two\r\nthree\r\n",
         "Subject: x\r\n\r\n..one\r\n...two\r\nthree\r\n.\r\n"},
        {"a_line_of_one_dot", "Subject: x\r\n\r\n.\r\nafter\r\n",
         "Subject: x\r\n\r\n..\r\nafter\r\n.\r\n"},
        {"no_final_line_break", "Subject: x\r\n\r\nlast", "Subject: x\r\n\r\nlast\r\n.\r\n"},
        {"empty_message", "", ".\r\n"},
        {"lf_only_message", "Subject: x\n\tfolded\n\n.one\nlast",
         "Subject: x\r\n\tfolded\r\n\r\n..one\r\nlast\r\n.\r\n"},
        {"bare_cr_kept", "Subject: x\r\n\r\na\rb\r\n", "Subject: x\r\n\r\na\rb\r\n.\r\n"},
        // The fake takes a bare LF as a line end, as many mail servers do: a lone "." after one
        // would end the data there and turn the rest into commands.
        {"smuggled_end_of_data",
         "Subject: x\n\nhello\n.\nMAIL FROM:<evil@example.com>\n.smuggled\n",
         "Subject: x\r\n\r\nhello\r\n..\r\nMAIL FROM:<evil@example.com>\r\n..smuggled\r\n.\r\n"},
    };
    fake_mail_server server;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        delivery d;
        d.text = c.text;

        EXPECT_EQ(deliver(tcp_config(server.port()), d), true);
        const auto connection = server.connections().back();
        EXPECT_EQ(connection.data, c.expected);
        EXPECT_EQ(connection.commands.back(), "QUIT");
        EXPECT_EQ(connection.commands.size(), 5u) << "a line of the message was taken as a command";
    }
    EXPECT_EQ(server.deliveries().size(), std::size(cases));
}

TEST_F(dialogue_test, FailsAtEachRefusedStepWithItsMessage) {
    struct refusal_case {
        const char* name;
        script_edit edit;
        const char* failure;      // the error line
        const char* last_command; // the last command sent, or "" for none
    } cases[] = {
        {"greeting_refused", [](fake_mail_script& s) { s.greeting = "554 go away\r\n"; },
         "Did not receive 220 welcome message", ""},
        {"greeting_empty_line", [](fake_mail_script& s) { s.greeting = "\r\n"; },
         "Did not receive 220 welcome message", ""},
        {"greeting_refused_on_its_last_line",
         [](fake_mail_script& s) { s.greeting = "220-fake.test\r\n554 not now\r\n"; },
         "Did not receive 220 welcome message", ""},
        {"ehlo_refused", [](fake_mail_script& s) { s.ehlo = "502 5.5.1 no\r\n"; }, "EHLO failed",
         "EHLO"},
        {"ehlo_refused_on_its_last_line",
         [](fake_mail_script& s) { s.ehlo = "250-fake.test\r\n550 no\r\n"; }, "EHLO failed",
         "EHLO"},
        {"xforward_refused", [](fake_mail_script& s) { s.xforward = "550 5.7.0 no\r\n"; },
         "XFORWARD failed", "XFORWARD"},
        {"mail_from_refused", [](fake_mail_script& s) { s.mail_from = "550 5.1.0 no\r\n"; },
         "MAIL FROM failed", "MAIL FROM"},
        {"rcpt_to_refused", [](fake_mail_script& s) { s.rcpt_to = "550 5.1.1 unknown\r\n"; },
         "RCPT TO failed", "RCPT TO"},
        {"rcpt_to_answered_251", [](fake_mail_script& s) { s.rcpt_to = "251 forwarded\r\n"; },
         "RCPT TO failed", "RCPT TO"},
        {"rcpt_to_refused_after_a_multi_line_mail_from_reply",
         [](fake_mail_script& s) {
             s.mail_from = "250-2.1.0 first\r\n250 2.1.0 Ok\r\n";
             s.rcpt_to = "550 5.1.1 unknown\r\n";
         },
         "RCPT TO failed", "RCPT TO"},
        {"data_refused", [](fake_mail_script& s) { s.data = "554 5.5.1 no\r\n"; },
         "DATA command failed", "DATA"},
        {"data_answered_250", [](fake_mail_script& s) { s.data = "250 ok\r\n"; },
         "DATA command failed", "DATA"},
        {"message_refused", [](fake_mail_script& s) { s.message = "554 5.7.1 rejected\r\n"; },
         "Failed to send data", "DATA"},
        {"message_refused_on_its_last_line",
         [](fake_mail_script& s) { s.message = "250-2.0.0 looks fine\r\n451 4.3.0 but no\r\n"; },
         "Failed to send data", "DATA"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake_mail_script script;
        c.edit(script);
        fake_mail_server server(script);
        delivery d;
        d.xforward = addr_and_helo();

        EXPECT_EQ(deliver(tcp_config(server.port()), d), false);
        EXPECT_THAT(log(), HasSubstr(std::string("[error] ") + c.failure + "\n"));
        expect_last_command(server, c.last_command);
        EXPECT_TRUE(server.deliveries().empty());
        log_.clear();
    }
}

TEST_F(dialogue_test, SecondRecipientRefusedFailsWithoutData) {
    fake_mail_script script;
    script.rcpt_to_by_index = {"250 2.1.5 Ok\r\n", "550 5.1.1 unknown\r\n"};
    fake_mail_server server(script);
    delivery d;
    d.recipients = {"<first@example.net>", "<second@example.net>"};

    EXPECT_EQ(deliver(tcp_config(server.port()), d), false);
    EXPECT_THAT(log(), HasSubstr("[error] RCPT TO failed\n"));
    const auto commands = server.connections().at(0).commands;
    ASSERT_GE(commands.size(), 2u);
    EXPECT_EQ(commands[commands.size() - 2], "RCPT TO:<first@example.net>");
    EXPECT_EQ(commands.back(), "RCPT TO:<second@example.net>");
}

TEST_F(dialogue_test, NoRecipientFailsAfterMailFrom) {
    fake_mail_server server;
    delivery d;
    d.recipients.clear();

    EXPECT_EQ(deliver(tcp_config(server.port()), d), false);
    EXPECT_THAT(log(), HasSubstr("[error] RCPT TO failed\n"));
    EXPECT_EQ(server.connections().at(0).commands.back(), "MAIL FROM:<sender@example.org>");
}

TEST_F(dialogue_test, ReadsEveryReplyToItsLastLine) {
    struct multi_line_case {
        const char* name;
        script_edit edit;
    } cases[] = {
        {"greeting",
         [](fake_mail_script& s) { s.greeting = "220-fake.test ESMTP\r\n220 ready\r\n"; }},
        {"xforward", [](fake_mail_script& s) { s.xforward = "250-2.0.0 one\r\n250 2.0.0 Ok\r\n"; }},
        {"mail_from", [](fake_mail_script& s) { s.mail_from = "250-2.1.0 a\r\n250 2.1.0 b\r\n"; }},
        {"rcpt_to", [](fake_mail_script& s) { s.rcpt_to = "250-2.1.5 a\r\n250-b\r\n250 c\r\n"; }},
        {"data", [](fake_mail_script& s) { s.data = "354-go on\r\n354 end with .\r\n"; }},
        {"message", [](fake_mail_script& s) { s.message = "250-queued\r\n250 as 4F00D\r\n"; }},
        {"quit", [](fake_mail_script& s) { s.quit = "221-2.0.0 so long\r\n221 2.0.0 Bye\r\n"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake_mail_script script;
        c.edit(script);
        fake_mail_server server(script);
        delivery d;
        d.recipients = {"<first@example.net>", "<second@example.net>"};
        d.xforward = addr_and_helo();

        EXPECT_EQ(deliver(tcp_config(server.port()), d), true);
        const auto commands = server.connections().at(0).commands;
        EXPECT_EQ(commands.size(), 7u); // EHLO, XFORWARD, MAIL FROM, 2 RCPT TO, DATA, QUIT
        EXPECT_THAT(log(), Not(HasSubstr("QUIT failed")));
        log_.clear();
    }
}

TEST_F(dialogue_test, AnyPositiveAnswerToTheFinalDotIsADelivery) {
    for (const char* answer : {"250 2.0.0 Ok: queued\r\n", "251 2.0.0 queued elsewhere\r\n",
                               "299-first\r\n200 ok\r\n"}) {
        SCOPED_TRACE(answer);
        fake_mail_script script;
        script.message = answer;
        fake_mail_server server(script);
        delivery d;

        EXPECT_EQ(deliver(tcp_config(server.port()), d), true);
        EXPECT_EQ(server.connections().at(0).commands.back(), "QUIT");
        EXPECT_THAT(log(), Not(HasSubstr("[error]")));
        log_.clear();
    }
}

TEST_F(dialogue_test, AcceptedMessageIsDeliveredWhateverTheAnswerToQuit) {
    struct quit_case {
        const char* name;
        script_edit edit;
        const char* reason; // logged after "QUIT failed: "; any when null
    } cases[] = {
        {"quit_answered_250", [](fake_mail_script& s) { s.quit = "250 2.0.0 what\r\n"; },
         "250 2.0.0 what"},
        {"quit_refused", [](fake_mail_script& s) { s.quit = "554 5.5.1 no\r\n"; }, "554 5.5.1 no"},
        {"closed_instead_of_answering_quit",
         [](fake_mail_script& s) { s.quit = fake_step::close(); }, "End of file"},
        {"closed_right_after_accepting",
         [](fake_mail_script& s) {
             s.message = fake_step::answer_then_close("250 2.0.0 Ok: queued as 4F00D\r\n");
         },
         nullptr}, // end of file, or a reset after QUIT reached the closed connection
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake_mail_script script;
        c.edit(script);
        fake_mail_server server(script);

        EXPECT_EQ(deliver(tcp_config(server.port()), delivery{}), true);
        const std::string failed = "[warning] QUIT failed: ";
        EXPECT_THAT(log(), HasSubstr(c.reason ? failed + c.reason + "\n" : failed));
        EXPECT_THAT(log(), Not(HasSubstr("[error]")));
        EXPECT_EQ(server.deliveries().size(), 1u);
        log_.clear();
    }
}

// The descriptors this process has open.
long open_descriptors() {
    long count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// The descriptors open once `io_context` has its own (its reactor comes with its first socket).
long descriptors_with_reactor(boost::asio::io_context& io_context) {
    {
        boost::asio::ip::tcp::socket first(io_context);
        first.open(boost::asio::ip::tcp::v4());
    }
    return open_descriptors();
}

// A delivery started on the fixture's loop, with the time its completion came and its flag.
struct timed_delivery {
    std::weak_ptr<::delivery> client;
    std::optional<bool> delivered;
    std::chrono::steady_clock::duration took{}; // from the start to the completion
};

// Starts `d` with `config`, its data received `received_ago` before; the completion records its
// flag and its time and stops the loop.
std::shared_ptr<timed_delivery> start_timed(boost::asio::io_context& io_context,
                                            const Config& config, const delivery& d,
                                            std::chrono::seconds received_ago = 0s) {
    auto outcome = std::make_shared<timed_delivery>();
    const auto start = std::chrono::steady_clock::now();
    outcome->client = send_email(
        io_context, config, d.sender, d.recipients, MailData::from_raw(std::string(d.text)),
        d.xforward, start - received_ago, [&io_context, outcome, start](bool delivered) {
            outcome->delivered = delivered;
            outcome->took = std::chrono::steady_clock::now() - start;
            io_context.stop();
        });
    return outcome;
}

TEST_F(dialogue_test, SuccessComesAtTheAnswerToTheFinalDotAndQuitIsStillAnswered) {
    fake_mail_script script;
    script.quit = fake_step::delayed("221 2.0.0 Bye\r\n", 4s); // within the wait for it
    fake_mail_server server(script);
    const auto outcome = start_timed(io_context_, tcp_config(server.port()), delivery{});
    run_io();
    EXPECT_EQ(outcome->delivered, true);
    EXPECT_LT(outcome->took, 500ms) << "the completion waited for the answer to QUIT";
    EXPECT_EQ(server.deliveries().size(), 1u);

    // The client lives on for the answer, logs it and is gone right after it.
    EXPECT_FALSE(outcome->client.expired());
    const auto start = std::chrono::steady_clock::now();
    io_context_.restart();
    io_context_.run_for(8s); // returns when the client is gone
    EXPECT_TRUE(io_context_.stopped());
    EXPECT_GT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_TRUE(outcome->client.expired());
    EXPECT_THAT(log(), HasSubstr("[debug] S: 221 2.0.0 Bye\n"));
    EXPECT_THAT(log(), Not(HasSubstr("QUIT failed")));
    EXPECT_TRUE(server.wait_for_closed(1, 2s));
    EXPECT_EQ(server.connections().at(0).commands.back(), "QUIT");
}

TEST_F(dialogue_test, QuitNeverAnsweredHoldsNoDescriptorAfterTheBoundedWait) {
    fake_mail_script script;
    script.quit = fake_step::silence();
    fake_mail_server server(script);
    const long before = descriptors_with_reactor(io_context_);
    const auto outcome = start_timed(io_context_, tcp_config(server.port()), delivery{});
    run_io();
    EXPECT_EQ(outcome->delivered, true);
    EXPECT_LT(outcome->took, 500ms);

    const auto start = std::chrono::steady_clock::now();
    io_context_.restart();
    io_context_.run_for(quit_answer_wait + 3s); // returns when the client is gone
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(io_context_.stopped()) << "the client still waits for the answer to QUIT";
    EXPECT_GT(waited, quit_answer_wait - 1s);
    EXPECT_LT(waited, quit_answer_wait + 1s);
    EXPECT_TRUE(outcome->client.expired());
    EXPECT_THAT(log(), HasSubstr("[warning] QUIT failed: no answer within " +
                                 std::to_string(quit_answer_wait.count()) + " seconds\n"));
    EXPECT_THAT(log(), Not(HasSubstr("[error]")));
    EXPECT_TRUE(server.wait_for_closed(1, 2s)) << "the client did not close its connection";
    // The fake closes its side once it has seen the client's close.
    test_support::wait_until([&] { return open_descriptors() == before; }, 2s);
    EXPECT_EQ(open_descriptors(), before) << "descriptors open after the delivery";
    EXPECT_EQ(server.deliveries().size(), 1u);
}

TEST_F(dialogue_test, FinalDotUnansweredFailsAtTheBoundCountedFromTheDataReceipt) {
    fake_mail_script script;
    script.message = fake_step::silence();
    fake_mail_server server(script);
    const long before = descriptors_with_reactor(io_context_);
    // The data came long ago: the bound is a second away when the dialogue begins, and all of
    // it may be used before the final ".".
    test_support::scoped_end_of_data_bound whole_bound({end_of_data_answer_wait, 0s});
    const auto outcome = start_timed(io_context_, tcp_config(server.port()), delivery{},
                                     end_of_data_answer_wait - 1s);
    run_io();
    EXPECT_EQ(outcome->delivered, false);
    EXPECT_GT(outcome->took, 500ms);
    EXPECT_LT(outcome->took, 3s);
    EXPECT_THAT(log(), HasSubstr("[warning] SMTP Client (TCP) the mail server did not answer the "
                                 "end of the data within 540 seconds: the message may have been "
                                 "queued there and will be sent again\n"));
    EXPECT_THAT(log(), Not(HasSubstr("[error]")));
    EXPECT_THAT(log(), Not(HasSubstr("QUIT")));
    ASSERT_TRUE(server.wait_for_closed(1, 5s)) << "the connection stays open past the bound";
    EXPECT_TRUE(server.connections().at(0).data.ends_with("\r\n.\r\n"));
    io_context_.restart();
    io_context_.run_for(2s); // returns at once when nothing is left
    EXPECT_TRUE(outcome->client.expired());
    test_support::wait_until([&] { return open_descriptors() == before; }, 2s);
    EXPECT_EQ(open_descriptors(), before) << "descriptors open after the bound";
}

TEST_F(dialogue_test, LateAnswerToTheFinalDotWithinTheBoundIsADelivery) {
    fake_mail_script script;
    script.message = fake_step::delayed("250 2.0.0 Ok: queued as 4F00D\r\n", 2s);
    fake_mail_server server(script);
    const auto outcome = start_timed(io_context_, tcp_config(server.port()), delivery{});
    run_io();
    EXPECT_EQ(outcome->delivered, true);
    EXPECT_GT(outcome->took, 1500ms);
    EXPECT_EQ(server.deliveries().size(), 1u);
    EXPECT_THAT(log(), Not(HasSubstr("did not answer")));
}

// A delivery that reaches its final "." when too little is left of the bound on its answer.
struct late_end_case {
    const char* name;
    std::chrono::seconds received_ago; // the end of the LMTP data, before the delivery starts
    script_edit edit;                  // makes the mail server slow somewhere before the "."
    std::size_t body_bytes;            // the size of the message's body
    bool over_unix;                    // a Unix-domain socket, whose buffer a large message fills
};

const late_end_case late_end_cases[] = {
    // The bound passes while the recipient waits for its answer; the message is not begun.
    {"BoundPassedBeforeTheData", end_of_data_answer_wait - 1s,
     [](fake_mail_script& s) {
         s.rcpt_to.delay = 1500ms;
         s.message.delay = 300ms; // were the "." written, its answer would come after the bound
     },
     100, false},
    // Less than the margin is left from the start.
    {"MarginGoneAtTheStart", end_of_data_answer_wait - end_of_data_answer_margin + 1s,
     [](fake_mail_script&) {}, 100, false},
    // The margin is reached while the message is written, the mail server reading slowly.
    {"MarginReachedWhileTheMessageIsWritten",
     end_of_data_answer_wait - end_of_data_answer_margin - 1s,
     [](fake_mail_script& s) { s.data_pause = 1500ms; }, 2 << 20, true},
};

TEST_F(dialogue_test, FinalDotIsNotWrittenTooLateForItsAnswer) {
    for (const auto& c : late_end_cases) {
        SCOPED_TRACE(c.name);
        test_support::temp_dir dir;
        fake_mail_script script;
        c.edit(script);
        fake_mail_server server(script, dir.file("mx.sock"));
        delivery d;
        d.text = "Subject: late\r\n\r\n";
        while (d.text.size() < c.body_bytes)
            d.text += std::string(98, 'b') + "\r\n";
        const Config config =
            c.over_unix ? unix_config(server.socket_path()) : tcp_config(server.port());
        const auto outcome = start_timed(io_context_, config, d, c.received_ago);
        run_io();
        EXPECT_EQ(outcome->delivered, false);
        ASSERT_TRUE(server.wait_for_closed(1, 5s));
        const auto connection = server.connections().at(0);
        EXPECT_FALSE(connection.data.ends_with("\r\n.\r\n")) << "the final \".\" was written";
        EXPECT_EQ(connection.data.empty(), c.body_bytes < 1000) << "the message was begun";
        EXPECT_EQ(connection.commands.back(), "DATA");
        EXPECT_TRUE(server.deliveries().empty());
        EXPECT_THAT(log(), HasSubstr("[warning] SMTP Client (" +
                                     std::string(c.over_unix ? "Unix" : "TCP") +
                                     ") final \".\" not sent: less than 60 of the 540 seconds "
                                     "from the end of the LMTP data are left for the mail server "
                                     "to answer it; the message is not delivered and will be "
                                     "sent again\n"));
        EXPECT_THAT(log(), Not(HasSubstr("[error]")));
        io_context_.restart();
        io_context_.run_for(2s); // returns at once when nothing is left
        EXPECT_TRUE(outcome->client.expired());
        io_context_.restart();
        log_.clear();
    }
}

TEST_F(dialogue_test, AbandonSaysWhetherTheFinalDotCanStillBeHeld) {
    // The give-up comes one completion later each time, through the whole dialogue; in some of
    // these steps the "." has been handed to the socket while the completion saying so has not
    // run yet. Given up means no "." at the mail server; not given up means the delivery runs
    // to its outcome.
    std::size_t given_up = 0;
    std::size_t held_before_the_outcome = 0;
    std::size_t held_on = 0;
    for (std::size_t steps = 0;; ++steps) {
        SCOPED_TRACE(steps);
        fake_mail_server server;
        std::optional<bool> delivered;
        const auto client = send_email(
            io_context_, tcp_config(server.port()), "<a@example.org>", {"<b@example.org>"},
            MailData::from_raw("Subject: x\r\n\r\nbody\r\n"), XForwardData{},
            std::chrono::steady_clock::now(), [&delivered](bool result) { delivered = result; });
        for (std::size_t i = 0; i < steps && io_context_.run_one_for(2s) > 0; ++i) {
        }
        const bool reported = delivered.has_value();
        const bool ended = client.expired();
        const bool abandoned = !ended && client.lock()->abandon();
        io_context_.run_for(3s); // returns as soon as the client is gone
        io_context_.restart();
        // Given up before its connection stood, a delivery leaves none at the mail server.
        const bool connected = server.wait_for_closed(1, abandoned ? 1s : 5s);
        const auto connections = server.connections();
        const bool dot_out = connected && connections[0].data.ends_with("\r\n.\r\n");
        EXPECT_EQ(server.deliveries().size(), dot_out ? 1u : 0u);
        if (abandoned) {
            ++given_up;
            EXPECT_EQ(delivered, false);
            EXPECT_FALSE(dot_out);
        } else {
            ++held_on;
            if (!reported) ++held_before_the_outcome;
            EXPECT_EQ(delivered, true);
            EXPECT_TRUE(dot_out);
        }
        if (ended) break; // the delivery was over before the give-up
    }
    // The same turn made certain, whatever the timing of the steps above: the mail server answers
    // the "." only after a while, and the give-up comes as soon as the "." has reached it, before
    // or after the write's completion has run.
    {
        fake_mail_script slow_answer;
        slow_answer.message = fake_step::delayed("250 2.0.0 Ok: queued as 4F00D\r\n", 3s);
        fake_mail_server server(slow_answer);
        std::optional<bool> delivered;
        const auto client = send_email(
            io_context_, tcp_config(server.port()), "<a@example.org>", {"<b@example.org>"},
            MailData::from_raw("Subject: x\r\n\r\nbody\r\n"), XForwardData{},
            std::chrono::steady_clock::now(), [&delivered](bool result) { delivered = result; });
        const auto dot_received = [&server] {
            const auto connections = server.connections();
            return !connections.empty() && connections[0].data.ends_with("\r\n.\r\n");
        };
        ASSERT_TRUE(test_support::wait_until([&] {
            io_context_.poll();
            return dot_received();
        }));
        const bool reported = delivered.has_value();
        const bool abandoned = client.lock()->abandon();
        EXPECT_FALSE(reported);
        EXPECT_FALSE(abandoned) << "given up with its \".\" at the mail server";
        if (!abandoned) ++held_on;
        if (!abandoned && !reported) ++held_before_the_outcome;
        io_context_.run_for(10s); // returns as soon as the client is gone
        io_context_.restart();
        EXPECT_EQ(delivered, true);
        EXPECT_EQ(server.deliveries().size(), 1u);
    }
    std::cout << "[ figures  ] given up " << given_up << " times, no \".\" at the mail server; "
              << "not given up " << held_on << " times, each delivered, " << held_before_the_outcome
              << " of them before the outcome was reported\n";
    EXPECT_GT(given_up, 0u);
    EXPECT_GT(held_before_the_outcome, 0u);
}

TEST_F(dialogue_test, TakesALineAlreadyReceivedWithoutWaiting) {
    fake_mail_script script;
    script.greeting = "220 fake.test ESMTP\r\n250 fake.test\r\n";
    script.ehlo = fake_step::silence(); // the line after the greeting answers EHLO
    fake_mail_server server(script);
    delivery d;
    d.xforward = addr_and_helo();

    EXPECT_EQ(deliver(tcp_config(server.port()), d), true);
    const auto commands = server.connections().at(0).commands;
    ASSERT_EQ(commands.size(), 5u);
    EXPECT_TRUE(commands[0].starts_with("EHLO "));
    EXPECT_EQ(commands[1], "MAIL FROM:<sender@example.org>");
}

TEST_F(dialogue_test, TakesRepliesEndingInLineFeedOrBlanksAlike) {
    fake_mail_script script;
    script.greeting = "220 fake.test ESMTP\n";
    script.ehlo = "250-fake.test\n250-XFORWARD ADDR HELO  \n250 SIZE\t\n";
    script.xforward = "250 Ok \n";
    script.mail_from = "250 Ok\n";
    script.rcpt_to = "250 Ok \r\n";
    script.data = "354 go\n";
    script.message = "250 queued\n";
    script.quit = "221 Bye\n";
    fake_mail_server server(script);
    delivery d;
    d.xforward = addr_and_helo();

    EXPECT_EQ(deliver(tcp_config(server.port()), d), true);
    EXPECT_TRUE(sent_xforward(server.connections().at(0)));
    EXPECT_THAT(log(), HasSubstr("[debug] S: 250-XFORWARD ADDR HELO\n"));
    EXPECT_THAT(log(), Not(HasSubstr("QUIT failed")));
}

TEST_F(dialogue_test, ReplyLineUpToTheBoundIsTakenOneLongerFailsTheRead) {
    // Reply lines of the bound's length with their CRLF, and one byte more: in the greeting, on
    // a continuation line of the EHLO reply, and in the answer to the final ".".
    const auto line_of = [](const std::string& start, std::size_t length) {
        return start + std::string(length - start.size() - 2, 'x') + "\r\n";
    };
    struct bound_case {
        const char* name;
        void (*edit)(fake_mail_script&, const std::string& line);
        const char* start;
    } cases[] = {
        {"greeting", [](fake_mail_script& s, const std::string& l) { s.greeting = l; }, "220 "},
        {"ehlo_continuation",
         [](fake_mail_script& s, const std::string& l) { s.ehlo = l + "250 8BITMIME\r\n"; },
         "250-"},
        {"answer_to_the_final_dot",
         [](fake_mail_script& s, const std::string& l) { s.message = l; }, "250 "},
    };
    for (const auto& c : cases) {
        for (const std::size_t length : {reply_line_limit, reply_line_limit + 1}) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(length));
            fake_mail_script script;
            c.edit(script, line_of(c.start, length));
            fake_mail_server server(script);
            const bool within = length <= reply_line_limit;

            EXPECT_EQ(deliver(tcp_config(server.port()), delivery()), within);
            EXPECT_EQ(log().find("read failed: reply line longer than 4096 bytes") ==
                          std::string::npos,
                      within);
            log_.clear();
        }
    }
}

TEST_F(dialogue_test, EndlessReplyLineFailsTheDeliveryAndClosesTheConnection) {
    struct endless_case {
        const char* name;
        void (*edit)(fake_mail_script&);
        bool unix_socket;
        const char* last_command; // the last command sent, or "" for none
    } cases[] = {
        {"greeting", [](fake_mail_script& s) { s.greeting = fake_step::endless_line("220 "); },
         false, ""},
        {"greeting_unix", [](fake_mail_script& s) { s.greeting = fake_step::endless_line("220 "); },
         true, ""},
        {"ehlo_reply",
         [](fake_mail_script& s) { s.ehlo = fake_step::endless_line("250-fake.test\r\n250-"); },
         false, "EHLO"},
        {"answer_to_the_final_dot",
         [](fake_mail_script& s) { s.message = fake_step::endless_line("250 2.0.0 Ok: "); }, false,
         "DATA"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::temp_dir dir;
        fake_mail_server server(fake_mail_script(), dir.file("smtp.sock"));
        server.set_script([&] {
            fake_mail_script script;
            c.edit(script);
            return script;
        }());
        const Config config =
            c.unix_socket ? unix_config(server.socket_path()) : tcp_config(server.port());

        EXPECT_EQ(deliver(config, delivery()), false);
        EXPECT_THAT(log(), HasSubstr(std::string("[error] SMTP Client (") +
                                     (c.unix_socket ? "Unix" : "TCP") +
                                     ") read failed: reply line longer than 4096 bytes\n"));
        // The client closed the connection: the fake's endless write ended.
        EXPECT_TRUE(server.wait_for_closed(1, 5s));
        expect_last_command(server, c.last_command);
        log_.clear();
    }
}

} // namespace
} // namespace smtp_client_testing
