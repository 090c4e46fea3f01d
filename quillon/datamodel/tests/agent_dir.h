// Points the agent at one directory of its own: ROUTER_ROOT, both parameter
// files, attri.conf and the log files all live in `dir`.
#ifndef QUILLON_DATAMODEL_TESTS_AGENT_DIR_H
#define QUILLON_DATAMODEL_TESTS_AGENT_DIR_H

#include <cstdlib>
#include <string>

#include "agent_conf.h"
#include "fixed_str.h"
#include "logger.h"

inline void use_agent_dir(const std::string &dir)
{
    setenv("ROUTER_ROOT", dir.c_str(), 1);
    (void)copy_field(param_conf_path[0], sizeof param_conf_path[0], (dir + "/param.xml").c_str());
    (void)copy_field(param_conf_path[1], sizeof param_conf_path[1], (dir + "/param_tr181.xml").c_str());
    (void)copy_field(attri_conf_path, sizeof attri_conf_path, (dir + "/attri.conf").c_str());
    (void)copy_field(log_file_path, sizeof log_file_path, (dir + "/cpe.log").c_str());
    (void)copy_field(log_file_bak, sizeof log_file_bak, (dir + "/cpe.log.bak").c_str());
}

#endif
