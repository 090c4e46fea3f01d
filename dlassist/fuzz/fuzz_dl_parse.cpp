// The new job text and the actions text come from the web interface through
// the database: whatever they hold, the parsers stay in bounds, and a job
// they accept never names a path outside the storage tree.
#include "dl_parse.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The database texts are at most 1024 bytes, but the parsers take any.
    const std::string raw(reinterpret_cast<const char *>(data), size);

    // Exact-size output so that any overrun is caught.
    std::vector<char> decoded(kDlTextSize);
    const size_t n = percent_decode(raw.data(), raw.size(), decoded.data(), decoded.size());
    if (n >= decoded.size() || n > raw.size() || decoded[n] != '\0')
        std::abort();

    auto job = std::make_unique<DlNewJob>();
    const char *why = nullptr;
    if (parse_new_job(decoded.data(), n, job.get(), &why) == 0) {
        if (!valid_job_name(job->name, std::strlen(job->name)) ||
            !valid_destination(job->dest, std::strlen(job->dest)) || std::strchr(job->source, '\n') != nullptr)
            std::abort();
        char status[64];
        long long start = 0;
        if (job->scheduled && (parse_start_time(job->start_time, &start) != 0 ||
                               format_start_status(start, status, sizeof status) != 0))
            std::abort();
    } else if (why == nullptr) {
        std::abort();
    }
    if (parse_new_job(raw.data(), raw.size(), job.get(), &why) != 0 && why == nullptr)
        std::abort();

    auto actions = std::make_unique<DlActions>();
    if (parse_actions(raw.data(), raw.size(), actions.get(), &why) == 0) {
        if (actions->count < 0 || actions->count > kDlMaxPositions)
            std::abort();
        for (int i = 0; i < actions->count; ++i)
            if (actions->positions[i] < 0)
                std::abort();
    }

    // The other line formats, over the NUL-terminated text.
    const char *text = raw.c_str();
    if (cut_dirs_count(text) < 0)
        std::abort();
    (void)is_job_path(text, "/var/usb/C/.dlas");
    int count = 0;
    if (parse_retry_line(text, "/var/usb/C/.dlas/http_dl/x.dlh", &count) == 0 && (count < 0 || count > 1000000))
        std::abort();
    long long start = 0;
    (void)parse_start_time(text, &start);

    // A status line from four parts of the input.
    std::vector<std::string> parts(4);
    size_t part = 0;
    for (char c : raw) {
        if (c == '\n' && part < 3)
            ++part;
        else
            parts[part] += c;
    }
    std::vector<char> line(kDlStatusLineSize);
    format_status_line(parts[0].c_str(), parts[1].c_str(), parts[2].c_str(), parts[3].c_str(), line.data(),
                       line.size());
    if (std::strlen(line.data()) >= line.size())
        std::abort();
    return 0;
}
