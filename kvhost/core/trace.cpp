// trace.cpp - the JSON Lines trace: line building and buffered writing.
#include "core/trace.h"

#include <cerrno>
#include <charconv>
#include <cstring>

#include "util/files.h"

// Lines gather in memory and go out in large writes: a full run makes
// tens of thousands of lines.
static const size_t TRACE_FLUSH_AT = 1 << 20;

// With no file this returns before the clear, so a Trace without one keeps every line in `buf`.
// After a failed write, later buffers are dropped unwritten: memory stays bounded and `error`
// keeps the first reason.
static void trace_flush(Trace *t)
{
    if (!t->f || t->buf.empty())
        return;
    if (!t->failed && std::fwrite(t->buf.data(), 1, t->buf.size(), t->f) != t->buf.size()) {
        t->failed = true;
        t->error = errno;
    }
    t->buf.clear();
}

bool trace_open(Trace *t, const std::string &path, std::string *err)
{
    *t = Trace();
    t->f = file_open_write(path);
    if (!t->f) {
        *err = "--trace: '" + path + "' cannot be written: " + std::strerror(errno);
        return false;
    }
    t->path = path;
    // A flush is tested only once a line is complete, so `buf` can pass the threshold by a line;
    // the extra 4096 bytes let an ordinary last line fit without a reallocation.
    t->buf.reserve(TRACE_FLUSH_AT + 4096);
    return true;
}

bool trace_close(Trace *t, std::string *err)
{
    if (!t->f)
        return true;
    trace_flush(t);
    // stdio buffers too, so a full disk may show only when fclose flushes. An earlier failure
    // keeps its own errno.
    if (std::fclose(t->f) != 0 && !t->failed) {
        t->failed = true;
        t->error = errno;
    }
    // The stream is gone even when fclose fails, so the pointer is dropped before the result is
    // judged.
    t->f = nullptr;
    // EIO stands in when the failed call left errno at zero, so the message still gives a reason.
    if (t->failed) {
        *err = "--trace: '" + t->path + "' cannot be written: " + std::strerror(t->error ? t->error : EIO);
        return false;
    }
    return true;
}

static void put_int(std::string *out, long long v)
{
    // The longest value, -9223372036854775808, takes 20 characters. to_chars writes no terminator,
    // so the append stops at r.ptr.
    char s[24];
    auto r = std::to_chars(s, s + sizeof s, v);
    out->append(s, r.ptr);
}

void trace_json_string(std::string *out, const char *s)
{
    if (!s) {
        out->append("null");
        return;
    }
    static const char hex[] = "0123456789abcdef";
    out->push_back('"');
    // Read as unsigned: a plain char may be negative from 0x80 up, and c >> 4 would then index
    // outside `hex`.
    for (const unsigned char *p = (const unsigned char *)s; *p; p++) {
        unsigned c = *p;
        if (c == '"' || c == '\\') {
            out->push_back('\\');
            out->push_back((char)c);
        } else if (c == '\n') {
            out->append("\\n");
        } else if (c < 0x20 || c >= 0x7f) {
            // Bytes outside printable ASCII stand as code points U+0000..U+00FF,
            // so a line stays valid UTF-8 whatever the module passed.
            char e[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
            out->append(e, 6);
        } else {
            out->push_back((char)c);
        }
    }
    out->push_back('"');
}

// Leaves the object open. Each field written after it brings its own leading comma, and line_end
// closes the brace. `kind` is copied unescaped, so it must hold nothing JSON would need escaped.
static void line_begin(Trace *t, const char *kind, int time)
{
    t->buf.append("{\"ev\":\"");
    t->buf.append(kind);
    t->buf.append("\",\"t\":");
    put_int(&t->buf, time);
}

static void field_int(Trace *t, const char *name, long long v)
{
    t->buf.append(",\"");
    t->buf.append(name);
    t->buf.append("\":");
    put_int(&t->buf, v);
}

static void field_str(Trace *t, const char *name, const char *v)
{
    t->buf.append(",\"");
    t->buf.append(name);
    t->buf.append("\":");
    trace_json_string(&t->buf, v);
}

// The one place that flushes while the trace is open, so each write starts and ends on a line
// boundary. `events` counts lines built, including those a failed write later drops.
static void line_end(Trace *t)
{
    t->buf.append("}\n");
    t->events++;
    if (t->buf.size() >= TRACE_FLUSH_AT)
        trace_flush(t);
}

void trace_present(Trace *t, int time, int n, uint32_t crc)
{
    if (!t)
        return;
    static const char hex[] = "0123456789abcdef";
    char c[8];
    // Highest nibble first, from shift 28 down to 0, with leading zeros kept: 0xabcd becomes
    // 0000abcd.
    for (int i = 0; i < 8; i++)
        c[i] = hex[(crc >> (28 - 4 * i)) & 15];
    line_begin(t, "present", time);
    field_int(t, "n", n);
    // Written by hand because `c` is eight bytes with no terminator, which field_str would need.
    t->buf.append(",\"crc32\":\"");
    t->buf.append(c, 8);
    t->buf.push_back('"');
    line_end(t);
}

void trace_beep(Trace *t, int time, int ms, int hz)
{
    if (!t)
        return;
    line_begin(t, "beep", time);
    field_int(t, "ms", ms);
    field_int(t, "hz", hz);
    line_end(t);
}

void trace_sleep(Trace *t, int time, int ms)
{
    if (!t)
        return;
    line_begin(t, "sleep", time);
    field_int(t, "ms", ms);
    line_end(t);
}

void trace_read(Trace *t, int time, const char *path, int size, bool refused)
{
    if (!t)
        return;
    line_begin(t, "read", time);
    field_str(t, "path", path);
    field_int(t, "size", size);
    // Present only when true; a reader takes a missing key as not refused.
    if (refused)
        t->buf.append(",\"refused\":true");
    line_end(t);
}

void trace_free(Trace *t, int time, const char *path)
{
    if (!t)
        return;
    line_begin(t, "free", time);
    field_str(t, "path", path);
    line_end(t);
}

void trace_clear(Trace *t, int time, bool idle)
{
    if (!t)
        return;
    line_begin(t, "clear", time);
    field_str(t, "buf", idle ? "idle" : "displayed");
    line_end(t);
}

void trace_copy(Trace *t, int time)
{
    if (!t)
        return;
    line_begin(t, "copy", time);
    line_end(t);
}

void trace_route(Trace *t, int time, int on)
{
    if (!t)
        return;
    line_begin(t, "route", time);
    field_int(t, "on", on);
    line_end(t);
}

void trace_text(Trace *t, int time, int x, int y, const char *text)
{
    if (!t)
        return;
    line_begin(t, "text", time);
    field_int(t, "x", x);
    field_int(t, "y", y);
    field_str(t, "text", text);
    line_end(t);
}

void trace_fill(Trace *t, int time, int c, int x, int y, int w, int h)
{
    if (!t)
        return;
    line_begin(t, "fill", time);
    field_int(t, "c", c);
    field_int(t, "x", x);
    field_int(t, "y", y);
    field_int(t, "w", w);
    field_int(t, "h", h);
    line_end(t);
}

void trace_menu_add(Trace *t, int time, const char *menu, int count)
{
    if (!t)
        return;
    line_begin(t, "menu_add", time);
    field_str(t, "menu", menu);
    field_int(t, "count", count);
    line_end(t);
}

// `kind` becomes the event name itself, so one function serves several events. The unsigned result
// widens to long long and never prints negative: 0xffffffff is written as 4294967295.
void trace_call(Trace *t, int time, const char *kind, unsigned result)
{
    if (!t)
        return;
    line_begin(t, kind, time);
    field_int(t, "result", result);
    line_end(t);
}

void trace_select(Trace *t, int time, const char *menu, const char *entry)
{
    if (!t)
        return;
    line_begin(t, "select", time);
    field_str(t, "menu", menu);
    field_str(t, "entry", entry);
    line_end(t);
}

// An event with no fields is still a whole object, such as {"ev":"return","t":5}.
void trace_return(Trace *t, int time)
{
    if (!t)
        return;
    line_begin(t, "return", time);
    line_end(t);
}

void trace_shutdown(Trace *t, int time)
{
    if (!t)
        return;
    line_begin(t, "shutdown", time);
    line_end(t);
}
