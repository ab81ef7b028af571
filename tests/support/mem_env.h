// mem_env — everything a connection asks its owner for, held by the test:
// the clock, the limits (with a host key of its own), users by password,
// subsystems, admission answers, the log, a deterministic random source and
// a fake command runner. A connection built on one (mem_conn(ip, &env))
// reads and writes no global state of the server.
#pragma once

#include "conn.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qzt {

// What one command of the fake runner does: it writes out and err (as far
// as the pump's room lets it each time), then exits with status, unless it
// runs until killed.
struct fake_cmd {
    std::string argv;       // the final argument vector, for the log
    std::string out;
    std::string err;
    int status = 0;
    bool forever = false;
};

struct fake_runner {
    std::map<std::string, fake_cmd> allowed;  // by the command as the client sent it
    std::string refusal = "not a fake command";
    std::string spawn_refusal;                // non-empty: every spawn fails with it
    bool spawn_fails = false;                 // with spawn_refusal as its reason
    // Every call but the pumps, in order: "policy:<cmd>", "spawn:<cmd>",
    // "kill:<cmd>", "release:<cmd>".
    std::vector<std::string> calls;
    int pumps = 0;
    int live = 0;                             // spawned and not yet released
};

struct mem_env {
    uint64_t *clock = nullptr;                // the connection's (mem_conn sets it)
    conn_cfg cfg{};
    std::map<std::string, std::string> passwords;
    std::map<std::string, conn_sub> subsystems;
    fake_runner runner;
    uint64_t seed = 1;                        // of the random source (xorshift64)
    size_t drawn = 0;                         // random bytes handed out
    int backoff = 0;                          // what the back-off hook answers
    std::vector<uint64_t> backoff_asked_at;   // the time each back-off was asked at
    std::vector<std::string> log;             // every line, without its level
    // What note_auth heard: "ok:<user>:<method>", "failed:<user>:<method>", "locked".
    std::vector<std::string> auths;

    // cfg starts with the server's default limits and exec on; the host key
    // is one of the harness's own (Ed25519 only).
    mem_env();
    // The hooks, bound to this record: every one set, none the server's.
    conn_env hooks();
    // How many log lines hold part.
    int log_count(const std::string &part) const;
};

} // namespace qzt
