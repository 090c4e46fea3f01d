// Fuzzes the param.xml path of start-up: the marker cut and parse, the tree
// build with every rule, the lib block, template copies and path search over
// what was built. Everything built is freed again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "TRF_param.h"
#include "c_alloc.h"
#include "logger.h"
#include "xml_find.h"

namespace {

void quiet(const char *) {}

// The path of node (objects end in "."), or "" when it would not fit.
std::string path_of(const TRFObject *node)
{
    std::string path;
    for (const TRFObject *n = node; n != nullptr; n = n->parent) {
        path.insert(0, ".");
        path.insert(0, n->name);
        if (path.size() > TRF_PATH_MAX)
            return "";
    }
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool once = [] {
        def_level = 0; // nothing is logged
        mxmlSetErrorCallback(quiet);
        return true;
    }();
    (void)once;

    XmlPtr doc(load_param_text(reinterpret_cast<const char *>(data), size, static_cast<int>(size & 1)));
    if (doc == nullptr)
        return 0;
    (void)get_dev_func_name(doc.get());
    mxml_node_t *obj = xml_find_element(doc.get(), "obj");
    if (obj == nullptr)
        return 0;
    (void)create_param_tree(obj, &root, 0);
    doc.reset();

    // A few nodes of the tree, depth first.
    std::vector<TRFObject *> nodes;
    std::vector<TRFObject *> todo{&root};
    while (!todo.empty() && nodes.size() < 64) {
        TRFObject *n = todo.back();
        todo.pop_back();
        nodes.push_back(n);
        if (n->next != nullptr)
            todo.push_back(n->next);
        if (n->next_layer != nullptr)
            todo.push_back(n->next_layer);
    }
    for (TRFObject *n : nodes) {
        if (n->next_layer != nullptr)
            (void)add_object_tree(100, n);
        const std::string path = path_of(n);
        if (!path.empty()) {
            (void)param_search(path.c_str());
            if (n->params != nullptr)
                (void)param_search((path + n->params->name).c_str());
        }
    }
    free_object_tree(&root);
    return 0;
}
