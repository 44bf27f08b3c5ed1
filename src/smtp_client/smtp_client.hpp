// The re-injection client: delivers one message to the mail server over SMTP with XFORWARD.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "config/config.hpp"
#include "utils/mail_data.hpp"

// Receives true when the mail server took the message, false on every failure.
using DeliveryCallback = std::function<void(bool)>;

// How long a delivery waits for the answer to its final ".", counted from the end of the LMTP
// data (`answer_wait`), and how much of that time must be left for the "." to be written at all
// (`margin`): the mail server judges the message before it answers (end-of-data policy checks,
// milters), and an answer that comes after the wait has ended can no longer be relayed.
struct end_of_data_bound {
    std::chrono::seconds answer_wait;
    std::chrono::seconds margin;
};

// A delivery under way, as its caller reaches it.
class delivery {
  public:
    virtual ~delivery() = default;
    // Gives the delivery up unless the write of its final "." has begun, and returns whether it
    // did: then nothing more is written, the connection closes without the "." (so the mail
    // server discards the message), and the completion is called later with false. Once the
    // "." may be in the socket, it returns false and the delivery runs on to its outcome.
    virtual bool abandon() = 0;
    // Whether the delivery was given up by `abandon`.
    virtual bool abandoned() const = 0;

    // The bound that deliveries started from now on take; only tests shorten it.
    static end_of_data_bound bound();
    static void set_bound(end_of_data_bound bound);
};

// Starts one delivery of a message whose data was received whole at `data_received`, which
// bounds the wait for the answer to its final "."; `completion` is called later from the event
// loop, at most once. The delivery is reachable through the result until its completion has
// returned.
std::weak_ptr<delivery> send_email(boost::asio::io_context& io_context, const Config& config,
                                   const std::string& sender,
                                   const std::vector<std::string>& recipients,
                                   const MailData& message, const XForwardData& xforward,
                                   std::chrono::steady_clock::time_point data_received,
                                   DeliveryCallback completion);
