/* Helpers for the agent's line-per-value files (agent.conf, stun.conf). */
#ifndef QUILLON_CORE_CONF_FILE_H
#define QUILLON_CORE_CONF_FILE_H

#include <cstring>
#include <string>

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

/* Replaces the file at path with content, readable and writable by the
 * agent's user only (replace_file with mode 0600: a reader finds the old
 * file or the new one, never a part). 0, -1 (cannot create) or -2 (cannot
 * write). */
[[nodiscard]] int write_private_file(const char *path, const std::string &content);

#endif
