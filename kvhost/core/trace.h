// trace.h - the run's trace: JSON Lines, one object per event, in order.
//
// Every line starts {"ev":KIND,"t":T, where T is the clock the module reads
// when the call is made, before any advance the call causes. Kinds:
//   present  "n" (from 1), "crc32" (zlib CRC-32 of the idle buffer at the
//            copy, 8 lowercase hex digits)
//   beep     "ms", "hz"
//   sleep    "ms"
//   read     "path", "size" (-1 when missing or refused; "refused":true
//            when the path would leave the card folder)
//   free     "path" (null for a buffer the host never handed out)
//   clear    "buf" ("idle" or "displayed")
//   copy     displayed copied to idle, bmp_idle_copy(0, *)
//   route    "on"
//   text     "x", "y", "text" (visible-window coordinates, as given)
//   fill     "c", "x", "y", "w", "h"
//   menu_add "menu", "count"
//   init, deinit  "result"
//   select   "menu", "entry"
//   return   the select action returned
//   shutdown the host set kv_shutdown_requested
// Texts are escaped so that every line is valid JSON whatever the bytes.
//
// All trace_ calls accept a null Trace and then do nothing. A Trace with no
// file keeps its lines in `buf` (the tests read them there).
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

struct Trace {
    FILE *f = nullptr;
    std::string path;
    std::string buf;   // lines not yet written
    long events = 0;
    bool failed = false;   // a write failed; reported by trace_close
    int error = 0;         // the system's reason for the first failure
};

// Returns false with *err naming the file on failure.
bool trace_open(Trace *t, const std::string &path, std::string *err);
// Writes what is left and closes. False with *err if any write failed.
bool trace_close(Trace *t, std::string *err);

void trace_present(Trace *t, int time, int n, uint32_t crc);
void trace_beep(Trace *t, int time, int ms, int hz);
void trace_sleep(Trace *t, int time, int ms);
void trace_read(Trace *t, int time, const char *path, int size, bool refused);
void trace_free(Trace *t, int time, const char *path);
void trace_clear(Trace *t, int time, bool idle);
void trace_copy(Trace *t, int time);
void trace_route(Trace *t, int time, int on);
void trace_text(Trace *t, int time, int x, int y, const char *text);
void trace_fill(Trace *t, int time, int c, int x, int y, int w, int h);
void trace_menu_add(Trace *t, int time, const char *menu, int count);
void trace_call(Trace *t, int time, const char *kind, unsigned result);   // init, deinit
void trace_select(Trace *t, int time, const char *menu, const char *entry);
void trace_return(Trace *t, int time);
void trace_shutdown(Trace *t, int time);

// Appends `s` as a JSON string (quotes included) to *out; null gives null.
void trace_json_string(std::string *out, const char *s);
