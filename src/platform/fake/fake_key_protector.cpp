/*
 * Turns a key into a readable marked text and back without encrypting it. unprotect accepts only a
 * text that starts with the prefix its own protect would write, and decodes the hex after it. Both
 * count the call before any check, so failed calls count too.
 */
#include "platform/fake/fake_key_protector.h"

namespace murenta::testing {
namespace {

std::string to_hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        // Where char is signed, byte 0xE9 would be negative and index outside the table; as
        // unsigned it gives 'e' and '9'.
        const auto b = static_cast<unsigned char>(c);
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0xF]);
    }
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    // Uppercase digits land here too, since to_hex writes lowercase.
    return -1;
}

}  // namespace

Result<std::string> FakeKeyProtector::protect(std::string_view clear_key) {
    ++protect_calls_;
    if (!protect_failure_.empty()) return fail(protect_failure_);
    return std::string(protected_key_mark) + owner_ + ":" + to_hex(clear_key);
}

Result<std::string> FakeKeyProtector::unprotect(std::string_view marked_text) {
    ++unprotect_calls_;
    const std::string prefix = std::string(protected_key_mark) + owner_ + ":";
    if (!marked_text.starts_with(prefix)) return fail("chave protegida por outro usuário");
    const std::string_view hex = marked_text.substr(prefix.size());
    // An even length keeps hex[i + 1] in range below.
    if (hex.size() % 2 != 0) return fail("chave protegida danificada");
    std::string clear;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = hex_value(hex[i]);
        const int low = hex_value(hex[i + 1]);
        if (high < 0 || low < 0) return fail("chave protegida danificada");
        clear.push_back(static_cast<char>(high * 16 + low));
    }
    return clear;
}

}  // namespace murenta::testing
