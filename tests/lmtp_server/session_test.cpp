// The LMTP dialogue over loopback TCP and a Unix-domain socket, with no scanner or mail server:
// greeting, session ids, commands and their replies, pipelining, XFORWARD, the idle time-out;
// then the session's end against peers that stall: a scan pending at the stop, a slow QUIT.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lmtp_server/session_counter.hpp"
#include "session_harness.hpp"
#include "support/fake_mail_server.hpp"
#include "support/fake_rspamd.hpp"
#include "support/loop_watchdog.hpp"
#include "support/test_env.hpp"

namespace {

using namespace lmtp_test;
using tcp = asio::ip::tcp;
using local = asio::local::stream_protocol;
using spdlog::level::level_enum;

const std::vector<std::string> lhlo_lines = {"250-localhost",
                                             "250-PIPELINING",
                                             "250-8BITMIME",
                                             "250-SMTPUTF8",
                                             "250-XFORWARD NAME ADDR PORT PROTO HELO IDENT SOURCE",
                                             "250 OK"};

// The loopback endpoint on a free port.
tcp::endpoint loopback() {
    return {asio::ip::make_address("127.0.0.1"), 0};
}

// A configuration whose sessions time out after `seconds`.
Config with_timeout(int seconds) {
    Config config = test_config();
    config.timeout_seconds = seconds;
    return config;
}

// A TCP server that runs from the start, with the log captured.
class TcpSession : public testing::Test {
  protected:
    explicit TcpSession(Config config = test_config()) : harness_(loopback(), std::move(config)) {
        harness_.start();
    }

    lmtp_client<tcp> connect() { return lmtp_client<tcp>(harness_.endpoint()); }

    log_capture log_;
    server_harness<tcp> harness_;
};

TEST_F(TcpSession, GreetsAndLogsConsecutiveIdsWithThePeerAddress) {
    const std::uint64_t first = session_counter.load();
    auto client = connect();
    EXPECT_EQ(client.greeting(), "220 localhost LMTP server ready");
    auto second = connect();
    EXPECT_EQ(second.greeting(), "220 localhost LMTP server ready");
    EXPECT_TRUE(log_.has(level_enum::info,
                         fmt::format("Starting LMTP session [{:016x}] from 127.0.0.1", first)));
    EXPECT_TRUE(log_.has(level_enum::info,
                         fmt::format("Starting LMTP session [{:016x}] from 127.0.0.1", first + 1)));
}

TEST_F(TcpSession, LhloInLowerCaseGetsTheSixLines) {
    auto client = connect();
    client.greeting();
    client.send("lhlo mx.example.org\r\n");
    EXPECT_EQ(client.read_lines(6), lhlo_lines);
    client.send("LHLO\r\n");
    EXPECT_EQ(client.read_lines(6), lhlo_lines);
}

TEST_F(TcpSession, PipelinedCommandsAreAnsweredOneByOneInOrder) {
    auto client = connect();
    client.greeting();
    client.send("EHLO mx\r\nHELO mx\r\nNOOP\r\n\r\nVRFY a\r\nMAIL FROM <a@example.org>\r\n"
                "MAIL FROM:<a@example.org> BODY=8BITMIME\r\nrcpt to:<b@example.org>\r\n"
                "RCPT TO:<b@example.org>\r\nXFORWARD NAME=mx\r\nRSET\r\nDATA\r\n");
    const std::vector<std::string> expected = {
        "502 Command not implemented",
        "502 Command not implemented",
        "502 Command not implemented",
        "502 Command not implemented",
        "502 Command not implemented",
        "502 Command not implemented",
        "250 OK",
        "250 OK",
        "250 OK",
        "250 OK",
        "250 OK",
        "354 End data with <CR><LF>.<CR><LF>",
    };
    EXPECT_EQ(client.read_lines(expected.size()), expected);
    EXPECT_EQ(client.read_line(200ms), timed_out);
}

TEST_F(TcpSession, CommandsBehindRsetAndQuitInOnePacket) {
    auto client = connect();
    client.greeting();
    client.send("LHLO mx\r\nMAIL FROM:<a@example.org>\r\nRSET\r\nRCPT TO:<b@example.org>\r\n"
                "QUIT\r\nNOOP\r\n");
    EXPECT_EQ(client.read_lines(6), lhlo_lines);
    EXPECT_EQ(client.read_lines(4),
              (std::vector<std::string>{"250 OK", "250 OK", "250 OK", "221 Bye"}));
    EXPECT_TRUE(client.at_end());
}

TEST_F(TcpSession, QuitClosesAfterTheReply) {
    auto client = connect();
    client.greeting();
    client.send("QUIT\r\nNOOP\r\n");
    EXPECT_EQ(client.read_line(), "221 Bye");
    EXPECT_TRUE(client.at_end()) << "a command after QUIT was answered";
    const std::string id = fmt::format("{:016x}", session_counter.load() - 1);
    EXPECT_TRUE(log_.wait_for(level_enum::debug, "[" + id + "] Stopping session"));
}

TEST_F(TcpSession, XforwardLogsUnknownNamesAndTheCapturedValues) {
    auto client = connect();
    client.greeting();
    const std::string id = fmt::format("{:016x}", session_counter.load() - 1);
    EXPECT_EQ(client.command("XFORWARD NAME=mx.example.org ADDR=192.0.2.10 HELO=[UNAVAILABLE] "
                             "name=x junk IDENT=[TEMPUNAVAIL]"),
              "250 OK");
    EXPECT_EQ(client.command("XFORWARD HELO=client.example IDENT=4QzV1"), "250 OK");
    EXPECT_TRUE(log_.has(level_enum::warn, "[" + id + "] Unknown XFORWARD parameter: name"));
    EXPECT_EQ(log_.count(level_enum::warn, "[" + id + "] Unknown XFORWARD parameter: name"), 1u);
    EXPECT_TRUE(log_.has(level_enum::info, "[" + id +
                                               "] XFORWARD data received - ADDR: 192.0.2.10, "
                                               "NAME: mx.example.org, HELO: , IDENT: "));
    EXPECT_TRUE(log_.has(level_enum::info,
                         "[" + id +
                             "] XFORWARD data received - ADDR: 192.0.2.10, NAME: mx.example.org, "
                             "HELO: client.example, IDENT: 4QzV1"));
}

TEST_F(TcpSession, ClientClosingInTheMiddleOfALineEndsTheSession) {
    auto client = connect();
    client.greeting();
    client.send("LHLO mx");
    client.shutdown_send();
    EXPECT_TRUE(client.at_end());
    const std::string id = fmt::format("{:016x}", session_counter.load() - 1);
    EXPECT_TRUE(log_.wait_for(level_enum::info, "[" + id + "] Client disconnected (EOF)"));
    EXPECT_FALSE(log_.contains("Command: LHLO"));
}

TEST_F(TcpSession, CommandLineUpToTheBoundIsTakenOneLongerEndsTheSession) {
    struct bound_case {
        const char* name;
        std::string line; // with its line end
        bool taken;
    };
    const std::vector<bound_case> cases = {
        {"crlf_at_the_bound", std::string(4094, 'x') + "\r\n", true},
        {"crlf_one_over", std::string(4095, 'x') + "\r\n", false},
        {"lf_at_the_bound", std::string(4095, 'x') + "\n", true},
        {"lf_one_over", std::string(4096, 'x') + "\n", false},
        {"mail_from_one_over", "MAIL FROM:<" + std::string(4083, 'a') + ">\r\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = connect();
        client.greeting();
        const std::string id = fmt::format("{:016x}", session_counter.load() - 1);
        // Behind a command in the same packet, as a pipelining client sends it.
        client.send("RSET\r\n" + c.line + "RSET\r\n");
        EXPECT_EQ(client.read_line(), "250 OK");
        const std::string warning =
            "[" + id + "] Command line longer than 4096 bytes, session ended";
        if (c.taken) {
            EXPECT_EQ(client.read_line(), "502 Command not implemented");
            EXPECT_EQ(client.read_line(), "250 OK");
            EXPECT_EQ(client.command("QUIT"), "221 Bye");
        } else {
            EXPECT_EQ(client.read_line(), "500 5.5.2 Line too long");
            EXPECT_TRUE(log_.wait_for(level_enum::warn, warning));
        }
        EXPECT_TRUE(client.at_end());
        EXPECT_EQ(log_.count(level_enum::warn, warning), c.taken ? 0u : 1u);
    }
}

// Sends a command line of 1 MiB without a line feed to the session of `harness` while another
// session does its work: the first is refused and closed, with one log line, the other served.
template <class Protocol>
void expect_endless_line_refused(server_harness<Protocol>& harness, const log_capture& log) {
    lmtp_client<Protocol> other(harness.endpoint());
    other.greeting();
    test_support::line_client endless(client_target(harness.endpoint()));
    ASSERT_EQ(endless.read_line(), "220 localhost LMTP server ready\r\n");
    const std::string id = fmt::format("{:016x}", session_counter.load() - 1);
    // Sent whole or cut off by the session's close; the answer came before the close.
    endless.send("LHLO " + std::string(1 << 20, 'x'));
    EXPECT_EQ(endless.read_line(), "500 5.5.2 Line too long\r\n");
    EXPECT_TRUE(endless.wait_closed());
    EXPECT_EQ(log.count(level_enum::warn,
                        "[" + id + "] Command line longer than 4096 bytes, session ended"),
              1u);
    EXPECT_EQ(other.command("LHLO mx"), "250-localhost");
    EXPECT_EQ(other.read_lines(5).back(), "250 OK");
    EXPECT_EQ(other.command("QUIT"), "221 Bye");
}

TEST_F(TcpSession, EndlessCommandLineIsRefusedAndOthersAreServed) {
    expect_endless_line_refused(harness_, log_);
}

// A connected IPv4 socket of this process: its descriptor, its own port and its peer's.
struct connected_socket {
    int fd;
    unsigned short self_port;
    unsigned short peer_port;
};

// The connected IPv4 sockets of this process.
std::vector<connected_socket> connected_sockets() {
    std::vector<connected_socket> sockets;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_in peer{};
        sockaddr_in self{};
        socklen_t length = sizeof(peer);
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
        length = sizeof(self);
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&self), &length) != 0) continue;
        if (peer.sin_family != AF_INET) continue;
        sockets.push_back({fd, ntohs(self.sin_port), ntohs(peer.sin_port)});
    }
    return sockets;
}

// The socket of this process whose peer is the client socket `client`, or -1.
int accepted_descriptor(int client) {
    sockaddr_in client_self{};
    sockaddr_in client_peer{};
    socklen_t client_length = sizeof(client_self);
    getsockname(client, reinterpret_cast<sockaddr*>(&client_self), &client_length);
    client_length = sizeof(client_peer);
    getpeername(client, reinterpret_cast<sockaddr*>(&client_peer), &client_length);
    const auto client_port = ntohs(client_self.sin_port);
    const auto server_port = ntohs(client_peer.sin_port);
    for (const auto& socket : connected_sockets()) {
        if (socket.peer_port == client_port && socket.self_port == server_port) return socket.fd;
    }
    return -1;
}

TEST_F(TcpSession, AcceptedConnectionHasNagleDisabled) {
    auto client = connect();
    client.greeting();
    const int fd = accepted_descriptor(client.descriptor());
    ASSERT_GE(fd, 0);
    int value = 0;
    socklen_t length = sizeof(value);
    ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &length), 0);
    EXPECT_NE(value, 0);
}

// Whether the kernel lists a TCP connection from local port `local` to remote port `remote`; a
// connection reset by its peer is no longer listed.
bool connection_listed(unsigned short local, unsigned short remote) {
    std::istringstream table(test_support::read_file("/proc/net/tcp"));
    std::string line;
    const std::string ports = fmt::format(":{:04X} ", local);
    const std::string peer = fmt::format(":{:04X} ", remote);
    while (std::getline(table, line)) {
        // "sl local_address rem_address ...": the local address's port, then the remote one's.
        const auto at = line.find(ports);
        if (at != std::string::npos && line.find(peer, at + ports.size()) == at + ports.size() + 8)
            return true;
    }
    return false;
}

TEST(AcceptLoop, PeerAddressUnreadableDropsTheConnectionWithoutAnId) {
    log_capture log;
    server_harness<tcp> harness(loopback());
    {
        // Reset by the peer while still in the listen backlog: accepted, but without a peer.
        asio::io_context io_context;
        tcp::socket doomed(io_context);
        doomed.connect(harness.endpoint());
        const auto doomed_port = doomed.local_endpoint().port();
        doomed.set_option(asio::socket_base::linger(true, 0));
        doomed.close();
        ASSERT_TRUE(test_support::wait_until(
            [&] { return !connection_listed(harness.endpoint().port(), doomed_port); }));
    }
    const std::uint64_t next = session_counter.load();
    harness.start();
    ASSERT_TRUE(log.wait_for(level_enum::err, "Accept error: Transport endpoint is not connected"));
    lmtp_client<tcp> client(harness.endpoint());
    EXPECT_EQ(client.greeting(), "220 localhost LMTP server ready");
    EXPECT_TRUE(log.has(level_enum::info,
                        fmt::format("Starting LMTP session [{:016x}] from 127.0.0.1", next)));
    EXPECT_FALSE(log.contains("from local"));
}

// The highest descriptor number this process has open.
int highest_descriptor() {
    int highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        highest = std::max(highest, std::stoi(entry.path().filename().string()));
    }
    return highest;
}

TEST(AcceptLoop, FailedAcceptsAreLoggedAndAcceptingResumes) {
    log_capture log;
    server_harness<tcp> harness(loopback());
    harness.start();
    asio::io_context io_context;
    tcp::socket client(io_context);
    client.open(tcp::v4());
    // The sanitizers' type checks may need a descriptor the first time they meet a type: meet
    // the types of the error's log line now.
    spdlog::info("before exhaustion: {}",
                 boost::system::error_code(EMFILE, boost::system::system_category()).message());
    rlimit original{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
    rlimit exhausted = original;
    exhausted.rlim_cur = static_cast<rlim_t>(highest_descriptor()) + 1;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &exhausted), 0);
    std::vector<int> fillers; // take the free numbers below the limit as well
    for (int fd = dup(0); fd >= 0; fd = dup(0))
        fillers.push_back(fd);
    const std::uint64_t next = session_counter.load();
    client.connect(harness.endpoint());
    const bool logged = log.wait_for(level_enum::err, "Accept error: Too many open files");
    for (const int fd : fillers)
        close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &original), 0);
    EXPECT_TRUE(logged);
    asio::streambuf buffer;
    asio::read_until(client, buffer, "\r\n");
    EXPECT_TRUE(log.wait_for(level_enum::info,
                             fmt::format("Starting LMTP session [{:016x}] from 127.0.0.1", next)));
}

// The server's side of the connection of `client`, with a small send buffer, so that replies the
// client does not read soon hold the session's write.
void shrink_send_buffer(int client) {
    const int fd = accepted_descriptor(client);
    ASSERT_GE(fd, 0);
    const int size = 4096;
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)), 0);
}

// Whether the client reads the replies held up by its own silence once the time-out has come.
struct slow_reader_case {
    const char* name;
    bool reads_after_timeout;
};

// Names the case in test listings.
void PrintTo(const slow_reader_case& c, std::ostream* out) {
    *out << c.name;
}

// An LMTP client on a plain socket with a small receive buffer, talking to a session whose send
// buffer is small too: replies that it does not read hold the session's write.
class RawClient : public testing::Test {
  protected:
    // Connects to `endpoint` and takes the greeting; the session's id is then `id_`.
    void connect(const tcp::endpoint& endpoint) {
        socket_.open(tcp::v4());
        socket_.set_option(asio::socket_base::receive_buffer_size(4096));
        socket_.connect(endpoint);
        ASSERT_EQ(exchange("", 1), "220 localhost LMTP server ready\r\n");
        shrink_send_buffer(socket_.native_handle());
        id_ = fmt::format("{:016x}", session_counter.load() - 1);
    }
    // Sends `commands` and reads `count` reply lines, which it returns joined with their CRLF.
    std::string exchange(const std::string& commands, std::size_t count) {
        asio::write(socket_, asio::buffer(commands));
        std::string replies;
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t length =
                asio::read_until(socket_, asio::dynamic_buffer(pending_), "\r\n");
            replies.append(pending_, 0, length);
            pending_.erase(0, length);
        }
        return replies;
    }
    // Sends a transaction with `recipients` recipients up to the end of its data.
    void send_transaction(std::size_t recipients) {
        exchange("LHLO mx\r\nMAIL FROM:<a@example.org>\r\n", lhlo_lines.size() + 1);
        for (std::size_t i = 0; i < recipients; i += 100) {
            std::string batch;
            for (std::size_t j = i; j < i + 100; ++j)
                batch += "RCPT TO:<b" + std::to_string(j) + "@example.org>\r\n";
            exchange(batch, 100);
        }
        exchange("DATA\r\n", 1);
        asio::write(socket_, asio::buffer(std::string("Subject: x\r\n\r\nbody\r\n.\r\n")));
    }

    asio::io_context io_context_;
    tcp::socket socket_{io_context_};
    std::string pending_; // bytes received and not yet taken as a line
    std::string id_;
};

class SlowReader : public RawClient, public testing::WithParamInterface<slow_reader_case> {};

TEST_P(SlowReader, TimeOutReplyQueuesBehindTheReplyBeingWritten) {
    log_capture log;
    test_support::fake_rspamd rspamd;
    rspamd.push(test_support::rspamd_reply::json(R"({"action":"reject"})"));
    Config config = with_timeout(1);
    config.rspamd_port = rspamd.port();
    server_harness<tcp> harness(loopback(), config);
    harness.start();
    // A client whose rejection of many recipients it reads late.
    connect(harness.endpoint());
    const std::string id = id_;
    constexpr std::size_t recipients = 3000;
    send_transaction(recipients);
    ASSERT_TRUE(log.wait_for(level_enum::warn, "[" + id + "] Session timeout after 1 seconds"));
    if (!GetParam().reads_after_timeout) {
        // Nobody reads: the connection is closed at the next time-out, its write given up.
        EXPECT_TRUE(log.wait_for(level_enum::debug, "[" + id + "] Write operation cancelled"));
        return;
    }
    // The reply arrives whole, then the time-out's, then the end of the stream.
    boost::system::error_code ec;
    asio::read(socket_, asio::dynamic_buffer(pending_), ec);
    EXPECT_EQ(ec, asio::error::eof);
    std::string expected;
    for (std::size_t i = 0; i < recipients; ++i)
        expected += "554 5.7.1 Message rejected due to content policies\r\n";
    expected += "421 4.4.2 Connection timeout\r\n";
    EXPECT_EQ(pending_.size(), expected.size());
    EXPECT_TRUE(pending_ == expected) << "the replies were cut or mixed";
}

INSTANTIATE_TEST_SUITE_P(Readers, SlowReader,
                         testing::Values(slow_reader_case{"ReadsAfterTheTimeOut", true},
                                         slow_reader_case{"NeverReads", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// How the answer to a delivered message is lost: the client resets the connection while the
// answer is being written, or never reads it, so that the close at the time-out cuts it off.
struct lost_answer_case {
    const char* name;
    bool reset; // the client resets the connection; otherwise it only stops reading
};

// Names the case in test listings.
void PrintTo(const lost_answer_case& c, std::ostream* out) {
    *out << c.name;
}

class LostAnswer : public RawClient, public testing::WithParamInterface<lost_answer_case> {};

TEST_P(LostAnswer, ToADeliveredMessageIsLoggedAsACopyToCome) {
    log_capture log;
    test_support::fake_rspamd rspamd;
    test_support::fake_mail_server mail;
    Config config = with_timeout(3);
    config.rspamd_port = rspamd.port();
    config.forward_port = mail.port();
    server_harness<tcp> harness(loopback(), config);
    harness.start();
    connect(harness.endpoint());
    // The answer, a line for each of 1,000 recipients, does not fit into the sockets' buffers.
    send_transaction(1000);
    ASSERT_TRUE(mail.wait_for_deliveries(1, 10s));
    ASSERT_TRUE(log.wait_for(level_enum::info, "[" + id_ + "] Resetting session"));
    if (GetParam().reset) {
        socket_.set_option(asio::socket_base::linger(true, 0));
        socket_.close();
        EXPECT_TRUE(log.wait_for_part("[" + id_ + "] Write error: "));
    } else {
        // Closed at the time-out after the one that ends the session: both 3 s.
        EXPECT_TRUE(
            log.wait_for(level_enum::debug, "[" + id_ + "] Write operation cancelled", 10s));
    }
    const std::string lost =
        "[" + id_ + "] Message delivered after the LMTP client left: the client may send it again";
    EXPECT_TRUE(log.wait_for(level_enum::warn, lost));
    EXPECT_EQ(log.count(level_enum::warn, lost), 1u);
    EXPECT_EQ(mail.deliveries().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Clients, LostAnswer,
                         testing::Values(lost_answer_case{"ResetsTheConnection", true},
                                         lost_answer_case{"NeverReads", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AcceptLoop, ServerGoneBeforeItsCancelledAcceptCompletesAcceptsNoMore) {
    log_capture log;
    asio::io_context io_context;
    auto listener = std::make_unique<server<tcp::acceptor, tcp::socket>>(
        io_context, tcp::acceptor(io_context, loopback()), [] { return test_config(); });
    listener.reset(); // its accept, still pending, completes as cancelled on the next run
    EXPECT_TRUE(test_support::run_with_watchdog(io_context, 5s));
    EXPECT_FALSE(log.contains("Accept error"));
}

// The listening socket of this process bound to `port`, or -1.
int listening_descriptor(unsigned short port) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        int listening = 0;
        socklen_t length = sizeof(listening);
        sockaddr_in self{};
        socklen_t self_length = sizeof(self);
        if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || !listening)
            continue;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&self), &self_length) != 0) continue;
        if (self.sin_family == AF_INET && ntohs(self.sin_port) == port) return fd;
    }
    return -1;
}

TEST(AcceptLoop, ListenerFailingEveryAcceptIsRetriedAtAPace) {
    log_capture log;
    server_harness<tcp> harness(loopback());
    harness.start();
    const int fd = listening_descriptor(harness.endpoint().port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0); // every accept fails at once from now on
    // The second line comes after a second of pauses, with the failures it did not log.
    ASSERT_TRUE(log.wait_for_part("earlier failures not logged)"));
    EXPECT_EQ(log.count(level_enum::err, "Accept error: Invalid argument"), 1u);
    EXPECT_LT(log.lines().size(), 50u) << "failed accepts were retried without a pause";
}

// Sessions whose idle timer runs out after one second.
class ShortTimeout : public TcpSession {
  protected:
    ShortTimeout() : TcpSession(with_timeout(1)) {}
};

TEST_F(ShortTimeout, SilentClientIsTimedOutAndClosed) {
    auto client = connect();
    EXPECT_EQ(client.greeting(), "220 localhost LMTP server ready");
    const std::string id = fmt::format("{:016x}", session_counter.load() - 1);
    EXPECT_EQ(client.read_line(3s), "421 4.4.2 Connection timeout");
    EXPECT_TRUE(client.at_end());
    EXPECT_TRUE(log_.has(level_enum::warn, "[" + id + "] Session timeout after 1 seconds"));
}

TEST_F(ShortTimeout, EveryDataLineRearmsTheTimer) {
    auto client = connect();
    client.greeting();
    EXPECT_EQ(client.command("DATA"), "354 End data with <CR><LF>.<CR><LF>");
    for (int i = 0; i < 5; ++i) {
        client.send("line\r\n");
        EXPECT_EQ(client.read_line(400ms), timed_out);
    }
    EXPECT_EQ(client.read_line(3s), "421 4.4.2 Connection timeout");
}

TEST_F(ShortTimeout, LineTricklingInIsTimedOut) {
    auto client = connect();
    client.greeting();
    client.send("NO");
    EXPECT_EQ(client.read_line(600ms), timed_out);
    client.send("O");
    EXPECT_EQ(client.read_line(3s), "421 4.4.2 Connection timeout");
    EXPECT_TRUE(client.at_end());
}

TEST(ZeroTimeout, GreetsThenTimesOutAtOnce) {
    log_capture log;
    server_harness<tcp> harness(loopback(), with_timeout(0));
    harness.start();
    lmtp_client<tcp> client(harness.endpoint());
    EXPECT_EQ(client.read_lines(2), (std::vector<std::string>{"220 localhost LMTP server ready",
                                                              "421 4.4.2 Connection timeout"}));
    EXPECT_TRUE(client.at_end());
}

// How a client ends its session while the expiry of the idle timer is already due.
struct ending_case {
    const char* name;
    bool quit; // sends QUIT and reads "221 Bye"; otherwise closes its side of the connection
};

// Names the case in test listings.
void PrintTo(const ending_case& c, std::ostream* out) {
    *out << c.name;
}

class IdleTimer : public testing::TestWithParam<ending_case> {};

TEST_P(IdleTimer, SessionEndedWithTheExpiryAlreadyDueStaysQuiet) {
    log_capture log;
    server_harness<tcp> harness(loopback(), with_timeout(1));
    harness.start();
    lmtp_client<tcp> client(harness.endpoint());
    ASSERT_EQ(client.greeting(), "220 localhost LMTP server ready");
    // The timer was armed before the greeting: it is due a second from now at the latest.
    const auto due = std::chrono::steady_clock::now() + 1s;
    // The loop is held until the client has ended and the expiry is due: both are there when it
    // goes on.
    std::promise<void> holding;
    std::promise<void> ended;
    harness.post([&holding, ending = ended.get_future().share(), due] {
        holding.set_value();
        ending.wait();
        std::this_thread::sleep_until(due + 100ms);
    });
    holding.get_future().wait();
    if (GetParam().quit) {
        client.send("QUIT\r\n");
    } else {
        client.shutdown_send();
    }
    ended.set_value();
    if (GetParam().quit) {
        EXPECT_EQ(client.read_line(5s), "221 Bye");
    }
    EXPECT_TRUE(client.at_end());
    // A later session times out after two seconds: a timer that the stopped session had armed
    // again would have run out before it.
    harness.set_config(with_timeout(2));
    lmtp_client<tcp> later(harness.endpoint());
    EXPECT_EQ(later.greeting(), "220 localhost LMTP server ready");
    const std::string later_id = fmt::format("{:016x}", session_counter.load() - 1);
    EXPECT_EQ(later.read_line(5s), "421 4.4.2 Connection timeout");
    EXPECT_TRUE(
        log.wait_for(level_enum::warn, "[" + later_id + "] Session timeout after 2 seconds"));
    const auto lines = log.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                return line.find("Session timeout") != std::string::npos;
                            }),
              1)
        << "the stopped session timed out";
    EXPECT_FALSE(log.contains("Write error"));
    EXPECT_TRUE(log.contains("Stopping session"));
}

INSTANTIATE_TEST_SUITE_P(Endings, IdleTimer,
                         testing::Values(ending_case{"Quit", true},
                                         ending_case{"EndOfStream", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ConfigProvider, EachConnectionKeepsTheConfigurationOfItsAccept) {
    log_capture log;
    server_harness<tcp> harness(loopback(), with_timeout(1));
    harness.start();
    lmtp_client<tcp> early(harness.endpoint());
    early.greeting();
    harness.set_config(with_timeout(30));
    lmtp_client<tcp> late(harness.endpoint());
    late.greeting();
    EXPECT_EQ(early.read_line(3s), "421 4.4.2 Connection timeout");
    EXPECT_EQ(late.command("NOOP"), "502 Command not implemented");
}

TEST(UnixSession, GreetsAndLogsLocalAsThePeer) {
    log_capture log;
    test_support::temp_dir dir;
    server_harness<local> harness(local::endpoint(dir.file("lmtp.sock")));
    harness.start();
    const std::uint64_t id = session_counter.load();
    lmtp_client<local> client(harness.endpoint());
    EXPECT_EQ(client.greeting(), "220 localhost LMTP server ready");
    EXPECT_TRUE(
        log.has(level_enum::info, fmt::format("Starting LMTP session [{:016x}] from local", id)));
    client.send("LHLO mx\r\nQUIT\r\n");
    EXPECT_EQ(client.read_lines(6), lhlo_lines);
    EXPECT_EQ(client.read_line(), "221 Bye");
    EXPECT_TRUE(client.at_end());
}

TEST(UnixSession, EndlessCommandLineIsRefusedAndOthersAreServed) {
    log_capture log;
    test_support::temp_dir dir;
    server_harness<local> harness(local::endpoint(dir.file("lmtp.sock")));
    harness.start();
    expect_endless_line_refused(harness, log);
}

// The descriptors this process has open.
long open_descriptors() {
    long count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// A TCP server whose sessions time out after 2 s, scanning with the fake Rspamd and forwarding
// to the fake mail server.
class StalledPeer : public testing::Test {
  protected:
    StalledPeer() : harness_(loopback(), peer_config()) { harness_.start(); }

    Config peer_config() const {
        Config config = with_timeout(2);
        config.rspamd_port = rspamd_.port();
        config.forward_port = mail_.port();
        return config;
    }

    // A greeted client that has sent one transaction to the end of its data.
    std::unique_ptr<lmtp_client<tcp>> send_transaction(const std::string& name) {
        auto client = std::make_unique<lmtp_client<tcp>>(harness_.endpoint());
        EXPECT_EQ(client->greeting(), "220 localhost LMTP server ready");
        client->send("LHLO mx\r\nMAIL FROM:<" + name +
                     "@example.org>\r\n"
                     "RCPT TO:<b@example.org>\r\nDATA\r\n");
        client->read_lines(lhlo_lines.size() + 3);
        client->send("Subject: " + name + "\r\n\r\nbody\r\n.\r\n");
        return client;
    }

    // Runs one transaction that is scanned and delivered, answered as such.
    void expect_delivered(const std::string& name) {
        auto client = send_transaction(name);
        EXPECT_EQ(client->read_line(), "250 OK: Message accepted for scanning") << name;
        EXPECT_EQ(client->command("QUIT"), "221 Bye");
    }

    log_capture log_;
    test_support::fake_rspamd rspamd_;
    test_support::fake_mail_server mail_;
    server_harness<tcp> harness_;
};

TEST_F(StalledPeer, SlowAnswerToQuitHoldsNeitherTheReplyNorTheDelivery) {
    test_support::fake_mail_script script;
    script.quit = test_support::fake_step::delayed("221 2.0.0 Bye\r\n", 4s);
    mail_.set_script(script);
    auto client = send_transaction("slow-quit");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client->read_line(5s), "250 OK: Message accepted for scanning");
    const auto answered = std::chrono::steady_clock::now() - start;
    std::cout << "[ figures  ] answered after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(answered).count()
              << " ms, the mail server answering QUIT after 4000 ms\n";
    EXPECT_LT(answered, 500ms);
    EXPECT_EQ(client->command("QUIT"), "221 Bye");
    EXPECT_TRUE(client->at_end());
    // The mail server's late "221" is still read; the message went out once.
    ASSERT_TRUE(mail_.wait_for_closed(1, 8s));
    EXPECT_EQ(mail_.connections().at(0).commands.back(), "QUIT");
    EXPECT_EQ(mail_.deliveries().size(), 1u);
    EXPECT_TRUE(log_.wait_for(level_enum::debug, "S: 221 2.0.0 Bye"));
    EXPECT_FALSE(log_.contains("QUIT failed"));
    EXPECT_FALSE(log_.contains("Session timeout"));
}

// The connections of this process to the fake scanner listening at `port`.
long connections_to(std::uint16_t port) {
    const auto sockets = connected_sockets();
    return std::count_if(sockets.begin(), sockets.end(),
                         [port](const connected_socket& s) { return s.peer_port == port; });
}

// The connected sockets of this process with `port` at either end.
long sockets_at(std::uint16_t port) {
    const auto sockets = connected_sockets();
    return std::count_if(sockets.begin(), sockets.end(), [port](const connected_socket& s) {
        return s.peer_port == port || s.self_port == port;
    });
}

TEST_F(StalledPeer, ScansPendingAtTheTimeOutAreGivenUpAndTheNextMessageIsScanned) {
    expect_delivered("warm-up"); // the loop's and the logger's own descriptors are there now
    ASSERT_TRUE(mail_.wait_for_closed(1, 5s));
    ASSERT_TRUE(test_support::wait_until([&] { return rspamd_.closed_connections() == 1; }));
    // The fakes close their sides after ours, and the warm-up's session its own after the
    // client has read "221 Bye".
    ASSERT_TRUE(test_support::wait_until([&] {
        return sockets_at(rspamd_.port()) == 0 && sockets_at(mail_.port()) == 0 &&
               sockets_at(harness_.endpoint().port()) == 0;
    }));
    const long before = open_descriptors();
    rspamd_.respond_with([](const test_support::rspamd_request&) {
        return test_support::rspamd_reply::silence(); // takes the request, never answers
    });
    constexpr int sessions = 60;
    {
        std::vector<std::unique_ptr<lmtp_client<tcp>>> clients;
        for (int i = 0; i < sessions; ++i)
            clients.push_back(send_transaction("silent" + std::to_string(i)));
        ASSERT_TRUE(rspamd_.wait_for_requests(1 + sessions, 10s));
        for (auto& client : clients) {
            EXPECT_EQ(client->read_line(5s), "421 4.4.2 Connection timeout");
            EXPECT_TRUE(client->at_end());
        }
    }
    const bool closed =
        test_support::wait_until([&] { return connections_to(rspamd_.port()) == 0; });
    const bool back = test_support::wait_until([&] { return open_descriptors() == before; });
    std::cout << "[ figures  ] descriptors before " << before << ", after " << sessions
              << " time-outs " << open_descriptors() << "; connections to the scanner left "
              << connections_to(rspamd_.port()) << "\n";
    EXPECT_TRUE(closed) << "scans still hold their connections to the silent scanner";
    EXPECT_TRUE(back) << open_descriptors() << " descriptors open, " << before << " before";
    EXPECT_TRUE(
        test_support::wait_until([&] { return rspamd_.closed_connections() == 1 + sessions; }));
    EXPECT_EQ(log_.count(level_enum::warn,
                         "Rspamd client (TCP) scan abandoned: the LMTP session has closed"),
              static_cast<std::size_t>(sessions));
    EXPECT_FALSE(log_.contains("Write error"));
    EXPECT_TRUE(mail_.deliveries().size() == 1u) << "a message given up was forwarded";

    // The scanner answers again: the next message is scanned and delivered.
    rspamd_.respond_with([](const test_support::rspamd_request&) {
        return test_support::rspamd_reply::default_verdict();
    });
    expect_delivered("after");
    ASSERT_TRUE(mail_.wait_for_deliveries(2, 5s));
    EXPECT_EQ(mail_.deliveries().back().sender, "<after@example.org>");
}

} // namespace
