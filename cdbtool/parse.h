// Pure parsers of the database tool: the value syntax of its commands and
// the lines of its dump files.
#pragma once

#include <cstddef>
#include <string>

// Parses a command value into bytes:
//   "text        the text and its NUL
//   @n b1 b2 ... n zeroed bytes, filled from the start with the numbers
//   {a.b.c.d}    4 bytes of an IPv4 address in network order
//   number       a 4-byte integer; a suffix @1 or @2 makes it 1 or 2 bytes
// Numbers take any base prefix (0x, 0). Returns the length, or -1 when the
// text is not a value or needs more than cap bytes.
[[nodiscard]] int parse_value(const char *text, unsigned char *out, int cap);

// One line of a dump file: key (8 hex digits at column 0), length (hex,
// right-aligned in columns 8 to 11), a blank, the value as hex pairs from
// column 13. Returns the length, or -1 when the line is malformed, the value
// does not match its length, or it needs more than cap bytes.
[[nodiscard]] int parse_dump_line(const char *line, size_t line_len, unsigned int *key, unsigned char *out,
                                  int cap);

// Formats one dump line, with its newline.
std::string format_dump_line(unsigned int key, const unsigned char *value, int len);
