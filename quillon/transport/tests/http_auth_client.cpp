// Prints the Authorization headers the agent answers a 401 with, for the
// system test against real HTTP servers. The 401 response is read from
// standard input.
//
//   http_auth_client file URL USER PASSWORD
//       one header line for a file-server GET of URL (exit 2: Basic asked,
//       exit 1: no answer)
//   http_auth_client acs PATH USER PASSWORD COUNT
//       COUNT header lines towards the ACS at PATH, as one session sends
//       them; needs ROUTER_ROOT (agent.conf and the database live there)
#include "agent_conf.h"
#include "auth.h"
#include "cfgdb.h"
#include "comm.h"
#include "fixed_str.h"
#include "httparser.h"
#include "logger.h"
#include "router_root.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>

namespace {

int write_conf(const char *user, const char *password)
{
    if (router_path(agent_conf_path, sizeof agent_conf_path, "/agent.conf") != 0)
        return -1;
    FILE *f = fopen(agent_conf_path, "w");
    if (f == nullptr)
        return -1;
    fprintf(f, "http://127.0.0.1/\n%s\n%s\n0\n0\n2013-04-24T13:10:11\n\n0\n\n\n3\n\n0\n", user, password);
    fclose(f);
    const int h = open_cfgdb(nullptr, 0);
    if (h < 0)
        return -1;
    const bool ok = write_cfgdb(h, CDBID_ACS_USERNAME, user, static_cast<int>(strlen(user) + 1), CDB_W_NONE) >= 0 &&
                    write_cfgdb(h, CDBID_ACS_PASSWORD, password, static_cast<int>(strlen(password) + 1),
                                CDB_W_NONE) >= 0;
    close_cfgdb(h);
    return ok ? 0 : -1;
}

} // namespace

int main(int argc, char **argv)
{
    def_level = 0; // standard output carries the headers alone
    const std::string response((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    char header[AUTH_HEADER_SIZE] = "";
    if (argc == 5 && strcmp(argv[1], "file") == 0) {
        const int rc = get_auth_info(response.c_str(), header, sizeof header, argv[2], argv[3], argv[4]);
        if (rc != 0)
            return rc == -2 ? 2 : 1;
        printf("%s\n", header);
        return 0;
    }
    if (argc == 6 && strcmp(argv[1], "acs") == 0) {
        copy_field(acs_path, sizeof acs_path, argv[2]);
        if (write_conf(argv[3], argv[4]) != 0 || parse_http_header(response.c_str()) != STATUS_NEED_AUTH)
            return 1;
        for (int i = atoi(argv[5]); i > 0; --i) {
            header[0] = '\0';
            if (gen_auth_info(header, sizeof header) != 0)
                return 1;
            printf("%s\n", header);
        }
        return 0;
    }
    fprintf(stderr, "usage: %s file URL USER PASSWORD | acs PATH USER PASSWORD COUNT\n", argv[0]);
    return 64;
}
