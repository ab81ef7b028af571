// Concurrency: clients on several threads complete key exchanges against one
// running server while the host queries it, then a stop with clients still
// connected ends every one of them. Every loop is bounded.
#include "support/ssh_client.h"

#include "server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

using namespace qzt;

// Works in two phases on one server. First, 6 threads each make 3 connections with mixed
// algorithms; then 6 clients hold their connections open while the host stops the server, and each
// must receive the disconnect message.
TEST(MtServer, ParallelClientsThenStopWithClientsConnected)
{
    // mkdtemp replaces the X's in place, so this must be a writable array, not a pointer to a
    // literal.
    char d[] = "/tmp/qzt-mt-XXXXXX";
    ASSERT_NE(mkdtemp(d), nullptr);
    const std::string hk = std::string(d) + "/hk";
    qzsshs_clear_cidr();
    ASSERT_EQ(qzsshs_set_limits(64, 600, 60), 0);
    ASSERT_EQ(qzsshs_start("127.0.0.1", 0, hk.c_str(), nullptr), 0) << qzsshs_last_error();
    const int port = qzsshs_port();

    constexpr int THREADS = 6, ROUNDS = 3;
    const char *kexes[] = {"curve25519-sha256", "diffie-hellman-group14-sha256"};
    const char *ciphers[] = {"chacha20-poly1305@openssh.com", "aes128-gcm@openssh.com", "aes256-ctr"};
    std::atomic<int> ok{0};
    std::vector<std::thread> th;
    for (int i = 0; i < THREADS; i++) {
        th.emplace_back([&, i] {
            for (int r = 0; r < ROUNDS; r++) {
                sock_transport t;
                if (!t.connect_to("127.0.0.1", port))
                    continue;
                client_opts o;
                // The sum i + r runs from 0 to 7, which covers all six pairs of key exchange and
                // cipher. For example, i = 4 and r = 1 give 5: group14 with aes256-ctr.
                o.kex = kexes[(i + r) % 2];
                o.cipher_c2s = o.cipher_s2c = ciphers[(i + r) % 3];
                ssh_client cl(t, o);
                if (cl.handshake() && cl.request_userauth())
                    ok++;
            }
        });
    }
    // The host polls the queries meanwhile.
    for (int i = 0; i < 50; i++) {
        EXPECT_EQ(qzsshs_is_running(), 1);
        EXPECT_GE(qzsshs_session_count(), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (auto &x : th)
        x.join();
    // A failed connection or handshake is only skipped in the threads; it shows here as a total
    // below 18.
    EXPECT_EQ(ok.load(), THREADS * ROUNDS);

    // Clients that stay connected across the stop, on several threads.
    std::atomic<int> told{0};
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    th.clear();
    for (int i = 0; i < THREADS; i++) {
        th.emplace_back([&] {
            sock_transport t;
            if (!t.connect_to("127.0.0.1", port)) {
                // Counted on failure too, so the host does not wait out its limit for a client
                // that never connected.
                ready++;
                return;
            }
            ssh_client cl(t);
            bool hs = cl.handshake();
            // Raised after the handshake, so the stop meets finished key exchanges, not half-open
            // ones.
            ready++;
            for (int w = 0; w < 24000 && !go; w++)  // at most 120 s
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            uint32_t code = 0;
            std::string text;
            // Code 11 is SSH's "by application" disconnect reason; a bare closed socket does not
            // count as being told.
            if (hs && cl.expect_disconnect(&code, &text, 60000) && code == 11 && text == "server shutting down")
                told++;
        });
    }
    for (int w = 0; w < 24000 && ready < THREADS; w++)  // at most 120 s
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(ready.load(), THREADS);
    // Set before the stop so that clients can read their disconnect while it is running.
    go = true;
    qzsshs_stop();
    // Checked before the clients are joined: no session may remain once the stop has returned.
    EXPECT_EQ(qzsshs_session_count(), 0);
    for (auto &x : th)
        x.join();
    EXPECT_EQ(told.load(), THREADS);
    qzsshs_set_limits(16, 600, 60);
    // rmdir removes only an empty directory, so the host key file goes first.
    std::remove(hk.c_str());
    rmdir(d);
}
