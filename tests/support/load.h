// load — small helpers of the load and fault tests: figures of this process
// from /proc (open descriptors, threads), counters out of the statistics
// JSON, the engine's log ring searched by text, and a bounded wait.
// Test code only.
#pragma once

#include <functional>
#include <string>

namespace load {

// Entries of /proc/self/fd and /proc/self/task (the directory handle used to
// count is not included); -1 when /proc cannot be read.
int fd_count();
int thread_count();

// The number after "\"key\":" in a statistics line; -1 when absent.
long long counter(const std::string &json, const char *key);

// How many lines of the log ring contain every one of the given parts.
int log_count(const std::string &part, const std::string &part2 = "");

// What a client sees that the server refuses: every byte until the server
// closes (or is silent for qzt::STALL_MS) on a new connection to
// 127.0.0.1:port.
std::string refused_view(int port);

// Polls pred every 10 ms until it holds or timeout_ms passed; its last value.
bool wait_until(const std::function<bool()> &pred, int timeout_ms);
// A blocking TCP connection from the loopback address src (any port) to
// 127.0.0.1:port, or -1: a client of "another address" on one machine.
int dial_from(const char *src, int port);

} // namespace load
