/* The HTTP requests the agent sends to the ACS: one HTTP/1.1 POST per pool
 * buffer, with the session's cookies, the Authorization header once the ACS
 * has challenged, and the serialised SOAP envelope. The Content-Length is
 * written into a fixed place holder once the body is in place.
 */
#ifndef QUILLON_TRANSPORT_HTTPGEN_H
#define QUILLON_TRANSPORT_HTTPGEN_H

#include <mxml.h>
#include <stddef.h>

#include "qbuf.h"

#define HTTP_GEN_FAILED (-1)

/* Writes the request carrying tree (the reply document; without a SOAP
 * envelope the body is empty) into buffer, the data of an empty pool buffer
 * (QBUF_DATA_SIZE bytes). An envelope that does not fit is replaced by a
 * CWMP fault 9004 (9001 when it cannot be serialised at all). Deletes tree
 * in every case, and clears xmlroot when it pointed to it. Returns the
 * length of the request, or HTTP_GEN_FAILED. */
[[nodiscard]] int save_to_sendbuf(mxml_node_t *tree, char *buffer);

/* The same, but an envelope that does not fit buffer and fits
 * max_reply_size goes with its headers into a new malloc'ed text returned
 * in *large (buffer then holds ""); the caller owns it. *large is null
 * when the message is in buffer. */
[[nodiscard]] int save_to_sendbuf_ext(mxml_node_t *tree, char *buffer, char **large);

/* Room for the header block of a request, with the NUL. */
#define QBUF_HEAD_SIZE 8192

/* The request again with a fresh Authorization header (gen_auth_info) in
 * place of any it had, the other header lines and the body unchanged: the
 * answer to a challenge on the same connection. Written into buffer (an
 * empty pool buffer) or, when longer, into a new malloc'ed text in *large
 * (at most max_reply_size bytes), owned by the caller. Returns the length,
 * or HTTP_GEN_FAILED (no challenge seen, no header block, too long). */
[[nodiscard]] int add_authorization(const char *request, char *buffer, char **large);

/* Writes the closing empty POST (no cookies, no Authorization, Host
 * acs_ip) into buffer (size bytes). Returns its length, or HTTP_GEN_FAILED
 * when it does not fit. */
[[nodiscard]] int write_empty_post(char *buffer, size_t size);

#endif
