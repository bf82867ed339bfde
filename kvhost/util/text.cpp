// text.cpp - the bounded decimal parser, printf into a std::string,
// quoting for messages, and symbols as their source spells them.
#include "util/text.h"

#include <cstdio>
#include <cstdlib>

#include <cxxabi.h>

bool parse_int(const char *text, int64_t lo, int64_t hi, int64_t *out)
{
    const char *p = text;
    bool negative = *p == '-';
    if (negative)
        p++;
    if (*p < '0' || *p > '9')
        return false;
    // The largest magnitude the range allows; checked before each step, so
    // the sum never overflows whatever the length of the text.
    uint64_t limit = negative ? (lo < 0 ? (uint64_t)0 - (uint64_t)lo : 0) : (hi > 0 ? (uint64_t)hi : 0);
    uint64_t v = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        uint64_t d = (uint64_t)(*p - '0');
        // Refuses before multiplying, since v above limit / 10 would make v * 10 pass the limit.
        // With a limit of 255, "256" reaches v = 25, becomes 250, and then fails below because 6 >
        // 255 - 250.
        if (v > limit / 10)
            return false;
        v *= 10;
        if (d > limit - v)
            return false;
        v += d;
    }
    if (*p)
        return false;
    // Negated as unsigned, because the magnitude of INT64_MIN does not fit in an int64_t.
    int64_t value = negative ? (int64_t)((uint64_t)0 - v) : (int64_t)v;
    // The loop bounds only the magnitude, so the nearer end of the range is tested here: "3" with
    // lo = 5 gets this far.
    if (value < lo || value > hi)
        return false;
    *out = value;
    return true;
}

bool parse_time_ms(const char *text, int64_t max, int64_t *out)
{
    const char *colon = nullptr;
    // The last colon wins, so "1:02:03" leaves "1:02" as the minutes, which parse_int refuses.
    for (const char *p = text; *p; p++)
        if (*p == ':')
            colon = p;
    if (!colon)
        return parse_int(text, 0, max, out);
    // Minutes: digits only, at least one; parse_int takes no sign here.
    std::string minutes(text, colon);
    int64_t m = 0, s = 0, frac = 0;
    // The sign test is needed for "-0", which parse_int would accept as 0. The max / 60000 bound
    // keeps m * 60000 within max.
    if (minutes.empty() || minutes[0] == '-' || !parse_int(minutes.c_str(), 0, max / 60000, &m))
        return false;
    const char *sec = colon + 1;
    const char *dot = sec;
    while (*dot >= '0' && *dot <= '9')
        dot++;
    if (dot - sec != 2 || (*dot && *dot != '.'))
        return false;
    s = (sec[0] - '0') * 10 + (sec[1] - '0');
    if (s >= 60)
        return false;
    if (*dot == '.') {
        int digits = 0;
        for (const char *p = dot + 1; *p; p++, digits++) {
            if (*p < '0' || *p > '9' || digits == 3)
                return false;
            frac = frac * 10 + (*p - '0');
        }
        if (digits == 0)
            return false;
        // Scales a short fraction to milliseconds: ".5" gives 500 and ".05" gives 50.
        for (; digits < 3; digits++)
            frac *= 10;
    }
    int64_t v = m * 60000 + s * 1000 + frac;
    if (v > max)
        return false;
    *out = v;
    return true;
}

std::string format_time_ms(int64_t ms)
{
    if (ms < 0)
        ms = 0;
    return format("%02lld:%02lld.%03lld", (long long)(ms / 60000), (long long)(ms / 1000 % 60), (long long)(ms % 1000));
}

std::string vformat(const char *fmt, va_list ap)
{
    // The measuring pass uses up ap, so the writing pass needs its own copy.
    va_list again;
    va_copy(again, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, ap);
    // One byte more than the text, for the terminator vsnprintf writes; the resize below drops it.
    // A formatting error (n < 0) yields an empty string.
    std::string out(n > 0 ? (size_t)n + 1 : 1, '\0');
    std::vsnprintf(&out[0], out.size(), fmt, again);
    va_end(again);
    out.resize(n > 0 ? (size_t)n : 0);
    return out;
}

std::string format(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string out = vformat(fmt, ap);
    va_end(ap);
    return out;
}

std::string text_quoted(const std::string &s)
{
    std::string out = "\"";
    // Unsigned, so that bytes from 0x80 up print as two hex digits instead of sign-extended.
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += (char)c;
        } else if (c >= 0x20 && c < 0x7f) {
            out += (char)c;
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return out + "\"";
}

std::string text_source_name(const std::string &symbol)
{
    int status = 0;
    // The result is malloc'd and must be freed here; on failure it is null, which free accepts,
    // and the symbol is returned unchanged.
    char *d = abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status);
    std::string out = status == 0 && d ? d : symbol;
    std::free(d);
    return out;
}
