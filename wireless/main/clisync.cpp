// clisync: merges the current wireless clients into the accumulated list.
#include "program_info.h"
#include "wireless.h"

namespace {

constexpr ProgramInfo kInfo = {
    "clisync",
    "Usage: clisync\n"
    "Refreshes the current wireless clients with wcli_list, merges them into the\n"
    "accumulated client list and flags the configured MAC addresses found among\n"
    "the accumulated clients.\n"
    "\n"
    "Options:\n"
    "  --help     show this help\n"
    "  --version  show the version and the commit built from\n"
    "\n"
    "It reads and writes the configuration database /var/cfgdb: the current\n"
    "clients (keys 0x80441000...), the accumulated clients (0x80936001...), the\n"
    "configured MAC list (0x80933001...) and its flags (0x80935001...).\n",
};

} // namespace

int main(int argc, char **argv)
{
    const int info = program_info_answer(kInfo, argc, argv);
    if (info >= 0)
        return info;
    return clisync_main(argc, argv);
}
