// The agent's param.xml / param_tr181.xml around a Broadband Forum obj/param
// tree, shared by the data model benchmarks: the agent's comment, TR069
// wrapper and lib block, a dev_func name for every parameter and an
// instance lister for every rw=2 table.
#ifndef QUILLON_DATAMODEL_BENCH_TREE_GEN_H
#define QUILLON_DATAMODEL_BENCH_TREE_GEN_H

#include <fstream>
#include <iterator>
#include <string>

#include "TRF_param.h"
#include "c_alloc.h"
#include "xml_find.h"

namespace bench {

inline std::string read_all(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The file for tree. Every rw=2 object gets lister as obj_instance_func.
// Every parameter gets a dev_func: getter_prefix followed by the
// parameter's type letter ("s", "u", "i", "b", "d", "B") when
// getter_prefix is given, otherwise a name of its own, dev_get_set_<n>.
inline std::string generate(const std::string &tree, const char *lister, const char *tag,
                            const char *getter_prefix = nullptr)
{
    static const char *const keys[] = {"lib",     "install", "manu",    "oui",     "class",   "serial",
                                       "paramkey", "upfig",   "uplog",   "downsys", "downkil", "downpar",
                                       "taskwst", "taskweb", "taskfla", "taskreb", "ca_cert", "cl_cert",
                                       "cl_key",  "wandev",  "trcmd",   "factory_reset", "diagnostic"};
    std::string out = std::string("<!--Param.xml generated ") + tag + " tree-->\n<TR069>\n<functions>\n";
    for (const char *k : keys)
        out += std::string("<") + k + " name=\"bench_" + k + "\"/>\n";
    out += "</functions>\n";
    size_t n = 0;
    bool in_tree = false;
    size_t pos = 0;
    while (pos < tree.size()) {
        size_t eol = tree.find('\n', pos);
        if (eol == std::string::npos)
            eol = tree.size();
        std::string line = tree.substr(pos, eol - pos);
        pos = eol + 1;
        if (!in_tree && line.find("<obj ") == std::string::npos)
            continue; // the XML declaration and the converter's comment
        in_tree = true;
        const size_t f = line.find("dev_func=\"\"");
        if (f != std::string::npos) {
            std::string name;
            const size_t t = line.find(" type=\"");
            if (getter_prefix != nullptr && t != std::string::npos && t + 7 < line.size())
                name = std::string(getter_prefix) + line[t + 7];
            else
                name = "dev_get_set_" + std::to_string(n);
            ++n;
            line.replace(f, 11, "dev_func=\"" + name + "\"");
        }
        if (line.find("<obj ") != std::string::npos && line.find("rw=\"2\"") != std::string::npos)
            line.insert(line.find('>'), std::string(" obj_instance_func=\"") + lister + "\"");
        out += line;
        out += '\n';
    }
    out += "</TR069>\n";
    return out;
}

// init_object_tree's steps for param_tr181.xml alone (the instance listers
// are looked up in `handle`).
inline int build_tr181()
{
    XmlPtr doc(Load181file_to_memory());
    if (doc == nullptr)
        return -1;
    mxml_node_t *obj = xml_find_element(doc.get(), "obj");
    if (obj == nullptr || create_param_tree(obj, &root181, 1) != 0 || get_dev_func_name(doc.get()) != 0)
        return -1;
    doc.reset();
    return init_multi_obj(&root181);
}

} // namespace bench

#endif
