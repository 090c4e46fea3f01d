// Replies bounded by the size of one HTTP message: GetParameterValues,
// GetParameterNames and GetParameterAttributes count the serialised size of
// their reply while they build it and answer 9004 as soon as it cannot fit
// max_reply_size, so a request of thousands of names costs no more than one
// full reply.
#include "rpc_env.h"

#include <cstdlib>

#include "qbuf.h"

namespace {

// Values of every kind of size: the longest text the device may give, text
// with characters written as entities, a write-only one, a dateTime.
const char kTree[] = R"(<obj name="InternetGatewayDevice" rw="0">
<param name="Big" type="s" rw="0" dev_func="rdev_big"/>
<param name="Text" type="s" rw="0" dev_func="rdev_text"/>
<param name="Secret" type="s" rw="1" dev_func="rdev_text"/>
<param name="When" type="d" rw="2" dev_func="rdev_int"/>
<obj name="Sub" rw="0">
  <param name="N" type="i" rw="0" dev_func="rdev_int"/>
  <param name="M" type="u" rw="2" noti="2" dev_func="rdev_int"/>
</obj>
</obj>)";

std::string names_request(const char *method, const std::vector<std::string> &names)
{
    std::string m = std::string("<cwmp:") + method + "><ParameterNames SOAP-ENC:arrayType=\"xsd:string[" +
                    std::to_string(names.size()) + "]\">";
    for (const auto &n : names)
        m += "<string>" + n + "</string>";
    return m + "</ParameterNames></cwmp:" + method + ">";
}

std::string repeated(const char *method, const std::string &name, int times)
{
    return names_request(method, std::vector<std::string>(static_cast<size_t>(times), name));
}

std::string gpn(const std::string &path, const std::string &next_level)
{
    return "<cwmp:GetParameterNames><ParameterPath>" + path + "</ParameterPath><NextLevel>" + next_level +
           "</NextLevel></cwmp:GetParameterNames>";
}

const std::string kTooLarge = fault("9004", "Resources exceeded");

class BoundedReply : public RpcEnv {
protected:
    void SetUp() override
    {
        RpcEnv::SetUp();
        load_small(kTree);
        rdev(0, 7);
    }
    void TearDown() override
    {
        max_reply_size = MAX_REPLY_SIZE_DEFAULT;
        RpcEnv::TearDown();
    }

    // The number of entries the last refused reply had been given, from the
    // log; -1 when no reply was refused since `from`.
    int refused_after(size_t from) const
    {
        const std::string text = log().substr(from);
        const size_t at = text.rfind(" entries, fault 9004");
        if (at == std::string::npos)
            return -1;
        const size_t start = text.rfind(' ', at - 1);
        return std::atoi(text.c_str() + start + 1);
    }
};

// The count matches what Mini-XML writes: a reply that fits the limit goes
// out whole, one byte less gives 9004. The count may run ahead of the
// document by the widest array attribute, never behind it.
TEST_F(BoundedReply, CountedSizeMatchesTheSerialisedReply)
{
    const std::string acl =
        "<cwmp:SetParameterAttributes><ParameterList><SetParameterAttributesStruct><Name>InternetGatewayDevice.Sub.N"
        "</Name><NotificationChange>0</NotificationChange><Notification>0</Notification><AccessListChange>1"
        "</AccessListChange><AccessList><string>a&amp;\"b\"</string></AccessList></SetParameterAttributesStruct>"
        "</ParameterList></cwmp:SetParameterAttributes>";
    ASSERT_EQ(call(process_set_para_attr, acl), "<cwmp:SetParameterAttributesResponse />");
    const struct {
        RpcHandler handler;
        std::string method;
    } rows[] = {
        {process_get_param_val, names_request("GetParameterValues", {"InternetGatewayDevice.Text"})},
        {process_get_param_val, names_request("GetParameterValues", {"InternetGatewayDevice.Secret",
                                                                     "InternetGatewayDevice.When", ""})},
        {process_getparamname, gpn("", "0")},
        {process_getparamname, gpn("InternetGatewayDevice.Sub.", "1")},
        {process_getparamname, gpn("InternetGatewayDevice.Text", "0")},
        {process_get_para_attr, names_request("GetParameterAttributes", {"", "InternetGatewayDevice.Sub.N"})},
    };
    for (const auto &[handler, method] : rows) {
        max_reply_size = MAX_REPLY_SIZE_DEFAULT;
        const std::string whole = call(handler, method);
        ASSERT_NE(whole.find("Response>"), std::string::npos) << method;
        const size_t size = doc.size();
        max_reply_size = size + 64;
        EXPECT_EQ(call(handler, method), whole) << method;
        max_reply_size = size - 1;
        EXPECT_EQ(call(handler, method), kTooLarge) << method;
        EXPECT_EQ(doc.find("Response"), std::string::npos) << method; // only the fault is left
    }
    // A write-only value and text with entities are counted as written.
    max_reply_size = MAX_REPLY_SIZE_DEFAULT;
    const std::string values = call(process_get_param_val, names_request("GetParameterValues", {""}));
    EXPECT_EQ(value_of(values, "InternetGatewayDevice.Text"), "text&lt;&amp;&gt;");
    EXPECT_EQ(value_of(values, "InternetGatewayDevice.Secret"), "");
    EXPECT_EQ(value_of(values, "InternetGatewayDevice.When"), "1970-01-01T00:00:07");
}

// Thousands of repeated names: the handler stops at the limit, after as
// many device reads and entries as one full reply holds, not one per name.
TEST_F(BoundedReply, RepeatedNamesStopAtTheLimit)
{
    const int kNames = 5000;
    const size_t big_entry = BOARD_TEXT_SIZE - 1; // the value alone
    struct Row {
        RpcHandler handler;
        std::string method;
        size_t limit;
        size_t min_entry; // no entry of the reply is smaller
    } const rows[] = {
        {process_get_param_val, repeated("GetParameterValues", "InternetGatewayDevice.Big", kNames),
         MAX_REPLY_SIZE_DEFAULT, big_entry},
        {process_get_param_val, repeated("GetParameterValues", "InternetGatewayDevice.", kNames),
         MAX_REPLY_SIZE_DEFAULT, 100},
        {process_get_para_attr, repeated("GetParameterAttributes", "InternetGatewayDevice.", kNames),
         MAX_REPLY_SIZE_DEFAULT, 150},
        {process_get_para_attr, repeated("GetParameterAttributes", "", kNames), 64 * 1024, 150},
        // One path only, but the tree may be larger than a reply.
        {process_getparamname, gpn("", "0"), 600, 80},
    };
    for (const Row &r : rows) {
        max_reply_size = r.limit;
        const size_t from = log().size();
        const int reads = rdev(7);
        EXPECT_EQ(call(r.handler, r.method), kTooLarge) << r.method.substr(0, 120);
        const int entries = refused_after(from);
        ASSERT_GE(entries, 0) << r.method.substr(0, 120);
        EXPECT_LE(static_cast<size_t>(entries), r.limit / r.min_entry) << r.method.substr(0, 120);
        // Every read but the one that overflowed went into an entry.
        EXPECT_LE(rdev(7) - reads, entries + 1) << r.method.substr(0, 120);
    }
}

} // namespace
