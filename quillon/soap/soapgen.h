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

/* Writes seconds since the epoch as UTC "%Y-%m-%dT%T" into out (20 bytes),
 * the year in four digits (years 1 to 9999; times before 1970 included).
 * 0, or -1 (out "") for a time outside those years. */
int format_time(time_t seconds, char *out);
/* Reads "%Y-%m-%dT%T" from the start of text as UTC (anything after the
 * seconds, such as a zone, is ignored); -1 when it does not match. A time of
 * 1969-12-31T23:59:59 also gives -1: callers that take times before 1970
 * use cwmp_time_to_sec. */
long long strtimetosec(const char *text);
/* The same reading into *seconds (negative before 1970). 0, or -1 when the
 * text does not match. */
int cwmp_time_to_sec(const char *text, long long *seconds);

/* A dateTime crosses the device library boundary as a signed 32-bit count of
 * seconds since the epoch (1901-12-13T20:45:52 to 2038-01-19T03:14:07), and
 * 0 stands for the Unknown Time of CWMP. */
#define CWMP_UNKNOWN_TIME "0001-01-01T00:00:00Z"
#define DEV_TIME_TEXT_SIZE 24
/* The text of a device dateTime: the Unknown Time for 0, else as
 * format_time writes it. out holds DEV_TIME_TEXT_SIZE bytes. 0 or -1. */
int format_dev_time(int32_t seconds, char *out);
/* The device dateTime of a CWMP dateTime text: 0 for the Unknown Time
 * (0001-01-01T00:00:00, any zone text after it), else its seconds. 0, or -1
 * when the text does not parse or the time lies outside the 32-bit range. */
int parse_dev_time(const char *text, int32_t *seconds);

#ifdef __cplusplus
}
#endif

#endif
