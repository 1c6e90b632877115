#pragma once
// Network namespaces of the benchmark's own: the managers it measures listen on fixed
// ports. As root they are made directly; as an ordinary user the benchmark first
// enters a user namespace of its own, where it is uid 0 (mapped to the caller), and
// every manager, handler and namespace it makes later shares that one.
#include <string>

namespace bench {

// Not root: moves this process into a new user namespace; the kernel allows it only
// while the process has a single thread, so call it first in main. Root: nothing to do.
// False, with the reason, when not permitted.
bool enter_user_namespace(std::string& why);

// Moves the calling thread into a new network namespace with the loopback up (also in
// a child between fork and exec: system calls only).
bool private_network();

}  // namespace bench
