// The sample data models etc/param.xml and etc/param_tr181.xml: read the way
// the agent reads them, they must follow the file format's rules, name only
// functions that libboard.so exports, agree with the library on each value's
// type and writability, and agree with the Broadband Forum trees on types.
#include "board_internal.h"
#include "shared_dir.h"

#include <gtest/gtest.h>
#include <mxml.h>

#include <dlfcn.h>

#include <filesystem>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A temporary ROUTER_ROOT for the library calls of a test.
struct TempRoot {
    // Created by mkdtemp; ROUTER_ROOT is overwritten for the whole process and is not restored by
    // the destructor.
    std::string dir;
    TempRoot()
    {
        // mkdtemp rewrites the six X's in place, so the template must be a writable array.
        char tmpl[] = "/tmp/board-xml-XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            std::abort();
        dir = tmpl;
        setenv("ROUTER_ROOT", dir.c_str(), 1);
    }
    ~TempRoot()
    {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(dir, ec);
    }
    TempRoot(const TempRoot &) = delete;
    TempRoot &operator=(const TempRoot &) = delete;
};

// A missing file yields an empty string, which callers treat as absent.
std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Load callback that keeps every text node opaque, as a single string, instead of splitting it
// into words or numbers.
mxml_type_t opaque_cb(mxml_node_t *)
{
    return MXML_OPAQUE;
}

// Owns the parsed tree; top stays null unless load succeeded.
struct XmlDoc {
    mxml_node_t *top = nullptr;
    ~XmlDoc()
    {
        if (top != nullptr)
            mxmlDelete(top);
    }
    // The file holds two top-level nodes (the comment and TR069): Mini-XML 3
    // loads them only under a parent node.
    bool load(const std::string &text)
    {
        top = mxmlNewElement(MXML_NO_PARENT, "file");
        if (mxmlLoadString(top, text.c_str(), opaque_cb) == nullptr) {
            mxmlDelete(top);
            top = nullptr;
        }
        return top != nullptr;
    }
};

// What the agent parses: from "<!--Param.xml" to the first "</TR069>" after
// it, with everything between a '>' and the next '<' dropped.
std::string agent_view(const std::string &file)
{
    // When the start marker is missing, end becomes npos as well, and the empty result marks
    // failure.
    const size_t start = file.find("<!--Param.xml");
    const size_t end = start == std::string::npos ? start : file.find("</TR069>", start);
    if (end == std::string::npos)
        return {};
    std::string out;
    bool outside = false;
    // end + 8 includes the 8-character "</TR069>". Text between '>' and '<' is skipped, so "<a> x
    // <b/>" becomes "<a><b/>".
    for (size_t i = start; i < end + 8; ++i) {
        const char c = file[i];
        if (c == '<')
            outside = false;
        if (!outside)
            out += c;
        if (c == '>')
            outside = true;
    }
    return out;
}

// Gives null for text and other non-element nodes, so callers can test and skip them.
const char *name_of(mxml_node_t *n)
{
    return mxmlGetType(n) == MXML_ELEMENT ? mxmlGetElement(n) : nullptr;
}

// Returns n itself when it is already an element; otherwise returns the next element sibling, or
// null.
mxml_node_t *next_element(mxml_node_t *n)
{
    while (n != nullptr && mxmlGetType(n) != MXML_ELEMENT)
        n = mxmlGetNextSibling(n);
    return n;
}

// The agent's search: the first element in document order whose name
// contains word (comments included, they are elements here).
mxml_node_t *find_like(mxml_node_t *top, const char *word)
{
    // mxmlWalkNext with MXML_DESCEND visits depth-first in document order without leaving top;
    // strstr makes this a substring match, so a name such as "object" also counts.
    for (mxml_node_t *n = top; n != nullptr; n = mxmlWalkNext(n, top, MXML_DESCEND)) {
        const char *name = name_of(n);
        if (name != nullptr && strstr(name, word) != nullptr)
            return n;
    }
    return nullptr;
}

// Position of the attribute whose name equals name exactly, or -1; used to check attribute order.
int attr_index(mxml_node_t *n, const char *name)
{
    for (int i = 0; i < mxmlElementGetAttrCount(n); ++i) {
        const char *attr = nullptr;
        mxmlElementGetAttrByIndex(n, i, &attr);
        if (strcmp(attr, name) == 0)
            return i;
    }
    return -1;
}

// Maps a library type to the file's type letter; every type not listed, Secret included, maps to
// 's'.
char library_type(const board::ParamSpec &s)
{
    switch (s.type) {
    case board::Type::Int:
        return 'i';
    case board::Type::Uint:
        return 'u';
    case board::Type::Bool:
        return 'b';
    case board::Type::Time:
        return 'd';
    default:
        return 's';
    }
}

// Path → type letter of the standard tree, templates written as "{i}".
void load_standard(mxml_node_t *obj, const std::string &prefix, std::map<std::string, char> *types)
{
    // A template object named "0" becomes "{i}", so a parameter under it is keyed like
    // "X.{i}.Name"; the type letter is the first character of the type attribute.
    const char *oname = mxmlElementGetAttr(obj, "name");
    const std::string path = prefix + (strcmp(oname, "0") == 0 ? "{i}" : oname) + ".";
    // Only direct child elements are read; child elements other than param and obj are ignored.
    for (mxml_node_t *c = next_element(mxmlGetFirstChild(obj)); c != nullptr; c = next_element(mxmlGetNextSibling(c))) {
        if (strcmp(mxmlGetElement(c), "param") == 0)
            (*types)[path + mxmlElementGetAttr(c, "name")] = mxmlElementGetAttr(c, "type")[0];
        else if (strcmp(mxmlGetElement(c), "obj") == 0)
            load_standard(c, path, types);
    }
}

// Runs each test once per data-model file. SetUp opens the library and parses the agent's view of
// the file, and check_obj then validates the tree and fills params_ and full_names_.
class ParamXml : public ::testing::TestWithParam<const char *> {
protected:
    void SetUp() override
    {
        // RTLD_NOW resolves every symbol at open, so an unresolved dependency fails here rather
        // than at a later dlsym.
        lib_ = dlopen(BOARD_SO, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib_, nullptr) << dlerror();
        text_ = agent_view(slurp(std::string(ETC_DIR) + "/" + GetParam()));
        ASSERT_FALSE(text_.empty()) << "no \"<!--Param.xml\" ... \"</TR069>\"";
        ASSERT_TRUE(doc_.load(text_)) << "not well-formed";
        // param.xml must be rooted at InternetGatewayDevice, and any other file at Device.
        root_name_ = strcmp(GetParam(), "param.xml") == 0 ? "InternetGatewayDevice" : "Device";
    }
    void TearDown() override
    {
        if (lib_ != nullptr)
            dlclose(lib_);
    }
    void expect_exported(const char *name, const std::string &where)
    {
        EXPECT_NE(dlsym(lib_, name), nullptr) << where << ": " << name << " is not exported";
    }

    // Walks one obj element as the agent builds it; collects parameters.
    void check_obj(mxml_node_t *obj, const std::string &prefix)
    {
        const char *name = mxmlElementGetAttr(obj, "name");
        ASSERT_NE(name, nullptr) << prefix;
        const std::string path = prefix + name + ".";
        // The test rejects object names over 47 characters and function names over 35.
        EXPECT_LE(strlen(name), 47u) << path;
        ASSERT_NE(mxmlElementGetAttr(obj, "rw"), nullptr) << path;
        const int rw = atoi(mxmlElementGetAttr(obj, "rw"));
        for (const char *f : {"obj_dev_func", "obj_instance_func"}) {
            if (const char *fn = mxmlElementGetAttr(obj, f)) {
                EXPECT_LE(strlen(fn), 35u) << path;
                expect_exported(fn, path + " " + f);
            }
        }
        // seen_obj turns true at the first child obj, after which any param fails, so all
        // parameters must come before child objects.
        bool seen_obj = false;
        mxml_node_t *first_obj = nullptr;
        for (mxml_node_t *c = mxmlGetFirstChild(obj); c != nullptr; c = mxmlGetNextSibling(c)) {
            const char *el = name_of(c);
            // After agent_view only elements should remain; a comment appears as an element named
            // "!--..." and fails the next check.
            ASSERT_NE(el, nullptr) << path << ": text inside an object";
            if (strcmp(el, "obj") == 0) {
                if (first_obj == nullptr)
                    first_obj = c;
                seen_obj = true;
                check_obj(c, path);
                continue;
            }
            ASSERT_STREQ(el, "param") << path << ": only param and obj elements (no comment) inside objects";
            ASSERT_FALSE(seen_obj) << path << ": a param after a child obj";
            check_param(c, path);
        }
        // An object counts as a table when its first child object is the template named "0".
        const bool table = first_obj != nullptr && strcmp(mxmlElementGetAttr(first_obj, "name"), "0") == 0;
        if (table && rw == 2) {
            // Listed at start-up into an array of max ints: max must hold every
            // row the library may list.
            const char *lister = mxmlElementGetAttr(obj, "obj_instance_func");
            ASSERT_NE(lister, nullptr) << path;
            EXPECT_NE(mxmlElementGetAttr(obj, "obj_dev_func"), nullptr) << path;
            ASSERT_NE(mxmlElementGetAttr(obj, "max"), nullptr) << path;
            EXPECT_GE(atoi(mxmlElementGetAttr(obj, "max")), 1) << path;
            const board::Table *t = board::lister_table(lister);
            ASSERT_NE(t, nullptr) << path << " " << lister;
            // max must be at least the row count the library's lister table reports.
            EXPECT_GE(atoi(mxmlElementGetAttr(obj, "max")), t->count) << path << " " << lister;
        }
        // Any node after the template, whether an object or not, fails.
        if (table && first_obj != nullptr && mxmlGetNextSibling(first_obj) != nullptr)
            ADD_FAILURE() << path << ": only the template belongs in the file";
    }

    void check_param(mxml_node_t *p, const std::string &obj_path)
    {
        const char *name = mxmlElementGetAttr(p, "name");
        ASSERT_NE(name, nullptr) << obj_path;
        const std::string path = obj_path + name;
        for (const char *a : {"type", "rw", "dev_func"})
            ASSERT_NE(mxmlElementGetAttr(p, a), nullptr) << path << " lacks " << a;
        // The agent takes the first attribute whose name contains the key.
        const int noti_rw = attr_index(p, "noti_rw");
        // attr_index matches whole names; if noti_rw came first, the agent's substring search for
        // "rw" or "noti" would land on it.
        if (noti_rw >= 0) {
            EXPECT_LT(attr_index(p, "rw"), noti_rw) << path << ": rw must come before noti_rw";
            if (attr_index(p, "noti") >= 0) {
                EXPECT_LT(attr_index(p, "noti"), noti_rw) << path << ": noti must come before noti_rw";
            }
        }
        // Only the first letter of type is used, and it must be one of s, b, i, u, d or B.
        const char type = mxmlElementGetAttr(p, "type")[0];
        EXPECT_NE(strchr("sbiudB", type), nullptr) << path;
        const int rw = atoi(mxmlElementGetAttr(p, "rw"));
        const char *fn = mxmlElementGetAttr(p, "dev_func");
        // The test rejects dev_func names over 149 characters.
        EXPECT_LE(strlen(fn), 149u) << path;
        expect_exported(fn, path);

        // A dev_func of "class" is looked up in the parameter table as di_product_class; every
        // other name is looked up as written.
        const board::ParamEntry *e = board::find_param(strcmp(fn, "class") == 0 ? "di_product_class" : fn);
        ASSERT_NE(e, nullptr) << path << ": " << fn << " is not a parameter function";
        EXPECT_EQ(type, library_type(e->pdef)) << path << " (" << fn << ")";
        // Any rw of 1 or more counts as writable.
        if (rw >= 1) {
            EXPECT_TRUE(e->pdef.writable) << path << " is writable in the file but not in the library";
        }
        // Secret parameters must have rw exactly 1.
        if (e->pdef.type == board::Type::Secret) {
            EXPECT_EQ(rw, 1) << path << ": passwords are write-only";
        }
        // params_ is keyed by template path so its keys match the standard tree's "{i}" keys;
        // full_names_ keeps the literal "0" path.
        params_[template_path(path)] = type;
        full_names_.insert(path);
    }

    // The surrounding dots let first and last segments match, and each search restarts from the
    // beginning, so ".A.0.0.B." becomes ".A.{i}.0.B.", then ".A.{i}.{i}.B.", and the result is
    // "A.{i}.{i}.B".
    static std::string template_path(const std::string &path)
    {
        std::string out = "." + path + ".";
        for (size_t at; (at = out.find(".0.")) != std::string::npos;)
            out.replace(at, 3, ".{i}.");
        return out.substr(1, out.size() - 2);
    }

    // Declared first, so ROUTER_ROOT is set before SetUp opens the library and is removed only
    // after TearDown.
    TempRoot root_dir_;
    void *lib_ = nullptr;
    std::string text_;
    XmlDoc doc_;
    std::string root_name_;
    std::map<std::string, char> params_; // template path → type letter
    std::set<std::string> full_names_;
};

TEST_P(ParamXml, FollowsTheFileFormat)
{
    // The first element named like "obj" is the root object; nothing else
    // before it may contain "obj", and the lib block comes first.
    mxml_node_t *root = find_like(doc_.top, "obj");
    ASSERT_NE(root, nullptr);
    ASSERT_STREQ(mxmlGetElement(root), "obj") << "a comment or element named like \"obj\" comes first";
    EXPECT_EQ(std::string(mxmlElementGetAttr(root, "name")), root_name_);
    // next_element skips text, so this fails on any element that is a sibling after the root.
    EXPECT_EQ(next_element(mxmlGetNextSibling(root)), nullptr) << "nothing may follow the root obj";

    mxml_node_t *lib = find_like(doc_.top, "lib");
    ASSERT_NE(lib, nullptr);
    ASSERT_STREQ(mxmlGetElement(lib), "lib") << "a comment or element named like \"lib\" comes first";
    // Each element from lib onward must be one of these keys, none may appear twice, and the size
    // check below requires all of them.
    static const std::set<std::string> kKeys = {
        "lib",     "install", "manu",    "oui",     "class",   "serial",  "paramkey", "upfig",
        "uplog",   "downsys", "downkil", "downpar", "taskwst", "taskweb", "taskfla",  "taskreb",
        "ca_cert", "cl_cert", "cl_key",  "wandev",  "trcmd",   "factory_reset", "diagnostic"};
    std::set<std::string> seen;
    for (mxml_node_t *k = lib; k != nullptr; k = next_element(mxmlGetNextSibling(k))) {
        const std::string key = mxmlGetElement(k);
        ASSERT_TRUE(kKeys.count(key)) << "unknown lib key " << key;
        EXPECT_TRUE(seen.insert(key).second) << "duplicate " << key;
        const char *value = mxmlElementGetAttr(k, "name");
        ASSERT_NE(value, nullptr) << key;
        EXPECT_LT(strlen(value), 50u) << key;
        // The values of lib and the three certificate keys are not looked up as symbols; every
        // other value must be an exported function.
        if (key != "lib" && key != "ca_cert" && key != "cl_cert" && key != "cl_key")
            expect_exported(value, "lib key " + key);
    }
    EXPECT_EQ(seen.size(), kKeys.size()) << "every lib key is named";

    // An empty prefix makes every path start with the root object's name.
    check_obj(root, "");
}

TEST_P(ParamXml, TypesAgreeWithTheStandardTree)
{
    const std::string tree =
        std::string("datamodels/") + (root_name_ == "Device" ? "tr181-2-19-1-tree.xml" : "tr098-1-8-tree.xml");
    const std::string text = slurp(shared_path(tree));
    // A missing tree file skips the test rather than failing it.
    if (text.empty())
        GTEST_SKIP() << shared_missing(tree);
    XmlDoc std_doc;
    ASSERT_TRUE(std_doc.load(text));
    std::map<std::string, char> standard;
    // The standard tree is read from its first obj element.
    load_standard(mxmlFindElement(std_doc.top, std_doc.top, "obj", nullptr, nullptr, MXML_DESCEND), "", &standard);
    // A small map would mean the tree was not read properly.
    ASSERT_GT(standard.size(), 1000u);

    // Run only to fill params_.
    check_obj(find_like(doc_.top, "obj"), "");
    size_t matched = 0;
    for (const auto &[path, type] : params_) {
        auto it = standard.find(path);
        if (it == standard.end())
            continue; // a vendor parameter
        ++matched;
        EXPECT_EQ(type, it->second) << path;
    }
    // Integer arithmetic: with 500 parameters, more than 450 must be standard names.
    EXPECT_GT(matched, params_.size() * 9 / 10) << "most names are standard ones";
}

INSTANTIATE_TEST_SUITE_P(Files, ParamXml, ::testing::Values("param.xml", "param_tr181.xml"),
                         [](const auto &info) { return std::string(info.param)[6] == 't' ? "tr181" : "tr098"; });

TEST(ParamXmlInform, TheTenFixedInformParametersExist)
{
    TempRoot root;
    const std::string text = agent_view(slurp(std::string(ETC_DIR) + "/param.xml"));
    XmlDoc doc;
    ASSERT_TRUE(doc.load(text));
    // Full names of instance 1 of each table, as the agent creates them.
    std::set<std::string> names;
    // std::function lets the lambda call itself; each template "0" becomes "1", so names are those
    // of instance 1.
    std::function<void(mxml_node_t *, const std::string &)> walk = [&](mxml_node_t *obj, const std::string &prefix) {
        const char *n = mxmlElementGetAttr(obj, "name");
        const std::string path = prefix + (strcmp(n, "0") == 0 ? "1" : n) + ".";
        for (mxml_node_t *c = next_element(mxmlGetFirstChild(obj)); c != nullptr;
             c = next_element(mxmlGetNextSibling(c))) {
            if (strcmp(mxmlGetElement(c), "param") == 0)
                names.insert(path + mxmlElementGetAttr(c, "name"));
            else
                walk(c, path);
        }
    };
    walk(find_like(doc.top, "obj"), "");

    void *lib = dlopen(BOARD_SO, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr);
    char wan[100] = {};
    // wandev writes a full parameter name into the zeroed 100-byte buffer, and that name must also
    // exist in the file.
    auto wandev = reinterpret_cast<board_text_fn>(dlsym(lib, "wandev"));
    ASSERT_NE(wandev, nullptr);
    ASSERT_EQ(wandev(wan), 0);
    dlclose(lib);
    for (const std::string &name : {std::string("InternetGatewayDevice.DeviceInfo.SpecVersion"),
                                    std::string("InternetGatewayDevice.DeviceInfo.HardwareVersion"),
                                    std::string("InternetGatewayDevice.DeviceInfo.SoftwareVersion"),
                                    std::string("InternetGatewayDevice.DeviceInfo.Description"),
                                    std::string("InternetGatewayDevice.DeviceInfo.Customerid"),
                                    std::string("InternetGatewayDevice.DeviceInfo.ProvisioningCode"),
                                    std::string("InternetGatewayDevice.ManagementServer.ConnectionRequestURL"),
                                    std::string("InternetGatewayDevice.ManagementServer.ParameterKey"),
                                    std::string(wan),
                                    std::string("InternetGatewayDevice.DeviceSummary"),
                                    std::string("InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1."
                                                "WANPPPConnection.1.ExternalIPAddress")}) {
        // Each listed name must be a parameter of the instance-1 tree.
        EXPECT_TRUE(names.count(name)) << name;
    }
}

} // namespace
