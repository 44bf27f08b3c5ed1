// The LMTP session: replies, idle timer, line reading, the seven commands, DATA collection,
// the scan request and the verdict dispatch, for TCP and Unix-domain connections.
#include "lmtp_server/lmtp_session.hpp"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/property_tree/ptree.hpp>
#include <spdlog/spdlog.h>

#include "lmtp_server/command_line_bound.hpp"
#include "lmtp_server/lmtp_commands.hpp"
#include "lmtp_server/reply_reader.hpp"
#include "rspamd_client/rspamd_client.hpp"
#include "smtp_client/smtp_client.hpp"
#include "utils/milter_headers.hpp"
#include "utils/recipients.hpp"

// The received bytes are read in place as one piece: the stream buffer's data is a single
// contiguous buffer, not a sequence of them.
static_assert(std::is_same_v<boost::asio::streambuf::const_buffers_type, boost::asio::const_buffer>,
              "boost::asio::streambuf::data() must be one contiguous buffer");

namespace {

// The read buffer's room during DATA: up to this much of the message is taken per read.
constexpr std::size_t data_read_size = 16384;

} // namespace

template <class Socket>
lmtp_session<Socket>::lmtp_session(boost::asio::io_context& io_context, Socket socket,
                                   const Config& config)
    : io_context_(io_context), socket_(std::move(socket)), config_(config), timer_(io_context) {}

template <class Socket> void lmtp_session<Socket>::start_timeout() {
    wait_from_now(std::chrono::seconds(config_.timeout_seconds));
}

template <class Socket> void lmtp_session<Socket>::wait_from_now(std::chrono::seconds limit) {
    // Re-arming moves the deadline only; the one wait in flight follows it when it runs out, so
    // that a burst of lines costs no timer operation per line.
    deadline_ = std::chrono::steady_clock::now() + limit;
    if (!timer_waiting_) wait_for_deadline();
}

template <class Socket> void lmtp_session<Socket>::wait_for_deadline() {
    timer_waiting_ = true;
    timer_.expires_at(deadline_);
    timer_.async_wait([this, self = this->shared_from_this()](const boost::system::error_code& ec) {
        timer_waiting_ = false;
        on_timeout(ec);
    });
}

template <class Socket> void lmtp_session<Socket>::on_timeout(const boost::system::error_code& ec) {
    if (ec) return;
    if (std::chrono::steady_clock::now() < deadline_) return wait_for_deadline(); // re-armed since
    // A stopped session waits only for its last replies to go out: the client does not read them.
    if (state_ == session_state::stopping) return close_socket();
    time_out();
}

template <class Socket> void lmtp_session<Socket>::time_out() {
    // Once the forward's final "." may be out, the mail server decides; cutting the session now
    // would make the client send the message again whatever the mail server does with it. The
    // forward bounds its own wait for the answer, which is then relayed.
    if (state_ == session_state::forwarding && !forward_given_up()) {
        state_ = session_state::answer_deferred;
        spdlog::warn("[{}] Session timeout after {} seconds deferred: the mail server has the "
                     "whole message and its answer is awaited",
                     session_id_, config_.timeout_seconds);
        return; // no wait is in flight from now on until the answer restarts the time-out
    }
    spdlog::warn("[{}] Session timeout after {} seconds", session_id_, config_.timeout_seconds);
    write_response(timeout_reply);
    stop();
}

template <class Socket> bool lmtp_session<Socket>::forward_given_up() {
    // Only the forward knows whether its "." may be in the socket: a completion not yet run in
    // this turn of the loop would not show it.
    const auto forward = forward_.lock();
    return !forward || forward->abandon();
}

template <class Socket> void lmtp_session<Socket>::write_response(const std::string& reply) {
    queue_reply(reply, false);
}

template <class Socket>
void lmtp_session<Socket>::queue_reply(const std::string& reply, bool answers_delivery) {
    // One write at a time: a reply queued behind another (the time-out's during a reply) waits
    // for it. The queue's elements stay in place while others are added behind them.
    outgoing_reply& queued = outgoing_.emplace_back();
    queued.bytes.reserve(reply.size() + 2);
    queued.bytes.append(reply).append("\r\n");
    queued.answers_delivery = answers_delivery;
    if (outgoing_.size() == 1) do_write();
}

template <class Socket> void lmtp_session<Socket>::do_write() {
    boost::asio::async_write(
        socket_, boost::asio::buffer(outgoing_.front().bytes),
        [this, self = this->shared_from_this()](const boost::system::error_code& ec, std::size_t) {
            on_write(ec);
        });
}

template <class Socket> void lmtp_session<Socket>::on_write(const boost::system::error_code& ec) {
    const std::string written = std::move(outgoing_.front().bytes);
    const bool answered_delivery = outgoing_.front().answers_delivery;
    outgoing_.pop_front();
    if (ec) return on_write_failed(ec, answered_delivery);
    const std::string_view reply = std::string_view(written).substr(0, written.size() - 2);
    if (is_closing_reply(reply)) {
        stop();
    } else {
        spdlog::debug("[{}] Response sent: {}", session_id_, reply);
    }
    if (!outgoing_.empty()) return do_write();
    if (state_ == session_state::stopping) return close_socket();
    do_read();
}

template <class Socket>
void lmtp_session<Socket>::on_write_failed(const boost::system::error_code& ec,
                                           bool answered_delivery) {
    // Nothing more can go out, the answer to a delivered message included: the client will send
    // that message again.
    const bool delivery_unanswered =
        answered_delivery || std::any_of(outgoing_.begin(), outgoing_.end(),
                                         [](const auto& reply) { return reply.answers_delivery; });
    outgoing_.clear();
    if (ec == boost::asio::error::eof) {
        spdlog::info("[{}] Client disconnected during write (EOF)", session_id_);
    } else if (ec == boost::asio::error::operation_aborted) {
        spdlog::debug("[{}] Write operation cancelled", session_id_);
    } else {
        spdlog::error("[{}] Write error: {}", session_id_, ec.message());
    }
    if (delivery_unanswered) warn_copy_may_follow();
    if (ec != boost::asio::error::operation_aborted) stop(); // a cancelled write ends nothing
}

template <class Socket> void lmtp_session<Socket>::stop() {
    if (state_ != session_state::stopping) {
        spdlog::debug("[{}] Stopping session", session_id_);
        // The client has been answered 421 or has gone, and a mail server hands a message it
        // was not told was accepted to us again: a forward before its final "." would deliver
        // it twice. A scan has no time-out of its own: one the session no longer waits for
        // would hold its connection for as long as the scanner stays silent.
        if (state_ == session_state::awaiting_verdict) {
            if (const auto pending = scan_.lock()) pending->abandon();
        }
        if (state_ == session_state::forwarding) forward_given_up();
        state_ = session_state::stopping;
        // Replies still queued go out first, as long as the client reads them within the
        // time-out (a second at least, so that a time-out of 0 still lets them go).
        if (!outgoing_.empty())
            wait_from_now(std::chrono::seconds(std::max(config_.timeout_seconds, 1)));
    }
    if (outgoing_.empty()) close_socket();
}

template <class Socket> void lmtp_session<Socket>::close_socket() {
    if (!socket_.is_open()) return;
    timer_.cancel();
    boost::system::error_code ec;
    socket_.shutdown(Socket::shutdown_both, ec);
    socket_.cancel(ec);
    socket_.close(ec);
    if (ec && ec != boost::asio::error::not_connected) {
        spdlog::debug("[{}] Session stop error: {}", session_id_, ec.message());
    }
}

template <class Socket> void lmtp_session<Socket>::reset_session() {
    spdlog::info("[{}] Resetting session", session_id_);
    mail_from_.clear();
    recipients_.clear();
    data_buffer_.clear();
    mail_data_ = MailData();
    in_data_ = dialogue_mode::command;
    xforward_ = XForwardData();
}

template <class Socket> void lmtp_session<Socket>::do_read() {
    auto on_line = [this, self = this->shared_from_this()](const boost::system::error_code& ec,
                                                           std::size_t) { on_read(ec); };
    // A command line is bounded; a line of the message is as long as the message may be.
    if (in_data_ == dialogue_mode::command) {
        return boost::asio::async_read_until(socket_, read_buffer_, command_line_end(read_buffer_),
                                             std::move(on_line));
    }
    boost::asio::async_read_until(socket_, read_buffer_, '\n', std::move(on_line));
}

template <class Socket> void lmtp_session<Socket>::on_read(const boost::system::error_code& ec) {
    if (ec == boost::asio::error::eof) {
        spdlog::info("[{}] Client disconnected (EOF)", session_id_);
        return stop();
    }
    if (ec == boost::asio::error::operation_aborted) {
        return spdlog::debug("[{}] Read operation cancelled", session_id_);
    }
    if (ec) {
        spdlog::error("[{}] Read error: {}", session_id_, ec.message());
        return stop();
    }
    // The session's last replies are going out: nothing more is taken.
    if (state_ == session_state::stopping) return;
    take_lines();
}

template <class Socket> void lmtp_session<Socket>::take_lines() {
    while (true) {
        start_timeout();
        // The first line of the buffer without its "\n", read in place (the buffer is contiguous).
        const auto bytes = read_buffer_.data();
        const std::string_view buffered(static_cast<const char*>(bytes.data()), bytes.size());
        const std::size_t end = std::min(buffered.find('\n'), buffered.size());
        const std::size_t taken = std::min(end + 1, buffered.size()); // the line and its "\n"
        const std::string_view line = buffered.substr(0, end);
        if (in_data_ == dialogue_mode::command && is_command_line_too_long(end)) {
            spdlog::warn("[{}] Command line longer than {} bytes, session ended", session_id_,
                         command_line_limit);
            write_response(line_too_long_reply);
            return stop();
        }
        spdlog::debug("[{}] Received: {}", session_id_, line);
        if (in_data_ == dialogue_mode::command) {
            const std::string command(line);
            read_buffer_.consume(taken);
            return handle_command(command);
        }
        const bool more = append_data_line(line, data_buffer_);
        read_buffer_.consume(taken); // `line` points into the buffer: consumed once stored
        if (!more) return process_message();
        if (!has_buffered_line()) return do_read();
    }
}

template <class Socket> bool lmtp_session<Socket>::has_buffered_line() const {
    const auto bytes = read_buffer_.data();
    return std::memchr(bytes.data(), '\n', bytes.size()) != nullptr;
}

template <class Socket> void lmtp_session<Socket>::handle_command(const std::string& line) {
    const std::string trimmed = trim_text(line);
    spdlog::debug("[{}] Command: {}", session_id_, trimmed);
    command_line command = parse_command(trimmed);
    switch (command.command) {
    case lmtp_command::lhlo:
        lhlo_name_ = std::move(command.argument);
        return write_response(lhlo_reply);
    case lmtp_command::xforward:
        handle_xforward(trimmed, command.argument);
        return write_response(ok_reply);
    case lmtp_command::mail_from:
        mail_from_ = std::move(command.argument);
        return write_response(ok_reply);
    case lmtp_command::rcpt_to:
        recipients_.push_back(std::move(command.argument));
        return write_response(ok_reply);
    case lmtp_command::data:
        in_data_ = dialogue_mode::data;
        data_buffer_.clear();
        // Room for reading the message in large pieces rather than 512 bytes a read; what is
        // already buffered stays.
        read_buffer_.prepare(data_read_size);
        return write_response(data_reply);
    case lmtp_command::rset:
        reset_session();
        return write_response(ok_reply);
    case lmtp_command::quit:
        write_response(bye_reply);
        return stop();
    case lmtp_command::unknown:
        break;
    }
    write_response(not_implemented_reply);
}

template <class Socket>
void lmtp_session<Socket>::handle_xforward(const std::string& line, const std::string& arguments) {
    spdlog::debug("[{}] XFORWARD command: {}", session_id_, line);
    for (const auto& name : apply_xforward(arguments, xforward_)) {
        spdlog::warn("[{}] Unknown XFORWARD parameter: {}", session_id_, name);
    }
    spdlog::info("[{}] XFORWARD data received - ADDR: {}, NAME: {}, HELO: {}, IDENT: {}",
                 session_id_, xforward_.addr, xforward_.name, xforward_.helo, xforward_.ident);
}

template <class Socket> void lmtp_session<Socket>::process_message() {
    in_data_ = dialogue_mode::command;
    data_received_ = std::chrono::steady_clock::now();
    mail_data_ = MailData::from_raw(std::move(data_buffer_));
    data_buffer_.clear();
    spdlog::info("[{}] Processing message", session_id_);
    state_ = session_state::awaiting_verdict;
    const bool xforward = xforward_.has_data;
    const std::string& client_ip =
        xforward && !xforward_.addr.empty() ? xforward_.addr : client_ip_;
    std::string helo = xforward && !xforward_.helo.empty() ? xforward_.helo : lhlo_name_;
    const std::string queue_id = xforward ? xforward_.ident : std::string();
    try {
        scan_ = send_to_rspamd(
            io_context_, config_, mail_from_, recipients_, client_ip, helo, mail_data_, queue_id,
            [this, self = this->shared_from_this()](std::string reply) { on_scan(reply); });
    } catch (const std::exception& e) {
        // The scan could not start (the resolver's thread, memory): no verdict, as after a scan
        // that failed, rather than the end of the daemon.
        spdlog::error("Rspamd client failed to start: {}", e.what());
        answer(scan_failed_reply);
    }
}

template <class Socket> void lmtp_session<Socket>::on_scan(const std::string& reply) {
    scan_.reset();
    // A stopped session has answered 421, so the client delivers the message again later:
    // forwarding it now would deliver it twice.
    if (state_ == session_state::stopping) {
        return spdlog::warn("[{}] Session closed before the verdict, message not forwarded",
                            session_id_);
    }
    if (reply.empty()) return answer(scan_failed_reply);
    try {
        dispatch_verdict(reply);
    } catch (const std::exception& e) {
        spdlog::error("Error parsing Rspamd response: {}", e.what());
        answer(unparsable_reply);
    }
}

template <class Socket> void lmtp_session<Socket>::dispatch_verdict(const std::string& reply) {
    const boost::property_tree::ptree tree = parse_scan_reply(reply);
    const verdict decision = decide_verdict(tree, config_.reject_action);
    switch (decision.kind) {
    case verdict_kind::quarantine:
        spdlog::info("Discarding email with action 'reject' and QUARANTINED symbol.");
        return answer(decision.reply);
    case verdict_kind::reject:
        return answer(decision.reply);
    case verdict_kind::forward:
        return forward_message(tree, decision);
    }
}

template <class Socket>
void lmtp_session<Socket>::forward_message(const boost::property_tree::ptree& reply,
                                           const verdict& decision) {
    // The mail server needs at least one recipient; without one the message cannot go on.
    if (recipients_.empty()) return answer(forward_failed_reply);
    std::vector<std::string> rewritten;
    if (decision.rewrite) {
        rewritten = recipients_;
        rewrite_recipients(rewritten);
    }
    const auto& recipients = decision.rewrite ? rewritten : recipients_;
    MailData edited;
    if (decision.edit_headers) {
        edited = mail_data_;
        if (const auto milter = reply.get_child_optional("milter")) {
            apply_milter_headers(edited, *milter);
        }
        if (!decision.subject.empty()) replace_subject(edited, decision.subject);
    }
    const MailData& message = decision.edit_headers ? edited : mail_data_;
    state_ = session_state::forwarding;
    try {
        forward_ = send_email(io_context_, config_, mail_from_, recipients, message, xforward_,
                              data_received_,
                              [this, self = this->shared_from_this(), line = decision.reply](
                                  bool delivered) { on_delivery(delivered, line); });
    } catch (const std::exception& e) {
        // The forward could not start (the socket path, the resolver's thread, memory): nothing
        // was sent, and the client is told to try again.
        spdlog::error("SMTP Client failed to start: {}", e.what());
        answer(unparsable_reply);
    }
}

template <class Socket>
void lmtp_session<Socket>::on_delivery(bool delivered, const std::string& success_reply) {
    // The forward is still alive while it reports; one that was given up at the stop has
    // nobody left to answer: the client was told 421.
    const auto forward = std::exchange(forward_, {}).lock();
    if (forward && forward->abandoned()) return;
    if (state_ == session_state::stopping) return delivered_after_stop(delivered);
    if (!delivered) return answer(forward_failed_reply);
    // A client that closed its side while it waited for the answer does not read it. It is
    // written all the same, for a client that only stopped sending.
    if (client_left()) {
        warn_copy_may_follow();
        return answer(success_reply);
    }
    answer(success_reply, true);
}

template <class Socket> void lmtp_session<Socket>::delivered_after_stop(bool delivered) {
    // The client was not told: it sends the message again, so a delivered one arrives twice.
    if (delivered) return warn_copy_may_follow();
    spdlog::warn("[{}] Message not delivered, and the LMTP client left before it could be told",
                 session_id_);
}

template <class Socket> void lmtp_session<Socket>::warn_copy_may_follow() {
    spdlog::warn("[{}] Message delivered after the LMTP client left: the client may send it again",
                 session_id_);
}

template <class Socket> bool lmtp_session<Socket>::client_left() {
    // No read is pending while a message is processed, so the client's end of the stream is
    // seen here, without taking any line it may have sent.
    pollfd descriptor{socket_.native_handle(), POLLRDHUP, 0};
    return ::poll(&descriptor, 1, 0) == 1 &&
           (descriptor.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

template <class Socket>
void lmtp_session<Socket>::answer(const std::string& line, bool answers_delivery) {
    const bool deferred = state_ == session_state::answer_deferred;
    state_ = session_state::dialogue;
    queue_reply(transaction_reply(line, recipients_.size()), answers_delivery);
    reset_session();
    // The time-out was put off for this answer: the client now has a full one for its next
    // line. Otherwise the time-out set at the end of the data runs on.
    if (deferred) start_timeout();
}

template class lmtp_session<boost::asio::ip::tcp::socket>;
template class lmtp_session<boost::asio::local::stream_protocol::socket>;
