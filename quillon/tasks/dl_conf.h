/* The records of one Download, one Upload and one transfer result, and the
 * download state record: the arguments of a download still to be
 * transferred, or the result of one whose TransferComplete is still to be
 * sent, kept in configuration database keys that survive a reboot. Results
 * now live in the transfer result queue (tc_queue.h); a result stored here
 * (flag 1) by an earlier version is moved there at start-up.
 *
 * Keys (settings, integers 4 bytes in host order, texts in fields of the
 * width given, NUL-terminated when shorter):
 *   0x300100 the flag, decimal text with its NUL: "0" a download pending,
 *            "1" a TransferComplete pending, "-1" nothing pending
 *   0x300101 command key, 32 bytes (both columns)
 *   flag "0": 0x300102 delay_seconds, 0x300103 failure_url (256),
 *             0x300104 file_type (256), 0x300105 file_size,
 *             0x300106 password (256), 0x300107 success_url (256),
 *             0x300108 target_file_name (256), 0x300109 url (256),
 *             0x30010A username (256)
 *   flag "1": 0x300102 start_time, 0x300103 complete_time,
 *             0x300104 fault_code, 0x300105 fault_string (256)
 */
#ifndef QUILLON_TASKS_DL_CONF_H
#define QUILLON_TASKS_DL_CONF_H

#include <stdint.h>

#define TR_COMMAND_KEY_SIZE 33 /* 32 characters and the NUL */
#define TR_FILE_TYPE_SIZE 65
#define TR_TEXT_SIZE 257       /* URLs, user names, passwords, file names */
#define TR_FAULT_STRING_SIZE 256

/* The arguments of one Download. */
struct TR_download {
    char command_key[TR_COMMAND_KEY_SIZE];
    char file_type[TR_FILE_TYPE_SIZE];
    char url[TR_TEXT_SIZE];
    char username[TR_TEXT_SIZE];
    char password[TR_TEXT_SIZE];
    char target_file_name[TR_TEXT_SIZE];
    char success_url[TR_TEXT_SIZE];
    char failure_url[TR_TEXT_SIZE];
    uint32_t file_size;
    uint32_t delay_seconds;
};

/* The arguments of one Upload. */
struct TR_upload {
    char command_key[TR_COMMAND_KEY_SIZE];
    char file_type[TR_FILE_TYPE_SIZE];
    char url[TR_TEXT_SIZE];
    char username[TR_TEXT_SIZE];
    char password[TR_TEXT_SIZE];
    int32_t delay_seconds;
};

struct TR_fault_struct {
    int32_t fault_code; /* 0 success */
    char fault_string[TR_FAULT_STRING_SIZE];
};

/* One transfer result, the content of a TransferComplete. */
struct TR_transfer {
    char command_key[TR_COMMAND_KEY_SIZE];
    TR_fault_struct fault_struct;
    uint32_t start_time; /* seconds since the epoch */
    uint32_t complete_time;
};

/* Flag values of the download state record. */
#define DL_FLAG_NONE (-1)
#define DL_FLAG_DOWNLOAD 0
#define DL_FLAG_TRANSFER 1

#define CDBID_DL_FLAG 0x300100u
#define CDBID_DL_FIRST 0x300101u
#define CDBID_DL_LAST 0x30010Au

/* What read_dl_conf loaded: `flag` as read, and the record it names. */
struct DlConfRecord {
    int flag;
    TR_download download; /* flag DL_FLAG_DOWNLOAD */
    TR_transfer transfer; /* flag DL_FLAG_TRANSFER */
};

/* Stores a TR_download (flag 0) or a TR_transfer (flag 1) as the download
 * state record, replacing what was stored: the flag becomes "-1", then the
 * fields are written, then the flag; each write is committed on its own.
 * path (dl.conf) is not used. 0, or -1 for any other flag or when a write
 * fails (the flag then says nothing is pending, or names the old record
 * when its first write failed). */
[[nodiscard]] int write_dl_conf(const char *path, int flag, const void *record);

/* Loads the stored record named by the flag into *out (out->flag tells
 * which; DL_FLAG_NONE fills nothing). The record stays stored until
 * clear_dl_conf. 0, or -1 when the database cannot be opened. */
[[nodiscard]] int read_dl_conf(const char *path, DlConfRecord *out);

/* Sets the flag to "-1": nothing pending. 0 or -1. */
[[nodiscard]] int clear_dl_conf(const char *path);

/* The flag as a number: DL_FLAG_NONE also for a missing or empty key. */
[[nodiscard]] int flag_dl_conf(const char *path);

#endif
