// The site-survey table writer shared by sitesurvey and sitesurvey5g.
#pragma once

#include "wl_parse.h"

// Base keys of one radio's survey table, in ScanField order; access point i
// sits at base + i.
struct SurveyKeys {
    unsigned int base[kScanFields];
};

// The bases are 0x1000 apart: access point 0x1000 would land on the next
// field's table, so a survey stops there.
constexpr int kSurveyMaxAps = 0x1000;

// Opens the database; says "Can't open CFGDB 2" when it cannot. Returns
// the handle or a negative code.
[[nodiscard]] int survey_open_db();

// Reads the second radio's interface name into name (kIfnameField bytes);
// a failure goes to the system log. Returns 0 or -1.
[[nodiscard]] int survey_read_ifname(int handle, char *name);

// Reads the scan file at path and writes each field of each access point,
// printing every line and every finished access point. Returns the number of
// access points, or -1 when the file cannot be opened.
int survey_copy(int handle, const char *path, const SurveyKeys *keys);
