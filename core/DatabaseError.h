#pragma once
// A failed database operation; what() is SQLite's message.

#include <stdexcept>

namespace zavri {

class DatabaseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace zavri
