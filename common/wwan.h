/* 3G modem library: AT command exchange on a modem's tty and facts about
 * USB modems.
 *
 * Device paths and the USB device tree (/sys/bus/usb/devices) are taken
 * below the router's root prefix (router_root.h).
 */
#ifndef QUILLON_COMMON_WWAN_H
#define QUILLON_COMMON_WWAN_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Sends command (ending in "\r") to the tty at device and collects what the
 * modem sends until seconds + microseconds pass without new data. At most
 * answer_size - 1 bytes are stored and the answer is always NUL-terminated
 * (answer_size > 0); bytes beyond that are read and dropped. Returns -1 when
 * the exchange could not be made (no such tty, write failed), else the
 * number of answer bytes stored (0 when nothing came). */
int send_AT_command(const char *device, const char *command, char *answer, size_t answer_size,
                    long seconds, long microseconds);

/* Nonzero when the USB device with these ids presents a product string or
 * an interface name containing text. */
int check_3g_card(unsigned int vendor, unsigned int product, const char *text);

/* Nonzero when a model name read from a card is not usable: empty, only
 * blanks, not printable, or a bare result code such as "ERROR" or "OK". */
int is_bad_card_model_name(const char *name);

#ifdef __cplusplus
}
#endif

#endif
