// The identification exchange and the binary packet protocol of a conn,
// driven in memory: framing, padding, limits, integrity for every cipher,
// sequence numbers and the disconnect message.
#include "support/ssh_client.h"
#include "support/testutil.h"

#include "conn.h"
#include "server.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

using namespace qzt;

namespace {

// The length is passed explicitly, so zero bytes inside binary packets are kept and the string
// covers everything queued in `out`.
std::string out_text(conn *c)
{
    return std::string(reinterpret_cast<const char *>(c->out.p), c->out.len);
}

bool log_has(const std::string &line)
{
    // Searches from the newest entry back and compares whole lines, so a line with extra text
    // before or after the expected one does not count.
    for (int i = qzsshs_log_count() - 1; i >= 0; i--)
        if (line == qzsshs_log_line(i))
            return true;
    return false;
}

// The line is 20 bytes long: 8 for "SSH-2.0-", 10 for the software name and 2 for CR LF. The tests
// rely on that number when they cut the line from the output.
const char IDENT[] = "SSH-2.0-qzsshs_1.0\r\n";

// The clear-text packets that follow the identification line in `out`.
std::vector<bytes> clear_packets(conn *c)
{
    std::vector<bytes> v;
    size_t off = std::strlen(IDENT);
    // Five bytes are the 4-byte length and the padding-length byte, the least needed to read a
    // header.
    while (off + 5 <= c->out.len) {
        uint32_t L = be32_load(c->out.p + off);
        uint8_t pad = c->out.p[off + 4];
        // The length L counts the padding-length byte, the payload and the padding, but not
        // itself. With L = 12 and pad = 10 the payload runs from off + 5 to off + 6, a single
        // byte.
        v.emplace_back(c->out.p + off + 5, c->out.p + off + 4 + L - pad);
        off += 4 + L;
    }
    return v;
}

// Every cipher suite, each AES-CTR one with one of the two MACs.
struct suite {
    const char *cipher;
    // Empty for the AEAD ciphers, which produce their own tag and need no separate MAC.
    const char *mac;
};
// The two AES-CTR rows differ in more than key size: one MAC covers the ciphertext and leaves the
// length in clear, the other covers the plaintext and has the length encrypted with the packet.
constexpr suite SUITES[] = {
    {"chacha20-poly1305@openssh.com", ""},
    {"aes128-gcm@openssh.com", ""},
    {"aes256-gcm@openssh.com", ""},
    {"aes128-ctr", "hmac-sha2-256-etm@openssh.com"},
    {"aes256-ctr", "hmac-sha2-256"},
};

// Client options for suite s in both directions.
client_opts opts_for(const suite &s)
{
    client_opts o;
    o.cipher_c2s = o.cipher_s2c = s.cipher;
    o.mac_c2s = o.mac_s2c = s.mac;
    return o;
}

// The next packet the client reads, past any EXT_INFO.
::testing::AssertionResult next_packet(ssh_client &cl, bytes &p)
{
    do {
        if (cl.recv_packet(p, 0) != RC_OK)
            return ::testing::AssertionFailure() << cl.last_error;
    } while (p[0] == MSG_EXT_INFO);
    return ::testing::AssertionSuccess();
}

} // namespace

TEST(ConnIdent, LinesBeforeAndOfTheIdentification)
{
    struct row {
        const char *name;
        std::string in;
        int accepted;        // 1 accepted, 0 waiting, -1 refused
        int reason;          // for refusals
        const char *text;
        bool disconnect_pkt; // a clear DISCONNECT follows the identification line
    };
    std::string banners32, banners33;
    for (int i = 0; i < 32; i++)
        banners32 += "banner line\r\n";
    // The 33rd line is empty, so this also shows that a bare CR LF counts against the limit.
    banners33 = banners32 + "\r\n";
    // The row with a zero byte gives its length, 13, because a plain literal would end at the
    // zero. In the length rows the LF counts: 254 letters and LF make 255 bytes and pass as a
    // banner line, while 256 bytes without LF are refused at once instead of waiting for more.
    const row rows[] = {
        {"crlf", "SSH-2.0-OpenSSH_9.2\r\n", 1, 0, "", false},
        {"lf only", "SSH-2.0-x\n", 1, 0, "", false},
        {"1.99 with cr", "SSH-1.99-x\r\n", 1, 0, "", false},
        {"empty software name", "SSH-2.0-\r\n", 1, 0, "", false},
        {"partial", "SSH-2.0-abc", 0, 0, "", false},
        {"seven bytes", "SSH-2.0\r\n", -1, 8, "only SSH-2.0 is supported", true},
        {"ssh 1.5", "SSH-1.5-x\r\n", -1, 8, "only SSH-2.0 is supported", true},
        {"nul byte", std::string("SSH-2.0-a\0b\r\n", 13), -1, 8, "only SSH-2.0 is supported", true},
        {"255 bytes is a line", std::string(254, 'a') + "\n" + "SSH-2.0-x\r\n", 1, 0, "", false},
        {"256-byte line", std::string(256, 'a') + "\n", -1, 2, "version line too long", false},
        {"256 bytes, no lf", std::string(256, 'S'), -1, 2, "version line too long", false},
        {"32 banner lines", banners32 + "SSH-2.0-x\r\n", 1, 0, "", false},
        {"33rd banner line", banners33 + "SSH-2.0-x\r\n", -1, 2, "too many lines before version", false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        mem_conn m("10.1.2.3");
        int rc = conn_feed(m.c, reinterpret_cast<const uint8_t *>(r.in.data()), r.in.size());
        // Waiting and accepted input both return 0. They differ in the two flags, which the rows'
        // 1 or 0 is compared with directly: our KEXINIT goes out only once the peer's line is
        // accepted.
        if (r.accepted >= 0) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(m.c->got_version, r.accepted);
            EXPECT_EQ(m.c->our_kexinit_sent, r.accepted);
            if (r.accepted) {
                // The last "SSH-" skips any banner lines before the identification. The line
                // ending is then stripped because `vc` must hold the line without CR LF, the form
                // in which SSH puts it into the exchange hash.
                std::string l = r.in.substr(r.in.rfind("SSH-"));
                while (!l.empty() && (l.back() == '\n' || l.back() == '\r'))
                    l.pop_back();
                EXPECT_EQ(std::string(m.c->vc), l);
            }
            continue;
        }
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(m.c->dead, 1);
        EXPECT_STREQ(m.c->why, r.text);
        EXPECT_TRUE(log_has("disconnect 10.1.2.3 user=- reason=" + std::to_string(r.reason) + ": " + r.text));
        std::string out = out_text(m.c);
        ASSERT_EQ(out.substr(0, 20), IDENT);
        // Reason 2 cases fail before the peer has shown itself to be an SSH client, so they get no
        // packet. An unsupported version, reason 8, does get a DISCONNECT in clear.
        if (!r.disconnect_pkt) {
            EXPECT_EQ(out.size(), 20u) << "nothing but the identification line";
            continue;
        }
        auto pk = clear_packets(m.c);
        // Exactly one packet also proves that no KEXINIT was queued ahead of the DISCONNECT.
        ASSERT_EQ(pk.size(), 1u);
        uint32_t code = 0;
        std::string text;
        ASSERT_TRUE(parse_disconnect(pk[0], &code, &text));
        EXPECT_EQ(code, 8u);
        EXPECT_EQ(text, r.text);
    }
}

TEST(ConnIdent, PacketsInTheSameReadAreProcessed)
{
    mem_conn m;
    ssh_client cl(*m.t);
    // A KEXINIT is a 16-byte cookie, ten name-lists, a boolean and a reserved 32-bit zero. The
    // last two lists, the languages, are empty but must still be present.
    bytes kex = msg(MSG_KEXINIT)
                    .raw(bytes(16, 7))
                    .str(std::string("curve25519-sha256"))
                    .str(std::string("ssh-ed25519"))
                    .str(std::string("aes128-ctr"))
                    .str(std::string("aes128-ctr"))
                    .str(std::string("hmac-sha2-256"))
                    .str(std::string("hmac-sha2-256"))
                    .str(std::string("none"))
                    .str(std::string("none"))
                    .str(std::string())
                    .str(std::string())
                    .boolean(false)
                    .u32(0)
                    .b;
    std::string line = "SSH-2.0-x\r\n";
    bytes in(line.begin(), line.end());
    // No keys exist yet, so the client frames this in clear. It is appended directly after the LF,
    // and the server must carry on parsing at that byte within the same call.
    bytes pkt = cl.frame(kex);
    in.insert(in.end(), pkt.begin(), pkt.end());
    EXPECT_EQ(conn_feed(m.c, in.data(), in.size()), 0);
    EXPECT_EQ(m.c->their_kexinit, 1);
    // Both directions offer the same single algorithms, so looking at one direction for the cipher
    // and the other for the MAC covers both index values.
    EXPECT_EQ(m.c->neg_cipher[0], CI_CTR128);
    EXPECT_EQ(m.c->neg_mac[1], MAC_HMAC256);
}

TEST(ConnPacket, PaddingAndPacketLength)
{
    // Without encryption the 4 length bytes count towards the 8-byte block: 4 + 1 + 1 + 10 = 16. A
    // padding of 2 would also align, but the minimum is 4, so a block is added. For GCM and chacha
    // the length is left out: 1 + 1 + 14 = 16 and 1 + 1 + 6 = 8.
    struct row {
        int cipher;
        size_t plen;
        uint32_t pktlen;
        uint8_t pad;
    } rows[] = {{CI_NONE, 1, 12, 10}, {CI_NONE, 4, 12, 7}, {CI_GCM128, 1, 16, 14}, {CI_CHACHA, 1, 8, 6}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.cipher);
        mem_conn m;
        // Drops what creating the connection queued, so that the packet under test starts at
        // offset 0 of `out`.
        wb_consume(&m.c->out, m.c->out.len);
        // The send side is switched by hand instead of through a handshake, as only sizes and
        // counters are checked here and nothing is decrypted.
        if (r.cipher == CI_GCM128) {
            uint8_t key[16] = {1}, iv[12] = {2};
            m.c->tx.cipher = CI_GCM128;
            qz_gcm_init(&m.c->tx.gcm, key, 128, iv);
        } else if (r.cipher == CI_CHACHA) {
            m.c->tx.cipher = CI_CHACHA;
        }
        uint8_t payload[4] = {MSG_IGNORE, 0, 0, 0};
        send_raw_packet(m.c, payload, r.plen);
        ASSERT_GE(m.c->out.len, 5u);
        if (r.cipher != CI_CHACHA) { // the chacha length field is encrypted
            EXPECT_EQ(be32_load(m.c->out.p), r.pktlen);
        }
        // Under a cipher the padding-length byte is encrypted, so it can be read only here.
        if (r.cipher == CI_NONE) {
            EXPECT_EQ(m.c->out.p[4], r.pad);
        }
        EXPECT_EQ(m.c->out.len, 4 + r.pktlen + dk_tag(&m.c->tx));
        EXPECT_EQ(m.c->sseq, 1u);
        // The byte count covers the length field and the packet but leaves out the tag, unlike the
        // output size above. The first row adds 4 + 12 = 16.
        EXPECT_EQ(m.c->kex_bytes, 4u + r.pktlen);
    }
}

// Clear-text packets after the identification line; the server's KEXINIT has
// gone out, the client's has not arrived (messages 1-4 pass).
TEST(ConnPacket, LengthPaddingAndBufferLimits)
{
    // The declared length and the real size are independent, so a header can promise far more than
    // is sent. `total` must be at least 5 for the padding byte to fit.
    auto raw_pkt = [](uint32_t L, uint8_t padlen, size_t total) {
        bytes b(total, 0);
        be32_store(b.data(), L);
        b[4] = padlen;
        if (total > 5)
            b[5] = MSG_IGNORE;
        return b;
    };
    // The length 262145 is one above the maximum and is refused from the header, since only 8
    // bytes arrive. For 13, 4 + 13 = 17 is no multiple of 8. With L = 12, padding 11 leaves 12 - 1
    // - 11 = 0 payload bytes and padding 12 leaves -1. The last row is all zeros, so the overflow
    // must be reported ahead of the zero length.
    struct row {
        const char *name;
        bytes pkt;
        int reason;
        const char *text;
    } rows[] = {
        {"length 4", raw_pkt(4, 4, 8), 2, "bad packet length"},
        {"length 262145", raw_pkt(262145, 4, 8), 2, "bad packet length"},
        {"not a block multiple", raw_pkt(13, 4, 17), 2, "packet length not a multiple of the block size"},
        {"padding 3", raw_pkt(12, 3, 16), 2, "bad padding length"},
        {"padding equals length", raw_pkt(12, 12, 16), 2, "bad padding length"},
        {"empty payload", raw_pkt(12, 11, 16), 2, "empty packet"},
        {"input overflow", bytes(525313, 0), 2, "input buffer overflow"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        mem_conn m;
        ssh_client cl(*m.t);
        ASSERT_TRUE(cl.send_version());
        ASSERT_TRUE(cl.read_version());
        bytes p;
        ASSERT_EQ(cl.recv_packet(p), RC_OK); // the server's KEXINIT
        cl.send_raw(r.pkt);
        uint32_t code = 0;
        std::string text;
        ASSERT_TRUE(cl.expect_disconnect(&code, &text));
        EXPECT_EQ(code, (uint32_t)r.reason);
        EXPECT_EQ(text, r.text);
        EXPECT_STREQ(m.c->why, r.text);
        EXPECT_TRUE(log_has("disconnect 127.0.0.1 user=- reason=" + std::to_string(r.reason) + ": " + r.text));
    }
}

TEST(ConnPacket, LargestPacketAcceptedOneBlockMoreRefused)
{
    for (const char *cipher : {"chacha20-poly1305@openssh.com", "aes256-gcm@openssh.com"}) {
        SCOPED_TRACE(cipher);
        mem_conn m;
        client_opts o;
        o.cipher_c2s = o.cipher_s2c = cipher;
        ssh_client cl(*m.t, o);
        ASSERT_TRUE(cl.handshake()) << cl.last_error;
        // IGNORE carrying a string: 1 + 4 + n payload bytes, padding 8.
        auto ignore_of_len = [](uint32_t L) {
            // For L = 262144 the payload is 262135 bytes: type, 4 length bytes and a string of
            // 262130. Adding the padding-length byte and 8 of padding gives L again.
            size_t plen = L - 1 - 8;
            return msg(MSG_IGNORE).str(bytes(plen - 5, 0x5a)).b;
        };
        cl.send_raw(cl.frame(ignore_of_len(262144), 8));
        EXPECT_FALSE(m.c->dead) << m.c->why;
        // 262160 is 16 more and still a multiple of both block sizes, so only the maximum can
        // refuse it.
        cl.send_raw(cl.frame(ignore_of_len(262160), 8));
        uint32_t code = 0;
        std::string text;
        ASSERT_TRUE(cl.expect_disconnect(&code, &text));
        EXPECT_EQ(code, 2u);
        EXPECT_EQ(text, "bad packet length");
    }
}

TEST(ConnPacket, FlippedBitInLengthBodyOrTagIsAMacError)
{
    enum where { LENGTH, BODY, TAG };
    for (const suite &s : SUITES) {
        for (where w : {LENGTH, BODY, TAG}) {
            SCOPED_TRACE(std::string(s.cipher) + " " + s.mac + " at " + std::to_string(w));
            mem_conn m;
            ssh_client cl(*m.t, opts_for(s));
            ASSERT_TRUE(cl.handshake()) << cl.last_error;
            // Bit 4 of the length is set, so flipping it shortens the packet
            // by one block and keeps the block rule: only the MAC can tell.
            const bool etm_len = std::string(s.mac) == "hmac-sha2-256";
            const uint32_t L = etm_len ? 60 : 48;
            bytes payload = msg(MSG_IGNORE).str(std::string("12345")).b; // 10 bytes
            bytes pkt = cl.frame(payload, (int)(L - 1 - payload.size()));
            size_t at = w == LENGTH ? 3 : w == BODY ? 4 + 8 : pkt.size() - 1;
            pkt[at] ^= (w == LENGTH) ? 0x10 : 0x01;
            cl.send_raw(pkt);
            uint32_t code = 0;
            std::string text;
            ASSERT_TRUE(cl.expect_disconnect(&code, &text));
            EXPECT_EQ(code, 5u);
            EXPECT_EQ(text, "MAC error");
        }
    }
}

TEST(ConnPacket, SequenceNumbersResetAtNewkeysOnlyUnderStrictMode)
{
    for (bool strict : {true, false}) {
        SCOPED_TRACE(strict);
        mem_conn m;
        client_opts o;
        o.strict = strict;
        ssh_client cl(*m.t, o);
        ASSERT_TRUE(cl.handshake()) << cl.last_error;
        // The reply names the sequence number the server counted for ours.
        ASSERT_TRUE(cl.send_payload(msg(128).b));
        bytes p;
        ASSERT_EQ(cl.recv_msg(p), RC_OK);
        ASSERT_EQ(p[0], MSG_UNIMPLEMENTED);
        // Starts at 1 to skip the message type. Numbers count from 0, so three earlier packets
        // took 0 to 2 and this one is 3, unless strict mode restarted the count at NEWKEYS.
        reader r(p, 1);
        // KEXINIT, KEX_INIT and NEWKEYS came before it.
        EXPECT_EQ(r.u32(), strict ? 0u : 3u);
        EXPECT_FALSE(m.c->dead);
    }
}

TEST(ConnPacket, DisconnectTwiceSendsOneMessageAndKeepsTheFirstText)
{
    mem_conn m;
    ssh_client cl(*m.t);
    ASSERT_TRUE(cl.handshake()) << cl.last_error;
    conn_fail(m.c, DC_BYAPP, "first");
    conn_fail(m.c, DC_PROTOCOL, "second");
    EXPECT_STREQ(m.c->why, "first");
    uint32_t code = 0;
    std::string text;
    ASSERT_TRUE(cl.expect_disconnect(&code, &text));
    EXPECT_EQ(code, 11u);
    EXPECT_EQ(text, "first");
    bytes p;
    EXPECT_EQ(cl.recv_packet(p, 10), RC_CLOSED) << "a second DISCONNECT was sent";
    // A dead connection takes no more input.
    uint8_t junk[8] = {};
    EXPECT_EQ(conn_feed(m.c, junk, sizeof junk), -1);
}

TEST(ConnPacket, BodiesFramedFromTheCallersBufferArriveWholeUnderEverySuite)
{
    // A payload in two parts (a message head and a body in a buffer of its
    // own): long bodies are read by the cipher where they lie, the head and
    // the body's edges are copied. Head lengths move the body's start across
    // the cipher's block grain; body lengths cross the direct threshold and
    // end inside a block.
    struct shape {
        size_t hlen, blen;
    } shapes[] = {{1, 0}, {5, 255}, {5, 256}, {13, 257}, {2, 1000}, {16, 4097}, {27, 32768}, {64, 32779}};
    std::mt19937_64 rng(0xb0d);
    const bytes body = random_bytes(rng, 40000);
    for (const suite &s : SUITES) {
        SCOPED_TRACE(std::string(s.cipher) + " " + s.mac);
        mem_conn m;
        ssh_client cl(*m.t, opts_for(s));
        ASSERT_TRUE(cl.handshake()) << cl.last_error;
        for (const shape &sh : shapes) {
            SCOPED_TRACE(std::to_string(sh.hlen) + "+" + std::to_string(sh.blen));
            bytes head = random_bytes(rng, sh.hlen);
            head[0] = MSG_IGNORE;
            // The body starts at an odd address, as a channel's output may.
            const uint8_t *b = body.data() + 1 + sh.hlen % 7;
            const uint64_t copied = m.c->dp_copied;
            send_payload_parts(m.c, head.data(), head.size(), b, sh.blen);
            conn_out_seal(m.c); // framed by the internals, so sealed as the owner calls would
            ASSERT_FALSE(m.c->dead);
            if (sh.blen >= 256) { // at most a grain on either side of the direct part
                EXPECT_LE(m.c->dp_copied - copied, 2u * 64) << m.c->dp_copied - copied;
            }
            bytes want = head;
            want.insert(want.end(), b, b + sh.blen);
            bytes p;
            ASSERT_TRUE(next_packet(cl, p));
            ASSERT_EQ(p, want);
        }
    }
}

TEST(ConnPacket, PacketsQueuedTogetherArriveWholeUnderEverySuite)
{
    // Several packets queued before the client reads any: encrypt-then-MAC
    // computes two queued packets' tags at once and the last one's when
    // `out` is read, so runs of odd and even length, small packets between
    // large ones and a lone large packet must all arrive intact.
    const size_t runs[][5] = {{32768, 0, 0, 0, 0},     {32768, 32768, 0, 0, 0}, {2000, 32779, 5000, 0, 0},
                              {32768, 10, 32768, 0, 0}, {1100, 1500, 40, 33000, 2000}};
    std::mt19937_64 rng(0x9a1);
    const bytes body = random_bytes(rng, 40000);
    for (const suite &s : SUITES) {
        SCOPED_TRACE(std::string(s.cipher) + " " + s.mac);
        mem_conn m;
        ssh_client cl(*m.t, opts_for(s));
        ASSERT_TRUE(cl.handshake()) << cl.last_error;
        for (const auto &run : runs) {
            std::vector<bytes> want;
            for (size_t blen : run) {
                if (blen == 0)
                    break;
                bytes head = random_bytes(rng, 1 + rng() % 20);
                head[0] = MSG_IGNORE;
                const uint8_t *b = body.data() + rng() % 7;
                send_payload_parts(m.c, head.data(), head.size(), b, blen);
                ASSERT_FALSE(m.c->dead) << m.c->why;
                head.insert(head.end(), b, b + blen);
                want.push_back(head);
            }
            conn_out_seal(m.c); // framed by the internals, so sealed as the owner calls would
            for (const bytes &w : want) {
                bytes p;
                ASSERT_TRUE(next_packet(cl, p));
                ASSERT_EQ(p, w) << w.size();
            }
        }
    }
}

TEST(ConnPacket, ChachaPacketsInteroperateOnEveryKernelLevel)
{
    // The server seals and opens chacha20-poly1305 on each kernel level this
    // processor has, forced; the test client stays on the portable one.
    // Bodies framed from the caller's buffer cross the kernels' batches and
    // stretches; the client's packets of every size are all read (the
    // reply names their count); a flipped tag bit is a MAC error.
    struct level_reset {
        ~level_reset() { qz_crypto_force_level(-1); }
    } reset;
    const int top = qz_chachapoly_level();
    std::mt19937_64 rng(0xcc20);
    const bytes body = random_bytes(rng, 40000);
    for (int level = QZ_CP_PORTABLE; level <= top; level++) {
        SCOPED_TRACE(level);
        qz_crypto_force_level(level);
        ASSERT_EQ(qz_chachapoly_level(), level);
        mem_conn m;
        ssh_client cl(*m.t);
        ASSERT_TRUE(cl.handshake()) << cl.last_error;
        for (size_t blen : {size_t(0), size_t(300), size_t(2100), size_t(32768), size_t(32779)}) {
            bytes head = random_bytes(rng, 9);
            head[0] = MSG_IGNORE;
            const uint8_t *b = body.data() + 3;
            send_payload_parts(m.c, head.data(), head.size(), b, blen);
            ASSERT_FALSE(m.c->dead) << m.c->why;
            bytes want = head;
            want.insert(want.end(), b, b + blen);
            bytes p;
            ASSERT_TRUE(next_packet(cl, p));
            ASSERT_EQ(p, want) << blen;
        }
        const size_t sizes[] = {1, 60, 1000, 2048, 4000, 32768, 70000};
        for (size_t n : sizes)
            ASSERT_TRUE(cl.send_payload(msg(MSG_IGNORE).str(random_bytes(rng, n)).b));
        ASSERT_TRUE(cl.send_payload(msg(128).b));
        bytes p;
        ASSERT_EQ(cl.recv_msg(p), RC_OK) << cl.last_error;
        ASSERT_EQ(p[0], MSG_UNIMPLEMENTED);
        reader r(p, 1);
        // Numbered from NEWKEYS on (strict key exchange): the IGNOREs came first.
        EXPECT_EQ(r.u32(), std::size(sizes));
        bytes bad = cl.frame(msg(MSG_IGNORE).str(std::string("x")).b);
        bad.back() ^= 0x80;
        cl.send_raw(bad);
        uint32_t code = 0;
        std::string text;
        ASSERT_TRUE(cl.expect_disconnect(&code, &text));
        EXPECT_EQ(code, 5u);
        EXPECT_EQ(text, "MAC error");
    }
}
