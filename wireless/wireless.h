// The wireless information utilities: each runs once per call and returns
// its exit status.
#pragma once

// Associated stations of one or both radios, joined with the DHCP leases.
int stascan_main(int argc, char **argv);

// Associated stations of the second radio.
int stadump_main(int argc, char **argv);

// Access-point statistics of the second radio; -C resets its counters.
int apdump_main(int argc, char **argv);

// Site survey of the first radio.
int sitesurvey_main(int argc, char **argv);

// Site survey of the second radio.
int sitesurvey5g_main(int argc, char **argv);

// Merges the current wireless clients into the accumulated list and flags
// the configured MAC addresses found among them.
int clisync_main(int argc, char **argv);
