// Tests only: the SMS side on top of the modem flow fixture (temporary
// ROUTER_ROOT, database, fake modem on USB port kU bound to 3G slot kI),
// with recording stand-ins for "sms_server" and the WAN scripts as well.
#ifndef QUILLON_MODEMWATCH_TESTS_SMS_FIXTURE_H
#define QUILLON_MODEMWATCH_TESTS_SMS_FIXTURE_H

#include <algorithm>
#include <chrono>
#include <thread>

#include "mw_flow_fixture.h"
#include "sms_store.h"

class SmsFixture : public ModemFlow {
  protected:
    void SetUp() override
    {
        ModemFlow::SetUp();
        std::filesystem::create_directories(root() + "/proc");
        for (const char *tool : {"sms_server", "udhcpc-action", "3g-action", "fixip-action",
                                 "pppoe-action", "pptp-action", "l2tp-action"}) {
            const std::string path = root() + "/bin/" + tool;
            std::ofstream out(path);
            out << "#!/bin/sh\necho \"" << tool << " $*\" >> \"$ROUTER_ROOT/calls.log\"\n";
            out.close();
            chmod(path.c_str(), 0755);
        }
        // Units called without the modem still find their port and slot.
        usb_modem[kU] = UsbModem{};
        std::snprintf(usb_modem[kU].at_device, kLinkSize, "/dev/%s", kAt);
        mw_usb = kU;
        mw_slot = kI;
        sms_reset_for_tests();
    }

    void set_bytes(unsigned key, const void *data, int size)
    {
        ASSERT_GE(write_cfgdb(db_, key, data, size, CDB_W_ZERO), 0);
    }

    // Writes a file below the root (parents made).
    void write(const std::string &abs_path, const std::string &text) const
    {
        std::filesystem::create_directories(
            std::filesystem::path(root() + abs_path).parent_path());
        std::ofstream out(root() + abs_path, std::ios::binary | std::ios::trunc);
        out << text;
    }

    // calls() once it holds at least lines lines (commands started in the
    // background), or after two seconds.
    std::string calls_after(size_t lines) const
    {
        for (int k = 0; k < 200; ++k) {
            const std::string c = calls();
            if (static_cast<size_t>(std::count(c.begin(), c.end(), '\n')) >= lines)
                return c;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return calls();
    }
};

#endif
