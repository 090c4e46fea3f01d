/* The Inform that opens every session: the device identity, the pending
 * events, the ten fixed parameters and the changed ones, and the processing
 * of the ACS's InformResponse.
 */
#ifndef QUILLON_SESSION_INFORM_H
#define QUILLON_SESSION_INFORM_H

#include <mxml.h>

/* Field widths, with the terminating NUL. */
#define DEVID_TEXT_SIZE 65
#define DEVID_OUI_SIZE 7
#define INFORM_EVENT_CODE_SIZE 65
#define INFORM_COMMAND_KEY_SIZE 33
#define INFORM_PARAM_NAME_SIZE 256
#define INFORM_VALUE_SIZE 25600

/* The parameters every Inform carries first, in this order; the ninth is the
 * name the device library's wandev function gives. */
#define INFORM_FIXED_PARAMS 10
#define INFORM_WAN_PARAM_INDEX 8

/* The DeviceId argument. */
struct DeviceIdStruct {
    char manufacturer[DEVID_TEXT_SIZE];
    char oui[DEVID_OUI_SIZE];
    char product_class[DEVID_TEXT_SIZE];
    char serial_number[DEVID_TEXT_SIZE];
};

/* One EventStruct. */
struct InformEvent {
    char code[INFORM_EVENT_CODE_SIZE];
    char command_key[INFORM_COMMAND_KEY_SIZE];
};

/* One ParameterValueStruct. For type 's' the value is text; for 'i', 'u' and
 * 'b' a 32-bit int at its start; for 'd' a signed 32-bit count of seconds
 * since the Unix epoch at its start, 0 for the Unknown Time. A write-only
 * parameter is never read: its value goes out empty. */
struct InformParam {
    char name[INFORM_PARAM_NAME_SIZE];
    char value[INFORM_VALUE_SIZE];
    char type;
    bool write_only;
};

/* Everything one Inform carries. The arrays are owned by init_inform. */
struct InformInfo {
    DeviceIdStruct device_id;
    InformEvent *events;
    int event_count;
    InformParam *params;
    int param_count;
    int max_envelopes;
    int retry_count;
};

/* Session state of the handler thread (reset by it at each session start):
 * the ACS's MaxEnvelopes, and 1 once the InformResponse was accepted. */
extern int ACS_MAX_ENVELOPES;
extern int inform_flag;

/* Builds the Inform into xmlroot. When the identity, the events or a value
 * cannot be collected, a CWMP fault 9002 takes its place (and counts as
 * built). 0, or -1 when nothing could be built. */
[[nodiscard]] int init_inform(void);

/* Fills info->params[index] (its name already set): the type letter from the
 * TR-098 tree and the value from its device function. 0 or -1. */
[[nodiscard]] int get_para_val(int index, InformInfo *info);

/* Writes the ParameterList argument of info under parent; the list element,
 * or null. */
mxml_node_t *gen_anytype(const InformInfo *info, mxml_node_t *parent);

/* Adds a SOAP-encoded array element: xsi:type "SOAP-ENC:Array" and
 * SOAP-ENC:arrayType "<item_type>[<count>]". The element, or null. */
mxml_node_t *gen_soap_array(mxml_node_t *parent, const char *name, const char *item_type, int count);

/* The text of an argument element of an ACS message; null when it has none
 * (or an empty one). */
[[nodiscard]] const char *get_element_value(mxml_node_t *element);

/* Processes an InformResponse method element. 0, or -1 to end the session. */
[[nodiscard]] int process_inform_resp(mxml_node_t *method);

#endif
