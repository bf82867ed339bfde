// format.cpp - the host's own text formatter for bmp_printf.
//
// A module's format is outside input: the C library's printf would read
// whatever its conversions ask for (%n writes, %s follows any word), and an
// emulated call has no va_list at all. This formatter knows only the
// conversions a module may pass, fetches each argument through HostArgs,
// reads %s texts through the module's memory, and copies anything it does
// not know as it stands.
#include <cstring>

#include "core/services.h"

// Appends `body` padded to `width` with spaces (or zeros after any sign,
// when zero_pad), left-justified when `left`.
static void pad(std::string *out, const std::string &body, int width, bool left, bool zero_pad)
{
    size_t w = width > 0 ? (size_t)width : 0;
    if (body.size() >= w) {
        *out += body;
        return;
    }
    size_t fill = w - body.size();
    if (left) {
        *out += body;
        out->append(fill, ' ');
    } else if (zero_pad) {
        size_t sign = !body.empty() && body[0] == '-' ? 1 : 0;
        *out += body.substr(0, sign);
        out->append(fill, '0');
        *out += body.substr(sign);
    } else {
        out->append(fill, ' ');
        *out += body;
    }
}

static std::string digits(uint32_t v, unsigned base, bool upper)
{
    const char *d = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char buf[16];
    int n = 0;
    do {
        buf[n++] = d[v % base];
        v /= base;
    } while (v);
    std::string s;
    while (n)
        s += buf[--n];
    return s;
}

std::string host_format(const Host *h, const std::string &fmt, HostArgs *args, size_t max)
{
    std::string out;
    size_t i = 0;
    while (i < fmt.size() && out.size() < max) {
        if (fmt[i] != '%') {
            out += fmt[i++];
            continue;
        }
        size_t start = i++;
        bool left = false, zero = false;
        for (; i < fmt.size() && (fmt[i] == '-' || fmt[i] == '0'); i++)
            (fmt[i] == '-' ? left : zero) = true;
        int width = 0, width_digits = 0;
        for (; i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9' && width_digits < 2; i++, width_digits++)
            width = width * 10 + (fmt[i] - '0');
        char conv = i < fmt.size() ? fmt[i] : 0;
        bool known = conv && std::strchr("diuxXcs%", conv) && !(i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9');
        if (!known || !args) {
            // Not ours to read: the text as it stands, and no argument taken.
            out += fmt.substr(start, (conv ? i + 1 : i) - start);
            i = conv ? i + 1 : i;
            continue;
        }
        i++;
        std::string body;
        switch (conv) {
        case 'd':
        case 'i': {
            int32_t v = (int32_t)args->next_word(args->user);
            body = v < 0 ? "-" + digits(0u - (uint32_t)v, 10, false) : digits((uint32_t)v, 10, false);
            break;
        }
        case 'u': body = digits(args->next_word(args->user), 10, false); break;
        case 'x': body = digits(args->next_word(args->user), 16, false); break;
        case 'X': body = digits(args->next_word(args->user), 16, true); break;
        case 'c': body = std::string(1, (char)(uint8_t)args->next_word(args->user)); break;
        case 's': {
            ModAddr a = args->next_addr(args->user);
            if (!a || !host_module_text_cut(h, a, max, &body))
                body = "(null)";
            zero = false;
            break;
        }
        case '%': body = "%"; break;
        }
        pad(&out, body, width, left, zero && conv != 'c' && conv != '%');
    }
    if (out.size() > max)
        out.resize(max);
    return out;
}
