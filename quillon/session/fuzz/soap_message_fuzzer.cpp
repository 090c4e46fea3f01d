// Received ACS messages through the SOAP parser and the method dispatch.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "CLI.h"
#include "cpe_req_list.h"
#include "dl_conf.h"
#include "event.h"
#include "global_res.h"
#include "logger.h"
#include "soaparser.h"
#include "soapgen.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool ready = [] {
        def_level = 0;
        return init_event_list() == 0 && init_changed_param_name_list() == 0 && init_request() == 0 &&
               pthread_mutex_init(&tree_lock, nullptr) == 0 && sem_init(&SEM_INFORM, 0, 0) == 0;
    }();
    if (!ready)
        return 0;
    // A pending TransferComplete for its response and its faults to find.
    if (search_req_node("TransferComplete") == nullptr) {
        void *record = calloc(1, sizeof(TR_transfer));
        if (record != nullptr && add_req("TransferComplete", record) != 0)
            free(record);
    }
    const std::string text(reinterpret_cast<const char *>(data), size);
    if (get_head_method(text.c_str()) == 0) {
        process_soap_head(p[0].header);
        if (gen_xml_header() != nullptr)
            (void)process_method(p[0].method);
    }
    if (xmlroot != nullptr)
        mxmlDelete(xmlroot);
    xmlroot = nullptr;
    if (xmltop != nullptr)
        mxmlDelete(xmltop);
    xmltop = nullptr;
    return 0;
}
