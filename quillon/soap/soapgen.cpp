/*
 * Builds the agent's outgoing CWMP document as a Mini-XML tree, and converts CWMP dateTime text to
 * and from seconds. gen_xml_header must run first: it makes the declaration node and stores it in
 * xmlroot. gen_soap_frame then hangs a new envelope under xmlroot, with its namespaces, an
 * optional header carrying the cwmp:ID from header_id_val, a body, and a cwmp: method element that
 * it returns for the caller to fill. Each builder logs and returns nullptr on failure, and returns
 * nullptr for a null parent, so a failed step ends the chain. The time functions work in UTC, and
 * the device form is a signed 32-bit count in which 0 is the Unknown Time.
 */
#include "soapgen.h"

#include "fixed_str.h"
#include "logger.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

mxml_node_t *xmlroot;
// Zero makes gen_soap_header add no header and return the envelope itself.
uint16_t have_soap_head;
// Written as the text of cwmp:ID, so it must hold a NUL within its HEADER_ID_SIZE bytes.
char header_id_val[HEADER_ID_SIZE];

// A null text becomes an empty text child, so the element still gets a child node.
mxml_node_t *gen_text_element(mxml_node_t *parent, const char *name, const char *text)
{
    if (parent == nullptr)
        return nullptr;
    mxml_node_t *e = mxmlNewElement(parent, name);
    if (e == nullptr || mxmlNewOpaque(e, text != nullptr ? text : "") == nullptr) {
        LOG(LOG_FAIL, MOD_SESSION, "create element %s failed\n", name);
        return nullptr;
    }
    return e;
}

mxml_node_t *gen_xml_header(void)
{
    // Mini-XML writes an element whose name starts with "?" as a processing
    // instruction: the whole declaration is the name.
    mxml_node_t *decl = mxmlNewElement(MXML_NO_PARENT, "?xml version=\"1.0\" encoding=\"UTF-8\"?");
    if (decl == nullptr) {
        LOG(LOG_FAIL, MOD_SESSION, "gen xml header failed\n");
        return nullptr;
    }
    // The new declaration replaces xmlroot without deleting the old tree; the tests delete the old
    // tree before building a new one, and gen_soap_frame builds under whatever xmlroot holds.
    xmlroot = decl;
    return decl;
}

mxml_node_t *gen_env(mxml_node_t *parent)
{
    if (parent == nullptr)
        return nullptr;
    mxml_node_t *env = mxmlNewElement(parent, "SOAP-ENV:Envelope");
    if (env == nullptr) {
        LOG(LOG_FAIL, MOD_SESSION, "gen envelope failed\n");
        return nullptr;
    }
    mxmlElementSetAttr(env, "xmlns:SOAP-ENV", "http://schemas.xmlsoap.org/soap/envelope/");
    mxmlElementSetAttr(env, "xmlns:SOAP-ENC", "http://schemas.xmlsoap.org/soap/encoding/");
    mxmlElementSetAttr(env, "xmlns:xsi", "http://www.w3.org/2001/XMLSchema-instance");
    mxmlElementSetAttr(env, "xmlns:xsd", "http://www.w3.org/2001/XMLSchema");
    mxmlElementSetAttr(env, "xmlns:cwmp", "urn:dslforum-org:cwmp-1-0");
    return env;
}

mxml_node_t *gen_soap_header(mxml_node_t *envelope)
{
    if (envelope == nullptr)
        return nullptr;
    // Returning the envelope rather than nullptr lets gen_soap_frame treat a frame without a
    // header as success.
    if (have_soap_head == 0)
        return envelope;
    mxml_node_t *header = mxmlNewElement(envelope, "SOAP-ENV:Header");
    mxml_node_t *id = header != nullptr ? gen_text_element(header, "cwmp:ID", header_id_val) : nullptr;
    if (id == nullptr) {
        LOG(LOG_FAIL, MOD_SESSION, "gen soap header failed\n");
        return nullptr;
    }
    // The attribute goes on cwmp:ID, not on the header element.
    mxmlElementSetAttr(id, "SOAP-ENV:mustUnderstand", "1");
    return header;
}

mxml_node_t *gen_soap_body(mxml_node_t *envelope)
{
    if (envelope == nullptr)
        return nullptr;
    mxml_node_t *body = mxmlNewElement(envelope, "SOAP-ENV:Body");
    if (body == nullptr) {
        LOG(LOG_FAIL, MOD_SESSION, "gen soap body failed\n");
        return nullptr;
    }
    mxmlElementSetAttr(body, "SOAP-ENV:encodingStyle", "http://schemas.xmlsoap.org/soap/encoding/");
    return body;
}

mxml_node_t *gen_method_name(const char *name, mxml_node_t *body)
{
    if (body == nullptr || name == nullptr)
        return nullptr;
    char element[6 + METHOD_NAME_MAX];
    // The name is cut to METHOD_NAME_MAX characters: "cwmp:" (5), up to 64 characters of the name
    // and the NUL fill the 70 bytes. A 70-character name therefore gives "cwmp:" followed by its
    // first 64 characters.
    std::snprintf(element, sizeof element, "cwmp:%.*s", METHOD_NAME_MAX, name);
    mxml_node_t *method = mxmlNewElement(body, element);
    if (method == nullptr)
        LOG(LOG_FAIL, MOD_SESSION, "gen method name %s failed\n", element);
    return method;
}

mxml_node_t *gen_soap_frame(const char *name)
{
    // Gives nullptr when gen_xml_header has not set xmlroot; each call appends one more envelope
    // to the same root.
    mxml_node_t *env = gen_env(xmlroot);
    if (env == nullptr)
        return nullptr;
    // The header hangs under the envelope; the body follows it there.
    if (gen_soap_header(env) == nullptr)
        return nullptr;
    // A null body from gen_soap_body is caught by gen_method_name's own null check, so the frame
    // then returns nullptr.
    return gen_method_name(name, gen_soap_body(env));
}

int format_time(time_t seconds, char *out)
{
    struct tm tm;
    // Stays -1 unless formatting is reached, which makes the length check below fail.
    int n = -1;
    // Four-digit years only: strftime's %Y would write year 1 as "1".
    if (out != nullptr && gmtime_r(&seconds, &tm) != nullptr && tm.tm_year >= 1 - 1900 && tm.tm_year <= 9999 - 1900)
        n = std::snprintf(out, CWMP_TIME_SIZE, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                          tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    // snprintf returns the length it would write. Anything other than 19 characters is a failure,
    // and so is the -1 kept when gmtime_r fails or the year is out of range. Example: 0 seconds
    // gives 1970-01-01T00:00:00, which is 19 characters, so the call returns 0.
    if (n != CWMP_TIME_SIZE - 1) {
        LOG(LOG_FAIL, MOD_SESSION, "Don't copy any string to buffer\n");
        if (out != nullptr)
            out[0] = '\0';
        return -1;
    }
    return 0;
}

int cwmp_time_to_sec(const char *text, long long *seconds)
{
    struct tm tm;
    // Zeroed so that no field is left uninitialised by a partial parse.
    std::memset(&tm, 0, sizeof tm);
    // strptime reads only the leading date and time and leaves any zone text unread, so "+02:00"
    // does not shift the result.
    if (text == nullptr || strptime(text, "%Y-%m-%dT%T", &tm) == nullptr) {
        LOG(LOG_FAIL, MOD_SESSION, "strptime error\n");
        return -1;
    }
    // Day count of the Gregorian calendar, March-based so that the leap day
    // ends the year.
    long long year = tm.tm_year + 1900LL;
    long long month = tm.tm_mon + 1LL;
    // Example: 2000-02-29 becomes month 12 of 1999, and 2000-03-01 becomes month 1 of 2000.
    if (month <= 2) {
        month += 10;
        year -= 1;
    } else {
        month -= 2;
    }
    // For 1970-01-01 (year 1969, month 11, day 1) the terms are 492 - 19 + 4 + 336 + 1 + 718685 =
    // 719499, so days is 0. For 0001-01-01 they give -719162 days, which times 86400 is
    // kUnknownTime.
    const long long days = year / 4 - year / 100 + year / 400 + 367 * month / 12 + tm.tm_mday + 365 * year - 719499;
    *seconds = ((days * 24 + tm.tm_hour) * 60 + tm.tm_min) * 60 + tm.tm_sec;
    return 0;
}

long long strtimetosec(const char *text)
{
    long long seconds = 0;
    return cwmp_time_to_sec(text, &seconds) == 0 ? seconds : -1;
}

namespace {

// 0001-01-01T00:00:00 in seconds since the epoch.
constexpr long long kUnknownTime = -62135596800LL;
// The Unknown Time text with its NUL (21 bytes) and a format_time result (20 bytes) must both fit
// a device text buffer.
static_assert(sizeof CWMP_UNKNOWN_TIME <= DEV_TIME_TEXT_SIZE && CWMP_TIME_SIZE <= DEV_TIME_TEXT_SIZE);

} // namespace

int format_dev_time(int32_t seconds, char *out)
{
    if (out == nullptr)
        return -1;
    // 0 is taken as the Unknown Time, so a device value of 0 never prints as 1970-01-01T00:00:00.
    if (seconds == 0) {
        // sizeof the literal counts its NUL, so the copied text is terminated.
        std::memcpy(out, CWMP_UNKNOWN_TIME, sizeof CWMP_UNKNOWN_TIME);
        return 0;
    }
    return format_time(static_cast<time_t>(seconds), out);
}

int parse_dev_time(const char *text, int32_t *seconds)
{
    long long t = 0;
    if (cwmp_time_to_sec(text, &t) != 0)
        return -1;
    // Only 0001-01-01T00:00:00 itself maps to 0; one second later lies outside the 32-bit range
    // and fails below.
    if (t == kUnknownTime) {
        *seconds = 0;
        return 0;
    }
    // Example: 2038-01-19T03:14:08 reads as 2147483648, one past INT32_MAX, and fails.
    if (t < INT32_MIN || t > INT32_MAX) {
        // %.32s limits the logged text to 32 characters however long the input is.
        LOG(LOG_FAIL, MOD_SESSION, "dateTime %.32s is outside the device's range\n", text);
        return -1;
    }
    *seconds = static_cast<int32_t>(t);
    return 0;
}
