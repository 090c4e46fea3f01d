// stadump: associated stations of the second radio.
#include "program_info.h"
#include "wireless.h"

namespace {

constexpr ProgramInfo kInfo = {
    "stadump",
    "Usage: stadump [BSS_INDEX]\n"
    "Copies the stations associated with the second radio, joined with the DHCP\n"
    "leases, into its station table in the database, ended by an all-zero\n"
    "station.\n"
    "\n"
    "Options:\n"
    "  BSS_INDEX  only the stations of this BSS\n"
    "  --help     show this help\n"
    "  --version  show the version and the commit built from\n"
    "\n"
    "It reads the configuration database /var/cfgdb (the interface name at key\n"
    "0x8000F392: ra0 reads /proc/wlan0, any other /proc/wlan1), the driver's\n"
    "/proc/wlanN/stainfo and the lease file /var/run/udhcpd.leases.\n",
};

} // namespace

int main(int argc, char **argv)
{
    const int info = program_info_answer(kInfo, argc, argv);
    if (info >= 0)
        return info;
    return stadump_main(argc, argv);
}
