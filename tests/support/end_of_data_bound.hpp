// Shortens the re-injection client's bound on the answer to the final "." for the deliveries a
// test starts, and restores the default afterwards.
#pragma once

#include "smtp_client/smtp_client.hpp"
#include "smtp_client/smtp_client_base.hpp"

namespace test_support {

// Sets `bound` for the deliveries started during its life.
class scoped_end_of_data_bound {
  public:
    explicit scoped_end_of_data_bound(end_of_data_bound bound) { delivery::set_bound(bound); }
    ~scoped_end_of_data_bound() {
        delivery::set_bound({end_of_data_answer_wait, end_of_data_answer_margin});
    }
    scoped_end_of_data_bound(const scoped_end_of_data_bound&) = delete;
    scoped_end_of_data_bound& operator=(const scoped_end_of_data_bound&) = delete;
};

} // namespace test_support
