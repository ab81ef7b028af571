// host_watch — reading the host's clients and events texts in tests: each
// answer parsed strictly (a text that is not valid JSON fails the test), the
// events of one connection, a client found by its port, and bounded waits
// on a condition. Test code only.
#pragma once

#include "qzsftps.h"
#include "support/json_strict.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace hostw {

inline qzt::jv parse(const char *text)
{
    qzt::jv v;
    std::string why;
    EXPECT_NE(text, nullptr);
    if (text == nullptr)
        return v;
    EXPECT_TRUE(qzt::json_parse(text, &v, &why)) << why << "\n" << text;
    EXPECT_EQ(v.kind, qzt::jv::ARR) << text;
    return v;
}

inline std::vector<qzt::jv> events_after(long long after)
{
    return parse(qzsftps_events_json(after)).arr;
}

inline long long last_seq()
{
    const auto v = events_after(0);
    return v.empty() ? 0 : v.back()["seq"].i();
}

// The events of connection id among evs, in order.
inline std::vector<qzt::jv> of_conn(const std::vector<qzt::jv> &evs, long long id)
{
    std::vector<qzt::jv> o;
    for (const auto &e : evs)
        if (!e["id"].is_null() && e["id"].i() == id)
            o.push_back(e);
    return o;
}

inline std::vector<std::string> kinds(const std::vector<qzt::jv> &evs)
{
    std::vector<std::string> k;
    for (const auto &e : evs)
        k.push_back(e["kind"].str);
    return k;
}

// The local port of a connected socket.
inline int local_port(int fd)
{
    sockaddr_in a{};
    socklen_t l = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l) != 0)
        return 0;
    return ntohs(a.sin_port);
}

// The client entry whose port is port (a null value when none).
inline qzt::jv client_at(int port)
{
    for (const auto &c : parse(qzsftps_clients_json()).arr)
        if (c["port"].i() == port)
            return c;
    return qzt::jv{};
}

// Polls cond every 5 ms, at most tries times; true once it held.
inline bool eventually(const std::function<bool()> &cond, int tries = 4000)
{
    for (int i = 0; i < tries; i++) {
        if (cond())
            return true;
        usleep(5000);
    }
    return false;
}

// Waits for an event of connection id (0: any) of the given kind after seq
// `after`; the event, or a null value.
inline qzt::jv wait_event(long long after, long long id, const std::string &kind)
{
    qzt::jv found;
    eventually([&] {
        for (const auto &e : events_after(after))
            if (e["kind"].str == kind && (id == 0 || (!e["id"].is_null() && e["id"].i() == id))) {
                found = e;
                return true;
            }
        return false;
    });
    return found;
}

} // namespace hostw
