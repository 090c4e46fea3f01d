// A temporary ROUTER_ROOT with its configuration database, an agent.conf
// with the ACS credentials, and the session state the HTTP messages use,
// reset for every test.
#ifndef QUILLON_TRANSPORT_TESTS_HTTP_ENV_H
#define QUILLON_TRANSPORT_TESTS_HTTP_ENV_H

#include "agent_conf.h"
#include "auth.h"
#include "cfgdb.h"
#include "comm.h"
#include "event_list.h"
#include "fixed_str.h"
#include "global_res.h"
#include "httparser.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

class HttpEnv : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/quillon-http-XXXXXX";
        const char *made = mkdtemp(tmpl);
        ASSERT_NE(made, nullptr);
        root_ = made;
        setenv("ROUTER_ROOT", root_.c_str(), 1);
        copy_field(agent_conf_path, sizeof agent_conf_path, (root_ + "/agent.conf").c_str());
        set_acs_credentials("acsuser", "acspass");

        copy_field(acs_path, sizeof acs_path, "/cwmp");
        copy_field(acs_ip, sizeof acs_ip, "192.0.2.1");
        solve_Tamarin = 0;
        clear_session_cookies();
        memset(&digest_auth, 0, sizeof digest_auth);
        auth_status = 0;
        nonce_count = 0;
        disconnected_by_acs = 0;
        inform_retry = 0;
        ASSERT_EQ(init_try_time(), 0);
        set_max_try_time(3);
        ASSERT_EQ(sem_init(&SEM_INFORM, 0, 0), 0);
        ASSERT_EQ(init_event_list(), 0);
    }

    void TearDown() override
    {
        (void)del_event("M RETRY CONNECT");
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
        unsetenv("ROUTER_ROOT");
    }

    // agent.conf and the database keys that override its credentials.
    void set_acs_credentials(const std::string &user, const std::string &pass)
    {
        std::ofstream(agent_conf_path, std::ios::trunc)
            << "http://192.0.2.1/cwmp\n" << user << "\n" << pass << "\n0\n0\n2013-04-24T13:10:11\n\n0\n\n\n3\n\n0\n";
        cdb_write(CDBID_ACS_USERNAME, user.c_str(), static_cast<int>(user.size() + 1));
        cdb_write(CDBID_ACS_PASSWORD, pass.c_str(), static_cast<int>(pass.size() + 1));
    }

    static void cdb_write(unsigned int key, const void *value, int size)
    {
        const int h = open_cfgdb(nullptr, 0);
        ASSERT_GE(h, 0);
        EXPECT_EQ(write_cfgdb(h, key, value, size, CDB_W_NONE), size);
        EXPECT_EQ(close_cfgdb(h), 0);
    }

    static int cdb_read_int(unsigned int key)
    {
        const int h = open_cfgdb(nullptr, 0);
        EXPECT_GE(h, 0);
        int v = -1;
        if (read_cfgdb(h, key, &v, sizeof v, CDB_R_0xFF) < 0)
            v = -1;
        EXPECT_EQ(close_cfgdb(h), 0);
        return v;
    }

    static std::string cdb_read_text(unsigned int key)
    {
        const int h = open_cfgdb(nullptr, 0);
        EXPECT_GE(h, 0);
        char buf[256] = {};
        const int rc = read_cfgdb(h, key, buf, sizeof buf - 1, CDB_R_ZERO);
        EXPECT_EQ(close_cfgdb(h), 0);
        return rc >= 0 ? std::string(buf) : std::string("<missing>");
    }

    std::string root_;
};

#endif
