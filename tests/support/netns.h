#pragma once
// Namespaces of the test's own, so that tests may listen on the manager's fixed
// ports without meeting anything else on the host.
//
// As root the network (or mount) namespace is made directly. As an ordinary user a
// user namespace comes first: a process that links these helpers enters one of its
// own at its start (see enter_user_namespace), where it is uid 0, mapped to the
// caller, with the capabilities that namespace grants over the namespaces it owns and
// nothing beyond them. The managers, handlers and tools it starts share it, so they
// may read and end each other as processes of one user do without namespaces, and
// `unshare --net`, `nsenter --net=...` and `ip` work from the test as they do as root.
// A helper that makes namespaces calls enter_user_namespace() first: that gives the
// reason when it fails, and links this in.
#include <string>
#include <vector>

namespace netns {

// True when this process may make network and mount namespaces as it is (root, or
// uid 0 of a user namespace it entered).
bool privileged();

// Moves this process into a new user namespace where it is uid 0 (mapped to its
// own uid and gid); nothing to do, and true, when already privileged. The kernel
// allows it only while the process has a single thread, so it is done once when the
// program starts; later calls report that result. False (with the reason) when not
// permitted.
bool enter_user_namespace(std::string* reason = nullptr);

// Moves the calling thread into a new network namespace with the loopback
// interface up; threads and processes it creates later are in it too, so call
// it before starting any. Not root, the user namespace is entered first. Done once
// per process; later calls report the first result. False (with the reason) when
// not permitted.
bool enter_private_network(std::string* reason = nullptr);

// Moves this process into a new mount namespace whose mounts no longer propagate
// to the host, so the test may mount (a small tmpfs, say); programs it starts
// later see the same mounts. Not root, the user namespace is entered first. Done
// once per process; later calls report the first result.
bool enter_private_mounts(std::string* reason = nullptr);

// The words that run a program (the words after them: path, arguments) in a new
// network namespace of its own with the loopback up, through a user namespace of
// its own when this process is not privileged.
std::vector<std::string> private_network_command();

}  // namespace netns
