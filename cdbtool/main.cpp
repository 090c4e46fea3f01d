// cdbtool: interactive and batch shell over the configuration database.
#include "cdbtool.h"
#include "program_info.h"

namespace {

constexpr ProgramInfo kInfo = {
    "cdbtool",
    "Usage: cdbtool [-b] [-v] [-r DIR] [-s SEED] [-S COUNT] [-E RANGE] [-h]\n"
    "Interactive and batch shell over the configuration database: reads\n"
    "commands from standard input (the command h lists them), e.g. op, id 300005,\n"
    "wr \"text, rd, dp FILE, fd FILE, cl, q.\n"
    "\n"
    "Options:\n"
    "  -b         batch mode, no prompt\n"
    "  -v         verbose mode\n"
    "  -r DIR     use the database root DIR instead of /var/cfgdb\n"
    "  -s SEED    set the random seed\n"
    "  -S COUNT   run the stress test\n"
    "  -E RANGE   run the endurance test (endless)\n"
    "  -h         show the short option list (exit status 255)\n"
    "  --help     show this help\n"
    "  --version  show the version and the commit built from\n"
    "\n"
    "It reads no settings of its own; the database is /var/cfgdb (settings in\n"
    "data.mdb there, status keys below /var/run/cfgdb) unless -r names another.\n",
};

} // namespace

int main(int argc, char **argv)
{
    const int info = program_info_answer(kInfo, argc, argv);
    if (info >= 0)
        return info;
    return cdbtool_main(argc, argv);
}
