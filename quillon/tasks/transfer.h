/* The file transfer client: fetches a Download's file into memory with
 * GET (Basic credentials at once, Digest on a new connection after a 401),
 * and sends a configuration or log file with PUT, over http or https (a
 * server certificate refused as by the ACS session gives 9012).
 * Results are CWMP fault codes, or 0.
 *
 * Passwords and Authorization headers are never logged.
 */
#ifndef QUILLON_TASKS_TRANSFER_H
#define QUILLON_TASKS_TRANSFER_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "dl_conf.h"

/* Room for a download's response header (and for a chunked body's size
 * lines), without the NUL the receive function adds; the body itself is
 * received straight into the image. */
#define DL_CHUNK_SIZE 20480
/* Upload body buffer handed to the device library. */
#define UL_BODY_SIZE 10240
/* Upload response buffer. */
#define UL_RESPONSE_SIZE 13660
/* A downloaded file may be at most the flash size plus this margin. */
#define DL_FLASH_MARGIN 256

/* Send and receive time-outs in seconds, per call: 15 for downloads, 20 for
 * uploads. Fixed on the router; only tests shorten them. */
extern int dl_io_timeout;
extern int ul_io_timeout;
/* Seconds one download (both of its requests) may take in all, however
 * steadily its data trickles in; 3600. Only tests shorten it. */
extern int dl_transfer_limit;
/* Seconds the configuration backup fetch before an upload may take. */
extern int ul_backup_timeout;

/* Fetches args->url into imageptr / dl_len and lets the device library's
 * downpar recognise it (imagetype). A file_size of 0 becomes the flash size
 * plus DL_FLASH_MARGIN. 0 (the image stays in memory), or 9001, 9002, 9003,
 * 9010, 9012, 9018 (the image is freed). */
[[nodiscard]] int dev_download_file(TR_download *args);

/* Produces the file of file_type ("1 Vendor Configuration File" or
 * "2 Vendor Log File") through the device library and PUTs it to url.
 * 0, or 9002, 9003, 9011, 9012. */
[[nodiscard]] int dev_upload(const char *file_type, const char *url, const char *username, const char *password);

/* Calls the device library function `name` with (buffer, UL_BODY_SIZE):
 * its result, -1 when it is missing. */
int dev_upload_func(char *buffer, const char *name);

/* The Base64 of the whole text (standard alphabet, "=" padding), malloc'ed,
 * or null. */
[[nodiscard]] char *base64en(const char *text);

/* Appends one line to the trace file /tmp/tracer below ROUTER_ROOT; a link
 * in its place is not followed. */
void append_trace(const char *line);

/* Frees imageptr and zeroes dl_len. */
void free_image(void);

/* --- Response reading, shared with the fuzz target. */

/* The status code of the status line at the start of text ("HTTP/1.x NNN"),
 * or -1. */
[[nodiscard]] int http_status_code(const char *text, size_t length);

/* Offset of the first byte after the header ("\r\n\r\n", else "\n\r\n\r"),
 * or -1 when the header has no end within length bytes. */
[[nodiscard]] long http_header_end(const char *text, size_t length);

/* One response of a download read from the connected socket fd (left
 * open) as the transfer reads it: phase 0 without credentials, 1 with
 * Basic, 2 the Digest retry. 0 (the body in imageptr / dl_len, at most
 * file_size bytes), 401 (Basic refused; its header in *header), or a fault
 * code with the image freed. */
[[nodiscard]] int receive_response(int fd, int phase, uint32_t file_size, std::string *header);

#endif
