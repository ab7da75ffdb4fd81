// Fuzz target of the argument string parser. The input becomes a string in
// an allocation of exactly its length plus the NUL, so the address sanitizer
// catches any read past the terminator. An input with a NUL inside is split:
// the part after the first NUL is used as the key, when it is not empty.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "driver/discovery/argument_string.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const void* nul = size != 0 ? std::memchr(data, 0, size) : nullptr;
    const size_t text_size = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - data) : size;

    std::unique_ptr<char[]> text(new char[text_size + 1]);
    if (text_size != 0) {
        std::memcpy(text.get(), data, text_size);
    }
    text[text_size] = '\0';

    ULONG value = 0;
    (void)ParseArgumentString(text.get(), "dump", &value);

    if (nul != nullptr && text_size + 1 < size) {
        const size_t key_size = size - text_size - 1;
        std::unique_ptr<char[]> key(new char[key_size + 1]);
        std::memcpy(key.get(), data + text_size + 1, key_size);
        key[key_size] = '\0';
        if (key[0] != '\0') {
            (void)ParseArgumentString(text.get(), key.get(), &value);
        }
    }
    return 0;
}
