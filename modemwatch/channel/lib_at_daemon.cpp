// The modem monitor's process-wide state (see lib_at_daemon.h). The frame
// fills it at start; every unit reads it.
#include "lib_at_daemon.h"

UsbModem usb_modem[kUsbPorts];
int mw_cdb = -1;
int mw_usb = -1;
int mw_slot = -1;
int mw_at_sock = -1;
int mw_sms_qid = -1;
int mw_phone_qid = -1;
int mw_phone_support = 0;
