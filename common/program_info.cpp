#include "program_info.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "router_build_info.h"

namespace {

void print_version(const char *name)
{
    std::printf("%s (Quillon router userland) %s (commit %s)\n", name, ROUTER_VERSION, ROUTER_COMMIT);
}

} // namespace

int program_info_answer(const ProgramInfo &info, int argc, char **argv)
{
    if (argc < 2)
        return -1;
    if (std::strcmp(argv[1], "--help") == 0) {
        std::fputs(info.help, stdout);
        std::fputs("\nEvery fixed path above lies below $ROUTER_ROOT (empty on the router).\n", stdout);
        print_version(info.name);
    } else if (std::strcmp(argv[1], "--version") == 0) {
        print_version(info.name);
    } else {
        return -1;
    }
    // A full disk or a closed pipe must not pass for a printed answer.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "%s: writing to stdout: %s\n", info.name, std::strerror(errno));
        return 1;
    }
    return 0;
}
