/* Reading the ACS's SOAP messages: the received text becomes a Mini-XML
 * tree, the header fields the agent honours are read, and the CWMP method
 * is dispatched to the handler that answers it into xmlroot. Element names
 * are matched by substring, so any namespace prefix is accepted.
 */
#ifndef QUILLON_SESSION_SOAPARSER_H
#define QUILLON_SESSION_SOAPARSER_H

#include <mxml.h>
#include <stdint.h>

#include <string>

/* One envelope of a message: its SOAP header and its method element, each
 * null when missing. */
struct SoapPair {
    mxml_node_t *header;
    mxml_node_t *method;
};

/* The session's parse state; used by the session handler thread only.
 * xmltop is the parsed message (deleted by the handler when the message is
 * done); p holds the envelope found in it and an all-null end marker. */
extern mxml_node_t *xmltop;
extern SoapPair p[2];
extern uint16_t hold_req_val;        /* HoldRequests of the last message */
extern uint16_t acs_no_more_req_val; /* NoMoreRequests of the last message */
extern int cpe_env_num;              /* envelopes in xmlroot since the last send */

/* The filter applied before parsing: the text from the first '<' to the last
 * '>', where the text between a '>' and the next '<' is dropped when its
 * last character is white space and kept unchanged otherwise. Empty when
 * the text holds no element. false when memory ran out. */
[[nodiscard]] bool soap_filter(const char *text, std::string &out);

/* Parses a received HTTP message (headers included) into xmltop and fills
 * p. 0, or -1 when the text holds no '<' or cannot be parsed. A text
 * without an envelope gives 0 with p empty. */
[[nodiscard]] int get_head_method(const char *text);

/* Reads cwmp:ID, HoldRequests and NoMoreRequests of the header (null: no
 * header). */
void process_soap_head(mxml_node_t *header);

/* Dispatches the method element to its handler. 0, or -1 when there is no
 * method or its handler could build nothing. */
[[nodiscard]] int process_method(mxml_node_t *method);

#endif
