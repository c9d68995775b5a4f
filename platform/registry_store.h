// In-memory registry for the lab: a thread-safe tree of keys and typed values, and an importer
// for .reg files in the format the registry editor exports ("Windows Registry Editor Version
// 5.00" in UTF-16LE, or "REGEDIT4"; UTF-8 input is accepted for both).
//
// Key paths are backslash-separated and start with a root key, long or short form
// (HKEY_LOCAL_MACHINE/HKLM, HKEY_CURRENT_USER/HKCU, HKEY_CLASSES_ROOT/HKCR, HKEY_USERS/HKU,
// HKEY_CURRENT_CONFIG/HKCC). Key and value names compare case-insensitively with ASCII folding;
// the case used when a key or value is first created is kept. Paths and names are UTF-8.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform {

enum : uint32_t {
    kRegNone = 0,
    kRegSz = 1,
    kRegExpandSz = 2,
    kRegBinary = 3,
    kRegDword = 4,
    kRegMultiSz = 7,
    kRegQword = 11,
};

// Value data is kept as the registry stores it: REG_SZ as UTF-16LE code units including the
// terminating NUL, REG_DWORD as 4 bytes little-endian, anything else as the raw bytes given.
struct RegValue {
    uint32_t type = kRegNone;
    std::vector<uint8_t> data;

    bool operator==(const RegValue&) const = default;
};

// Limits the registry itself enforces; paths or names beyond them are rejected.
inline constexpr size_t kRegMaxKeyNameChars = 255;     // one path component, in UTF-16 units
inline constexpr size_t kRegMaxValueNameChars = 16383; // in UTF-16 units
inline constexpr size_t kRegMaxKeyDepth = 512;         // components below the root

// Returns the path with its root spelled in long form ("HKLM\Foo" -> "HKEY_LOCAL_MACHINE\Foo")
// and the other components as given, or nullopt when the path is not a valid key path (unknown
// root, empty component, invalid UTF-8, over the limits above).
std::optional<std::string> normalize_key_path(std::string_view path);

// One change read from a .reg file. `key` is in normalised form; `name` is empty for the
// default value; `value` is used by SetValue only.
struct RegOperation {
    enum Kind { CreateKey, DeleteKey, SetValue, DeleteValue } kind = CreateKey;
    std::string key;
    std::string name;
    RegValue value;
};

struct RegFile {
    std::vector<RegOperation> ops;
};

struct RegImportError {
    size_t line = 0; // 1-based
    std::string message;
};

namespace detail {
struct RegNode;
}

class RegistryStore;
void apply_reg_file(RegistryStore& store, const RegFile& file);

// Mutators throw std::invalid_argument for an invalid key path or value name (see
// normalize_key_path) and for deleting a root key; queries treat such input as absent.
// Root keys always exist.
class RegistryStore {
  public:
    RegistryStore();
    ~RegistryStore();
    RegistryStore(const RegistryStore&) = delete;
    RegistryStore& operator=(const RegistryStore&) = delete;

    void create_key(std::string_view path); // creates missing parents too
    bool key_exists(std::string_view path) const;
    void delete_key(std::string_view path); // with its subkeys; no-op when absent
    void set_value(std::string_view path, std::string_view name, RegValue v); // creates the key
    void delete_value(std::string_view path, std::string_view name);          // no-op when absent
    std::optional<RegValue> get_value(std::string_view path, std::string_view name) const;
    std::vector<std::string> value_names(std::string_view path) const; // in creation order
    void clear(); // removes every key and value; the root keys remain, empty

    void set_dword(std::string_view path, std::string_view name, uint32_t v);
    void set_string(std::string_view path, std::string_view name, std::u16string_view s);

  private:
    friend void apply_reg_file(RegistryStore& store, const RegFile& file);

    mutable std::shared_mutex mutex_;
    std::array<std::unique_ptr<detail::RegNode>, 5> roots_;
};

// Parses a whole .reg file without applying anything. Returns the operations in file order, or
// the first error.
std::variant<RegFile, RegImportError> parse_reg_file(std::span<const uint8_t> bytes);

// Applies the operations in order as one atomic change: every operation is checked first
// (std::invalid_argument if one is invalid, with the store untouched), then all are applied
// under one lock, so other threads see either none or all of them.
void apply_reg_file(RegistryStore& store, const RegFile& file);

// Reads, parses and applies a .reg file, all or nothing. Returns nullopt on success, otherwise
// "FILE:LINE: message" for a parse error or "FILE: cannot read: <reason>" for an I/O error.
std::optional<std::string> import_reg_file(RegistryStore& store, const std::string& path);

} // namespace platform
