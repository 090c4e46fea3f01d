// The Download and Upload argument readers on any request element: every
// field stays NUL-terminated within its size, whatever the elements hold.
// Input: byte 0 picks the reader (even Download, odd Upload), the rest is
// the method element.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mxml.h>
#include <string>

#include "download.h"
#include "logger.h"
#include "upload.h"

namespace {

void quiet(const char *) {}

template <size_t N> void check_text(const char (&field)[N])
{
    if (strnlen(field, N) == N)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    def_level = 0;
    mxmlSetErrorCallback(quiet);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 64 * 1024)
        return 0;
    const std::string xml(reinterpret_cast<const char *>(data) + 1, size - 1);
    // Loaded below a node of the harness's own: everything read is freed
    // with it, however many top-level nodes the text has.
    mxml_node_t *doc = mxmlNewElement(MXML_NO_PARENT, "Body");
    if (doc == nullptr)
        abort();
    (void)mxmlLoadString(doc, xml.c_str(), MXML_OPAQUE_CALLBACK);
    mxml_node_t *method = mxmlWalkNext(doc, doc, MXML_DESCEND);
    while (method != nullptr && mxmlGetType(method) != MXML_ELEMENT)
        method = mxmlWalkNext(method, doc, MXML_DESCEND);
    if (method != nullptr) {
        if (data[0] % 2 == 0) {
            TR_download d{};
            get_dl_param(method, &d);
            check_text(d.command_key);
            check_text(d.file_type);
            check_text(d.url);
            check_text(d.username);
            check_text(d.password);
            check_text(d.target_file_name);
            check_text(d.success_url);
            check_text(d.failure_url);
        } else {
            TR_upload u{};
            get_ul_param(method, &u);
            check_text(u.command_key);
            check_text(u.file_type);
            check_text(u.url);
            check_text(u.username);
            check_text(u.password);
        }
    }
    mxmlDelete(doc);
    return 0;
}
