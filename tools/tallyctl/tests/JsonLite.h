/*
 * Turns a JSON text into a tree of Value nodes by recursive descent, with one cursor over one
 * string. Parse succeeds only when the text holds exactly one value, with blanks allowed around
 * it. Objects refuse a repeated key, and strings accept only the escapes for quote, backslash,
 * slash, n, t and u. A number keeps its written text beside its double. Value's operator[] gives
 * one shared null value for an absent key, so lookups such as v["a"]["b"] chain without checks and
 * read as zero, false or empty.
 */
#pragma once

// Just enough JSON for the tests to check that every line tallyctl prints
// with --json is one well-formed object and to read fields back.

#include <cctype>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace jsonlite {

// One node of the tree: kind says which member carries the value, and the other members keep their
// defaults, so an unused number reads 0 and unused text is empty.
struct Value {
    enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = Kind::kNull;
    bool boolean = false;
    double number = 0;
    std::string text;  // string value, or the number as written
    std::vector<Value> items;
    std::map<std::string, Value> fields;

    // Looks the key up in fields only; for an absent key, or on a node that is not an object, it
    // returns the one static null Value, whose number is 0 and whose items and fields are empty.
    const Value& operator[](const std::string& key) const {
        static const Value none;
        const auto it = fields.find(key);
        return it == fields.end() ? none : it->second;
    }
    // Tells an absent key from a key present with the value null, which operator[] cannot.
    bool Has(const std::string& key) const { return fields.count(key) > 0; }
};

// Holds a reference to the text, not a copy, so the string must outlive the Parser; m_i is never
// reset, so a second Parse call starts where the first one stopped.
class Parser {
public:
    explicit Parser(const std::string& s) : m_s(s) {}

    // The whole text as one value; nothing when it is not exactly that.
    std::optional<Value> Parse() {
        Value v;
        if (!ParseValue(v)) return std::nullopt;
        Skip();
        // Anything but blanks after the first value, as in "{} {}", makes the whole text invalid.
        if (m_i != m_s.size()) return std::nullopt;
        return v;
    }

private:
    void Skip() {
        while (m_i < m_s.size() && std::isspace(static_cast<unsigned char>(m_s[m_i]))) ++m_i;
    }
    // Consumes word only when the text at the cursor starts with it; compare clamps at the end of
    // the text, so "tru" as the last characters fails instead of reading past the end.
    bool Literal(const char* word) {
        const std::string w = word;
        if (m_s.compare(m_i, w.size(), w) != 0) return false;
        m_i += w.size();
        return true;
    }
    // The caller ensures m_i is inside the text. Appends the decoded characters to out and leaves
    // the cursor after the closing quote; returns false for a raw byte below 0x20, an unknown
    // escape or a quote that never closes.
    bool ParseString(std::string& out) {
        if (m_s[m_i] != '"') return false;
        ++m_i;
        while (m_i < m_s.size() && m_s[m_i] != '"') {
            const char c = m_s[m_i++];
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (m_i >= m_s.size()) return false;
            const char e = m_s[m_i++];
            if (e == 'u') {
                if (m_i + 4 > m_s.size()) return false;
                // Reads the four characters after u as hexadecimal with strtol and appends the
                // result as one char.
                out += static_cast<char>(std::strtol(m_s.substr(m_i, 4).c_str(), nullptr, 16));
                m_i += 4;
            } else if (e == '"' || e == '\\' || e == '/') {
                out += e;
            } else if (e == 'n') {
                out += '\n';
            } else if (e == 't') {
                out += '\t';
            } else {
                return false;
            }
        }
        // Reaching the end of the text before a closing quote means the string never closed.
        if (m_i >= m_s.size()) return false;
        ++m_i;
        return true;
    }
    // Follows the JSON number grammar: an optional minus, an integer part without leading zeros,
    // then an optional fraction and exponent, each needing at least one digit. "-0.5e+2" passes,
    // while "01", "1." and "+1" fail. The caller ensures m_i is inside the text.
    bool ParseNumber(Value& v) {
        const size_t start = m_i;
        if (m_s[m_i] == '-') ++m_i;
        if (m_i >= m_s.size() || !std::isdigit(static_cast<unsigned char>(m_s[m_i]))) return false;
        if (m_s[m_i] == '0' && m_i + 1 < m_s.size() && std::isdigit(static_cast<unsigned char>(m_s[m_i + 1])))
            return false;  // no leading zeros
        while (m_i < m_s.size() && std::isdigit(static_cast<unsigned char>(m_s[m_i]))) ++m_i;
        if (m_i < m_s.size() && m_s[m_i] == '.') {
            ++m_i;
            if (m_i >= m_s.size() || !std::isdigit(static_cast<unsigned char>(m_s[m_i]))) return false;
            while (m_i < m_s.size() && std::isdigit(static_cast<unsigned char>(m_s[m_i]))) ++m_i;
        }
        if (m_i < m_s.size() && (m_s[m_i] == 'e' || m_s[m_i] == 'E')) {
            ++m_i;
            if (m_i < m_s.size() && (m_s[m_i] == '+' || m_s[m_i] == '-')) ++m_i;
            if (m_i >= m_s.size() || !std::isdigit(static_cast<unsigned char>(m_s[m_i]))) return false;
            while (m_i < m_s.size() && std::isdigit(static_cast<unsigned char>(m_s[m_i]))) ++m_i;
        }
        v.kind = Value::Kind::kNumber;
        // text keeps the number exactly as written, so 1.0 and 1 stay distinct; number is strtod
        // of that same text.
        v.text = m_s.substr(start, m_i - start);
        v.number = std::strtod(v.text.c_str(), nullptr);
        return true;
    }
    // Picks the branch by the first non-blank character: a brace, bracket or quote starts an
    // object, array or string; after that the three literals are tried, and anything else is read
    // as a number.
    bool ParseValue(Value& v) {
        Skip();
        if (m_i >= m_s.size()) return false;
        const char c = m_s[m_i];
        if (c == '{') {
            ++m_i;
            v.kind = Value::Kind::kObject;
            Skip();
            // An empty object. A trailing comma, as in {"a":1,}, fails because the loop then
            // expects a key.
            if (m_i < m_s.size() && m_s[m_i] == '}') return ++m_i, true;
            for (;;) {
                Skip();
                std::string key;
                if (m_i >= m_s.size() || !ParseString(key)) return false;
                Skip();
                if (m_i >= m_s.size() || m_s[m_i++] != ':') return false;
                if (v.fields.count(key)) return false;  // no key twice
                // fields[key] inserts a null entry that the recursive call fills in place;
                // references into a std::map stay valid while nested values grow their own maps.
                if (!ParseValue(v.fields[key])) return false;
                Skip();
                if (m_i >= m_s.size()) return false;
                if (m_s[m_i] == ',') {
                    ++m_i;
                    continue;
                }
                // Any character other than a comma or a closing brace after a member fails the
                // parse.
                return m_s[m_i++] == '}';
            }
        }
        if (c == '[') {
            ++m_i;
            v.kind = Value::Kind::kArray;
            Skip();
            if (m_i < m_s.size() && m_s[m_i] == ']') return ++m_i, true;
            for (;;) {
                // The element is added before it is parsed so it can be filled in place; any
                // failure abandons the whole parse, so a half-built element is never returned.
                v.items.emplace_back();
                if (!ParseValue(v.items.back())) return false;
                Skip();
                if (m_i >= m_s.size()) return false;
                if (m_s[m_i] == ',') {
                    ++m_i;
                    continue;
                }
                return m_s[m_i++] == ']';
            }
        }
        if (c == '"') {
            v.kind = Value::Kind::kString;
            return ParseString(v.text);
        }
        if (Literal("true")) return v.kind = Value::Kind::kBool, v.boolean = true, true;
        // false and null set only the kind; boolean stays at its default false.
        if (Literal("false")) return v.kind = Value::Kind::kBool, true;
        if (Literal("null")) return v.kind = Value::Kind::kNull, true;
        return ParseNumber(v);
    }

    const std::string& m_s;
    size_t m_i = 0;
};

// Parses text with a fresh Parser that is used for this one call.
inline std::optional<Value> Parse(const std::string& text) { return Parser(text).Parse(); }

}  // namespace jsonlite
