/* The agent's own files: the configuration and log directories, the path of
 * every file kept there, and agent.conf, the agent's copy of the management
 * server settings (13 lines, one value each).
 */
#ifndef QUILLON_BASE_AGENT_CONF_H
#define QUILLON_BASE_AGENT_CONF_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

/* Size of the directory and path globals, with the terminating NUL. */
#define CONF_PATH_SIZE 100

/* Set once during start-up (options, init_conf_path), read-only afterwards. */
extern char conf_dir[CONF_PATH_SIZE]; /* option -F, "/dir/" */
extern char log_dir[CONF_PATH_SIZE];  /* option -P, defaults to conf_dir */
extern char dl_conf_path[CONF_PATH_SIZE];
extern char attri_conf_path[CONF_PATH_SIZE];
extern char param_conf_path[2][CONF_PATH_SIZE]; /* param.xml, param_tr181.xml */
extern char agent_conf_path[CONF_PATH_SIZE];
extern char fr_conf_path[CONF_PATH_SIZE];
extern char task_conf_path[CONF_PATH_SIZE];
extern char stun_conf_path[CONF_PATH_SIZE];
/* log_file_path and log_file_bak belong to the logger (logger.h). */

/* One agent.conf, in file order. */
struct AgentConf {
    char acs_url[256];
    char acs_username[257];
    char acs_password[257];
    uint16_t period_enable;  /* 0 or 1 */
    int period_interval;     /* seconds */
    char period_time[20];    /* "YYYY-MM-DDThh:mm:ss" */
    char status[36];         /* status key 0x80300110, handed on as is */
    int conn_req_port;
    char conn_req_username[257];
    char conn_req_password[257];
    int max_try_time;        /* most attempts per Inform */
    char reboot_cmd_key[33]; /* command key of a pending reboot */
    int reboot_flag;         /* 1: a reboot is pending */
};

/* The fixed values agent.conf gets at every start. */
#define AGENT_CONF_PERIOD_TIME "2013-04-24T13:10:11"
#define AGENT_CONF_MAX_TRY_TIME 3

/* Configuration keys of the record. */
#define CDBID_ACS_URL 0x300005u
#define CDBID_ACS_USERNAME 0x300006u
#define CDBID_ACS_PASSWORD 0x300007u
#define CDBID_CONN_REQ_PORT 0x300011u
#define CDBID_CONN_REQ_USERNAME 0x300012u
#define CDBID_CONN_REQ_PASSWORD 0x300013u
#define CDBID_PERIOD_ENABLE 0x300020u
#define CDBID_PERIOD_INTERVAL 0x300021u
#define CDBID_REBOOT_CMD_KEY 0x300050u
#define CDBID_REBOOT_FLAG 0x300051u
#define CDBID_S_AGENT_STATUS 0x80300110u
#define CDBID_FACTORY_RESET 0x300002u

/* Checks conf_dir and log_dir ("/dir/", an existing directory) and builds
 * every path global. Messages go to standard output. 0 or -1. */
[[nodiscard]] int init_conf_path(void);

/* Rebuilds agent.conf and fr.conf from the configuration database, after
 * removing from conf_dir the temporary files of replacements that a crash
 * or power cut interrupted (see remove_interrupted_replacements). 0 or -1. */
[[nodiscard]] int init_agent_conf(void);

/* Removes from dir ("/dir/") every "NAME.XXXXXX" (six letters or digits,
 * what replace_file's temporary files are named) whose NAME is a file in
 * dir too. Only while no replace_file runs in dir: at start-up. */
void remove_interrupted_replacements(const char *dir);

/* Fills *conf from agent.conf, then overrides the ACS credentials and the
 * pending reboot fields from the database. 0 or -1. */
[[nodiscard]] int get_agent_conf(AgentConf *conf);

/* Writes agent.conf (mode 0600) through replace_file and mirrors the reboot fields into the
 * database. 0 or -1. */
[[nodiscard]] int set_agent_conf(const AgentConf *conf);

/* Replaces the file at path with the len bytes of data so that a reader,
 * or a power cut, finds either the old file or the new one, never a part:
 * the data go to a temporary file of its own beside it (created 0600, then
 * given `mode`), which is flushed to disk and renamed over path, and the
 * directory is flushed after the rename. 0, -1 (no temporary file) or -2
 * (cannot write, rename or flush). */
[[nodiscard]] int replace_file(const char *path, const void *data, size_t len, mode_t mode);

/* fr.conf, the factory-reset flag: read_fr_conf gives the flag (the first
 * byte's digit), 0 after creating a missing file, -2 for an empty file, -1
 * when it cannot be read or created. write_fr_conf stores the flag as four
 * bytes (the digit and three zero bytes) and in key 0x300002. 0 or -1. */
[[nodiscard]] int read_fr_conf(const char *path);
[[nodiscard]] int write_fr_conf(const char *path, int flag);

#endif
