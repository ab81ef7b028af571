#include "support/json_strict.h"

#include <cstdlib>
#include <cstring>

namespace qzt {

namespace {

const jv NONE;

struct parser {
    const std::string &t;
    size_t i = 0;
    std::string why;
    int depth = 0;

    bool fail(const char *w)
    {
        if (why.empty())
            why = std::string(w) + " at offset " + std::to_string(i);
        return false;
    }
    void ws()
    {
        while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r'))
            i++;
    }
    bool lit(const char *w)
    {
        const size_t n = std::strlen(w);
        if (t.compare(i, n, w) != 0)
            return fail("bad literal");
        i += n;
        return true;
    }
    static void put_utf8(std::string &o, uint32_t cp)
    {
        if (cp < 0x80) {
            o += static_cast<char>(cp);
        } else if (cp < 0x800) {
            o += static_cast<char>(0xc0 | (cp >> 6));
            o += static_cast<char>(0x80 | (cp & 0x3f));
        } else if (cp < 0x10000) {
            o += static_cast<char>(0xe0 | (cp >> 12));
            o += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            o += static_cast<char>(0x80 | (cp & 0x3f));
        } else {
            o += static_cast<char>(0xf0 | (cp >> 18));
            o += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
            o += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            o += static_cast<char>(0x80 | (cp & 0x3f));
        }
    }
    bool hex4(uint32_t *v)
    {
        if (i + 4 > t.size())
            return fail("short \\u escape");
        *v = 0;
        for (int k = 0; k < 4; k++) {
            const char c = t[i++];
            int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (d < 0)
                return fail("bad \\u escape");
            *v = *v * 16 + static_cast<uint32_t>(d);
        }
        return true;
    }
    // One raw UTF-8 character (strict: no overlongs, surrogates or > U+10FFFF).
    bool raw_char(std::string &o)
    {
        const auto b = static_cast<uint8_t>(t[i]);
        size_t len = b < 0x80 ? 1 : b >= 0xc2 && b <= 0xdf ? 2 : b >= 0xe0 && b <= 0xef ? 3
                   : b >= 0xf0 && b <= 0xf4 ? 4 : 0;
        if (len == 0 || i + len > t.size())
            return fail("invalid UTF-8");
        uint32_t cp = len == 1 ? b : len == 2 ? b & 0x1f : len == 3 ? b & 0x0f : b & 0x07;
        for (size_t k = 1; k < len; k++) {
            const auto c = static_cast<uint8_t>(t[i + k]);
            if ((c & 0xc0) != 0x80)
                return fail("invalid UTF-8");
            cp = cp << 6 | (c & 0x3f);
        }
        static const uint32_t MIN[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < MIN[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
            return fail("invalid UTF-8");
        o.append(t, i, len);
        i += len;
        return true;
    }
    bool string(std::string &o)
    {
        i++;  // the quote
        for (;;) {
            if (i >= t.size())
                return fail("unterminated string");
            const auto c = static_cast<uint8_t>(t[i]);
            if (c == '"') {
                i++;
                return true;
            }
            if (c < 0x20)
                return fail("raw control character in string");
            if (c != '\\') {
                if (!raw_char(o))
                    return false;
                continue;
            }
            if (++i >= t.size())
                return fail("unterminated escape");
            const char e = t[i++];
            switch (e) {
            case '"': o += '"'; break;
            case '\\': o += '\\'; break;
            case '/': o += '/'; break;
            case 'b': o += '\b'; break;
            case 'f': o += '\f'; break;
            case 'n': o += '\n'; break;
            case 'r': o += '\r'; break;
            case 't': o += '\t'; break;
            case 'u': {
                uint32_t cp = 0;
                if (!hex4(&cp))
                    return false;
                if (cp >= 0xdc00 && cp <= 0xdfff)
                    return fail("lone low surrogate");
                if (cp >= 0xd800 && cp <= 0xdbff) {
                    uint32_t lo = 0;
                    if (t.compare(i, 2, "\\u") != 0)
                        return fail("lone high surrogate");
                    i += 2;
                    if (!hex4(&lo) || lo < 0xdc00 || lo > 0xdfff)
                        return fail("bad surrogate pair");
                    cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
                }
                put_utf8(o, cp);
                break;
            }
            default: return fail("bad escape");
            }
        }
    }
    bool number(double &v)
    {
        const size_t s = i;
        if (t[i] == '-')
            i++;
        if (i >= t.size() || !(t[i] >= '0' && t[i] <= '9'))
            return fail("bad number");
        if (t[i] == '0')
            i++;
        else
            while (i < t.size() && t[i] >= '0' && t[i] <= '9')
                i++;
        if (i < t.size() && t[i] == '.') {
            i++;
            if (i >= t.size() || !(t[i] >= '0' && t[i] <= '9'))
                return fail("bad fraction");
            while (i < t.size() && t[i] >= '0' && t[i] <= '9')
                i++;
        }
        if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
            i++;
            if (i < t.size() && (t[i] == '+' || t[i] == '-'))
                i++;
            if (i >= t.size() || !(t[i] >= '0' && t[i] <= '9'))
                return fail("bad exponent");
            while (i < t.size() && t[i] >= '0' && t[i] <= '9')
                i++;
        }
        v = std::strtod(t.substr(s, i - s).c_str(), nullptr);
        return true;
    }
    bool value(jv &v)
    {
        if (++depth > 64)
            return fail("too deep");
        ws();
        if (i >= t.size())
            return fail("missing value");
        bool ok = true;
        const char c = t[i];
        if (c == '{') {
            v.kind = jv::OBJ;
            i++;
            ws();
            if (i < t.size() && t[i] == '}') {
                i++;
            } else {
                for (;;) {
                    ws();
                    if (i >= t.size() || t[i] != '"')
                        return fail("expected a key");
                    std::string k;
                    if (!string(k))
                        return false;
                    ws();
                    if (i >= t.size() || t[i] != ':')
                        return fail("expected ':'");
                    i++;
                    jv m;
                    if (!value(m))
                        return false;
                    v.obj.emplace_back(std::move(k), std::move(m));
                    ws();
                    if (i < t.size() && t[i] == ',') {
                        i++;
                        continue;
                    }
                    if (i < t.size() && t[i] == '}') {
                        i++;
                        break;
                    }
                    return fail("expected ',' or '}'");
                }
            }
        } else if (c == '[') {
            v.kind = jv::ARR;
            i++;
            ws();
            if (i < t.size() && t[i] == ']') {
                i++;
            } else {
                for (;;) {
                    jv e;
                    if (!value(e))
                        return false;
                    v.arr.push_back(std::move(e));
                    ws();
                    if (i < t.size() && t[i] == ',') {
                        i++;
                        continue;
                    }
                    if (i < t.size() && t[i] == ']') {
                        i++;
                        break;
                    }
                    return fail("expected ',' or ']'");
                }
            }
        } else if (c == '"') {
            v.kind = jv::STR;
            ok = string(v.str);
        } else if (c == 't') {
            v.kind = jv::BOOL;
            v.b = true;
            ok = lit("true");
        } else if (c == 'f') {
            v.kind = jv::BOOL;
            ok = lit("false");
        } else if (c == 'n') {
            ok = lit("null");
        } else {
            v.kind = jv::NUM;
            ok = number(v.num);
        }
        depth--;
        return ok;
    }
};

} // namespace

const jv &jv::operator[](const std::string &key) const
{
    if (kind == OBJ)
        for (const auto &m : obj)
            if (m.first == key)
                return m.second;
    return NONE;
}

const jv &jv::operator[](size_t idx) const
{
    return kind == ARR && idx < arr.size() ? arr[idx] : NONE;
}

bool jv::has(const std::string &key) const
{
    if (kind == OBJ)
        for (const auto &m : obj)
            if (m.first == key)
                return true;
    return false;
}

bool json_parse(const std::string &text, jv *out, std::string *why)
{
    parser p{text, 0, {}, 0};
    jv v;
    bool ok = p.value(v);
    if (ok) {
        p.ws();
        if (p.i != text.size())
            ok = p.fail("trailing text");
    }
    if (!ok) {
        if (why != nullptr)
            *why = p.why;
        return false;
    }
    *out = std::move(v);
    return true;
}

} // namespace qzt
