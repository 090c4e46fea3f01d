/* The two small ACS handlers of the SOAP layer: a SOAP fault answering one of
 * the agent's own requests, and GetRPCMethods.
 */
#ifndef QUILLON_SESSION_GETRPCMETH_H
#define QUILLON_SESSION_GETRPCMETH_H

#include <mxml.h>

/* Number of methods of CWMP the agent knows; the GetRPCMethodsResponse
 * lists those it serves (rpc_methods_served). */
#define RPC_METHOD_COUNT 13

/* Handles a received Fault method element: retries a refused Inform in place
 * of a reply, counts or drops a refused TransferComplete, ignores the rest.
 * 0 lets the session go on; -1 ends it. */
[[nodiscard]] int process_soap_fault(mxml_node_t *method);

/* The number of methods the agent serves. */
[[nodiscard]] int rpc_methods_served(void);

/* Builds the GetRPCMethodsResponse into xmlroot. 0 or -1. */
[[nodiscard]] int process_getrpc(mxml_node_t *method);

#endif
