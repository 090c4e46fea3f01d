// The parameter and object RPCs over a small tree whose device library
// (rpcdev) answers what each test sets: walk orders, faults, the set
// results, instance limits and device refusals.
#include "rpc_env.h"

#include <utility>

#include "set_param_val.h"

namespace {

// Root > Group > {A > X, B > Y}; W with a write-only parameter; a table
// with instances 1 and 2 (listed by the device) that takes at most 3.
const char kSmall[] = R"(<obj name="InternetGatewayDevice" rw="0">
<param name="Count" type="u" rw="0" dev_func="rdev_int"/>
<obj name="Group" rw="0">
  <param name="GP" type="u" rw="0" dev_func="rdev_int"/>
  <obj name="A" rw="0">
    <param name="P" type="i" rw="2" dev_func="rdev_int"/>
    <obj name="X" rw="0"><param name="XP" type="s" rw="0" dev_func="rdev_text"/></obj>
  </obj>
  <obj name="B" rw="0">
    <param name="Q" type="b" rw="2" noti="0" noti_rw="0" dev_func="rdev_int"/>
    <obj name="Y" rw="0"><param name="YP" type="d" rw="2" dev_func="rdev_int"/></obj>
  </obj>
</obj>
<obj name="W" rw="0"><param name="Secret" type="s" rw="1" dev_func="rdev_text"/></obj>
<obj name="Broken" rw="0"><param name="Fails" type="s" rw="2" dev_func="rdev_fail"/></obj>
<obj name="Table" rw="2" max="3" obj_dev_func="rdev_obj" obj_instance_func="rdev_inst">
  <obj name="0" rw="0"><param name="V" type="u" rw="2" dev_func="rdev_int"/></obj>
</obj>
</obj>)";

// Builds a GetParameterValues request whose declared arrayType count is names.size(), with one
// string element per name in the given order.
std::string gpv(const std::vector<std::string> &names)
{
    // The count goes into the arrayType attribute as "xsd:string[N]", so an empty vector declares
    // xsd:string[0] and writes no string elements.
    std::string m = "<cwmp:GetParameterValues><ParameterNames SOAP-ENC:arrayType=\"xsd:string[" +
                    std::to_string(names.size()) + "]\">";
    for (const auto &n : names)
        m += "<string>" + n + "</string>";
    return m + "</ParameterNames></cwmp:GetParameterValues>";
}

// One ParameterValueStruct as the agent writes it.
std::string pvs(const std::string &name, const std::string &type, const std::string &value)
{
    return "<ParameterValueStruct><Name>" + name + "</Name><Value xsi:type=\"xsd:" + type + "\">" + value +
           "</Value></ParameterValueStruct>";
}

// Builds the expected GetParameterValuesResponse around ready-made ParameterValueStruct strings,
// declaring their count in the arrayType.
std::string value_list(const std::vector<std::string> &structs)
{
    std::string out = "<cwmp:GetParameterValuesResponse><ParameterList xsi:type=\"SOAP-ENC:Array\" "
                      "SOAP-ENC:arrayType=\"cwmp:ParameterValueStruct[" +
                      std::to_string(structs.size()) + "]\">";
    // With no structs the ParameterList is written self-closed: the trailing ">" is cut and " />"
    // appended, so "...[0]\">" becomes "...[0]\" />" with no closing tag.
    if (structs.empty())
        return out.substr(0, out.size() - 1) + " /></cwmp:GetParameterValuesResponse>";
    for (const auto &s : structs)
        out += s;
    return out + "</ParameterList></cwmp:GetParameterValuesResponse>";
}

// One entry of a SetParameterValues request; type is the whole xsi:type text, so it carries its
// own "xsd:" prefix.
struct SetItem {
    std::string name;
    std::string type;
    std::string value;
};

// Unlike pvs, the type is inserted exactly as given, which lets tests send types without a prefix
// or with an unknown one. The default ParameterKey is "key1".
std::string spv(const std::vector<SetItem> &items, const std::string &key = "key1")
{
    std::string m = "<cwmp:SetParameterValues><ParameterList SOAP-ENC:arrayType=\"cwmp:ParameterValueStruct[" +
                    std::to_string(items.size()) + "]\">";
    for (const auto &i : items)
        m += "<ParameterValueStruct><Name>" + i.name + "</Name><Value xsi:type=\"" + i.type + "\">" + i.value +
             "</Value></ParameterValueStruct>";
    return m + "</ParameterList><ParameterKey>" + key + "</ParameterKey></cwmp:SetParameterValues>";
}

// Builds the expected 9003 fault whose detail lists one SetParameterValuesFault per (name, code)
// pair, in the order given.
std::string spv_fault(const std::vector<std::pair<std::string, std::string>> &entries)
{
    // Maps each per-entry code to its fault string; a code missing from the table leaves the
    // FaultString empty.
    static const std::pair<const char *, const char *> kText[] = {
        {"9005", "Invalid parameter name"}, {"9006", "Invalid parameter type"},
        {"9007", "Invalid parameter value"}, {"9008", "Attempt to set non_writable parameter"},
        {"9002", "Internal error"}};
    std::string extra;
    for (const auto &[name, code] : entries) {
        std::string text;
        for (const auto &[c, t] : kText)
            if (code == c)
                text = t;
        extra += "<SetParameterValuesFault><ParameterName>" + name + "</ParameterName><FaultCode>" + code +
                 "</FaultCode><FaultString>" + text + "</FaultString></SetParameterValuesFault>";
    }
    // All per-entry faults sit inside one 9003 "Invalid arguments" fault built by the shared fault
    // helper.
    return fault("9003", "Invalid arguments", extra);
}

// Builds a GetParameterNames request; next_level is passed as raw text so tests can send "true",
// "1", "false", "0" or invalid words.
std::string gpn(const std::string &path, const std::string &next_level)
{
    return "<cwmp:GetParameterNames><ParameterPath>" + path + "</ParameterPath><NextLevel>" + next_level +
           "</NextLevel></cwmp:GetParameterNames>";
}

// The (Name, Writable) pairs of a GetParameterNamesResponse.
std::vector<std::string> info_names(const std::string &body)
{
    // Each result is the name, a space, and the first character of the Writable value. A
    // GetParameterNamesResponse writing "0" or "1" therefore gives entries such as
    // "InternetGatewayDevice.Count 0".
    std::vector<std::string> out;
    // Each search restarts one past the last hit, so every "<Name>" in the body is visited once,
    // in document order.
    for (size_t at = body.find("<Name>"); at != std::string::npos; at = body.find("<Name>", at + 1)) {
        // Only a Name directly followed by Writable counts; once no such pair follows, the scan
        // stops.
        const size_t end = body.find("</Name><Writable>", at);
        if (end == std::string::npos)
            break;
        // 6 is the length of "<Name>" and 17 the length of "</Name><Writable>", so the first
        // substring is the bare name and the second is the single Writable character.
        out.push_back(body.substr(at + 6, end - at - 6) + " " + body.substr(end + 17, 1));
    }
    return out;
}

// Builds an AddObject or DeleteObject request from the method name; the ParameterKey defaults to
// "k", which AddObjectUpToMax later expects the device to have stored.
std::string obj_call(const char *method, const std::string &name, const std::string &key = "k")
{
    return std::string("<cwmp:") + method + "><ObjectName>" + name + "</ObjectName><ParameterKey>" + key +
           "</ParameterKey></cwmp:" + method + ">";
}

// The device globals in rpcdev are static and outlive a test, so SetUp puts back the int value 7,
// set, object and key results of 0, and next instance 3. The write and read counters are never
// reset, so tests compare them before and after.
class SmallTree : public RpcEnv {
protected:
    void SetUp() override
    {
        RpcEnv::SetUp();
        load_small(kSmall);
        rdev(0, 7);
        rdev(1, 0);
        rdev(2, 0);
        rdev(3, 0);
        rdev(4, 3);
    }
};

// With rdev's value at 7 every rdev_int parameter reads 7, so GP, P and Q show it by their own
// types: Q as a boolean prints 1, and YP as a dateTime prints seven seconds past
// 1970-01-01T00:00:00. XP reads rdev_text's "text<&>", which the response must escape as entities.
TEST_F(SmallTree, PartialPathListsSiblingsBeforeTheirSubtrees)
{
    // Group's own parameter, then A's and B's, then B's subtree, then A's.
    EXPECT_EQ(call(process_get_param_val, gpv({"InternetGatewayDevice.Group."})),
              value_list({pvs("InternetGatewayDevice.Group.GP", "unsignedInt", "7"),
                          pvs("InternetGatewayDevice.Group.A.P", "int", "7"),
                          pvs("InternetGatewayDevice.Group.B.Q", "boolean", "1"),
                          pvs("InternetGatewayDevice.Group.B.Y.YP", "dateTime", "1970-01-01T00:00:07"),
                          pvs("InternetGatewayDevice.Group.A.X.XP", "string", "text&lt;&amp;&gt;")}));
    expect_valid();
}

TEST_F(SmallTree, ValuesAreWrittenByType)
{
    // Count is type u, so the device's -5 prints as 4294967291 (2^32 - 5); P is type i and prints
    // -5, and Q as a boolean prints any nonzero value as 1.
    rdev(0, -5);
    const std::string names[] = {"InternetGatewayDevice.Count", "InternetGatewayDevice.Group.A.P",
                                 "InternetGatewayDevice.Group.B.Q"};
    EXPECT_EQ(call(process_get_param_val, gpv({names[0], names[1], names[2]})),
              value_list({pvs(names[0], "unsignedInt", "4294967291"), pvs(names[1], "int", "-5"),
                          pvs(names[2], "boolean", "1")}));
    // Names that are not "string" elements are skipped; none at all gives
    // an empty list.
    EXPECT_EQ(call(process_get_param_val,
                   "<cwmp:GetParameterValues><ParameterNames><other>InternetGatewayDevice.Count</other>"
                   "</ParameterNames></cwmp:GetParameterValues>"),
              value_list({}));
    // A request with no ParameterNames at all also answers with the empty, self-closed list rather
    // than a fault.
    EXPECT_EQ(call(process_get_param_val, "<cwmp:GetParameterValues/>"), value_list({}));
}

// A single bad name faults the whole request, even when it follows a good one. The template
// instance Table.0. cannot be addressed, and the empty path reaches Broken.Fails, whose device
// function returns -1.
TEST_F(SmallTree, GetValuesFaultsEndTheWholeRequest)
{
    const std::pair<std::vector<std::string>, std::string> rows[] = {
        {{"InternetGatewayDevice.Broken.Fails"}, fault("9002", "Internal error")},
        {{""}, fault("9002", "Internal error")}, // the whole tree holds Broken.Fails
        {{"InternetGatewayDevice.Nope"}, fault("9005", "Invalid parameter name")},
        {{"InternetGatewayDevice.Count", "InternetGatewayDevice.Nope."}, fault("9005", "Invalid parameter name")},
        {{"InternetGatewayDevice.Table.0."}, fault("9005", "Invalid parameter name")},
    };
    for (const auto &[names, want] : rows) {
        // names.back() labels a failing row, since it is the name each row is about.
        EXPECT_EQ(call(process_get_param_val, gpv(names)), want) << names.back();
        // Only the fault envelope is left in the document.
        EXPECT_EQ(doc.find("GetParameterValuesResponse"), std::string::npos);
    }
    expect_valid();
}

// A name fault on the second entry must stop the write of the first. The write counter is
// unchanged, the int value is still 7, and the ParameterKey was never passed to the device.
TEST_F(SmallTree, OneBadEntryWritesNothing)
{
    const int writes = rdev(5);
    EXPECT_EQ(call(process_set_param_val, spv({{"InternetGatewayDevice.Group.A.P", "xsd:int", "12"},
                                               {"InternetGatewayDevice.Group.A.Nope", "xsd:int", "1"}})),
              spv_fault({{"InternetGatewayDevice.Group.A.Nope", "9005"}}));
    EXPECT_EQ(rdev(5), writes);
    EXPECT_EQ(rdev(0), 7);
    // Prefilled so the check shows that rdev(6) overwrote the buffer with the device's stored key,
    // copying all 64 bytes of it.
    char key[64] = "unchanged";
    rdev(6, 0, key);
    EXPECT_STREQ(key, "");
    expect_valid();
}

// Every entry is checked and its faults are listed in request order, one per bad entry. The last
// entry gives no fault, because StatsCounter32 is taken for Table.1.V's u type. XP is rw 0, so the
// IPAddress alias for a string still draws 9008 for not being writable.
TEST_F(SmallTree, ValidationFaultsListEveryEntry)
{
    EXPECT_EQ(call(process_set_param_val,
                   spv({{"InternetGatewayDevice.Group.A.P", "xsd:string", "1"},      // i given as string
                        {"InternetGatewayDevice.Count", "xsd:unsignedInt", "1"},     // read-only
                        {"InternetGatewayDevice.Group.", "xsd:string", "1"},         // an object
                        {"", "xsd:string", "1"},                                     // no name
                        {"InternetGatewayDevice.Group.A.P", "xsd:float", "1"},       // unknown type
                        {"InternetGatewayDevice.Group.A.P", "int", "1"},             // type without prefix
                        {"InternetGatewayDevice.Group.A.X.XP", "xsd:IPAddress", "1"}, // an alias of string
                        {"InternetGatewayDevice.Table.1.V", "xsd:StatsCounter32", "1"}})),
              spv_fault({{"InternetGatewayDevice.Group.A.P", "9006"},
                         {"InternetGatewayDevice.Count", "9008"},
                         {"InternetGatewayDevice.Group.", "9005"},
                         {"", "9005"},
                         {"InternetGatewayDevice.Group.A.P", "9006"},
                         {"InternetGatewayDevice.Group.A.P", "9006"},
                         {"InternetGatewayDevice.Group.A.X.XP", "9008"}}));
}

// A value that fails to convert faults only its own entry: P is still written, so the write count
// rises by one and the device holds -42. A name or type fault, by contrast, blocks every write.
TEST_F(SmallTree, BadValueFaultsOnlyItsEntry)
{
    const int writes = rdev(5);
    EXPECT_EQ(call(process_set_param_val, spv({{"InternetGatewayDevice.Group.B.Q", "xsd:boolean", "yes"},
                                               {"InternetGatewayDevice.Group.A.P", "xsd:int", "-42"}})),
              spv_fault({{"InternetGatewayDevice.Group.B.Q", "9007"}}));
    EXPECT_EQ(rdev(5), writes + 1);
    EXPECT_EQ(rdev(0), -42);
    char key[64] = "unchanged";
    rdev(6, 0, key);
    EXPECT_STREQ(key, ""); // not stored after a fault
}

// A write-only parameter reads as an empty value of its type, by full name
// and inside partial paths, and its device function is never called.
TEST_F(SmallTree, WriteOnlyParametersReadEmpty)
{
    // Secret has rw 1, so both its full name and the partial path W. return it with an empty
    // string value.
    const std::string secret = pvs("InternetGatewayDevice.W.Secret", "string", "");
    const std::pair<std::vector<std::string>, std::string> rows[] = {
        {{"InternetGatewayDevice.W.Secret"}, value_list({secret})},
        {{"InternetGatewayDevice.W."}, value_list({secret})},
        {{"InternetGatewayDevice.Count", "InternetGatewayDevice.W.Secret", "InternetGatewayDevice.W."},
         value_list({pvs("InternetGatewayDevice.Count", "unsignedInt", "7"), secret, secret})},
    };
    // The third row repeats Secret once by full name and once through W., and the response keeps
    // both copies.
    for (const auto &[names, want] : rows) {
        const int reads = rdev(7);
        EXPECT_EQ(call(process_get_param_val, gpv(names)), want) << names.back();
        // Only the row that asks for Count reads the device at all, once; Secret's rdev_text is
        // never called, so its row adds no reads.
        EXPECT_EQ(rdev(7) - reads, names.front() == "InternetGatewayDevice.Count" ? 1 : 0) << names.back();
        expect_valid();
    }
}

// Each row is a type letter, input text, expected return code and, on success, the 32-bit value
// the converter writes first into the buffer.
TEST_F(SmallTree, ValueConversions)
{
    // Booleans take only lowercase true/false or 1/0. Integers refuse a leading plus sign, a lone
    // minus, trailing letters and anything outside 32 bits. dateTime accepts the ISO form with or
    // without Z and maps seconds to signed 32 bits, so 1969-12-31T23:59:59Z becomes -1
    // (0xffffffff). An unknown type letter gives 9002.
    struct Row {
        char type;
        const char *text;
        int code;
        uint32_t value;
    } const rows[] = {
        {'b', "true", 0, 1},         {'b', "1", 0, 1},          {'b', "false", 0, 0},
        {'b', "0", 0, 0},            {'b', "TRUE", 9007, 0},    {'b', "", 9007, 0},
        {'i', "-2147483648", 0, 0x80000000u}, {'i', "2147483647", 0, 2147483647u},
        {'i', "2147483648", 9007, 0}, {'i', "12a", 9007, 0},    {'i', "-", 9007, 0},
        {'i', "+1", 9007, 0},        {'u', "4294967295", 0, 4294967295u},
        {'u', "4294967296", 9007, 0}, {'u', "-1", 9007, 0},     {'u', "", 9007, 0},
        {'d', "2013-04-24T13:10:11", 0, 1366809011u},            {'d', "2001-01-01T00:00:00Z", 0, 978307200u},
        {'d', "24/04/2013", 9007, 0}, {'x', "1", 9002, 0},
        // The Unknown Time is the device's 0; before 1970 signed seconds;
        // what 32 bits cannot hold is refused.
        {'d', "0001-01-01T00:00:00Z", 0, 0},                     {'d', "1969-12-31T23:59:59Z", 0, 0xffffffffu},
        {'d', "1901-12-13T20:45:52Z", 0, 0x80000000u},           {'d', "1901-12-13T20:45:51Z", 9007, 0},
        {'d', "2038-01-19T03:14:07Z", 0, 0x7fffffffu},           {'d', "2038-01-19T03:14:08Z", 9007, 0},
        {'d', "1600-01-01T00:00:00Z", 9007, 0},
    };
    for (const Row &r : rows) {
        // A fresh zeroed buffer of BOARD_TEXT_SIZE bytes per row, as large as the longest text a
        // conversion may write.
        std::vector<char> out(BOARD_TEXT_SIZE, '\0');
        EXPECT_EQ(convert_param_value(r.type, r.text, out.data()), r.code) << r.type << " " << r.text;
        uint32_t v = 0;
        // The first four bytes are read back as uint32_t, so a signed result such as INT32_MIN is
        // compared as 0x80000000.
        std::memcpy(&v, out.data(), sizeof v);
        // The written value is only checked when the conversion succeeded; a refused row may leave
        // the buffer in any state.
        if (r.code == 0) {
            EXPECT_EQ(v, r.value) << r.type << " " << r.text;
        }
    }
    // Text is handed over whole, or refused when the buffer cannot hold it.
    std::vector<char> out(BOARD_TEXT_SIZE, '\0');
    // BOARD_TEXT_SIZE - 1 characters leave room for the terminator and are accepted; one more
    // character is refused with 9007.
    EXPECT_EQ(convert_param_value('s', std::string(BOARD_TEXT_SIZE - 1, 'a').c_str(), out.data()), 0);
    EXPECT_EQ(convert_param_value('s', std::string(BOARD_TEXT_SIZE, 'a').c_str(), out.data()), 9007);
    // Type 'B' with a null text is accepted and leaves the buffer reading as an empty string.
    EXPECT_EQ(convert_param_value('B', nullptr, out.data()), 0);
    EXPECT_STREQ(out.data(), "");
}

// rdev's set result decides each outcome. A result of 1 gives Status 1 and queues dev_reboot,
// while 2 gives Status 0 and queues dev_diagnostic ahead of the reboot already queued. A result of
// 3 puts "0 BOOTSTRAP" at the head of the event list, -2 faults the entry with 9007, and -1 faults
// it with 9002.
TEST_F(SmallTree, DeviceResultsOfASet)
{
    const std::string one = spv({{"InternetGatewayDevice.Group.A.P", "xsd:int", "5"}});
    const std::string ok = "<cwmp:SetParameterValuesResponse><Status>0</Status></cwmp:SetParameterValuesResponse>";
    rdev(1, 1);
    EXPECT_EQ(call(process_set_param_val, one),
              "<cwmp:SetParameterValuesResponse><Status>1</Status></cwmp:SetParameterValuesResponse>");
    EXPECT_EQ(tasks(), std::vector<std::string>{"dev_reboot"});
    expect_valid();
    rdev(1, 2);
    EXPECT_EQ(call(process_set_param_val, one), ok);
    // The extra parentheses keep the comma in the braced list from splitting the macro's
    // arguments.
    EXPECT_EQ(tasks(), (std::vector<std::string>{"dev_diagnostic", "dev_reboot"}));
    rdev(1, 3);
    EXPECT_EQ(call(process_set_param_val, one), ok);
    EXPECT_STREQ(event_list_head.next->code, "0 BOOTSTRAP");
    rdev(1, -2);
    EXPECT_EQ(call(process_set_param_val, one), spv_fault({{"InternetGatewayDevice.Group.A.P", "9007"}}));
    rdev(1, -1);
    EXPECT_EQ(call(process_set_param_val, one), spv_fault({{"InternetGatewayDevice.Group.A.P", "9002"}}));
    rdev(1, 0);
    // An empty ParameterList is still a successful set, and its ParameterKey is handed to the
    // device, which stores "after-empty".
    EXPECT_EQ(call(process_set_param_val, spv({}, "after-empty")), ok);
    char key[64] = {};
    rdev(6, 0, key);
    EXPECT_STREQ(key, "after-empty");
}

// Each row breaks the ParameterList: a missing list, no arrayType, no "[", a negative count, more
// entries than declared, or an element that is not a ParameterValueStruct. Every such request
// produces no body, a return code of -1 and no device writes.
TEST_F(SmallTree, MalformedSetBuildsNothing)
{
    const std::string pv = "<ParameterValueStruct><Name>InternetGatewayDevice.Group.A.P</Name>"
                           "<Value xsi:type=\"xsd:int\">1</Value></ParameterValueStruct>";
    const std::string rows[] = {
        "<cwmp:SetParameterValues/>",
        "<cwmp:SetParameterValues><ParameterList>" + pv + "</ParameterList></cwmp:SetParameterValues>",
        "<cwmp:SetParameterValues><ParameterList SOAP-ENC:arrayType=\"x1]\">" + pv +
            "</ParameterList></cwmp:SetParameterValues>",
        "<cwmp:SetParameterValues><ParameterList SOAP-ENC:arrayType=\"x[-1]\">" + pv +
            "</ParameterList></cwmp:SetParameterValues>",
        "<cwmp:SetParameterValues><ParameterList SOAP-ENC:arrayType=\"x[1]\">" + pv + pv +
            "</ParameterList></cwmp:SetParameterValues>",
        "<cwmp:SetParameterValues><ParameterList SOAP-ENC:arrayType=\"x[0]\"><junk/>"
        "</ParameterList></cwmp:SetParameterValues>",
    };
    const int writes = rdev(5);
    for (const std::string &m : rows) {
        int rc = 0;
        // The third argument receives the handler's return code, which these rows expect to be -1.
        EXPECT_EQ(call(process_set_param_val, m, &rc), "") << m;
        EXPECT_EQ(rc, -1) << m;
    }
    EXPECT_EQ(rdev(5), writes);
    // Fewer entries than declared: the missing one is a nameless fault, and
    // a huge count costs nothing.
    EXPECT_EQ(call(process_set_param_val, "<cwmp:SetParameterValues><ParameterList SOAP-ENC:arrayType=\"x[2000000000]\">" +
                                              pv + "</ParameterList></cwmp:SetParameterValues>"),
              spv_fault({{"", "9005"}}));
    EXPECT_EQ(rdev(5), writes);
}

// NextLevel "true" or "1" lists only the path's direct children. "false" or "0" lists the path
// itself and then its whole subtree, in the same siblings-before-subtrees order as
// GetParameterValues. The Writable digit is 1 for rw 1 or 2, and objects here report 0.
TEST_F(SmallTree, GetParameterNamesLevels)
{
    using V = std::vector<std::string>;
    // The empty path with NextLevel true gives just the root. An unknown root such as "Device."
    // yields an empty list rather than a fault.
    const std::tuple<std::string, std::string, V> rows[] = {
        {"", "true", {"InternetGatewayDevice. 0"}},
        {"InternetGatewayDevice.Group.", "1",
         {"InternetGatewayDevice.Group.GP 0", "InternetGatewayDevice.Group.A. 0", "InternetGatewayDevice.Group.B. 0"}},
        {"InternetGatewayDevice.Group.", "false",
         {"InternetGatewayDevice.Group. 0", "InternetGatewayDevice.Group.GP 0", "InternetGatewayDevice.Group.A. 0",
          "InternetGatewayDevice.Group.A.P 1", "InternetGatewayDevice.Group.B. 0", "InternetGatewayDevice.Group.B.Q 1",
          "InternetGatewayDevice.Group.B.Y. 0", "InternetGatewayDevice.Group.B.Y.YP 1",
          "InternetGatewayDevice.Group.A.X. 0", "InternetGatewayDevice.Group.A.X.XP 0"}},
        // Instances, never the template; a write-only parameter is writable.
        {"InternetGatewayDevice.Table.", "true", {"InternetGatewayDevice.Table.1. 0", "InternetGatewayDevice.Table.2. 0"}},
        {"InternetGatewayDevice.W.Secret", "0", {"InternetGatewayDevice.W.Secret 1"}},
        {"InternetGatewayDevice.W.", "0", {"InternetGatewayDevice.W. 0", "InternetGatewayDevice.W.Secret 1"}},
        {"Device.", "1", {}},
    };
    for (const auto &[path, level, want] : rows) {
        const std::string body = call(process_getparamname, gpn(path, level));
        EXPECT_EQ(info_names(body), want) << path << " " << level;
        // The declared ParameterInfoStruct count must equal the number of entries actually listed,
        // including 0 for the empty result.
        EXPECT_NE(body.find("SOAP-ENC:arrayType=\"cwmp:ParameterInfoStruct[" + std::to_string(want.size()) + "]\""),
                  std::string::npos)
            << body;
    }
    expect_valid();
    // The whole tree from the empty path.
    const V all = info_names(call(process_getparamname, gpn("", "0")));
    ASSERT_EQ(all.size(), 21u);
    EXPECT_EQ(all.front(), "InternetGatewayDevice. 0");
    EXPECT_EQ(all[2], "InternetGatewayDevice.Group. 0");
    // The template instance "0" must never appear in a listing.
    for (const auto &n : all)
        EXPECT_EQ(n.find(".0."), std::string::npos) << n;
}

// A parameter path with NextLevel 1 is refused with 9003. An invalid NextLevel word, a missing or
// empty element, an unknown or template path, or an overlong name gives 9005.
TEST_F(SmallTree, GetParameterNamesFaults)
{
    const std::pair<std::string, std::string> rows[] = {
        {gpn("InternetGatewayDevice.Count", "1"), fault("9003", "Invalid arguments")},
        {gpn("InternetGatewayDevice.Count", "yes"), fault("9005", "Invalid parameter name")},
        {gpn("InternetGatewayDevice.Nope.", "0"), fault("9005", "Invalid parameter name")},
        {gpn("InternetGatewayDevice.Nope", "0"), fault("9005", "Invalid parameter name")},
        {gpn("InternetGatewayDevice.Table.0.", "0"), fault("9005", "Invalid parameter name")},
        {"<cwmp:GetParameterNames><ParameterPath>InternetGatewayDevice.</ParameterPath></cwmp:GetParameterNames>",
         fault("9005", "Invalid parameter name")},
        {"<cwmp:GetParameterNames><ParameterPath/><NextLevel/></cwmp:GetParameterNames>",
         fault("9005", "Invalid parameter name")},
        {gpn(std::string(300, 'A') + ".", "0"), fault("9005", "Invalid parameter name")},
    };
    for (const auto &[m, want] : rows)
        EXPECT_EQ(call(process_getparamname, m), want) << m;
    // NextLevel before ParameterPath is accepted.
    EXPECT_EQ(info_names(call(process_getparamname, "<cwmp:GetParameterNames><NextLevel>0</NextLevel><ParameterPath>"
                                                    "InternetGatewayDevice.Count</ParameterPath></cwmp:GetParameterNames>")),
              std::vector<std::string>{"InternetGatewayDevice.Count 0"});
}

// The device supplies the new instance number from next_instance (3), the template's parameters
// appear under Table.3., and the request's ParameterKey "k" reaches the device.
TEST_F(SmallTree, AddObjectUpToMax)
{
    EXPECT_EQ(call(process_addobj, obj_call("AddObject", "InternetGatewayDevice.Table.")),
              "<cwmp:AddObjectResponse><InstanceNumber>3</InstanceNumber><Status>0</Status></cwmp:AddObjectResponse>");
    expect_valid();
    EXPECT_NE(param_search("InternetGatewayDevice.Table.3.V"), nullptr);
    char key[64] = {};
    rdev(6, 0, key);
    EXPECT_STREQ(key, "k");
    // Three instances of at most three: refused without asking the device.
    const int writes = rdev(5);
    // Table now holds 3 instances against max 3, so the request faults with 9004 before rdev_obj
    // would have counted a write.
    EXPECT_EQ(call(process_addobj, obj_call("AddObject", "InternetGatewayDevice.Table.")),
              fault("9004", "Resources exceeded"));
    EXPECT_EQ(rdev(5), writes);
}

// A name without its trailing dot, an instance path or an unknown object gives 9005. Group has rw
// 0 and cannot take instances, so it is denied with 9001. A missing or empty ObjectName or
// ParameterKey also gives 9005.
TEST_F(SmallTree, AddObjectFaults)
{
    const std::pair<std::string, std::string> rows[] = {
        {obj_call("AddObject", "InternetGatewayDevice.Table"), fault("9005", "Invalid parameter name")},
        {obj_call("AddObject", "InternetGatewayDevice.Table.1."), fault("9005", "Invalid parameter name")},
        {obj_call("AddObject", "InternetGatewayDevice.Nope."), fault("9005", "Invalid parameter name")},
        {obj_call("AddObject", "InternetGatewayDevice.Group."), fault("9001", "Request denied")},
        {"<cwmp:AddObject><ObjectName>InternetGatewayDevice.Table.</ObjectName></cwmp:AddObject>",
         fault("9005", "Invalid parameter name")},
        {"<cwmp:AddObject><ObjectName/><ParameterKey/></cwmp:AddObject>", fault("9005", "Invalid parameter name")},
        {"<cwmp:AddObject/>", fault("9005", "Invalid parameter name")},
    };
    for (const auto &[m, want] : rows)
        EXPECT_EQ(call(process_addobj, m), want) << m;
    // The device refuses.
    rdev(2, -1);
    EXPECT_EQ(call(process_addobj, obj_call("AddObject", "InternetGatewayDevice.Table.")),
              fault("9002", "Internal error"));
    EXPECT_EQ(param_search("InternetGatewayDevice.Table.3."), nullptr);
    // A number the tree already holds.
    rdev(2, 0);
    // The device now delivers 2, which the tree already holds, so the add faults with 9002 even
    // though the device reported success.
    rdev(4, 2);
    EXPECT_EQ(call(process_addobj, obj_call("AddObject", "InternetGatewayDevice.Table.")),
              fault("9002", "Internal error"));
}

TEST_F(SmallTree, RefusedKeyAfterAddKeepsTheInstance)
{
    // A key result of -2 faults the request with 9007 after the add has already succeeded, so
    // instance 3 stays in the tree.
    rdev(3, -2);
    EXPECT_EQ(call(process_addobj, obj_call("AddObject", "InternetGatewayDevice.Table.")),
              fault("9007", "Invalid parameter value"));
    EXPECT_NE(param_search("InternetGatewayDevice.Table.3."), nullptr);
    // A key that asks for a reboot queues one; the Status is left alone.
    rdev(3, 1);
    EXPECT_EQ(call(process_delobj, obj_call("DeleteObject", "InternetGatewayDevice.Table.3.")),
              "<cwmp:DeleteObjectResponse><Status>0</Status></cwmp:DeleteObjectResponse>");
    EXPECT_EQ(tasks(), std::vector<std::string>{"dev_reboot"});
}

TEST_F(SmallTree, DeleteObjectWithRebootDropsInstanceAndRecords)
{
    const std::string set_attr =
        "<cwmp:SetParameterAttributes><ParameterList><SetParameterAttributesStruct>"
        "<Name>InternetGatewayDevice.Table.2.V</Name><NotificationChange>1</NotificationChange>"
        "<Notification>2</Notification><AccessListChange>0</AccessListChange><AccessList/>"
        "</SetParameterAttributesStruct><SetParameterAttributesStruct>"
        "<Name>InternetGatewayDevice.Table.1.V</Name><NotificationChange>1</NotificationChange>"
        "<Notification>1</Notification><AccessListChange>0</AccessListChange><AccessList/>"
        "</SetParameterAttributesStruct></ParameterList></cwmp:SetParameterAttributes>";
    // Notification records are kept for both instance parameters, so deleting one instance can be
    // shown to drop just its own record.
    EXPECT_EQ(call(process_set_para_attr, set_attr), "<cwmp:SetParameterAttributesResponse />");
    ASSERT_EQ(attri_records().size(), 2u);
    // An object result of 1 gives Status 1, queues dev_reboot, removes instance 2 and drops only
    // the record under Table.2.
    rdev(2, 1);
    EXPECT_EQ(call(process_delobj, obj_call("DeleteObject", "InternetGatewayDevice.Table.2.")),
              "<cwmp:DeleteObjectResponse><Status>1</Status></cwmp:DeleteObjectResponse>");
    expect_valid();
    EXPECT_EQ(tasks(), std::vector<std::string>{"dev_reboot"});
    EXPECT_EQ(param_search("InternetGatewayDevice.Table.2."), nullptr);
    const auto left = attri_records();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_STREQ(left[0].name, "InternetGatewayDevice.Table.1.V");

    // Deleting the table itself, a non-table object, an instance already deleted, or a name
    // without its trailing dot all fault with 9005.
    const std::pair<std::string, std::string> rows[] = {
        {obj_call("DeleteObject", "InternetGatewayDevice.Table."), fault("9005", "Invalid parameter name")},
        {obj_call("DeleteObject", "InternetGatewayDevice.Group."), fault("9005", "Invalid parameter name")},
        {obj_call("DeleteObject", "InternetGatewayDevice.Table.2."), fault("9005", "Invalid parameter name")},
        {obj_call("DeleteObject", "InternetGatewayDevice.Table.1"), fault("9005", "Invalid parameter name")},
    };
    for (const auto &[m, want] : rows)
        EXPECT_EQ(call(process_delobj, m), want) << m;
    // An object result of 5 lies outside the known results, so the delete faults with 9002 and
    // instance 1 remains.
    rdev(2, 5);
    EXPECT_EQ(call(process_delobj, obj_call("DeleteObject", "InternetGatewayDevice.Table.1.")),
              fault("9002", "Internal error"));
    EXPECT_NE(param_search("InternetGatewayDevice.Table.1."), nullptr);
}

TEST_F(SmallTree, LockedNotificationRefusesTheWholeRequest)
{
    // These structs use the words true and false, where the earlier attribute request used 1 and
    // 0.
    auto sa = [](const std::string &name, const std::string &noti) {
        return "<SetParameterAttributesStruct><Name>" + name + "</Name><NotificationChange>true</NotificationChange>"
               "<Notification>" + noti + "</Notification><AccessListChange>false</AccessListChange><AccessList/>"
               "</SetParameterAttributesStruct>";
    };
    auto req = [](const std::string &structs) {
        return "<cwmp:SetParameterAttributes><ParameterList>" + structs + "</ParameterList></cwmp:SetParameterAttributes>";
    };
    // Q has noti_rw 0, so asking for its notification faults the whole request with 9009, whether
    // Q is named directly or reached through the partial path Group.. A notification of 3 or
    // empty, missing fields, a NotificationChange of "maybe", or a 66-character access-list entry
    // give 9003. An unknown or empty name gives 9005.
    const std::pair<std::string, std::string> rows[] = {
        {req(sa("InternetGatewayDevice.Group.A.P", "2") + sa("InternetGatewayDevice.Group.", "1")),
         fault("9009", "notification request rejected")},
        {req(sa("InternetGatewayDevice.Group.A.P", "2") + sa("InternetGatewayDevice.Group.B.Q", "1")),
         fault("9009", "notification request rejected")},
        {req(sa("InternetGatewayDevice.Group.A.P", "3")), fault("9003", "Invalid arguments")},
        {req(sa("InternetGatewayDevice.Group.A.P", "")), fault("9003", "Invalid arguments")},
        {req(sa("InternetGatewayDevice.Group.A.Nope", "1")), fault("9005", "Invalid parameter name")},
        {req(sa("", "1")), fault("9005", "Invalid parameter name")},
        {req("<SetParameterAttributesStruct><Name>InternetGatewayDevice.Group.A.P</Name></SetParameterAttributesStruct>"),
         fault("9003", "Invalid arguments")},
        {req("<SetParameterAttributesStruct><Name>InternetGatewayDevice.Group.A.P</Name><NotificationChange>maybe"
             "</NotificationChange><Notification>1</Notification><AccessListChange>0</AccessListChange><AccessList/>"
             "</SetParameterAttributesStruct>"),
         fault("9003", "Invalid arguments")},
        {req("<SetParameterAttributesStruct><Name>InternetGatewayDevice.Group.A.P</Name><NotificationChange>0"
             "</NotificationChange><Notification>1</Notification><AccessListChange>1</AccessListChange><AccessList>"
             "<string>" + std::string(66, 'x') + "</string></AccessList></SetParameterAttributesStruct>"),
         fault("9003", "Invalid arguments")},
    };
    for (const auto &[m, want] : rows) {
        EXPECT_EQ(call(process_set_para_attr, m), want) << m;
        // After every refused request P's notification is still 0 and no record exists, so the
        // valid first struct of a row is never applied.
        EXPECT_EQ(static_cast<TRFParam *>(param_search("InternetGatewayDevice.Group.A.P"))->noti, 0);
        EXPECT_TRUE(attri_records().empty());
    }
    expect_valid();
}

} // namespace
