/* Helpers for the agent's line-per-value files (agent.conf, stun.conf). */
#ifndef QUILLON_BASE_CONF_FILE_H
#define QUILLON_BASE_CONF_FILE_H

#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>

/* Appends a text value as one line. The files have no escaping, so a value
 * holding a line break is cut there rather than shifting every later line. */
inline void append_text_line(std::string &out, const char *text)
{
    out.append(text, strcspn(text, "\r\n"));
    out.push_back('\n');
}

inline void append_number_line(std::string &out, long value)
{
    out += std::to_string(value);
    out.push_back('\n');
}

/* Reads fd until size bytes are in buf or the file ends (an interrupted
 * read is repeated, an error ends the reading); returns the bytes read. */
inline size_t read_up_to(int fd, char *buf, size_t size)
{
    size_t got = 0;
    while (got < size) {
        const ssize_t n = read(fd, buf + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    return got;
}

/* Replaces the file at path with content, readable and writable by the
 * agent's user only (replace_file with mode 0600: a reader finds the old
 * file or the new one, never a part). 0, -1 (cannot create) or -2 (cannot
 * write). */
[[nodiscard]] int write_private_file(const char *path, const std::string &content);

#endif
