// modemwatch: the USB modem monitor, one daemon per modem.
#include "modemwatch.h"
#include "program_info.h"

namespace {

constexpr ProgramInfo kInfo = {
    "modemwatch",
    "Usage: modemwatch -i U    the daemon for the USB modem on port U (0-15)\n"
    "       modemwatch         SIGUSR1 (status refresh) to every live daemon\n"
    "The USB 3G modem monitor: it binds the modem to its 3G slot, initialises it\n"
    "(SIM and PIN, identification, radio settings), publishes registration,\n"
    "signal, operator and service type in the database, serves AT requests of\n"
    "other programs on /tmp/socket-sU and runs the SMS side (store, remote\n"
    "management, notifications). SIGTERM ends it.\n"
    "\n"
    "Options:\n"
    "  -i U       run the daemon for USB port U\n"
    "  --help     show this help\n"
    "  --version  show the version and the commit built from\n"
    "\n"
    "Settings come from the configuration database /var/cfgdb: the modem's USB\n"
    "facts and tty links (keys 0x80550040+U to 0x80550080+U), the slot map\n"
    "(0x001E2240+i, 0x001E2250+i; i is the 3G slot), the periodic query\n"
    "(0x00550000+i), SMS (0x001E24A1+i) and the slot's PIN, radio and SMS\n"
    "remote management keys.\n"
    "It reads the USB device tree /sys/bus/usb/devices and the modem's ttys in\n"
    "/dev, keeps its pid file /var/run/modemwatch_U.pid and the SMS store\n"
    "/var/sms_i/, and serves the request files /tmp/sms_send, /tmp/sms_delete,\n"
    "/tmp/atcmd_request and /tmp/update_status on SIGUSR2.\n",
};

} // namespace

int main(int argc, char **argv)
{
    const int info = program_info_answer(kInfo, argc, argv);
    if (info >= 0)
        return info;
    return modemwatch_main(argc, argv);
}
