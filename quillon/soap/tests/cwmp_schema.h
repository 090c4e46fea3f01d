// Validation of a CWMP message with xmllint against the CWMP 1.0 schema in
// $ROUTER_SHARED_DIR/cwmp-schema, through its catalog so that nothing is fetched.
#ifndef QUILLON_SOAP_TESTS_CWMP_SCHEMA_H
#define QUILLON_SOAP_TESTS_CWMP_SCHEMA_H

#include "shared_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

// xmllint's exit status (0 valid, 3 invalid); its messages go to *out.
inline int cwmp_xmllint(const std::string &xml, std::string *out)
{
    char path[] = "/tmp/cwmpmsg-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, xml.data(), xml.size()), static_cast<ssize_t>(xml.size()));
    close(fd);
    const std::string dir = shared_path("cwmp-schema");
    const std::string cmd = "XML_CATALOG_FILES=" + dir + "/catalog.xml xmllint --noout --nonet --schema " + dir +
                            "/cwmp-1-0.xsd " + path + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    char line[512];
    while (p != nullptr && std::fgets(line, sizeof line, p) != nullptr)
        *out += line;
    const int st = p != nullptr ? pclose(p) : -1;
    unlink(path);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

#endif
