// text.h - the host's text helpers: one bounded decimal parser for the
// numbers of every command line, printf into a std::string, texts from
// files quoted for messages, and symbols named as their source spells them.
#pragma once
#include <cstdarg>
#include <cstdint>
#include <string>

// The whole of `text` as a decimal number in [lo, hi]: an optional '-',
// then digits, nothing else (no spaces, no '+'). False otherwise, with
// *out untouched; never overflows.
bool parse_int(const char *text, int64_t lo, int64_t hi, int64_t *out);

// A time in ms as a person writes it: plain milliseconds ("41500"), or
// minutes and seconds "MM:SS" with an optional fraction of up to three
// digits ("00:41", "0:41.5", "1:05.250"); seconds below 60. False unless
// the whole text is one of these and the value is in [0, max].
bool parse_time_ms(const char *text, int64_t max, int64_t *out);

// ms as "MM:SS.mmm" (minutes keep growing past 99): the form of the
// window's title and overlay. Negative values are shown as 0.
std::string format_time_ms(int64_t ms);

// printf's output as a std::string.
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string vformat(const char *fmt, va_list ap) __attribute__((format(printf, 1, 0)));

// `s` as C would write it: in double quotes, with '"' and '\\' escaped and
// any byte outside printable ASCII as \xNN, so a text from a file can go
// into a message whatever it holds.
std::string text_quoted(const std::string &s);

// A function's name as its source spells it: "spawn_star(vector3d*)" for
// the symbol _ZL10spawn_starP8vector3d; C names stay as they are.
std::string text_source_name(const std::string &symbol);
