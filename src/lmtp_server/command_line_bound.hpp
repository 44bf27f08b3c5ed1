// The bound on an LMTP command line: its length and the read condition that keeps a read of one
// within it, so that a line without an end costs no more memory than that.
#pragma once

#include <cstddef>
#include <utility>

#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/streambuf.hpp>

// The longest command line taken, its line end included. RFC 5321 allows 512 octets; the room
// above that is for long addresses and parameters.
inline constexpr std::size_t command_line_limit = 4096;

// A read-until condition for a command line: met at the first line feed, or once `buffer` holds
// `command_line_limit` bytes without one (the line is too long then, whatever follows).
class command_line_end {
  public:
    using iterator = boost::asio::buffers_iterator<boost::asio::streambuf::const_buffers_type>;
    using result_type = std::pair<iterator, bool>;

    explicit command_line_end(const boost::asio::streambuf& buffer) : buffer_(&buffer) {}

    // Searches the bytes from `begin` (those before it were searched already) to `end`.
    result_type operator()(iterator begin, iterator end) const;

  private:
    const boost::asio::streambuf* buffer_; // the buffer read into, for its whole size
};

// Whether a command line of `length` bytes, its line feed not counted, is longer than allowed.
inline bool is_command_line_too_long(std::size_t length) {
    return length >= command_line_limit;
}
