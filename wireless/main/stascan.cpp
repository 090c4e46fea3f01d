// stascan: associated stations of one or both radios, joined with the DHCP leases.
#include "program_info.h"
#include "wireless.h"

namespace {

constexpr ProgramInfo kInfo = {
    "stascan",
    "Usage: stascan [-b INDEX] [-s] [24G|5G]\n"
    "Copies the stations associated with one or both radios, joined with the\n"
    "DHCP leases, into the radios' station tables in the database (station\n"
    "counts at keys 0x80197300 and 0x80447300). Both radios without 24G or 5G.\n"
    "\n"
    "Options:\n"
    "  -b INDEX   only the stations of BSS INDEX\n"
    "  -s         give each station the radio's SSID (keys 0x190400, 0x440400)\n"
    "             instead of its VAP name\n"
    "  24G | 5G   only the first or only the second radio\n"
    "  --help     show this help\n"
    "  --version  show the version and the commit built from\n"
    "\n"
    "It reads the configuration database /var/cfgdb: the radios' interface names\n"
    "(keys 0x8000F391, 0x8000F392; ra0 reads /proc/wlan0, any other /proc/wlan1),\n"
    "the driver's /proc/wlanN/stainfo (copied through /tmp/statmp), and the lease\n"
    "file /var/run/udhcpd.leases after SIGUSR1 to the DHCP server named in\n"
    "/var/run/udhcpd.pid. One run at a time: it holds /var/run/stascan.pid.\n",
};

} // namespace

int main(int argc, char **argv)
{
    const int info = program_info_answer(kInfo, argc, argv);
    if (info >= 0)
        return info;
    return stascan_main(argc, argv);
}
