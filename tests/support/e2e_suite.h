// e2e_suite — the frame of an end-to-end suite that serves one temporary
// folder to one client user for all of its tests: made once before the
// first test, skipped when a client program is missing, torn down once.
// Suite is the test class itself, so each suite has its own folder, user and
// port.
#pragma once

#include "qzsftps.h"
#include "support/e2e.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

namespace e2e {

template <class Suite> class served_suite : public ::testing::Test {
protected:
    // Makes the suite's folder (tag names it); false, with no folder, when
    // one of the programs is missing, which skips every test of the suite.
    static bool begin(const char *tag, std::initializer_list<const char *> programs = {"ssh-keygen"})
    {
        for (const char *p : programs)
            if (!have_program(p)) {
                missing_ = std::string(p) + " not installed";
                return false;
            }
        d_ = new tempdir(tag);
        return true;
    }
    // The client user (a key pair of its own in "client", the password and
    // the key registered), then the server started with the host key file
    // hk in the folder (NULL: a key for this run only).
    static void serve(const char *user, const char *password, const char *hk = nullptr)
    {
        c_.user = user;
        c_.password = password;
        ASSERT_EQ(add_client_user(d_->p("client"), &c_), "");
        const std::string key = hk != nullptr ? d_->p(hk) : "";
        std::string why;
        port_ = start_server(hk != nullptr ? key.c_str() : nullptr, &why);
        ASSERT_GT(port_, 0) << why;
    }
    // Stops the server, removes the user and the folder.
    static void end()
    {
        qzsftps_stop();
        if (!c_.user.empty())
            qzsftps_remove_user(c_.user.c_str());
        delete d_;
        d_ = nullptr;
    }
    void SetUp() override
    {
        if (d_ == nullptr)
            GTEST_SKIP() << missing_;
        ASSERT_GT(port_, 0);
    }
    static std::string base() { return d_->path; }

    static inline tempdir *d_ = nullptr;
    static inline client c_;
    static inline int port_ = 0;
    static inline std::string missing_;
};

} // namespace e2e
