#pragma once
// A network namespace of the test's own, so that tests may listen on the
// manager's fixed ports without meeting anything else on the host.
#include <string>

namespace netns {

// Moves the calling thread into a new network namespace with the loopback
// interface up; threads and processes it creates later are in it too, so call
// it before starting any. Done once per process; later calls report the first
// result. False (with the reason) when not permitted, e.g. not root.
bool enter_private_network(std::string* reason = nullptr);

}  // namespace netns
