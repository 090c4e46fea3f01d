// Tests only: one unit of the daemon against the fake modem, under a
// temporary ROUTER_ROOT with its own configuration database and recording
// stand-ins for the outside commands first on PATH.
//
//   class StatusFlow : public ModemFlow {};
//   TEST_F(StatusFlow, X) {
//       ASSERT_TRUE(start(R"({"csq": 15})", 0x12D1, 0x1001));
//       query_3g_status();
//       EXPECT_EQ(commands(), (std::vector<std::string>{"AT+COPS?", ...}));
//   }
#ifndef QUILLON_MODEMWATCH_TESTS_MW_FLOW_FIXTURE_H
#define QUILLON_MODEMWATCH_TESTS_MW_FLOW_FIXTURE_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cfgdb.h"
#include "fake_modem_fixture.h"
#include "lib_at_daemon.h"

class ModemFlow : public ::testing::Test {
  protected:
    static constexpr int kU = 2;          // USB port of the modem under test
    static constexpr int kI = 1;          // its 3G slot
    static constexpr const char *kData = "ttyUSB0";
    static constexpr const char *kAt = "ttyUSB1";

    void SetUp() override
    {
        // The time base reads the divisor once, at its first use. Under an
        // emulator the build sets a smaller one (the fake modem runs at the
        // host's speed, the daemon's code far slower).
        setenv("MODEMWATCH_TIME_DIVISOR", "20", 0);
        root_ = std::make_unique<TempRoot>();
        ASSERT_FALSE(root().empty());
        for (const char *dir : {"/var/run", "/var/config", "/tmp", "/bin"})
            std::filesystem::create_directories(root() + dir);
        std::filesystem::create_directories(root() + "/var/config_" + std::to_string(kU));
        for (const char *tool : {"Qmi_set", "hotplug", "usblist", "modem", "wmc_tools", "rmmod",
                                 "modprobe", "reboot"})
            stand_in(tool);
        const char *path = std::getenv("PATH");
        saved_path_ = path != nullptr ? path : "/usr/bin:/bin";
        setenv("PATH", (root() + "/bin:" + saved_path_).c_str(), 1);
        db_ = open_cfgdb(nullptr, 0);
        ASSERT_GT(db_, 0);
        mw_cdb = db_;
    }

    void TearDown() override
    {
        modem_.stop();
        mw_cdb = -1;
        close_cfgdb(db_);
        db_ = -1;
        if (!saved_path_.empty())
            setenv("PATH", saved_path_.c_str(), 1);
        root_.reset();
    }

    // A new root, database and modem for the next row of a table.
    void fresh()
    {
        TearDown();
        SetUp();
    }

    const std::string &root() const { return root_->path; }

    // Starts the fake modem (ports ttyUSB0 data, ttyUSB1 AT) with config
    // (JSON object members, without braces) and binds it to port kU, slot kI.
    bool start(const std::string &members, uint32_t vendor, uint32_t product)
    {
        char ids[64];
        std::snprintf(ids, sizeof ids, R"("vendor": "%04x", "product": "%04x")", vendor, product);
        std::string json = std::string("{") + ids +
                           R"(, "ports": {"ttyUSB0": "data", "ttyUSB1": "at"})" +
                           (members.empty() ? "" : ", " + members) + "}";
        if (!modem_.start(root(), json))
            return false;
        UsbModem &m = usb_modem[kU];
        m = UsbModem{};
        m.vendor = vendor;
        m.product = product;
        m.daemon_pid = static_cast<uint32_t>(getpid());
        std::snprintf(m.modem_link, sizeof m.modem_link, "%s", kData);
        std::snprintf(m.modem2_link, sizeof m.modem2_link, "%s", kAt);
        std::snprintf(m.at_device, sizeof m.at_device, "/dev/%s", kAt);
        mw_usb = kU;
        mw_slot = kI;
        return true;
    }

    // The commands one port received, in order, as the transcript escapes
    // them, without the final "\r".
    std::vector<std::string> commands(const char *link = kAt) const
    {
        std::vector<std::string> out;
        std::stringstream ss(modem_.transcript(link));
        std::string line;
        while (std::getline(ss, line)) {
            if (line.rfind("< ", 0) != 0)
                continue;
            line.erase(0, 2);
            if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\\r") == 0)
                line.erase(line.size() - 2);
            out.push_back(line);
        }
        return out;
    }

    int key_int(unsigned int key, int missing = -12345) const
    {
        int32_t v = 0;
        return read_cfgdb(db_, key, &v, sizeof v, 0) == static_cast<int>(sizeof v) ? v : missing;
    }

    // "<missing>" when the key is not there.
    std::string key_str(unsigned int key) const
    {
        char buf[512];
        if (read_cfgdb(db_, key, buf, sizeof buf, CDB_R_ZSTR | CDB_R_TRUNCZ) < 0)
            return "<missing>";
        buf[sizeof buf - 1] = '\0';
        return buf;
    }

    void set_int(unsigned int key, int value)
    {
        int32_t v = value;
        ASSERT_GE(write_cfgdb(db_, key, &v, sizeof v, CDB_W_ZERO), 0);
    }

    void set_str(unsigned int key, const std::string &text)
    {
        ASSERT_GE(write_cfgdb(db_, key, text.c_str(), static_cast<int>(text.size() + 1), CDB_W_ZERO), 0);
    }

    // A file below the root; "<missing>" when it is not there.
    std::string file(const std::string &abs_path) const
    {
        std::ifstream in(root() + abs_path);
        if (!in)
            return "<missing>";
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    // The outside commands run so far, one "name args" line each.
    std::string calls() const { return file("/calls.log") == "<missing>" ? "" : file("/calls.log"); }

    std::unique_ptr<TempRoot> root_;
    FakeModem modem_;
    int db_ = -1;

  private:
    void stand_in(const char *name)
    {
        const std::string path = root() + "/bin/" + name;
        std::ofstream out(path);
        out << "#!/bin/sh\necho \"" << name << " $*\" >> \"$ROUTER_ROOT/calls.log\"\nexit 0\n";
        out.close();
        chmod(path.c_str(), 0755);
    }

    std::string saved_path_;
};

#endif
