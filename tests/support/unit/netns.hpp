#pragma once

#include <string>

namespace zeq_test {

// Moves the calling (still single-threaded) process into a new network namespace and brings its
// loopback interface up: as root directly, otherwise inside a new user namespace. Returns an
// empty string on success, otherwise why it could not be done.
std::string enterPrivateNetworkNamespace();

}  // namespace zeq_test
