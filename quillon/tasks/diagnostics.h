/* The diagnostics state files shared with the device library, in
 * /etc/Quillon/diagnostics/: one value per line.
 */
#ifndef QUILLON_TASKS_DIAGNOSTICS_H
#define QUILLON_TASKS_DIAGNOSTICS_H

#define DIAG_ZERO_TIME "0000-00-00T00:00:00.000000"

/* http_dldiag.info */
struct DlDiagInfo {
    char state[32];
    char interface[256];
    char url[256];
    int dscp;
    int ethernet_priority;
    char rom_time[32];
    char bom_time[32];
    char eom_time[32];
    unsigned int test_bytes_received;
    unsigned int total_bytes_received;
    char tcp_open_request_time[32];
    char tcp_open_response_time[32];
};

/* http_uldiag.info */
struct UlDiagInfo {
    char state[32];
    char interface[256];
    char url[256];
    int dscp;
    int ethernet_priority;
    unsigned int test_file_length;
    char rom_time[32];
    char bom_time[32];
    char eom_time[32];
    unsigned int total_bytes_sent;
    char tcp_open_request_time[32];
    char tcp_open_response_time[32];
};

/* udpechodiag.info */
struct UdpDiagInfo {
    int enable;
    char interface[256];
    unsigned int udp_port;
    char source_ip[256];
    int echo_plus_enabled;
    int echo_plus_supported;
    unsigned int packets_received;
    unsigned int packets_responded;
    unsigned int bytes_received;
    unsigned int bytes_responded;
    char time_first_packet[32];
    char time_last_packet[32];
};

/* Rewrite a file from a record. 0 or -1. */
[[nodiscard]] int set_dldiag_info(const DlDiagInfo *info);
[[nodiscard]] int set_uldiag_info(const UlDiagInfo *info);
[[nodiscard]] int set_udpdiag_info(const UdpDiagInfo *info);

/* Write the idle defaults, whatever the files held. 0 or -1. */
[[nodiscard]] int init_dldiag_info(void);
[[nodiscard]] int init_uldiag_info(void);
[[nodiscard]] int init_udpdiag_info(void);

#endif
