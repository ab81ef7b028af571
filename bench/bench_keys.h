// bench_keys — fixed keys of one direction for a cipher and MAC, for the
// benchmarks that protect packets without a key exchange.
#pragma once

#include "conn.h"

#include <cstring>

inline dirkeys bench_keys(int cipher, int mac)
{
    dirkeys k;
    std::memset(&k, 0, sizeof k);
    k.cipher = cipher;
    k.mac = mac;
    uint8_t key[32], iv[16];
    for (int i = 0; i < 32; i++)
        key[i] = (uint8_t)(i * 13 + 5);
    for (int i = 0; i < 16; i++)
        iv[i] = (uint8_t)(i * 3 + 1);
    std::memcpy(k.k1, key, 32);
    std::memcpy(k.k2, iv, 16);
    std::memcpy(k.k2 + 16, key, 16);
    std::memcpy(k.mackey, key, 32);
    if (cipher == CI_GCM128 || cipher == CI_GCM256)
        qz_gcm_init(&k.gcm, key, cipher == CI_GCM128 ? 128 : 256, iv);
    if (cipher == CI_CTR128 || cipher == CI_CTR256)
        qz_aesctr_init(&k.ctr, key, cipher == CI_CTR128 ? 128 : 256, iv);
    return k;
}
