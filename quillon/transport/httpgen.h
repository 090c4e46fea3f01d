/* The HTTP requests the agent sends to the ACS: one HTTP/1.1 POST per pool
 * buffer, with the session's cookies, the Authorization header once the ACS
 * has challenged, and the serialised SOAP envelope. The Content-Length is
 * written into a fixed place holder once the body is in place.
 */
#ifndef QUILLON_TRANSPORT_HTTPGEN_H
#define QUILLON_TRANSPORT_HTTPGEN_H

#include <mxml.h>
#include <stddef.h>

#define HTTP_GEN_FAILED (-1)

/* Writes the request carrying tree (the reply document; without a SOAP
 * envelope the body is empty) into buffer, the data of an empty pool buffer
 * (QBUF_DATA_SIZE bytes). An envelope that does not fit is replaced by a
 * CWMP fault 9004 (9001 when it cannot be serialised at all). Deletes tree
 * in every case, and clears xmlroot when it pointed to it. Returns the
 * length of the request, or HTTP_GEN_FAILED. */
[[nodiscard]] int save_to_sendbuf(mxml_node_t *tree, char *buffer);

/* Writes the closing empty POST (no cookies, no Authorization, Host
 * acs_ip) into buffer (size bytes). Returns its length, or HTTP_GEN_FAILED
 * when it does not fit. */
[[nodiscard]] int write_empty_post(char *buffer, size_t size);

#endif
