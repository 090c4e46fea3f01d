// The SIM's subscriber identity (IMSI): the modem's answer, and the cache
// file "/var/config/imsi_<i>" of the SIM that was in at the last read.
#ifndef QUILLON_MODEMWATCH_IMSI_H
#define QUILLON_MODEMWATCH_IMSI_H

#include <cstddef>
#include <cstdint>

// The cache file's path below the root prefix. 0 or -1.
int imsi_cache_path(int i, char *path, size_t size);

// Reads the IMSI from the modem (never the cache) and refreshes the cache
// file. 0, or -1 (imsi "").
int imsi_from_modem(int i, uint32_t vendor, uint32_t product, const char *at_path, char *imsi,
                    size_t size);

// Reads the IMSI (cache file first) into imsi. 0 or -1.
int read_imsi(int i, uint32_t vendor, uint32_t product, const char *at_path, char *imsi,
              size_t size);

#endif
