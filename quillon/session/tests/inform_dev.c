/* A small device library for the Inform tests, opened with dlopen like the
 * real libboard.so: the identity, the WAN parameter name and a few values of
 * every type the Inform carries, plus functions that fail. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "board.h"

static int put_text(void *value, const char *text)
{
    memcpy(value, text, strlen(text) + 1);
    return 0;
}

static int put_int(void *value, int32_t n)
{
    memcpy(value, &n, sizeof n);
    return 0;
}

#define TEXT_FUNC(name, text)                                                                                  \
    int name(int op, void *value, int *locate)                                                               \
    {                                                                                                          \
        (void)op;                                                                                              \
        (void)locate;                                                                                          \
        return put_text(value, text);                                                                          \
    }

TEXT_FUNC(idev_manu, "Quillon Networks")
TEXT_FUNC(idev_oui, "00D09E")
TEXT_FUNC(idev_class, "QR-100")
TEXT_FUNC(idev_serial, "QR1000001")
/* 100 characters: longer than any DeviceId field. */
TEXT_FUNC(idev_long, "0123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789")
TEXT_FUNC(idev_spec, "1.0")
TEXT_FUNC(idev_hw, "HW-1")
TEXT_FUNC(idev_sw, "SW-2.3")
TEXT_FUNC(idev_desc, "Router <QR> & co")
TEXT_FUNC(idev_empty, "")
TEXT_FUNC(idev_prov, "PROV")
TEXT_FUNC(idev_crurl, "http://10.0.0.1:7547/cr")
TEXT_FUNC(idev_pkey, "key1")
TEXT_FUNC(idev_summary, "InternetGatewayDevice:1.1[](Baseline:1)")

/* The address depends on the instance numbers the agent passes. */
int idev_wanip(int op, void *value, int *locate)
{
    (void)op;
    char text[32];
    snprintf(text, sizeof text, "10.%d.%d.%d", locate[0], locate[1], locate[2]);
    return put_text(value, text);
}

int idev_uptime(int op, void *value, int *locate)
{
    (void)op;
    (void)locate;
    return put_int(value, (int32_t)UINT32_C(4000000000));
}

int idev_temp(int op, void *value, int *locate)
{
    (void)op;
    (void)locate;
    return put_int(value, -5);
}

/* A boolean the library reports as a non-zero int other than 1. */
int idev_bool(int op, void *value, int *locate)
{
    (void)op;
    (void)locate;
    return put_int(value, 7);
}

int idev_time(int op, void *value, int *locate)
{
    (void)op;
    (void)locate;
    return put_int(value, 1366809011);
}

/* A dateTime before 1970: 1955-11-05T06:15:00. */
int idev_old_time(int op, void *value, int *locate)
{
    (void)op;
    (void)locate;
    return put_int(value, -446751900);
}

/* 0: for a dateTime, the Unknown Time. */
int idev_zero(int op, void *value, int *locate)
{
    (void)op;
    (void)locate;
    return put_int(value, 0);
}

/* A value with the result 9002: the Inform takes it all the same. */
int idev_9002(int op, void *value, int *locate)
{
    (void)op;
    (void)locate;
    put_text(value, "odd");
    return 9002;
}

int idev_fail(int op, void *value, int *locate)
{
    (void)op;
    (void)value;
    (void)locate;
    return -1;
}

int idev_wandev(char *text)
{
    return put_text(text, "InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.WANIPConnection.1.ExternalIPAddress");
}

int idev_wandev_fail(char *text)
{
    (void)text;
    return -1;
}

/* One instance, number 1. */
int idev_inst_one(int *ids, int *locate)
{
    (void)locate;
    ids[0] = 1;
    return 0;
}
