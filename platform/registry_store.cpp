#include "registry_store.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace platform {

namespace detail {

struct RegValueEntry {
    std::string name;   // as first set
    std::string folded; // lookup form
    RegValue value;
};

struct RegNode {
    std::string name;                                         // as first created
    std::map<std::string, std::unique_ptr<RegNode>> children; // by folded name
    std::vector<RegValueEntry> values;                        // in creation order
};

} // namespace detail

namespace {

using detail::RegNode;
using detail::RegValueEntry;

struct RootName {
    std::string_view long_name;
    std::string_view short_name;
};

constexpr std::array<RootName, 5> kRoots = {{
    {"HKEY_LOCAL_MACHINE", "HKLM"},
    {"HKEY_CURRENT_USER", "HKCU"},
    {"HKEY_CLASSES_ROOT", "HKCR"},
    {"HKEY_USERS", "HKU"},
    {"HKEY_CURRENT_CONFIG", "HKCC"},
}};

constexpr std::string_view kHeaderV5 = "Windows Registry Editor Version 5.00";
constexpr std::string_view kHeaderV4 = "REGEDIT4";

// import_reg_file refuses larger files, so a device node or a runaway file cannot exhaust memory.
constexpr size_t kMaxFileBytes = size_t{64} << 20;

// ---------------------------------------------------------------------------------------------
// Text helpers
// ---------------------------------------------------------------------------------------------

char fold_char(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string fold(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = fold_char(c);
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (fold_char(a[i]) != fold_char(b[i]))
            return false;
    }
    return true;
}

bool istarts_with(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_space(s.back()))
        s.remove_suffix(1);
    return s;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Parses 1..max_digits hex digits and nothing else.
std::optional<uint32_t> parse_hex(std::string_view s, size_t max_digits) {
    if (s.empty() || s.size() > max_digits)
        return std::nullopt;
    uint32_t v = 0;
    for (char c : s) {
        int d = hex_digit(c);
        if (d < 0)
            return std::nullopt;
        v = (v << 4) | static_cast<uint32_t>(d);
    }
    return v;
}

// Decodes the code point at s[pos]. Returns its length in bytes, or 0 for an invalid sequence
// (truncated, overlong, a surrogate, or above U+10FFFF).
size_t decode_utf8(std::string_view s, size_t pos, char32_t& cp) {
    const auto b0 = static_cast<uint8_t>(s[pos]);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    size_t len = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        cp = b0 & 0x07;
        min = 0x10000;
    } else {
        return 0;
    }
    if (s.size() - pos < len)
        return 0;
    for (size_t i = 1; i < len; ++i) {
        const auto b = static_cast<uint8_t>(s[pos + i]);
        if ((b & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Length in UTF-16 code units, or nullopt if s is not valid UTF-8.
std::optional<size_t> utf16_length(std::string_view s) {
    size_t units = 0;
    for (size_t pos = 0; pos < s.size();) {
        char32_t cp = 0;
        const size_t len = decode_utf8(s, pos, cp);
        if (len == 0)
            return std::nullopt;
        units += cp >= 0x10000 ? 2 : 1;
        pos += len;
    }
    return units;
}

void append_utf16le(std::vector<uint8_t>& out, char16_t unit) {
    out.push_back(static_cast<uint8_t>(unit & 0xFF));
    out.push_back(static_cast<uint8_t>(unit >> 8));
}

// REG_SZ data for valid UTF-8 text: UTF-16LE with the terminating NUL.
std::vector<uint8_t> utf8_to_reg_sz(std::string_view s) {
    std::vector<uint8_t> out;
    out.reserve(s.size() * 2 + 2);
    for (size_t pos = 0; pos < s.size();) {
        char32_t cp = 0;
        const size_t len = decode_utf8(s, pos, cp);
        if (len == 0)
            throw std::invalid_argument("string is not valid UTF-8");
        if (cp >= 0x10000) {
            const char32_t v = cp - 0x10000;
            append_utf16le(out, static_cast<char16_t>(0xD800 + (v >> 10)));
            append_utf16le(out, static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
        } else {
            append_utf16le(out, static_cast<char16_t>(cp));
        }
        pos += len;
    }
    append_utf16le(out, 0);
    return out;
}

// A short, printable piece of user input for an error message, cut on a character boundary.
std::string excerpt(std::string_view s) {
    constexpr size_t kMax = 40;
    if (s.size() <= kMax)
        return std::string(s);
    size_t cut = kMax;
    while (cut > 0 && (static_cast<uint8_t>(s[cut]) & 0xC0) == 0x80)
        --cut;
    return std::string(s.substr(0, cut)) + "...";
}

// ---------------------------------------------------------------------------------------------
// Key paths and value names
// ---------------------------------------------------------------------------------------------

struct KeyPath {
    size_t root = 0;
    std::vector<std::string_view> parts; // below the root, views into the parsed path
};

// Splits and checks a key path. Returns an error message, or nullopt with `out` filled.
std::optional<std::string> parse_key_path(std::string_view path, KeyPath& out) {
    out = KeyPath{};
    if (path.empty())
        return "empty key path";
    if (!utf16_length(path))
        return "key path is not valid UTF-8";
    const size_t sep = path.find('\\');
    const std::string_view root = path.substr(0, sep);
    bool found = false;
    for (size_t i = 0; i < kRoots.size(); ++i) {
        if (iequals(root, kRoots[i].long_name) || iequals(root, kRoots[i].short_name)) {
            out.root = i;
            found = true;
            break;
        }
    }
    if (!found)
        return "unknown root key '" + excerpt(root) + "'";
    if (sep == std::string_view::npos)
        return std::nullopt;
    std::string_view rest = path.substr(sep + 1);
    while (true) {
        const size_t next = rest.find('\\');
        const std::string_view part = rest.substr(0, next);
        if (part.empty())
            return "empty key name in path";
        if (*utf16_length(part) > kRegMaxKeyNameChars)
            return "key name '" + excerpt(part) + "' is longer than " +
                   std::to_string(kRegMaxKeyNameChars) + " characters";
        if (out.parts.size() == kRegMaxKeyDepth)
            return "key path is deeper than " + std::to_string(kRegMaxKeyDepth) + " levels";
        out.parts.push_back(part);
        if (next == std::string_view::npos)
            break;
        rest.remove_prefix(next + 1);
    }
    return std::nullopt;
}

std::string canonical_path(const KeyPath& kp) {
    std::string out(kRoots[kp.root].long_name);
    for (std::string_view part : kp.parts) {
        out += '\\';
        out += part;
    }
    return out;
}

std::optional<std::string> check_value_name(std::string_view name) {
    const auto len = utf16_length(name);
    if (!len)
        return "value name is not valid UTF-8";
    if (*len > kRegMaxValueNameChars)
        return "value name is longer than " + std::to_string(kRegMaxValueNameChars) + " characters";
    return std::nullopt;
}

KeyPath require_path(std::string_view path) {
    KeyPath kp;
    if (auto err = parse_key_path(path, kp))
        throw std::invalid_argument(*err);
    return kp;
}

void require_value_name(std::string_view name) {
    if (auto err = check_value_name(name))
        throw std::invalid_argument(*err);
}

// ---------------------------------------------------------------------------------------------
// Tree operations; callers hold the store's lock.
// ---------------------------------------------------------------------------------------------

const RegNode* find_node(const RegNode* node, const KeyPath& kp) {
    for (std::string_view part : kp.parts) {
        auto it = node->children.find(fold(part));
        if (it == node->children.end())
            return nullptr;
        node = it->second.get();
    }
    return node;
}

RegNode* find_node(RegNode* node, const KeyPath& kp) {
    return const_cast<RegNode*>(find_node(static_cast<const RegNode*>(node), kp));
}

RegNode& make_node(RegNode* node, const KeyPath& kp) {
    for (std::string_view part : kp.parts) {
        auto& child = node->children[fold(part)];
        if (!child) {
            child = std::make_unique<RegNode>();
            child->name = std::string(part);
        }
        node = child.get();
    }
    return *node;
}

void erase_node(RegNode* root, const KeyPath& kp) {
    KeyPath parent_path = kp;
    parent_path.parts.pop_back();
    if (RegNode* parent = find_node(root, parent_path))
        parent->children.erase(fold(kp.parts.back()));
}

const RegValueEntry* find_value(const RegNode& node, std::string_view name) {
    const std::string folded = fold(name);
    for (const RegValueEntry& e : node.values) {
        if (e.folded == folded)
            return &e;
    }
    return nullptr;
}

void put_value(RegNode& node, std::string_view name, RegValue v) {
    if (auto* e = const_cast<RegValueEntry*>(find_value(node, name))) {
        e->value = std::move(v);
        return;
    }
    node.values.push_back(RegValueEntry{std::string(name), fold(name), std::move(v)});
}

void remove_value(RegNode& node, std::string_view name) {
    const std::string folded = fold(name);
    std::erase_if(node.values, [&](const RegValueEntry& e) { return e.folded == folded; });
}

// ---------------------------------------------------------------------------------------------
// Decoding of the file's bytes into UTF-8 text
// ---------------------------------------------------------------------------------------------

using DecodeResult = std::variant<std::string, RegImportError>;

DecodeResult decode_utf16le(std::span<const uint8_t> b) {
    std::string text;
    text.reserve(b.size() / 2);
    size_t line = 1;
    const size_t units = b.size() / 2;
    auto unit_at = [&](size_t i) {
        return static_cast<char16_t>(b[2 * i] | (static_cast<unsigned>(b[2 * i + 1]) << 8));
    };
    for (size_t i = 0; i < units; ++i) {
        const char16_t u = unit_at(i);
        char32_t cp = u;
        if (u == 0)
            return RegImportError{line, "NUL character in text"};
        if (u >= 0xD800 && u <= 0xDBFF) {
            const char16_t low = i + 1 < units ? unit_at(i + 1) : 0;
            if (low < 0xDC00 || low > 0xDFFF)
                return RegImportError{line, "unpaired UTF-16 surrogate"};
            cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (low - 0xDC00);
            ++i;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return RegImportError{line, "unpaired UTF-16 surrogate"};
        }
        if (cp == '\n')
            ++line;
        append_utf8(text, cp);
    }
    if (b.size() % 2 != 0)
        return RegImportError{line, "UTF-16 text has an odd number of bytes (truncated file?)"};
    return text;
}

DecodeResult decode_text(std::span<const uint8_t> b) {
    if (b.size() >= 2 && b[0] == 0xFF && b[1] == 0xFE)
        return decode_utf16le(b.subspan(2));
    if (b.size() >= 2 && b[0] == 0xFE && b[1] == 0xFF)
        return RegImportError{1, "big-endian UTF-16 is not supported; use UTF-16LE or UTF-8"};
    if (b.size() >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF)
        b = b.subspan(3);
    std::string text(b.begin(), b.end());
    size_t line = 1;
    for (size_t pos = 0; pos < text.size();) {
        const char c = text[pos];
        if (c == '\n')
            ++line;
        if (c == '\0')
            return RegImportError{line, "NUL byte in text (UTF-16 text needs the byte order "
                                        "mark FF FE)"};
        char32_t cp = 0;
        const size_t len = decode_utf8(text, pos, cp);
        if (len == 0)
            return RegImportError{line, "invalid UTF-8 byte sequence"};
        pos += len;
    }
    return text;
}

// ---------------------------------------------------------------------------------------------
// Parser for the decoded text
// ---------------------------------------------------------------------------------------------

class RegParser {
  public:
    explicit RegParser(std::string_view text) {
        // A final line end closes the last line; it does not open an empty one.
        while (!text.empty()) {
            const size_t nl = text.find('\n');
            lines_.push_back(text.substr(0, nl));
            if (nl == std::string_view::npos)
                break;
            text.remove_prefix(nl + 1);
        }
    }

    std::variant<RegFile, RegImportError> run() {
        bool have_header = false;
        for (idx_ = 0; idx_ < lines_.size(); ++idx_) {
            const std::string_view s = trim(lines_[idx_]);
            if (s.empty())
                continue;
            if (!have_header) {
                if (s != kHeaderV5 && s != kHeaderV4)
                    return RegImportError{idx_ + 1, "expected the header line '" +
                                                        std::string(kHeaderV5) + "' or '" +
                                                        std::string(kHeaderV4) + "'"};
                have_header = true;
                continue;
            }
            if (s.front() == ';')
                continue;
            bool ok = false;
            if (s.front() == '[')
                ok = parse_key_line(s);
            else if (s.front() == '"' || s.front() == '@')
                ok = parse_value_line(s);
            else
                ok = fail("expected \"name\"=value, [KEY] or a ; comment");
            if (!ok)
                return std::move(*error_);
        }
        if (!have_header)
            return RegImportError{1, "file is empty; expected the header line '" +
                                         std::string(kHeaderV5) + "' or '" +
                                         std::string(kHeaderV4) + "'"};
        return std::move(file_);
    }

  private:
    enum class KeyState { None, Open, Deleted };

    bool fail(std::string message) {
        error_ = RegImportError{idx_ + 1, std::move(message)};
        return false;
    }

    bool parse_key_line(std::string_view s) {
        if (s.back() != ']' || s.size() < 2)
            return fail("key line must end with ']'");
        std::string_view inner = s.substr(1, s.size() - 2);
        const bool remove = !inner.empty() && inner.front() == '-';
        if (remove)
            inner.remove_prefix(1);
        KeyPath kp;
        if (auto err = parse_key_path(inner, kp))
            return fail(std::move(*err));
        if (remove && kp.parts.empty())
            return fail("cannot delete a root key");
        key_ = canonical_path(kp);
        state_ = remove ? KeyState::Deleted : KeyState::Open;
        RegOperation op;
        op.kind = remove ? RegOperation::DeleteKey : RegOperation::CreateKey;
        op.key = key_;
        file_.ops.push_back(std::move(op));
        return true;
    }

    // Reads a quoted string starting after its opening quote; leaves pos after the closing one.
    bool parse_quoted(std::string_view s, size_t& pos, std::string& out, std::string_view what) {
        while (pos < s.size()) {
            const char c = s[pos];
            if (c == '"') {
                ++pos;
                return true;
            }
            if (c != '\\') {
                out += c;
                ++pos;
                continue;
            }
            if (pos + 1 >= s.size())
                break;
            const char next = s[pos + 1];
            if (next != '\\' && next != '"') {
                char32_t cp = 0;
                const size_t len = decode_utf8(s, pos + 1, cp);
                return fail("invalid escape '\\" + std::string(s.substr(pos + 1, len)) + "' in " +
                            std::string(what) + " (only \\\\ and \\\" are allowed)");
            }
            out += next;
            pos += 2;
        }
        return fail(std::string(what) + " has no closing quote");
    }

    bool parse_value_line(std::string_view s) {
        if (state_ == KeyState::None)
            return fail("value line before any [KEY] line");
        if (state_ == KeyState::Deleted)
            return fail("value line under a deleted key; open the key with [KEY] first");
        std::string name;
        size_t pos = 1;
        if (s.front() == '"' && !parse_quoted(s, pos, name, "value name"))
            return false;
        if (auto err = check_value_name(name))
            return fail(std::move(*err));
        while (pos < s.size() && is_space(s[pos]))
            ++pos;
        if (pos >= s.size() || s[pos] != '=')
            return fail("expected \"name\"=value");
        const std::string_view data = trim(s.substr(pos + 1));
        if (data.empty())
            return fail("missing value data after '='");

        RegOperation op;
        op.key = key_;
        op.name = std::move(name);
        if (data.front() == '-') {
            if (data.size() != 1)
                return fail("unexpected text after '-'");
            op.kind = RegOperation::DeleteValue;
        } else if (data.front() == '"') {
            std::string text;
            size_t p = 1;
            if (!parse_quoted(data, p, text, "string"))
                return false;
            if (p != data.size())
                return fail("unexpected text after the closing quote: '" + excerpt(data.substr(p)) +
                            "'");
            op.kind = RegOperation::SetValue;
            op.value.type = kRegSz;
            op.value.data = utf8_to_reg_sz(text);
        } else if (istarts_with(data, "dword:")) {
            const std::string_view digits = data.substr(6);
            const auto v = parse_hex(digits, 8);
            if (!v)
                return fail("invalid dword value '" + excerpt(digits) +
                            "'; expected 1 to 8 hex digits");
            op.kind = RegOperation::SetValue;
            op.value.type = kRegDword;
            for (int i = 0; i < 4; ++i)
                op.value.data.push_back(static_cast<uint8_t>(*v >> (8 * i)));
        } else if (istarts_with(data, "hex(")) {
            const size_t close = data.find(')');
            if (close == std::string_view::npos)
                return fail("hex(N) is missing its ')'");
            const std::string_view type = data.substr(4, close - 4);
            const auto t = parse_hex(type, 8);
            if (!t)
                return fail("invalid value type '" + excerpt(type) +
                            "' in hex(N); expected 1 to 8 hex digits");
            if (close + 1 >= data.size() || data[close + 1] != ':')
                return fail("expected ':' after hex(N)");
            op.kind = RegOperation::SetValue;
            op.value.type = *t;
            if (!parse_hex_list(data.substr(close + 2), op.value.data))
                return false;
        } else if (istarts_with(data, "hex:")) {
            op.kind = RegOperation::SetValue;
            op.value.type = kRegBinary;
            if (!parse_hex_list(data.substr(4), op.value.data))
                return false;
        } else {
            return fail("unknown value data '" + excerpt(data) +
                        "'; expected \"text\", dword:, hex:, hex(N): or -");
        }
        file_.ops.push_back(std::move(op));
        return true;
    }

    // Comma-separated bytes of one or two hex digits. A '\' where a byte is expected continues
    // the list on the next line, which may be indented. Advances idx_ over continuation lines.
    bool parse_hex_list(std::string_view rest, std::vector<uint8_t>& out) {
        bool expect_byte = true;
        bool after_comma = false;
        while (true) {
            rest = trim(rest);
            if (rest.empty()) {
                if (after_comma)
                    return fail("expected a hex byte after ','");
                return true;
            }
            if (rest.front() == '\\') {
                if (!expect_byte)
                    return fail("expected ',' before the line continuation '\\'");
                if (!trim(rest.substr(1)).empty())
                    return fail("unexpected text after the line continuation '\\'");
                if (idx_ + 1 >= lines_.size())
                    return fail("file ends after a line continuation '\\' (truncated file?)");
                ++idx_;
                rest = trim(lines_[idx_]);
                if (rest.empty())
                    return fail("expected hex bytes on the continuation line");
                continue;
            }
            if (!expect_byte) {
                if (rest.front() != ',')
                    return fail("expected ',' between hex bytes");
                rest.remove_prefix(1);
                expect_byte = true;
                after_comma = true;
                continue;
            }
            size_t end = 0;
            while (end < rest.size() && rest[end] != ',' && rest[end] != '\\' &&
                   !is_space(rest[end]))
                ++end;
            const std::string_view token = rest.substr(0, end);
            const auto v = parse_hex(token, 2);
            if (!v)
                return fail("invalid hex byte '" + excerpt(token) + "'");
            out.push_back(static_cast<uint8_t>(*v));
            rest.remove_prefix(end);
            expect_byte = false;
            after_comma = false;
        }
    }

    std::vector<std::string_view> lines_;
    size_t idx_ = 0;
    RegFile file_;
    std::string key_;
    KeyState state_ = KeyState::None;
    std::optional<RegImportError> error_;
};

} // namespace

// ---------------------------------------------------------------------------------------------
// Public API
// ---------------------------------------------------------------------------------------------

std::optional<std::string> normalize_key_path(std::string_view path) {
    KeyPath kp;
    if (parse_key_path(path, kp))
        return std::nullopt;
    return canonical_path(kp);
}

RegistryStore::RegistryStore() {
    for (size_t i = 0; i < roots_.size(); ++i) {
        roots_[i] = std::make_unique<RegNode>();
        roots_[i]->name = std::string(kRoots[i].long_name);
    }
}

RegistryStore::~RegistryStore() = default;

void RegistryStore::create_key(std::string_view path) {
    const KeyPath kp = require_path(path);
    std::unique_lock lock(mutex_);
    make_node(roots_[kp.root].get(), kp);
}

bool RegistryStore::key_exists(std::string_view path) const {
    KeyPath kp;
    if (parse_key_path(path, kp))
        return false;
    std::shared_lock lock(mutex_);
    return find_node(static_cast<const RegNode*>(roots_[kp.root].get()), kp) != nullptr;
}

void RegistryStore::delete_key(std::string_view path) {
    const KeyPath kp = require_path(path);
    if (kp.parts.empty())
        throw std::invalid_argument("cannot delete a root key");
    std::unique_lock lock(mutex_);
    erase_node(roots_[kp.root].get(), kp);
}

void RegistryStore::set_value(std::string_view path, std::string_view name, RegValue v) {
    const KeyPath kp = require_path(path);
    require_value_name(name);
    std::unique_lock lock(mutex_);
    put_value(make_node(roots_[kp.root].get(), kp), name, std::move(v));
}

void RegistryStore::delete_value(std::string_view path, std::string_view name) {
    const KeyPath kp = require_path(path);
    require_value_name(name);
    std::unique_lock lock(mutex_);
    if (RegNode* node = find_node(roots_[kp.root].get(), kp))
        remove_value(*node, name);
}

std::optional<RegValue> RegistryStore::get_value(std::string_view path,
                                                 std::string_view name) const {
    KeyPath kp;
    if (parse_key_path(path, kp))
        return std::nullopt;
    std::shared_lock lock(mutex_);
    const RegNode* node = find_node(static_cast<const RegNode*>(roots_[kp.root].get()), kp);
    if (!node)
        return std::nullopt;
    const RegValueEntry* e = find_value(*node, name);
    if (!e)
        return std::nullopt;
    return e->value;
}

std::vector<std::string> RegistryStore::value_names(std::string_view path) const {
    std::vector<std::string> names;
    KeyPath kp;
    if (parse_key_path(path, kp))
        return names;
    std::shared_lock lock(mutex_);
    if (const RegNode* node = find_node(static_cast<const RegNode*>(roots_[kp.root].get()), kp)) {
        for (const RegValueEntry& e : node->values)
            names.push_back(e.name);
    }
    return names;
}

void RegistryStore::clear() {
    std::unique_lock lock(mutex_);
    for (auto& root : roots_) {
        root->children.clear();
        root->values.clear();
    }
}

void RegistryStore::set_dword(std::string_view path, std::string_view name, uint32_t v) {
    RegValue value;
    value.type = kRegDword;
    for (int i = 0; i < 4; ++i)
        value.data.push_back(static_cast<uint8_t>(v >> (8 * i)));
    set_value(path, name, std::move(value));
}

void RegistryStore::set_string(std::string_view path, std::string_view name,
                               std::u16string_view s) {
    RegValue value;
    value.type = kRegSz;
    value.data.reserve(s.size() * 2 + 2);
    for (char16_t u : s)
        append_utf16le(value.data, u);
    append_utf16le(value.data, 0);
    set_value(path, name, std::move(value));
}

std::variant<RegFile, RegImportError> parse_reg_file(std::span<const uint8_t> bytes) {
    DecodeResult decoded = decode_text(bytes);
    if (auto* err = std::get_if<RegImportError>(&decoded))
        return std::move(*err);
    RegParser parser(std::get<std::string>(decoded));
    return parser.run();
}

void apply_reg_file(RegistryStore& store, const RegFile& file) {
    // Check everything before the first change so a bad operation leaves the store untouched.
    std::vector<KeyPath> paths;
    paths.reserve(file.ops.size());
    for (const RegOperation& op : file.ops) {
        paths.push_back(require_path(op.key));
        switch (op.kind) {
            case RegOperation::CreateKey:
                break;
            case RegOperation::DeleteKey:
                if (paths.back().parts.empty())
                    throw std::invalid_argument("cannot delete a root key");
                break;
            case RegOperation::SetValue:
            case RegOperation::DeleteValue:
                require_value_name(op.name);
                break;
            default:
                throw std::invalid_argument("unknown registry operation");
        }
    }

    std::unique_lock lock(store.mutex_);
    for (size_t i = 0; i < file.ops.size(); ++i) {
        const RegOperation& op = file.ops[i];
        const KeyPath& kp = paths[i];
        RegNode* root = store.roots_[kp.root].get();
        switch (op.kind) {
            case RegOperation::CreateKey:
                make_node(root, kp);
                break;
            case RegOperation::DeleteKey:
                erase_node(root, kp);
                break;
            case RegOperation::SetValue:
                put_value(make_node(root, kp), op.name, op.value);
                break;
            case RegOperation::DeleteValue:
                if (RegNode* node = find_node(root, kp))
                    remove_value(*node, op.name);
                break;
        }
    }
}

std::optional<std::string> import_reg_file(RegistryStore& store, const std::string& path) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!f) {
        const int e = errno;
        return path + ": cannot read: " + std::strerror(e);
    }
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> chunk(size_t{64} << 10);
    while (true) {
        const size_t n = std::fread(chunk.data(), 1, chunk.size(), f.get());
        if (n > kMaxFileBytes - bytes.size())
            return path + ": cannot read: file is larger than " +
                   std::to_string(kMaxFileBytes >> 20) + " MiB";
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
        if (n < chunk.size()) {
            if (std::ferror(f.get())) {
                const int e = errno;
                return path + ": cannot read: " + std::strerror(e);
            }
            break;
        }
    }
    f.reset();

    auto parsed = parse_reg_file(bytes);
    if (auto* err = std::get_if<RegImportError>(&parsed))
        return path + ":" + std::to_string(err->line) + ": " + err->message;
    apply_reg_file(store, std::get<RegFile>(parsed));
    return std::nullopt;
}

} // namespace platform
