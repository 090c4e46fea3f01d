/* SetParameterValues, and storing a request's ParameterKey in the device. */
#ifndef QUILLON_DATAMODEL_SET_PARAM_VAL_H
#define QUILLON_DATAMODEL_SET_PARAM_VAL_H

/* Hands the ParameterKey of a successful AddObject or DeleteObject (`method`)
 * to the device library's paramkey function. `status` is the Status of the
 * answer so far: a device asking for a reboot queues "dev_reboot" only when
 * it is 0. 0 stored; 1 the fault envelope for method was built (9007 for a
 * refused key, 9002 otherwise); -1 nothing could be built. */
[[nodiscard]] int set_param_key_device(int status, const char *key, const char *method);

/* Converts the text of a SetParameterValues Value for a parameter of type
 * code `type` into what the device function takes: the text itself for 's'
 * and 'B', a 32-bit int for 'b', 'i', 'u', seconds for 'd'. `out` holds
 * BOARD_TEXT_SIZE bytes. A null text is an empty one. 0, or the fault code
 * (9007 bad value, 9002 unknown type). */
[[nodiscard]] int convert_param_value(char type, const char *text, char *out);

#endif
