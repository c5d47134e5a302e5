// What a Klipper build says of itself through its embedded data dictionary.
#include "klipper_image.h"

#include <cstring>
#include <vector>

#include "inflate.h"

namespace {

constexpr size_t dictionaryLimit = 1 << 20; // Klipper's dictionaries are some 10 KiB

// Where Klipper links its ARM builds: no bootloader, 8 KiB, 16 KiB and 64 KiB bootloaders.
constexpr uint32_t linkBases[] = {0x0, 0x2000, 0x4000, 0x10000};

// Copies the string value of "key" in the JSON text into out; false when it is not there.
bool json_string_of(const char *text, size_t length, const char *key, char (&out)[chipNameSize])
{
    size_t keyLength = strlen(key);
    for (size_t at = 0; at + keyLength + 2 < length; at++) {
        if (text[at] != '"' || memcmp(text + at + 1, key, keyLength) != 0 || text[at + 1 + keyLength] != '"')
            continue;
        size_t i = at + keyLength + 2;
        while (i < length && (text[i] == ' ' || text[i] == ':'))
            i++;
        if (i >= length || text[i] != '"')
            return false;
        size_t n = 0;
        for (i++; i < length && text[i] != '"' && n + 1 < sizeof out; i++)
            out[n++] = text[i];
        out[n] = '\0';
        return i < length && text[i] == '"';
    }
    return false;
}

// The link base whose address of the dictionary (base + offset) the image holds as a word.
long link_base_of(const uint8_t *image, size_t size, size_t offset)
{
    for (size_t at = 0; at + 4 <= size; at += 4) {
        uint32_t word;
        memcpy(&word, image + at, 4);
        for (uint32_t base : linkBases)
            if (word == base + offset)
                return base;
    }
    return -1;
}

} // namespace

KlipperFacts klipper_facts_from(const uint8_t *image, size_t size)
{
    KlipperFacts facts;
    std::vector<uint8_t> text(dictionaryLimit);
    for (size_t at = 0; at + 2 < size; at++) {
        // Klipper compresses with zlib's best level: the stream starts 78 DA.
        if (image[at] != 0x78 || image[at + 1] != 0xDA)
            continue;
        long n = zlib_to_bytes(image + at, size - at, text.data(), text.size());
        const char *json = reinterpret_cast<const char *>(text.data());
        if (n <= 0 || json[0] != '{' || !memmem(json, static_cast<size_t>(n), "\"config\"", 8))
            continue;
        facts.dictionary = true;
        json_string_of(json, static_cast<size_t>(n), "MCU", facts.mcu);
        facts.linkBase = link_base_of(image, size, at);
        break;
    }
    return facts;
}
