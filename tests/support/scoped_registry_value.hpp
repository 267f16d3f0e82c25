// A registry value changed for one test.
#pragma once

#include <windows.h>

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace kestrune::testing {

// One value of the registry, changed while the object lives; the old value (or none) comes
// back afterwards.
class ScopedRegistryValue {
  public:
    // `name` is kept as a pointer, not copied, so it must outlive the object. The key is opened,
    // or created if missing, and stays open until destruction.
    ScopedRegistryValue(HKEY root, const wchar_t* key, const wchar_t* name) : name_(name) {
        if (RegCreateKeyExW(root, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_, nullptr) !=
            ERROR_SUCCESS) {
            // A null key marks the object as unusable: the setters and remove() then return false
            // and the destructor does nothing.
            key_ = nullptr;
            return;
        }
        std::vector<BYTE> old(4096);
        DWORD size = static_cast<DWORD>(old.size());
        DWORD type = 0;
        if (RegQueryValueExW(key_, name_, nullptr, &type, old.data(), &size) == ERROR_SUCCESS) {
            // The query sets `size` to the bytes actually stored, so a DWORD shrinks the buffer
            // from 4096 bytes to 4.
            old.resize(size);
            old_ = std::make_pair(type, std::move(old));
        }
    }
    ScopedRegistryValue(const ScopedRegistryValue&) = delete;
    ScopedRegistryValue& operator=(const ScopedRegistryValue&) = delete;
    ~ScopedRegistryValue() {
        if (key_ == nullptr) return;
        if (old_) {
            // Written back with its original type as well, since a test may have replaced it with
            // another type.
            RegSetValueExW(key_, name_, 0, old_->first, old_->second.data(),
                           static_cast<DWORD>(old_->second.size()));
        } else {
            RegDeleteValueW(key_, name_);
        }
        RegCloseKey(key_);
    }

    bool set_text(const std::wstring& value, DWORD type = REG_SZ) {
        // The size is in bytes and includes the terminating null: "abc" takes (3 + 1) * 2 = 8
        // bytes.
        return set(type, value.c_str(), (value.size() + 1) * sizeof(wchar_t));
    }
    bool set_number(DWORD value) { return set(REG_DWORD, &value, sizeof(value)); }
    // Takes the value away (it comes back afterwards like a changed one).
    bool remove() {
        if (key_ == nullptr) return false;
        const LSTATUS status = RegDeleteValueW(key_, name_);
        // A value that was already absent counts as success, since the wanted state holds.
        return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND;
    }

  private:
    bool set(DWORD type, const void* data, std::size_t size) {
        return key_ != nullptr &&
               RegSetValueExW(key_, name_, 0, type, static_cast<const BYTE*>(data),
                              static_cast<DWORD>(size)) == ERROR_SUCCESS;
    }
    const wchar_t* name_;
    HKEY key_ = nullptr;
    // Empty when there was no value to read, which makes the destructor delete whatever the test
    // wrote.
    std::optional<std::pair<DWORD, std::vector<BYTE>>> old_;
};

}  // namespace kestrune::testing
