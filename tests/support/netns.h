// netns — private network namespaces joined by veth pairs, for tests whose
// clients must arrive from addresses other than loopback. Namespaces and
// interfaces are made with iproute2 (run directly, never through a shell);
// a socket belongs to the namespace of the thread that created it, so a
// test only needs a namespace while it creates its sockets and may use them
// from any thread afterwards. Linux only, needs CAP_SYS_ADMIN. Test code,
// never part of the product.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace qzt {

// Runs `ip` with the given arguments: its exit status, or -1 when it could
// not be run. Its standard output and error go to *out when given.
int ip_run(const std::vector<std::string> &args, std::string *out = nullptr);

// Moves the calling thread (only this thread) into the namespace named
// `name` (as `ip netns add` made it). 0, or the errno value of the failure.
int netns_enter(const std::string &name);

// Runs fn on a new thread that has entered the namespace and waits for it.
// 0 once fn has run; the errno value (fn not run) when entering failed.
int netns_run(const std::string &name, const std::function<void()> &fn);

// socket(domain, type, 0) created inside the namespace: the descriptor, or
// minus the errno value.
int netns_socket(const std::string &name, int domain, int type);

// Namespaces made for one test process and deleted again with the object;
// a veth interface dies with its namespace, so nothing is left behind in
// the namespace the test runs in. Every failure leaves its reason in `why`.
class netns_set {
public:
    netns_set() = default;
    ~netns_set() { remove_all(); }
    netns_set(const netns_set &) = delete;
    netns_set &operator=(const netns_set &) = delete;

    // A new namespace with its loopback interface up.
    bool add(const std::string &name);
    // A veth pair, interface ifa in namespace nsa and ifb in nsb, both up.
    bool veth(const std::string &nsa, const std::string &ifa, const std::string &nsb,
              const std::string &ifb);
    // Adds an address with its prefix ("10.1.2.3/28", "fd00::1/64"). IPv6
    // addresses skip duplicate address detection so they are usable at once.
    bool addr(const std::string &ns, const std::string &ifname, const std::string &cidr);
    // Deletes every namespace made here (also run by the destructor).
    void remove_all();

    std::string why;

private:
    bool run(const std::vector<std::string> &args);
    std::vector<std::string> names_;
};

} // namespace qzt
