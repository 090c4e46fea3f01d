// Outside commands, small files below the root prefix, and the database
// keys of the daemon's handle.
#ifndef QUILLON_MODEMWATCH_MW_SYS_H
#define QUILLON_MODEMWATCH_MW_SYS_H

#include <cstddef>

// ---- outside commands and small files ----
// Runs argv[0] (found on PATH) with its argument list, never through a
// shell, waiting at most timeout_s seconds (then the child is killed).
// Returns the exit status, or -1 when it could not run (exit status 127,
// the shell's "not found", counts as that) or was killed.
int mw_run(const char *const argv[], int timeout_s);
// Writes text to the fixed path abs_path below the root prefix, replacing the
// file through a temporary name and rename, never following a symbolic link.
// Returns 0 or -1.
int mw_write_file(const char *abs_path, const char *text);
// The same for len bytes of any data.
int mw_write_data(const char *abs_path, const void *data, size_t len);

// ---- database keys of the daemon's handle ----
// A 4-byte integer key, or missing when it is not there (or no database is
// open).
int key_read_int(unsigned int key, int missing);
// Reads a setting, creating it as 0 when missing. Returns its value.
int key_read_or_create(unsigned int key);
// A string key into buf (always terminated, cut to fit); "" when missing.
// Returns true when the key was there.
bool key_read_str(unsigned int key, char *buf, size_t size);
void key_write_int(unsigned int key, int value);
// Writes text with its NUL.
void key_write_str(unsigned int key, const char *text);

#endif
