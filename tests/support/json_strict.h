// json_strict — a strict JSON (RFC 8259) reader for tests: the whole text is
// one value, nothing may follow it, strings hold no raw control characters
// and only valid UTF-8, escapes are the standard ones. \u escapes are
// decoded to UTF-8 (a lone surrogate is refused). Test code only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qzt {

struct jv {
    enum kind_t { NUL, BOOL, NUM, STR, ARR, OBJ } kind = NUL;
    bool b = false;
    double num = 0;
    std::string str;                     // UTF-8
    std::vector<jv> arr;
    std::vector<std::pair<std::string, jv>> obj;  // in document order

    bool is_null() const { return kind == NUL; }
    // The member named key (a null value when absent or not an object).
    const jv &operator[](const std::string &key) const;
    const jv &operator[](size_t i) const;
    bool has(const std::string &key) const;
    long long i() const { return static_cast<long long>(num); }
    size_t size() const { return kind == ARR ? arr.size() : kind == OBJ ? obj.size() : 0; }
};

// Parses text; false with the reason and its offset in *why.
bool json_parse(const std::string &text, jv *out, std::string *why);

} // namespace qzt
