/*
 * Tests the download-assistant text helpers through gtest: percent decoding into fixed-size
 * fields, splitting "|"-separated job and action texts into DlNewJob and DlActions along with the
 * reason for a refusal, packing and checking YYMMDDhhmm start times, counting wget cut-dirs,
 * matching job and retry list lines, and building escaped status lines. Each helper takes sizes or
 * returns codes that the tests check at their limits, with outputs reused across cases so that
 * leftover state would show.
 */
#include "dl_parse.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

std::string decode(const std::string &in, size_t out_size = kDlTextSize)
{
    // Filling with 0xff means the check on out[n] passes only if percent_decode itself wrote the
    // terminator, not because a zero was already there.
    std::string out(out_size, '\xff');
    const size_t n = percent_decode(in.data(), in.size(), out.data(), out.size());
    EXPECT_LT(n, out_size);
    EXPECT_EQ(out[n], '\0');
    out.resize(n);
    return out;
}

// A "%" not followed by two hex digits is copied as it is. In "%%41", the first "%" sees "%4",
// which is not hex, so it stays, and then "%41" becomes "A". "%00" yields an embedded NUL, so that
// expected value is built with an explicit length of 3.
TEST(PercentDecode, EscapesAndMalformedInput)
{
    struct Case {
        const char *in;
        std::string want;
    } const cases[] = {
        {"%41", "A"},
        {"a%2fb%2Fc", "a/b/c"},
        {"%7c", "|"},
        {"%", "%"},
        {"%4", "%4"},
        {"%4g%zz", "%4g%zz"},
        {"100%", "100%"},
        {"%%41", "%A"},
        {"x%00y", std::string("x\0y", 3)},
        {"%e4%F6", "\xe4\xf6"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(decode(c.in), c.want) << c.in;
}

// The output holds at most out_size - 1 characters plus the NUL. Size 4 keeps "abc", size 3 keeps
// two decoded characters, and a one-byte buffer gets only the terminator with a return of 0.
TEST(PercentDecode, CutsToTheOutputField)
{
    EXPECT_EQ(decode("abcdef", 4), "abc");
    EXPECT_EQ(decode("%41%42%43%44", 3), "AB");
    char one[1];
    EXPECT_EQ(percent_decode("abc", 3, one, sizeof one), 0u);
    EXPECT_EQ(one[0], '\0');
}

// Passing the string's size lets texts with embedded NULs reach parse_new_job whole.
int parse(const std::string &text, DlNewJob *job, const char **why)
{
    return parse_new_job(text.data(), text.size(), job, why);
}

TEST(NewJob, ParsesPlainAndScheduledJobs)
{
    auto job = std::make_unique<DlNewJob>();
    const char *why = nullptr;
    // With flag 0 there is no start-time field, so the second field is the name and start_time
    // stays empty.
    ASSERT_EQ(parse("0|x|http://192.0.2.1/a/b/f.iso|/mnt/usb1/Downloads|0|", job.get(), &why), 0);
    EXPECT_FALSE(job->scheduled);
    EXPECT_STREQ(job->start_time, "");
    EXPECT_STREQ(job->name, "x");
    EXPECT_STREQ(job->source, "http://192.0.2.1/a/b/f.iso");
    EXPECT_STREQ(job->dest, "/mnt/usb1/Downloads");

    // Flag 1 inserts the start time before the name, and anything after the trailing flag is
    // ignored.
    ASSERT_EQ(parse("1|1304241310|night run|ftp://h/f|/var/usb/C/Downloads|1|extra", job.get(), &why), 0);
    EXPECT_TRUE(job->scheduled);
    EXPECT_STREQ(job->start_time, "1304241310");
    EXPECT_STREQ(job->name, "night run");
    EXPECT_STREQ(job->source, "ftp://h/f");
    EXPECT_STREQ(job->dest, "/var/usb/C/Downloads");

    // The trailing flag and extra field are optional; an empty or non-numeric
    // flag reads as 0.
    ASSERT_EQ(parse("|x|http://h/f|/mnt/a", job.get(), &why), 0);
    // An empty first field reads as unscheduled, so the same four-field layout as flag 0 applies.
    EXPECT_FALSE(job->scheduled);
}

TEST(NewJob, TextsOfFullLengthFit)
{
    // 1023 characters, the longest text the 1024-byte key holds.
    const std::string head = "0|x|http://h/";
    const std::string tail = "|/mnt/usb1/Downloads|0|";
    // The 'a' run is sized so that head, filler and tail add up to exactly 1023 characters.
    const std::string text = head + std::string(1023 - head.size() - tail.size(), 'a') + tail;
    ASSERT_EQ(text.size(), 1023u);
    auto job = std::make_unique<DlNewJob>();
    const char *why = nullptr;
    ASSERT_EQ(parse(text, job.get(), &why), 0);
    // The source is everything between "0|x|" (4 characters) and the tail, which begins with its
    // own "|".
    EXPECT_EQ(std::strlen(job->source), 1023 - tail.size() - 4);
}

// Start times are YYMMDDhhmm, so month 13 is refused as well as 11 digits. Names may not be empty
// or over-long, or contain "..", "/", NUL or a newline. Destinations must sit below a storage
// root, with no "." or ".." components and outside the .dlas tree. The NUL case counts its 26
// bytes explicitly.
TEST(NewJob, RefusesWhatWouldLeaveTheStorage)
{
    struct Case {
        std::string text;
        const char *why;
    } const cases[] = {
        {"0|x|http://h/f", "Download information is incomplete"},
        {"1|x|http://h/f|/mnt/a", "Download information is incomplete"},
        {"", "Download information is incomplete"},
        {"1|abc|x|http://h/f|/mnt/a|0|", "Invalid start time"},
        {"1|13042413100|x|http://h/f|/mnt/a|0|", "Invalid start time"},
        {"1|1313241310|x|http://h/f|/mnt/a|0|", "Invalid start time"},
        {"1||x|http://h/f|/mnt/a|0|", "Invalid start time"},
        {"0||http://h/f|/mnt/a|0|", "Invalid job name"},
        {"0|..|http://h/f|/mnt/a|0|", "Invalid job name"},
        {"0|a..b|http://h/f|/mnt/a|0|", "Invalid job name"},
        {"0|../x|http://h/f|/mnt/a|0|", "Invalid job name"},
        {"0|a/b|http://h/f|/mnt/a|0|", "Invalid job name"},
        {std::string("0|a\0b|http://h/f|/mnt/a|0|", 26), "Invalid job name"},
        {"0|a\nb|http://h/f|/mnt/a|0|", "Invalid job name"},
        {"0|" + std::string(252, 'n') + "|http://h/f|/mnt/a|0|", "Invalid job name"},
        {"0|x||/mnt/a|0|", "Invalid download source"},
        {"0|x|http://h/f\n/etc|/mnt/a|0|", "Invalid download source"},
        {"0|x|http://h/f||0|", "Destination is outside the storage"},
        {"0|x|http://h/f|/etc|0|", "Destination is outside the storage"},
        {"0|x|http://h/f|mnt/a|0|", "Destination is outside the storage"},
        {"0|x|http://h/f|/mnt/|0|", "Destination is outside the storage"},
        {"0|x|http://h/f|/mnt|0|", "Destination is outside the storage"},
        {"0|x|http://h/f|/mnt/usb1/../../etc|0|", "Destination is outside the storage"},
        {"0|x|http://h/f|/mnt/usb1/./a|0|", "Destination is outside the storage"},
        {"0|x|http://h/f|/var/usb/C/.dlas|0|", "Destination is outside the storage"},
        {"0|x|http://h/f|/var/usb/C/.dlas/http_dl|0|", "Destination is outside the storage"},
        {"0|x|http://h/f|/var/usbx/a|0|", "Destination is outside the storage"},
        {"0|x|http://h/f|/mnt/a\n/etc|0|", "Destination is outside the storage"},
    };
    // A single job object is reused, but each case gets a fresh why, so a stale reason from an
    // earlier case cannot pass.
    auto job = std::make_unique<DlNewJob>();
    for (const auto &c : cases) {
        const char *why = nullptr;
        EXPECT_EQ(parse(c.text, job.get(), &why), -1) << c.text;
        EXPECT_STREQ(why, c.why) << c.text;
    }
    // Names that only look odd stay valid.
    const char *why = nullptr;
    // Dots, spaces and quotes in a name are accepted, as is ".." inside a destination component
    // rather than as a whole component.
    EXPECT_EQ(parse("0|a.b c's \"x\"|http://h/f|/mnt/usb1/a..b/c|0|", job.get(), &why), 0);
}

TEST(Actions, ListActionAndPositions)
{
    auto a = std::make_unique<DlActions>();
    const char *why = nullptr;
    ASSERT_EQ(parse_actions("R|D|0|1|", 8, a.get(), &why), 0);
    EXPECT_EQ(a->list, 'R');
    EXPECT_EQ(a->action, 'D');
    ASSERT_EQ(a->count, 2);
    EXPECT_EQ(a->positions[0], 0);
    EXPECT_EQ(a->positions[1], 1);

    // Empty and non-numeric tokens are ignored; no trailing "|" is needed.
    const std::string text = "W|P||x|12|-1|3a|1234567890|7";
    // Only "12" and "7" are stored. The empty token, "x", "-1", "3a" and the ten-digit value are
    // all dropped.
    ASSERT_EQ(parse_actions(text.data(), text.size(), a.get(), &why), 0);
    ASSERT_EQ(a->count, 2);
    EXPECT_EQ(a->positions[0], 12);
    EXPECT_EQ(a->positions[1], 7);

    // The count is reset by this call even though the previous call left two positions.
    ASSERT_EQ(parse_actions("S|S", 3, a.get(), &why), 0);
    EXPECT_EQ(a->count, 0);

    // More positions than the table holds are not stored.
    std::string many = "R|D|";
    // Ten more positions than the table holds still succeed; only the first kDlMaxPositions are
    // kept.
    for (int i = 0; i < kDlMaxPositions + 10; ++i)
        many += "1|";
    ASSERT_EQ(parse_actions(many.data(), many.size(), a.get(), &why), 0);
    EXPECT_EQ(a->count, kDlMaxPositions);
}

TEST(Actions, UnknownLettersAreRefused)
{
    const struct {
        const char *text;
        const char *why;
    } cases[] = {
        {"", "Unknown download list"},   {"X|D|0|", "Unknown download list"},
        {"r|D|0|", "Unknown download list"}, {"R", "Unknown download action"},
        {"R|", "Unknown download action"}, {"R|X|0|", "Unknown download action"},
    };
    auto a = std::make_unique<DlActions>();
    for (const auto &c : cases) {
        const char *why = nullptr;
        // The list letter is case-sensitive, and a missing or empty action field is refused as an
        // unknown action.
        EXPECT_EQ(parse_actions(c.text, std::strlen(c.text), a.get(), &why), -1) << c.text;
        EXPECT_STREQ(why, c.why) << c.text;
    }
    // A NUL inside the text is not a list letter.
    const char *why = nullptr;
    // The explicit length 5 keeps the leading NUL inside the text.
    EXPECT_EQ(parse_actions("\0|D|0", 5, a.get(), &why), -1);
}

TEST(StartTime, StatusTextAndDueTime)
{
    char out[64];
    // Output has no zero padding and a four-digit year: 2101010905 gives "Jan 1 9:5 2021". Months
    // 00 and 13 return -1, as does a 10-byte buffer that is too small for the text.
    ASSERT_EQ(format_start_status(1304241310, out, sizeof out), 0);
    EXPECT_STREQ(out, "Start Time: Apr 24 13:10 2013");
    ASSERT_EQ(format_start_status(2101010905, out, sizeof out), 0);
    EXPECT_STREQ(out, "Start Time: Jan 1 9:5 2021");
    ASSERT_EQ(format_start_status(1312310000, out, sizeof out), 0);
    EXPECT_STREQ(out, "Start Time: Dec 31 0:0 2013");
    EXPECT_EQ(format_start_status(1300241310, out, sizeof out), -1);
    EXPECT_EQ(format_start_status(1313241310, out, sizeof out), -1);
    EXPECT_EQ(format_start_status(1304241310, out, 10), -1);

    long long v = 0;
    EXPECT_EQ(parse_start_time("1304241310", &v), 0);
    EXPECT_EQ(v, 1304241310);
    EXPECT_EQ(parse_start_time("0", &v), 0);
    EXPECT_EQ(v, 0);
    // Only unsigned digit strings of at most ten digits are accepted. A sign, a space, any other
    // character, an empty string or an eleventh digit all fail.
    for (const char *bad : {"", "13042413100", "1304x41310", "-1", " 1"})
        EXPECT_EQ(parse_start_time(bad, &v), -1) << bad;

    // 2013-04-24 13:09 and 13:10 local time.
    struct tm t {};
    // tm_year counts from 1900 and tm_mon from 0, so this is April 2013 and dl_time_stamp packs it
    // as 1304241309.
    t.tm_year = 113;
    t.tm_mon = 3;
    t.tm_mday = 24;
    t.tm_hour = 13;
    t.tm_min = 9;
    EXPECT_EQ(dl_time_stamp(&t), 1304241309);
    // A start time is due once the current stamp reaches it, so 13:09 is not due and 13:10 and any
    // later year are.
    EXPECT_FALSE(start_time_due(1304241310, dl_time_stamp(&t)));
    t.tm_min = 10;
    EXPECT_TRUE(start_time_due(1304241310, dl_time_stamp(&t)));
    t.tm_year = 125;
    t.tm_mon = 0;
    t.tm_mday = 1;
    t.tm_hour = 0;
    t.tm_min = 0;
    EXPECT_TRUE(start_time_due(1304241310, dl_time_stamp(&t)));
    // A start time of 0 is not reported due, even against a 2025 stamp.
    EXPECT_FALSE(start_time_due(0, dl_time_stamp(&t)));
}

TEST(CutDirs, SlashesBetweenHostAndFile)
{
    const struct {
        const char *source;
        int want;
    } cases[] = {
        {"http://192.0.2.1/a/b/f.iso", 1},
        {"http://192.0.2.1/a/f.iso", 0},
        {"http://192.0.2.1/f.iso", 0}, // wget refuses --cut-dirs=-1
        {"http://192.0.2.1", 0},
        {"http://h/a/b/c/", 2},
        {"ftp://h/a/b/c/", 2},
        {"ftp://host.example/pub/dir/f", 1},
        {"http://", 0},
        {"", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(cut_dirs_count(c.source), c.want) << c.source;
}

TEST(ListLines, JobPathsAndRetryLines)
{
    const char *base = "/r/var/usb/C/.dlas";
    const struct {
        const char *line;
        bool job;
    } paths[] = {
        {"/r/var/usb/C/.dlas/http_dl/x.dlh", true},
        {"/r/var/usb/C/.dlas/ftp_dl/a b.dlf", true},
        {"/r/var/usb/C/.dlas/bt_dl/t.dlt", true},
        {"/r/var/usb/C/.dlas/http_dl/", false},
        {"/r/var/usb/C/.dlas/http_dl/../../../etc/passwd", false},
        {"/r/var/usb/C/.dlas/http_dl/a/b.dlh", false},
        {"/r/var/usb/C/.dlas/log/x.dlh", false},
        {"/r/var/usb/C/.dlasx/http_dl/x.dlh", false},
        {"/r/var/usb/C/.dlas", false},
        {"/etc/passwd", false},
        {"", false},
    };
    // A job path is base, then http_dl, ftp_dl or bt_dl, then a non-empty file name with no
    // further slash. "../" escapes and look-alike bases such as ".dlasx" fail.
    for (const auto &c : paths)
        EXPECT_EQ(is_job_path(c.line, base), c.job) << c.line;

    const char *job = "/b/http_dl/a.dlh";
    // A line names the job only when it equals the job path or continues with a space, so longer
    // and shorter paths do not match.
    EXPECT_TRUE(line_names_job("/b/http_dl/a.dlh", job));
    EXPECT_TRUE(line_names_job("/b/http_dl/a.dlh 3", job));
    EXPECT_FALSE(line_names_job("/b/http_dl/a.dlh.dlh", job));
    EXPECT_FALSE(line_names_job("/b/http_dl/a.dl", job));
    EXPECT_FALSE(line_names_job("", ""));
    EXPECT_STREQ(job_file_name(job), "a.dlh");

    int count = -1;
    // A retry line is the job path, a space and a decimal count. A twenty-digit count clamps to
    // 1000000, while a missing, empty or non-digit count or trailing characters fail.
    EXPECT_EQ(parse_retry_line("/b/http_dl/a.dlh 10", job, &count), 0);
    EXPECT_EQ(count, 10);
    EXPECT_EQ(parse_retry_line("/b/http_dl/a.dlh 99999999999999999999", job, &count), 0);
    EXPECT_EQ(count, 1000000);
    for (const char *bad : {"/b/http_dl/a.dlh", "/b/http_dl/a.dlh ", "/b/http_dl/a.dlh x",
                            "/b/http_dl/a.dlh.dlh 3", "/b/http_dl/a.dlh 3x"})
        EXPECT_EQ(parse_retry_line(bad, job, &count), -1) << bad;
}

TEST(StatusLine, FieldsCutAndQuotesEscaped)
{
    const std::string long_source = "http://h/" + std::string(80, 's');
    const std::string long_status = std::string(130, 'w') + "\nsecond line";
    const std::string long_job = "/b/http_dl/" + std::string(40, 'n') + ".dlh";
    const struct {
        const char *job;
        const char *status;
        const char *source;
        const char *dest;
        std::string want;
    } cases[] = {
        {"/b/http_dl/x.dlh", "Waiting...", "http://192.0.2.1/a/b/f.iso", "/mnt/usb1/Downloads",
         "HTTP|x|Waiting...|http://192.0.2.1/a/b/f.iso|/usb1/Downloads"},
        {"/b/ftp_dl/it's.dlf", nullptr, "ftp://h/a'b\"c", "/var/usb/C/my \"files\"",
         "FTP|it's|Unknown Status|ftp://h/a\\\\'b\\\\\"c|/var/usb/C/my \\\\\"files\\\\\""},
        {"/b/bt_dl/linux.dlt", "Seeding", "/torrents/linux.torrent", "/mnt/usb1/mnt/x",
         "BT|linux|Seeding|linux.torrent|/usb1/mnt/x"},
        {"/b/http_dl/gone.dlh", "Paused", nullptr, nullptr, "HTTP|gone|Paused|Unknown|Unknown"},
        {long_job.c_str(), long_status.c_str(), long_source.c_str(),
         "/mnt/usb1/0123456789012345678901234567890123456789",
         "HTTP|" + std::string(31, 'n') + "|" + std::string(127, 'w') + "|" + long_source.substr(0, 63) +
             "|/usb1/0123456789012345678901234"},
        {"/b/http_dl/.dlh", "", "", "", "HTTP||||"},
    };
    for (const auto &c : cases) {
        char line[kDlStatusLineSize];
        format_status_line(c.job, c.status, c.source, c.dest, line, sizeof line);
        EXPECT_EQ(std::string(line), c.want) << c.job;
    }
}

TEST(StatusLine, EscapesAfterCuttingAndFitsTheLine)
{
    // 63 quotes become 189 characters; the line still fits its buffer.
    const std::string quotes(100, '\'');
    char line[kDlStatusLineSize];
    format_status_line("/b/http_dl/q.dlh", std::string(200, 's').c_str(), quotes.c_str(), ("/mnt" + quotes).c_str(),
                       line, sizeof line);
    std::string want = "HTTP|q|" + std::string(127, 's') + "|";
    for (int i = 0; i < 63; ++i)
        want += "\\\\'";
    want += "|";
    for (int i = 0; i < 31; ++i)
        want += "\\\\'";
    EXPECT_EQ(std::string(line), want);

    char small[8];
    format_status_line("/b/http_dl/x.dlh", "Waiting...", "s", "d", small, sizeof small);
    // In the 8-byte buffer only "HTTP|x|" fits, and the status is left out entirely rather than
    // cut.
    EXPECT_STREQ(small, "HTTP|x|");
}

} // namespace
