// quillon: the CWMP agent.
#include "cpe_agent.h"
#include "program_info.h"

namespace {

constexpr ProgramInfo kInfo = {
    "quillon",
    "Usage: quillon -F CONF_DIR/ [-P LOG_DIR/] [-L LEVEL] [-M MODE] [-S SIZE]\n"
    "The TR-069 (CWMP) agent: Inform sessions with the ACS, the parameter RPCs,\n"
    "Download and Upload, connection requests over HTTP and STUN. It runs until\n"
    "SIGTERM.\n"
    "\n"
    "Options:\n"
    "  -F DIR/    the configuration directory, written with its trailing '/'\n"
    "             (required): the data models param.xml (TR-098) and\n"
    "             param_tr181.xml (TR-181), which name the device library; the\n"
    "             agent's own files agent.conf, attri.conf, dl.conf, fr.conf,\n"
    "             stun.conf and tasklist_conf.conf\n"
    "  -P DIR/    the directory of cpe.log and cpe.log.bak (default: the -F one)\n"
    "  -L LEVEL   the highest log level written, 0 writes nothing (default 4)\n"
    "  -M MODE    log output: 0 stderr, 1 cpe.log, 2 both, other none (default 0)\n"
    "  -S SIZE    cpe.log moves to cpe.log.bak above SIZE KiB (default 30)\n"
    "  --help     show this help\n"
    "  --version  show the version and the commit built from\n"
    "Other options are ignored.\n"
    "\n"
    "Settings come from the configuration database /var/cfgdb: the ACS URL, user\n"
    "name and password (keys 0x300005-0x300007), the connection request port,\n"
    "user name and password (0x300011-0x300013), the periodic inform enable and\n"
    "interval (0x300020, 0x300021). Other programs report changes through the\n"
    "message queue keyed by /etc/Quillon/conf/param.xml (quillon-notify).\n",
};

} // namespace

int main(int argc, char **argv)
{
    const int info = program_info_answer(kInfo, argc, argv);
    if (info >= 0)
        return info;
    return agent_main(argc, argv);
}
