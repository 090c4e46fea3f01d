// Building the parameter trees from param.xml, instances and path search.
#include "tree_env.h"

#include <cstring>

#include "c_alloc.h"

namespace {

using Names = std::vector<std::string>;

// Gives the tests in this file their own fixture name; each TEST_F still runs TreeEnv's SetUp and
// TearDown, so every test starts in an empty temporary directory with the logger and the device
// library open.
class TreeTest : public TreeEnv {};

// --- Loading and the shape of the file --------------------------------------

TEST_F(TreeTest, FileShapes)
{
    // A childless root object; each row that loads expects root.name to come out as this name.
    const std::string root_obj = "<obj name=\"InternetGatewayDevice\" rw=\"0\"/>";
    // A functions block with one lib entry, put into the failing rows so that the only fault in
    // each is the one the row is about.
    const std::string lib = "<functions><lib name=\"l\"/></functions>";
    struct Row {
        const char *what;
        std::string text;
        bool ok;
        // Empty for rows that load; for failing rows it is searched only in the part of the log
        // written after the row began.
        const char *message; // expected in the log when the build fails
    };
    // The rows cover where the begin comment and the TR069 element must sit, malformed XML, and
    // which element is taken as the root object; the second row shows that stray text outside and
    // inside tags, and an earlier TR069 pair, still load.
    const Row rows[] = {
        {"plain file", wrap(root_obj), true, ""},
        {"text around the block, between and inside tags",
         "junk <TR069></TR069>\n<!--Param.xml x-->\n<TR069> words <functions> more <lib name=\"l\"/>"
         "</functions>\n text <obj name=\"InternetGatewayDevice\" rw=\"0\">inner text</obj> tail</TR069>"
         "<unclosed after",
         true, ""},
        {"no begin marker", "<TR069>" + lib + root_obj + "</TR069>", false, "load string to xml tree fail!\n"},
        {"no end marker", "<!--Param.xml x--><TR069>" + lib + root_obj, false, "load string to xml tree fail!\n"},
        {"end marker only before the begin marker", "<TR069>" + lib + root_obj + "</TR069><!--Param.xml x-->",
         false, "load string to xml tree fail!\n"},
        {"mismatched tags", "<!--Param.xml x--><TR069>" + lib + "<obj name=\"A\" rw=\"0\"></param></TR069>", false,
         "load string to xml tree fail!\n"},
        {"no obj element", "<!--Param.xml x--><TR069>" + lib + "</TR069>", false,
         "Find OBJ node in the j=0 [j=0(tr098) j=1(tr181)] xml tree fail\n"},
        {"a comment naming obj is taken for the root", "<!--Param.xml the obj tree--><TR069>" + lib + root_obj +
         "</TR069>", false, "parameter config file doesn't have writable content!\n"},
        {"an element after the root obj is a further object", wrap(root_obj + "<!-- trailer -->"), false,
         "parameter config file doesn't have writable content!\n"},
        {"no lib block", "<!--Param.xml x--><TR069><functions/>" + root_obj + "</TR069>", false,
         "Find Lib node in the xml tree fail\n"},
    };
    // Rows run in one test, so each must clear what the row before built: fresh() frees both trees
    // before init_trees writes both files and builds again.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // The log offset is taken before the build, so a message logged by an earlier row cannot
        // satisfy this row's search.
        const size_t before = fresh();
        const int rc = init_trees(row.text);
        // init_object_tree gives 0 on success and -1 for every fault in the table.
        EXPECT_EQ(rc, row.ok ? 0 : -1);
        if (row.ok) {
            EXPECT_STREQ(root.name, "InternetGatewayDevice");
        } else {
            // On a miss, the row's own part of the log is printed to show what was logged instead.
            EXPECT_NE(log().find(row.message, before), std::string::npos) << log().substr(before);
        }
    }
    // Searched over the whole log rather than one row: at least one of the failing tr098 rows must
    // also log this summary line.
    EXPECT_NE(log().find("load tr098 param.xml file failed\n"), std::string::npos);
}

// The tr098 text is valid and the tr181 text has neither marker, so the failure and its summary
// must both name tr181.
TEST_F(TreeTest, Tr181FileFaultsNameTheirTree)
{
    EXPECT_EQ(init_trees(wrap("<obj name=\"InternetGatewayDevice\" rw=\"0\"/>"), "no markers"), -1);
    EXPECT_NE(log().find("load string to tr181 xml tree fail!\n"), std::string::npos);
    EXPECT_NE(log().find("load tr181 param.xml file failed\n"), std::string::npos);
}

TEST_F(TreeTest, MissingFileStopsTheBuild)
{
    // Only param_tr181.xml is written; param.xml does not exist in the fresh directory, so opening
    // it fails and the message names the tree by j=0.
    write("param_tr181.xml", minimal181());
    EXPECT_EQ(init_object_tree(), -1);
    EXPECT_NE(log().find("open j=0 [j=0(tr098) j=1(tr181)] param.xml file failed\n"), std::string::npos);
}

// param_faults.xml holds several faults; the build goes on past each one, so every message below
// appears after one run, and only the final result is -1.
TEST_F(TreeTest, EveryFaultOfTheFileIsLoggedInOneRun)
{
    EXPECT_EQ(init_trees(fixture("param_faults.xml")), -1);
    const std::string text = log();
    for (const char *message : {
             "parameter config file doesn't have writable content!\n",
             "paramter configfile lose parameter dev_func!\n",
             "paramter configfile lose parameter type!\n",
             "Populate TRF parameter fault!\n",
             "Object name length must <= 47 object name ObjectNameOfFortyEightCharactersXXXXXXXXXXXXXXXX!\n",
             "parameter AfterChild is written after a child object!\n",
             "Populate TRF object fault!\n",
             "create parameter tree fail!\n",
             "build object structure failed j=0 [j=0(tr098) j=1(tr181)]\n",
             "name bogus is wrong!\n",
         }) {
        // The expected message is streamed so a failure says which one is missing.
        EXPECT_NE(text.find(message), std::string::npos) << message;
    }
}

// Every width the file format states is a limit: one character below the
// field size loads, the field size fails with its message.
TEST_F(TreeTest, FieldWidths)
{
    // One below the field size is the longest value that loads and must be kept whole; the field
    // size itself must fail with that field's message.
    struct Row {
        const char *what;
        int tree; // 0 param.xml, 1 param_tr181.xml
        std::string obj;
        std::string lib;
        bool ok;
        std::string message;
    };
    // Pairs per field, longest accepted then shortest refused: 47/48 for object names, 255/256 for
    // parameter names, 149/150 for dev_func, 35/36 for both object function names, 49/50 for lib
    // keys.
    const std::string name47(47, 'N'), name48(48, 'N');
    const std::string pname255(255, 'p'), pname256(256, 'p');
    const std::string func149(149, 'f'), func150(150, 'f');
    const std::string ofunc35(35, 'o'), ofunc36(36, 'o');
    const std::string lib49(49, 'l'), lib50(50, 'l');
    // with_obj gives a childless object, with_param wraps the parameter in object O, so in both
    // cases the row's object is the root's first child.
    auto with_obj = [](const std::string &attrs) { return "<obj " + attrs + "/>"; };
    auto with_param = [](const std::string &attrs) { return "<obj name=\"O\" rw=\"0\"><param " + attrs + "/></obj>"; };
    // A short lib key for rows whose width under test is elsewhere.
    const std::string ok_lib = "<lib name=\"l\"/>";
    const Row rows[] = {
        {"object name 47", 0, with_obj("name=\"" + name47 + "\" rw=\"0\""), ok_lib, true, ""},
        {"object name 48", 0, with_obj("name=\"" + name48 + "\" rw=\"0\""), ok_lib, false,
         "Object name length must <= 47 object name " + name48 + "!\n"},
        {"TR-181 object name 48", 1, with_obj("name=\"" + name48 + "\" rw=\"0\""), ok_lib, false,
         "tr181 Object name length must <= 47 object name " + name48 + "!\n"},
        {"parameter name 255", 0, with_param("name=\"" + pname255 + "\" type=\"s\" rw=\"0\" dev_func=\"f\""), ok_lib,
         true, ""},
        {"parameter name 256", 0, with_param("name=\"" + pname256 + "\" type=\"s\" rw=\"0\" dev_func=\"f\""), ok_lib,
         false, "Parameter name length must <= 255 parameter name " + pname256 + "!\n"},
        {"dev_func 149", 0, with_param("name=\"P\" type=\"s\" rw=\"0\" dev_func=\"" + func149 + "\""), ok_lib, true,
         ""},
        {"dev_func 150", 0, with_param("name=\"P\" type=\"s\" rw=\"0\" dev_func=\"" + func150 + "\""), ok_lib, false,
         "Param dev_funv name length must <= 149 parameter name P!\n"},
        {"obj_dev_func 35", 0, with_obj("name=\"O\" rw=\"1\" obj_dev_func=\"" + ofunc35 + "\""), ok_lib, true, ""},
        {"obj_dev_func 36", 0, with_obj("name=\"O\" rw=\"1\" obj_dev_func=\"" + ofunc36 + "\""), ok_lib, false,
         "Add Object dev func name length must <= 35 object name O!\n"},
        {"obj_instance_func 35", 0, with_obj("name=\"O\" rw=\"1\" obj_instance_func=\"" + ofunc35 + "\""), ok_lib,
         true, ""},
        {"obj_instance_func 36", 0, with_obj("name=\"O\" rw=\"1\" obj_instance_func=\"" + ofunc36 + "\""), ok_lib,
         false, "Get Object dev func name length must <= 35 object name O!\n"},
        {"lib key 49", 1, with_obj("name=\"O\" rw=\"0\""), "<lib name=\"" + lib49 + "\"/>", true, ""},
        {"lib key 50", 1, with_obj("name=\"O\" rw=\"0\""), "<lib name=\"" + lib50 + "\"/>", false,
         "Input func name characters number must < 50\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const size_t before = fresh();
        // The row's object goes under the tr098 or the tr181 root; the other file stays minimal so
        // the only width being tested is in the chosen file.
        const std::string root_name = row.tree == 0 ? "InternetGatewayDevice" : "Device";
        const std::string text = wrap("<obj name=\"" + root_name + "\" rw=\"0\">" + row.obj + "</obj>", row.lib);
        // For tree 0 the default second argument, minimal181(), supplies the tr181 file.
        const int rc = row.tree == 0 ? init_trees(text) : init_trees(wrap("<obj name=\"InternetGatewayDevice\" rw=\"0\"/>"), text);
        // An ASSERT, not an EXPECT: if the build result is wrong the checks of the built object
        // below would read a tree that is not the one expected.
        ASSERT_EQ(rc, row.ok ? 0 : -1) << log().substr(before);
        if (!row.ok) {
            EXPECT_NE(log().find(row.message, before), std::string::npos) << log().substr(before);
            continue;
        }
        // What fits is kept whole.
        const TRFObject *o = (row.tree == 0 ? root : root181).next_layer;
        ASSERT_NE(o, nullptr);
        // Null in rows built with with_obj; it is read only when the row's text holds a parameter
        // field.
        const TRFParam *p = o->params;
        // Picks the field to check by finding its long value in the row's own text; only rows that
        // loaded reach here, so the longer refused values, which contain the shorter ones, never
        // match.
        auto has = [&row](const std::string &part) { return (row.obj + row.lib).find(part) != std::string::npos; };
        if (has(name47)) {
            EXPECT_EQ(o->name, name47);
        }
        if (has(pname255)) {
            EXPECT_EQ(p->name, pname255);
        }
        if (has(func149)) {
            EXPECT_EQ(p->dev_func, func149);
        }
        if (has("obj_dev_func")) {
            EXPECT_EQ(o->obj_dev_func, ofunc35);
        }
        if (has("obj_instance_func")) {
            EXPECT_EQ(o->obj_instance_func, ofunc35);
        }
        // In this row the long key is in the tr181 file while the tr098 file names
        // /lib/libboard.so, so the tr181 lib name is the one kept.
        if (has(lib49)) {
            EXPECT_EQ(dev_lib_path, lib49);
        }
    }
}

// Attributes are found by the first name that contains the key, so rw and
// noti must come before noti_rw.
TEST_F(TreeTest, AttributeOrderOfParam)
{
    // The values rw, noti and noti_rw must read after the row's attributes are parsed.
    struct Row {
        const char *attrs;
        int rw, noti, noti_rw;
    };
    // Trace of the third row: noti_rw="0" comes first, so the lookups for both "rw" and "noti"
    // meet it before their own attributes and all three read 0; the last row shows the defaults
    // noti 0 and noti_rw 1.
    const Row rows[] = {
        {"rw=\"2\" noti=\"2\" noti_rw=\"0\"", 2, 2, 0},
        {"rw=\"2\" noti_rw=\"0\" noti=\"2\"", 2, 0, 0}, // noti takes the noti_rw value
        {"noti_rw=\"0\" rw=\"2\" noti=\"1\"", 0, 0, 0}, // so does rw
        {"rw=\"1\"", 1, 0, 1},                          // defaults
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.attrs);
        (void)fresh();
        // type="bool" is stored as its first letter, as the check for 'b' below shows.
        ASSERT_EQ(init_trees(wrap(std::string("<obj name=\"InternetGatewayDevice\" rw=\"0\"><param name=\"P\" "
                                              "type=\"bool\" dev_func=\"f\" ") +
                                  row.attrs + "/></obj>")),
                  0);
        const TRFParam *p = par("InternetGatewayDevice.P");
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->type, 'b');
        EXPECT_EQ(p->rw, row.rw);
        EXPECT_EQ(p->noti, row.noti);
        EXPECT_EQ(p->noti_rw, row.noti_rw);
        // A parameter whose file entry gives no access list gets "Subscriber"; its parent is the
        // object it was written in, here the root.
        EXPECT_STREQ(p->access_list, "Subscriber");
        EXPECT_EQ(p->parent, &root);
    }
}

// --- The fixture trees ------------------------------------------------------

TEST_F(TreeTest, ParameterListOrder)
{
    // Builds both fixture files; the whole log is printed when the build fails.
    ASSERT_EQ(init_fixtures(), 0) << log();
    // Built from the file: first, then the others from last to second.
    EXPECT_EQ(param_names(obj("InternetGatewayDevice.DeviceInfo.")), (Names{"P1", "P3", "P2"}));
    // WANDevice's first child is its template "0", whose parameters are listed on the next line.
    const TRFObject *wan = obj("InternetGatewayDevice.WANDevice.");
    ASSERT_NE(wan, nullptr);
    EXPECT_EQ(param_names(wan->next_layer), (Names{"WANAccessType", "Downstream", "Upstream"})); // the template
    // Copied from the template: file order.
    EXPECT_EQ(param_names(obj("InternetGatewayDevice.WANDevice.1.")), (Names{"WANAccessType", "Upstream", "Downstream"}));
    // A nested template is copied along with its instance, and an instance
    // copied from that copy is reversed once more.
    const TRFObject *wcd = obj("InternetGatewayDevice.WANDevice.1.WANConnectionDevice.");
    EXPECT_EQ(param_names(wcd->next_layer), (Names{"Q1", "Q2", "Q3"}));
    // Trace: the nested template reads Q1, Q2, Q3; copying keeps the first and then takes the rest
    // from last to second, giving Q1, Q3, Q2.
    EXPECT_EQ(param_names(obj("InternetGatewayDevice.WANDevice.1.WANConnectionDevice.5.")), (Names{"Q1", "Q3", "Q2"}));
}

// The lib blocks of both fixture files fill one set of global function names; where both files set
// a name, the tr181 value is the one left.
TEST_F(TreeTest, LibBlocksOfBothFiles)
{
    ASSERT_EQ(init_fixtures(), 0) << log();
    EXPECT_STREQ(manu_dev_func, "manu181"); // the TR-181 file wins
    EXPECT_STREQ(oui_dev_func, "oui98");
    EXPECT_STREQ(first_install_func, "tdev_install");
    EXPECT_STREQ(pk_dev_func, "tdev_paramkey");
    EXPECT_STREQ(dev_reboot_func, "tdev_taskreb");
    EXPECT_STREQ(client_key_path, "/etc/client.key");
    EXPECT_STREQ(dev_factoryreset_func, "tdev_factory_reset");
    EXPECT_STREQ(dev_diagnostic_func, "tdev_diagnostic");
}

TEST_F(TreeTest, ParamSearch)
{
    ASSERT_EQ(init_fixtures(), 0) << log();
    const TRFObject *wan = obj("InternetGatewayDevice.WANDevice.");
    ASSERT_NE(wan, nullptr);
    struct Row {
        const char *path;
        const void *expected;
    };
    // Object paths end with a dot and parameter paths do not; a null path gives the tr098 root,
    // while a missing final dot, a leading or doubled dot, instance 0 (the template), an instance
    // number not present, or a name from the other tree all give null.
    const Row rows[] = {
        {nullptr, &root},
        {"InternetGatewayDevice.", &root},
        {"Device.", &root181},
        {"Device.DeviceInfo.", root181.next_layer},
        {"InternetGatewayDevice.DeviceSummary", root.params},
        {"InternetGatewayDevice.WANDevice.", wan},
        {"InternetGatewayDevice.WANDevice.2.", wan->next_layer->next->next},
        {"InternetGatewayDevice", nullptr},
        {"Device", nullptr},
        {"Foo.Bar", nullptr},
        {"", nullptr},
        {".InternetGatewayDevice.", nullptr},
        {"InternetGatewayDeviceX.", nullptr},
        {"InternetGatewayDevice..DeviceInfo.", nullptr},
        {"InternetGatewayDevice.DeviceInfo..", nullptr},
        {"InternetGatewayDevice.WANDevice.0.", nullptr},
        {"InternetGatewayDevice.WANDevice.0.WANAccessType", nullptr},
        {"InternetGatewayDevice.WANDevice.3.", nullptr},
        {"InternetGatewayDevice.DeviceInfo", nullptr},
        {"InternetGatewayDevice.DeviceInfo.P9", nullptr},
        {"InternetGatewayDevice.Nope.P1", nullptr},
        {"Device.DeviceSummary", nullptr},
        {"Device.WANDevice.1.", nullptr},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.path != nullptr ? row.path : "(null)");
        // Pointers are compared: the search hands back the node itself, object or parameter, as
        // void pointer.
        EXPECT_EQ(param_search(row.path), row.expected);
    }
    // A path through two instance levels reaches a parameter whose parent is the nested instance.
    const TRFParam *q = par("InternetGatewayDevice.WANDevice.1.WANConnectionDevice.5.Q2");
    ASSERT_NE(q, nullptr);
    EXPECT_STREQ(q->name, "Q2");
    EXPECT_EQ(q->parent, obj("InternetGatewayDevice.WANDevice.1.WANConnectionDevice.5."));
    const TRFParam *p2 = par("InternetGatewayDevice.DeviceInfo.P2");
    ASSERT_NE(p2, nullptr);
    EXPECT_EQ(p2->type, 'u');
}

TEST_F(TreeTest, ParamSearchPathLimit)
{
    // "InternetGatewayDevice." is 22 characters.
    const std::string fits(255 - 22, 'a'), over(256 - 22, 'b');
    // Worked numbers: 22 + 233 = 255 and 22 + 234 = 256; both parameters exist, yet only the
    // 255-character path is found, and a path thousands of characters longer is also refused.
    ASSERT_EQ(init_trees(wrap("<obj name=\"InternetGatewayDevice\" rw=\"0\"><param name=\"" + fits +
                              "\" type=\"s\" rw=\"0\" dev_func=\"f\"/><param name=\"" + over +
                              "\" type=\"s\" rw=\"0\" dev_func=\"f\"/></obj>")),
              0);
    const std::string p255 = "InternetGatewayDevice." + fits, p256 = "InternetGatewayDevice." + over;
    // Checks the arithmetic the limit test relies on.
    ASSERT_EQ(p255.size(), 255u);
    EXPECT_NE(param_search(p255.c_str()), nullptr);
    EXPECT_EQ(param_search(p256.c_str()), nullptr);
    EXPECT_EQ(param_search((p256 + std::string(5000, 'x')).c_str()), nullptr);
}

TEST_F(TreeTest, LocateOfNestedInstances)
{
    ASSERT_EQ(init_fixtures(), 0) << log();
    // The device library hands back the outer instance number + 4, so the
    // nested instance numbers show the locate it was called with.
    struct Row {
        const char *path;
        std::vector<int> locate;
    };
    // locate holds one instance number per table level, outermost first, the rest 0; a table and
    // its plain child objects share the locate of the instance above them. Trace: under
    // WANDevice.1 the lister receives locate[0] = 1 and returns 1 + 4 = 5, under WANDevice.2 it
    // returns 6.
    const Row rows[] = {
        {"InternetGatewayDevice.", {0, 0, 0, 0}},
        {"InternetGatewayDevice.WANDevice.", {0, 0, 0, 0}},
        {"InternetGatewayDevice.WANDevice.1.", {1, 0, 0, 0}},
        {"InternetGatewayDevice.WANDevice.2.", {2, 0, 0, 0}},
        {"InternetGatewayDevice.WANDevice.1.WANConnectionDevice.", {1, 0, 0, 0}},
        {"InternetGatewayDevice.WANDevice.1.WANConnectionDevice.5.", {1, 5, 0, 0}},
        {"InternetGatewayDevice.WANDevice.1.WANConnectionDevice.5.Stats.", {1, 5, 0, 0}},
        {"InternetGatewayDevice.WANDevice.2.WANConnectionDevice.6.", {2, 6, 0, 0}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.path);
        const TRFObject *o = obj(row.path);
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(locate(o), row.locate);
    }
    // Instance 6 exists only under WANDevice.2, so the same number is not found under instance 1.
    EXPECT_EQ(obj("InternetGatewayDevice.WANDevice.1.WANConnectionDevice.6."), nullptr);
    // Added later under instance 2.
    TRFObject *wcd = obj("InternetGatewayDevice.WANDevice.2.WANConnectionDevice.");
    // The new instance number and the table object it is added to; the copy takes 9 into the
    // second slot behind the 2 that the table already carries.
    ASSERT_EQ(add_object_tree(9, wcd), 0);
    const TRFObject *added = obj("InternetGatewayDevice.WANDevice.2.WANConnectionDevice.9.");
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(locate(added), (std::vector<int>{2, 9, 0, 0}));
    EXPECT_EQ(added->parent, wcd);
    // The added instance's child object (Stats) carries the same locate, and its parameters point
    // back to it as parent.
    EXPECT_EQ(locate(added->next_layer), (std::vector<int>{2, 9, 0, 0})); // Stats
    EXPECT_EQ(added->params->parent, added);
}

// --- Instances --------------------------------------------------------------

TEST_F(TreeTest, InstancesFromTheDeviceLibrary)
{
    struct Row {
        const char *what;
        std::string table; // the object T below the root
        bool ok;
        Names instances; // T's children after the template
        const char *message;
    };
    // Builds table T with rw 2, the given max and lister, holding template 0 with one parameter X;
    // inner is placed inside the template.
    auto table = [](const char *func, int max, const std::string &inner = "") {
        return "<obj name=\"T\" rw=\"2\" max=\"" + std::to_string(max) + "\" obj_instance_func=\"" + func +
               "\"><obj name=\"0\" rw=\"2\"><param name=\"X\" type=\"s\" rw=\"0\" dev_func=\"f\"/>" + inner +
               "</obj></obj>";
    };
    // Traces: tdev_inst_two writes 1 and 2 into a 4-int array and the two zeros left are skipped;
    // tdev_inst_sparse writes 0, 7, 0, 3 and yields 7 then 3; with max 0, tdev_inst_none writes
    // nothing. Tables inside a template and tables with rw 1 are never asked, so tdev_inst_fail
    // there does not stop the build.
    const Row rows[] = {
        {"the numbers listed, the rest of the array zero", table("tdev_inst_two", 4), true, {"1", "2"}, ""},
        {"zeros skipped, array order kept", table("tdev_inst_sparse", 4), true, {"7", "3"}, ""},
        {"max 0, nothing listed", table("tdev_inst_none", 0), true, {}, ""},
        {"objects directly inside a template are not asked",
         table("tdev_inst_none", 0, "<obj name=\"In\" rw=\"2\" max=\"3\" obj_instance_func=\"tdev_inst_fail\">"
                                      "<obj name=\"0\" rw=\"2\"/></obj>"),
         true, {}, ""},
        {"fixed and one-by-one objects are not asked",
         "<obj name=\"T\" rw=\"1\" max=\"3\" obj_instance_func=\"tdev_inst_fail\"><obj name=\"0\" rw=\"1\"/></obj>",
         true, {}, ""},
        {"duplicate number", table("tdev_inst_dup", 2), false, {"4"}, "This instance number is eixst in tree:4!\n"},
        {"library failure", table("tdev_inst_fail", 2), false, {}, "call vendor device func fail!\n"},
        {"missing symbol", table("tdev_missing", 2), false, {}, "tdev_missing"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const size_t before = fresh();
        EXPECT_EQ(init_trees(wrap("<obj name=\"InternetGatewayDevice\" rw=\"0\">" + row.table + "</obj>")),
                  row.ok ? 0 : -1);
        if (!row.ok) {
            EXPECT_NE(log().find(row.message, before), std::string::npos) << log().substr(before);
            // Each failure also logs a general line: a duplicate number fails while adding the
            // object, every other failing row while getting the instance numbers.
            EXPECT_NE(log().find(std::string(row.message) == "This instance number is eixst in tree:4!\n"
                                     ? "add object fail!\n"
                                     : "get instance_num fail!\n",
                                 before),
                      std::string::npos);
        }
        // After a failure the tree built so far stays readable until fresh() frees it: the
        // template remains, and in the duplicate row so does the first 4.
        const TRFObject *t = root.next_layer;
        ASSERT_NE(t, nullptr);
        Names names = child_names(t);
        // The template "0" comes first in each row; it is removed so only the instances are
        // compared.
        ASSERT_FALSE(names.empty());
        EXPECT_EQ(names.front(), "0");
        names.erase(names.begin());
        EXPECT_EQ(names, row.instances);
    }
}

TEST_F(TreeTest, AddObjectTree)
{
    ASSERT_EQ(init_fixtures(), 0) << log();
    TRFObject *wan = obj("InternetGatewayDevice.WANDevice.");
    const Names before = child_names(wan);
    ASSERT_EQ(before, (Names{"0", "1", "2"}));
    const TRFObject *last = wan->next_layer->next->next;

    // Refused: the tree stays as it was.
    EXPECT_EQ(add_object_tree(1, wan), -1);
    EXPECT_NE(log().find("This instance number is eixst in tree:1!\n"), std::string::npos);
    EXPECT_EQ(add_object_tree(0, wan), -1);
    EXPECT_EQ(add_object_tree(-3, wan), -1);
    EXPECT_EQ(child_names(wan), before);
    EXPECT_EQ(last->next, nullptr);
    // DeviceInfo has no template child named "0", so it cannot take an instance.
    EXPECT_EQ(add_object_tree(3, obj("InternetGatewayDevice.DeviceInfo.")), -1);
    EXPECT_NE(log().find("config file fault first name is '0'!\n"), std::string::npos);

    // Accepted: appended after the last instance, a copy of the template.
    TRFParam *in_template = wan->next_layer->params;
    ASSERT_NE(in_template, nullptr);
    ASSERT_EQ(trf_set_access_list(in_template, "Subscriber,Admin"), 0);
    ASSERT_EQ(add_object_tree(7, wan), 0);
    EXPECT_EQ(child_names(wan), (Names{"0", "1", "2", "7"}));
    const TRFObject *seven = obj("InternetGatewayDevice.WANDevice.7.");
    ASSERT_NE(seven, nullptr);
    EXPECT_EQ(seven->rw, 2);
    EXPECT_EQ(seven->max, 4);
    // WANDevice is the outermost table, so the new number goes into the first slot.
    EXPECT_EQ(locate(seven), (std::vector<int>{7, 0, 0, 0}));
    EXPECT_NE(par("InternetGatewayDevice.WANDevice.7.WANAccessType"), nullptr);
    // Instances of nested tables are not copied: the device reports them.
    EXPECT_EQ(child_names(obj("InternetGatewayDevice.WANDevice.7.WANConnectionDevice.")), (Names{"0"}));

    // The copy's access list is its own: deleting the instance leaves the
    // template's.
    const TRFParam *copied = par((std::string("InternetGatewayDevice.WANDevice.7.") + in_template->name).c_str());
    ASSERT_NE(copied, nullptr);
    EXPECT_STREQ(copied->access_list, "Subscriber,Admin");
    // Different pointers: the copy owns its own string, so freeing it with the instance leaves the
    // template's list with the same text.
    EXPECT_NE(copied->access_list, in_template->access_list);
    del_object(wan, obj("InternetGatewayDevice.WANDevice.7."));
    EXPECT_STREQ(in_template->access_list, "Subscriber,Admin");
}

TEST_F(TreeTest, CopyOfATemplateLeavesNestedInstancesBehind)
{
    // A template whose nested table lists an instance in the file.
    ASSERT_EQ(init_trees(wrap("<obj name=\"InternetGatewayDevice\" rw=\"0\"><obj name=\"T\" rw=\"1\" max=\"9\">"
                              "<obj name=\"0\" rw=\"1\"><obj name=\"A\" rw=\"0\"/><obj name=\"Inner\" rw=\"1\">"
                              "<obj name=\"0\" rw=\"1\"/><obj name=\"3\" rw=\"1\"/></obj><obj name=\"B\" rw=\"0\"/>"
                              "</obj></obj></obj>")),
              0)
        << log();
    TRFObject *t = obj("InternetGatewayDevice.T.");
    ASSERT_EQ(add_object_tree(4, t), 0);
    EXPECT_EQ(child_names(obj("InternetGatewayDevice.T.4.")), (Names{"A", "Inner", "B"}));
    EXPECT_EQ(child_names(obj("InternetGatewayDevice.T.4.Inner.")), (Names{"0"}));
}

TEST_F(TreeTest, DelObject)
{
    ASSERT_EQ(init_fixtures(), 0) << log();
    TRFObject *wan = obj("InternetGatewayDevice.WANDevice.");
    TRFObject *one = obj("InternetGatewayDevice.WANDevice.1.");
    TRFObject *two = obj("InternetGatewayDevice.WANDevice.2.");
    ASSERT_NE(one, nullptr);

    // Not a child of the object named: nothing happens.
    del_object(obj("InternetGatewayDevice.DeviceInfo."), two);
    EXPECT_EQ(obj("InternetGatewayDevice.WANDevice.2."), two);

    del_object(wan, one); // with its nested instance and parameters
    EXPECT_NE(log().find("have deleted object!\n"), std::string::npos);
    EXPECT_EQ(child_names(wan), (Names{"0", "2"}));
    EXPECT_EQ(obj("InternetGatewayDevice.WANDevice.1."), nullptr);
    // Deleting instance 1 frees its whole subtree, so instance 5's parameter is gone while
    // instance 2's nested instance 6 remains.
    EXPECT_EQ(par("InternetGatewayDevice.WANDevice.1.WANConnectionDevice.5.Q1"), nullptr);
    EXPECT_NE(par("InternetGatewayDevice.WANDevice.2.WANConnectionDevice.6.Q1"), nullptr);

    del_object(wan, two); // the last one
    EXPECT_EQ(child_names(wan), (Names{"0"}));
    // Once only the template is left, number 1 is free again and the new instance is appended
    // after the template.
    ASSERT_EQ(add_object_tree(1, wan), 0);
    EXPECT_EQ(child_names(wan), (Names{"0", "1"}));
}

// Building, walking, copying and freeing are iterative: a deeply nested file
// is refused or built, never a stack overflow.
TEST_F(TreeTest, DeepNesting)
{
    // 100000 nested objects all named A inside T's template; the path test below checks the first
    // three levels of the copy.
    constexpr int kDepth = 100000;
    std::string body = "<obj name=\"InternetGatewayDevice\" rw=\"0\"><obj name=\"T\" rw=\"1\"><obj name=\"0\" rw=\"1\">";
    for (int i = 0; i < kDepth; ++i)
        body += "<obj name=\"A\" rw=\"0\">";
    for (int i = 0; i < kDepth; ++i)
        body += "</obj>";
    body += "</obj></obj></obj>";
    // Only the first 2000 characters of the log are printed on failure, as the log may be long.
    ASSERT_EQ(init_trees(wrap(body)), 0) << log().substr(0, 2000);
    TRFObject *t = obj("InternetGatewayDevice.T.");
    // Copying the template walks all 100000 levels; del_object below frees that copy, T's second
    // child, leaving only the template.
    ASSERT_EQ(add_object_tree(1, t), 0);
    ASSERT_NE(obj("InternetGatewayDevice.T.1.A.A.A."), nullptr);
    del_object(t, t->next_layer->next);
    EXPECT_EQ(child_names(t), (Names{"0"}));
}

// The loader never keeps what it built when the parse fails, and what it
// returns is a complete document.
TEST_F(TreeTest, LoadParamTextIsBounded)
{
    // The shortest text used here with both markers and one element.
    const std::string text = "<!--Param.xml x--><TR069><a b=\"1\"/></TR069>";
    // Cut one byte at a time: only the whole text loads.
    for (size_t len = 0; len <= text.size(); ++len) {
        // XmlPtr owns the returned document and frees it at the end of each pass; the text is
        // passed by pointer and length, so a cut text ends at len and not at a NUL.
        XmlPtr doc(load_param_text(text.data(), len, 0));
        // Every len below text.size() cuts off at least the closing TR069 tag and must give null;
        // only the full length gives a document.
        EXPECT_EQ(doc != nullptr, len == text.size()) << len;
    }
    // Two NUL bytes and some junk before the begin marker; the length 6 is given so that the NULs
    // stay in the string, and the loader must still find the block after them.
    const std::string with_nul = std::string("\0\0junk", 6) + text;
    XmlPtr doc(load_param_text(with_nul.data(), with_nul.size(), 0));
    EXPECT_NE(doc, nullptr);
}

} // namespace
