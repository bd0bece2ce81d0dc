// A session channel as a plain byte stream (what the SFTP client runs over).
#pragma once

#include <memory>

#include "conn/conn.hpp"
#include "util/byte_stream.hpp"

namespace quorvel::conn {

// Reads give the channel's data (standard output) in order; extended data, exit status and
// other messages are skipped; end of file, close and the end of the session read as 0.
// Writes are channel data. close() sends a channel close.
std::unique_ptr<ByteStream> channel_stream(std::shared_ptr<Channel> channel);

}  // namespace quorvel::conn
