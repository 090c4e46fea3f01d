/* Builders of the agent's outgoing CWMP messages over Mini-XML: the XML
 * declaration, the SOAP envelope, header and body, the method element, and
 * the conversions between CWMP dateTime text and seconds. */
#ifndef QUILLON_SOAP_SOAPGEN_H
#define QUILLON_SOAP_SOAPGEN_H

#include <mxml.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HEADER_ID_SIZE 257
#define METHOD_NAME_MAX 64
#define CWMP_TIME_SIZE 20

/* The reply document; used by the session handler thread only. */
extern mxml_node_t *xmlroot;
/* Header state: set when an ACS message is read and for the agent's own
 * requests; used by the session handler thread only. */
extern uint16_t have_soap_head;
extern char header_id_val[HEADER_ID_SIZE];

mxml_node_t *gen_xml_header(void);
mxml_node_t *gen_env(mxml_node_t *parent);
mxml_node_t *gen_soap_header(mxml_node_t *envelope);
mxml_node_t *gen_soap_body(mxml_node_t *envelope);
mxml_node_t *gen_method_name(const char *name, mxml_node_t *body);
mxml_node_t *gen_soap_frame(const char *name);

/* Adds an element with a text child (kept as is, blanks included). */
mxml_node_t *gen_text_element(mxml_node_t *parent, const char *name, const char *text);

/* Writes seconds since the epoch as UTC "%Y-%m-%dT%T" into out (20 bytes). */
int format_time(time_t seconds, char *out);
/* Reads "%Y-%m-%dT%T" from the start of text as UTC; -1 when it does not
 * match. */
long long strtimetosec(const char *text);

#ifdef __cplusplus
}
#endif

#endif
