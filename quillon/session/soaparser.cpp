// Parsing of the ACS's SOAP messages and dispatch of the CWMP methods.
#include "soaparser.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>

#include "agent_conf.h"
#include "event.h"
#include "fixed_str.h"
#include "getrpcmeth.h"
#include "global_res.h"
#include "inform.h"
#include "logger.h"
#include "factory_reset.h"
#include "rpc_handlers.h"
#include "scheduleinform.h"
#include "soap_fault.h"
#include "soapgen.h"
#include "transfercomplete.h"
#include "download.h"
#include "upload.h"

// Session handler thread only (see soaparser.h).
mxml_node_t *xmltop;
SoapPair p[2];
uint16_t hold_req_val;
uint16_t acs_no_more_req_val;
int cpe_env_num;

namespace {

constexpr char kXmlDecl[] = "<?xml version=\"1.0\" ?>";

// Contains a name pattern such as ":Envelope"?
bool name_has(mxml_node_t *node, const char *pattern)
{
    if (mxmlGetType(node) != MXML_ELEMENT)
        return false;
    const char *name = mxmlGetElement(node);
    return name != nullptr && strstr(name, pattern) != nullptr;
}

// The opaque text of an element (its first child), or "".
const char *element_text(mxml_node_t *node)
{
    mxml_node_t *child = mxmlGetFirstChild(node);
    const char *text = child != nullptr ? mxmlGetOpaque(child) : nullptr;
    return text != nullptr ? text : "";
}

uint16_t text_to_u16(const char *text)
{
    return static_cast<uint16_t>(strtoul(text, nullptr, 10));
}

// A method this build does not serve: a CWMP fault 9000 naming it.
int not_supported(const char *name)
{
    return gen_method_fault(xmlroot, name, 9000) != nullptr ? 0 : -1;
}

// The InformResponse; a BOOTSTRAP Inform that followed a factory reset is
// accepted once it succeeded, so the factory-reset flag goes back to 0.
int inform_response(mxml_node_t *method)
{
    if (process_inform_resp(method) != 0)
        return -1;
    if (clear_reboot_flag() != 0)
        LOG(LOG_FAIL, MOD_SESSION, "reboot flag not cleared\n");
    if (read_fr_conf(fr_conf_path) != 0 && write_fr_conf(fr_conf_path, 0) != 0)
        LOG(LOG_FAIL, MOD_SESSION, "write fr.conf failed\n");
    return 0;
}

struct MethodRow {
    const char *name;
    int (*handler)(mxml_node_t *method);
    bool tree;   // holds tree_lock around the handler
    bool counts; // the reply is one envelope of xmlroot
};

const MethodRow kMethods[] = {
    {"InformResponse", inform_response, false, false},
    {"TransferCompleteResponse", process_tran_comp_resp, false, false},
    {"Fault", process_soap_fault, false, false},
    {"GetRPCMethods", process_getrpc, false, true},
    {"GetParameterValues", process_get_param_val, true, true},
    {"SetParameterValues", process_set_param_val, true, true},
    {"GetParameterNames", process_getparamname, true, true},
    {"GetParameterAttributes", process_get_para_attr, true, true},
    {"SetParameterAttributes", process_set_para_attr, true, true},
    {"AddObject", process_addobj, true, true},
    {"DeleteObject", process_delobj, true, true},
    {"Reboot", process_reboot, false, true},
    {"FactoryReset", process_factoryreset, false, true},
    {"ScheduleInform", process_schedule_inform, false, true},
    {"Download", process_dl, false, true},
    {"Upload", process_ul, false, true},
};

} // namespace

bool soap_filter(const char *text, std::string &out)
{
    out.clear();
    const char *first = strchr(text, '<');
    const char *last = strrchr(text, '>');
    if (first == nullptr || last == nullptr || last < first)
        return true;
    try {
        out.reserve(static_cast<size_t>(last - first) + 1);
        const char *s = first;
        while (s <= last) {
            const char *gt = static_cast<const char *>(memchr(s, '>', static_cast<size_t>(last - s) + 1));
            if (gt == nullptr)
                break;
            out.append(s, static_cast<size_t>(gt - s) + 1);
            s = gt + 1;
            if (s > last)
                break;
            const char *lt = static_cast<const char *>(memchr(s, '<', static_cast<size_t>(last - s) + 1));
            if (lt == nullptr) { // a '>' inside the last tag's text run
                out.append(s, static_cast<size_t>(last - s) + 1);
                break;
            }
            if (lt > s && !isspace(static_cast<unsigned char>(lt[-1])))
                out.append(s, static_cast<size_t>(lt - s));
            s = lt;
        }
    } catch (const std::bad_alloc &) {
        out.clear();
        return false;
    }
    return true;
}

int get_head_method(const char *text)
{
    p[0] = SoapPair{};
    p[1] = SoapPair{};
    std::string declared;
    if (strstr(text, "<?xml") == nullptr) {
        const char *first = strchr(text, '<');
        if (first == nullptr) {
            LOG(LOG_FAIL, MOD_SESSION, "XML FORMAT ERROR: Can't Find <?xml>\n");
            return -1;
        }
        try {
            declared = kXmlDecl;
            declared += first;
        } catch (const std::bad_alloc &) {
            LOG(LOG_FAIL, MOD_SESSION, "filter() failed.\n");
            return -1;
        }
        text = declared.c_str();
    }
    std::string filtered;
    if (!soap_filter(text, filtered)) {
        LOG(LOG_FAIL, MOD_SESSION, "filter() failed.\n");
        return -1;
    }
    if (xmltop != nullptr)
        mxmlDelete(xmltop);
    // The message is loaded under a document node of its own: Mini-XML
    // does not free a top-level element whose attributes fail to parse,
    // but that element hangs under the document node, which is freed here.
    xmltop = mxmlNewElement(MXML_NO_PARENT, "document");
    if (xmltop == nullptr || mxmlLoadString(xmltop, filtered.c_str(), MXML_OPAQUE_CALLBACK) == nullptr) {
        LOG(LOG_FAIL, MOD_SESSION, "mxmlloadstring: unable get enough memory\n");
        if (xmltop != nullptr)
            mxmlDelete(xmltop);
        xmltop = nullptr;
        return -1;
    }
    mxml_node_t *env = nullptr;
    for (mxml_node_t *n = xmltop; env == nullptr && n != nullptr; n = mxmlWalkNext(n, xmltop, MXML_DESCEND))
        if (name_has(n, ":Envelope"))
            env = n;
    if (env == nullptr)
        return 0;
    mxml_node_t *n = mxmlGetFirstChild(env);
    while (n != nullptr) {
        if (name_has(n, ":Header")) {
            p[0].header = n;
            n = mxmlGetNextSibling(n);
        } else if (name_has(n, ":Body")) {
            n = mxmlGetFirstChild(n);
        } else if (name_has(n, ":")) {
            p[0].method = n;
            break;
        } else {
            n = mxmlGetFirstChild(n);
        }
    }
    return 0;
}

void process_soap_head(mxml_node_t *header)
{
    have_soap_head = 0;
    header_id_val[0] = '\0';
    hold_req_val = 0;
    acs_no_more_req_val = 0;
    if (header == nullptr)
        return;
    have_soap_head = 1;
    for (mxml_node_t *c = mxmlGetFirstChild(header); c != nullptr; c = mxmlGetNextSibling(c)) {
        if (name_has(c, ":ID"))
            copy_field(header_id_val, sizeof header_id_val, element_text(c));
        else if (name_has(c, ":HoldRequests"))
            hold_req_val = text_to_u16(element_text(c));
        else if (name_has(c, ":NoMoreRequests"))
            acs_no_more_req_val = text_to_u16(element_text(c));
    }
}

int process_method(mxml_node_t *method)
{
    if (method == nullptr || mxmlGetType(method) != MXML_ELEMENT)
        return -1;
    const char *colon = strchr(mxmlGetElement(method), ':');
    if (colon == nullptr)
        return -1;
    const char *name = colon + 1;
    for (const MethodRow &row : kMethods) {
        if (strcmp(row.name, name) != 0)
            continue;
        if (row.tree)
            pthread_mutex_lock(&tree_lock);
        const int rc = row.handler(method);
        if (row.tree)
            pthread_mutex_unlock(&tree_lock);
        if (rc != 0)
            return -1;
        if (row.counts)
            ++cpe_env_num;
        return 0;
    }
    LOG(LOG_NOTICE, MOD_SESSION, "%s Method not supported\n", name);
    if (not_supported(name) != 0)
        return -1;
    ++cpe_env_num;
    return 0;
}
