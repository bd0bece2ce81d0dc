#pragma once

#include <memory>
#include <string>

#include "conn/conn.hpp"

namespace quorvel::term {

// One open terminal in App::terms.
struct Entry {
  std::string lease;
  std::shared_ptr<conn::Channel> channel;
};

}  // namespace quorvel::term
