// Connection set-up of the Unix-domain re-injection client.
#include "smtp_client/smtp_client_unix.hpp"

#include <memory>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <spdlog/spdlog.h>

// Only the socket is made here, unconnected; the base keeps the envelope, message and completion.
smtp_client_unix::smtp_client_unix(boost::asio::io_context& io_context, const Config& config,
                                   const std::string& sender,
                                   const std::vector<std::string>& recipients,
                                   const MailData& message, const XForwardData& xforward,
                                   std::chrono::steady_clock::time_point data_received,
                                   DeliveryCallback completion)
    : smtp_client_base(io_context, config, sender, recipients, message, xforward, data_received,
                       std::move(completion)),
      socket_(io_context) {}

void smtp_client_unix::on_resolve(boost::asio::ip::tcp::resolver::results_type) {
    fail_dialogue("SMTP Client (Unix): on_resolve called - this should not happen");
}

void smtp_client_unix::connect_to_server() {
    // The handlers hold this shared pointer, so the client lives as long as a connect or its
    // posted failure is pending.
    auto self = std::static_pointer_cast<smtp_client_unix>(shared_from_this());
    boost::asio::local::stream_protocol::endpoint endpoint;
    // The endpoint is built before any I/O, so a path too long for a socket address is caught here
    // and not by the connect.
    try {
        endpoint = boost::asio::local::stream_protocol::endpoint(config_.forward_socket_path);
    } catch (const boost::system::system_error& e) {
        // A path too long for a socket address fails like a connect, later, from the loop.
        boost::asio::post(io_context_, [self, ec = e.code()] {
            self->proceed("connect", ec); // an error: logged and reported there
        });
        // No connect is started, so the posted failure is the only completion left.
        return;
    }
    socket_.async_connect(endpoint, [self](const boost::system::error_code& ec) {
        // The first read takes the server's greeting, since the state starts at WaitingGreeting.
        if (!self->proceed("connect", ec)) return;
        self->read_response();
    });
}
