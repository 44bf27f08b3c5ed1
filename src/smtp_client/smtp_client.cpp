// The entry point of the re-injection client: picks the transport and starts the delivery.
#include "smtp_client/smtp_client.hpp"

#include <atomic>
#include <memory>
#include <utility>

#include "smtp_client/smtp_client_tcp.hpp"
#include "smtp_client/smtp_client_unix.hpp"

namespace {

// The bound of `delivery::bound`, in seconds; read by the event loop's thread, set by tests.
std::atomic<std::chrono::seconds::rep> answer_wait_seconds{end_of_data_answer_wait.count()};
std::atomic<std::chrono::seconds::rep> margin_seconds{end_of_data_answer_margin.count()};

} // namespace

// Rebuilds the bound from its two stored counts; the client base copies it when constructed, so a
// change reaches only deliveries started afterwards.
end_of_data_bound delivery::bound() {
    return {std::chrono::seconds(answer_wait_seconds.load()),
            std::chrono::seconds(margin_seconds.load())};
}

// Stores each part as a whole number of seconds, for instance 30 s and 5 s become 30 and 5.
void delivery::set_bound(end_of_data_bound bound) {
    answer_wait_seconds.store(bound.answer_wait.count());
    margin_seconds.store(bound.margin.count());
}

std::weak_ptr<delivery> send_email(boost::asio::io_context& io_context, const Config& config,
                                   const std::string& sender,
                                   const std::vector<std::string>& recipients,
                                   const MailData& message, const XForwardData& xforward,
                                   std::chrono::steady_clock::time_point data_received,
                                   DeliveryCallback completion) {
    // A configured forward socket path chooses the Unix-domain client; an empty path falls through
    // to TCP.
    if (!config.forward_socket_path.empty()) {
        auto client =
            std::make_shared<smtp_client_unix>(io_context, config, sender, recipients, message,
                                               xforward, data_received, std::move(completion));
        // Started only once a shared_ptr owns the client, because the dialogue's continuations
        // keep it alive through shared_from_this.
        client->connect_to_server();
        // Converted to a weak_ptr: the caller can reach the delivery but does not keep it alive.
        return client;
    }
    auto client = std::make_shared<smtp_client_tcp>(io_context, config, sender, recipients, message,
                                                    xforward, data_received, std::move(completion));
    client->connect_to_server();
    return client;
}
