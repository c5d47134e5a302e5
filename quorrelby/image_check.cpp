// The Duet 3 bootloader's own test of an image, and what the image says of its chip and link address.
#include "image_check.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <strings.h>
#include <zlib.h>

namespace {

// Ends both CRC messages of image_check, since a build without a CRC word is put right by
// preparing it, not by linking it again.
const char prepareHint[] = "make it with: quorrelby --prepare out/klipper.bin --image IMAGE";

// Vectors 1-6 (reset, NMI, hard fault and the other fault handlers): zero or in the firmware flash.
constexpr size_t handlerVectors = 7;

// The Klipper setting that links a build where a family's bootloader starts it.
const char *link_setting(const BoardFamily *f)
{
    if (f == &samc21)
        return "in Klipper's make menuconfig choose Bootloader offset \"16KiB bootloader\" "
               "(CONFIG_SAMD_FLASH_START_4000=y), not \"No bootloader\"";
    return "Duet's bootloader on these boards starts firmware at 0x10000: apply this project's firmware folder to "
           "your Klipper checkout, which adds the Bootloader offset \"64KiB bootloader\" to make menuconfig, and "
           "choose it (Klipper alone offers only \"No bootloader\" and \"16KiB bootloader\" for these chips)";
}

uint32_t word_at(const uint8_t *image, size_t i)
{
    // memcpy reads the word whatever the alignment of image. There is no bounds check here:
    // callers first make sure that the image holds vectorWords words.
    uint32_t w;
    memcpy(&w, image + 4 * i, 4);
    return w;
}

} // namespace

const BoardFamily *family_of(uint32_t resetVector)
{
    // The two flash ranges overlap from 0x10000 to 0x3FFFF, and same5x is tried first, so 0x10101
    // gives same5x while 0x4101 gives samc21. Zero lies below both ranges and gives nullptr.
    for (const BoardFamily *f : {&same5x, &samc21})
        if (resetVector >= f->flashStart && resetVector < f->flashEnd)
            return f;
    return nullptr;
}

const BoardFamily *family_of_chip(const char *mcu)
{
    // Only the first six letters count, in either case, so the package and memory size that follow
    // ("g18a") do not matter.
    if (!strncasecmp(mcu, "samc21", 6))
        return &samc21;
    for (const char *e : {"same51", "same53", "same54"})
        if (!strncasecmp(mcu, e, 6))
            return &same5x;
    return nullptr;
}

const BoardFamily *family_of_board(const char *boardType)
{
    // Board types must match whole and in the same case, unlike the chip names above: "tool1lc"
    // gives nullptr.
    for (const char *t : {"TOOL1LC", "EXP1XD", "SZP", "EXP1HCE", "SAMMYC21", "ATECM", "ATEIO"})
        if (!strcmp(boardType, t))
            return &samc21;
    for (const char *t : {"TOOL1RR", "EXP1HCL", "M23CL", "EXP3HC", "F3PTB"})
        if (!strcmp(boardType, t))
            return &same5x;
    return nullptr;
}

bool image_target_check(const uint8_t *image, uint32_t size, ImageTarget *target, char (&text)[checkTextSize])
{
    // This comes before any word_at call: vectors 0 to 7 take 32 bytes, and a shorter image would
    // be read past its end.
    if (size < vectorWords * 4) {
        snprintf(text, sizeof text, "its %u bytes hold no vector table (%zu bytes at least)", size, vectorWords * 4);
        return false;
    }
    KlipperFacts facts = klipper_facts_from(image, size);
    // The chip and the facts are stored before any verdict, so a caller has them even when a later
    // test fails. The family is stored only once it is known.
    memcpy(target->chip, facts.mcu, sizeof target->chip);
    target->facts = facts;
    const BoardFamily *f;
    // A chip name decides the family without the reset vector, which could not settle it alone
    // where the two flash ranges overlap.
    if (facts.mcu[0] != '\0') {
        f = family_of_chip(facts.mcu);
        if (!f) {
            snprintf(text, sizeof text,
                     "it is a Klipper build for the MCU %s, which no Duet 3 board carries: build Klipper for the "
                     "board's own chip (SAMC21G18 on TOOL1LC, EXP1XD, SZP; SAME51/SAME54 on EXP1HCL, TOOL1RR, M23CL)",
                     facts.mcu);
            return false;
        }
    } else if (!(f = family_of(word_at(image, 1)))) {
        // No family is known at this point, so the message names both flash starts and gives the
        // SAMC21 link setting as its hint.
        snprintf(text, sizeof text,
                 "its reset vector 0x%08X lies in no board's firmware flash (from 0x%X on SAMC21 boards, from "
                 "0x%X on SAME5x boards): %s",
                 word_at(image, 1), samc21.flashStart, same5x.flashStart, link_setting(&samc21));
        return false;
    }
    target->family = f;
    // A negative linkBase means that no link address was found, and the test is skipped. Otherwise
    // it must equal the family's flash start: 0x2000 or 0x0 fails for a SAMC21 chip, and only
    // 0x4000 passes.
    if (facts.linkBase >= 0 && static_cast<uint32_t>(facts.linkBase) != f->flashStart) {
        snprintf(text, sizeof text,
                 "it is a Klipper build for %s linked to run at 0x%lX, but a %s board's bootloader starts firmware "
                 "at 0x%X, and the board would hang until its two-button reset: %s",
                 facts.mcu, facts.linkBase, f->name, f->flashStart, link_setting(f));
        return false;
    }
    // Vector 0 is left out because it is a stack pointer and vector 7 because it locates the CRC;
    // each has its own test. The flash end is exclusive here, so on SAMC21 0x3FFFF passes and
    // 0x40000 does not.
    for (size_t i = 1; i < handlerVectors; i++) {
        uint32_t v = word_at(image, i);
        if (v != 0 && (v < f->flashStart || v >= f->flashEnd)) {
            snprintf(text, sizeof text,
                     "its vector %zu (0x%08X) points outside the firmware flash of a %s board (0x%X-0x%X): it is "
                     "linked for another address; %s",
                     i, v, f->name, f->flashStart, f->flashEnd, link_setting(f));
            return false;
        }
    }
    // ramEnd itself is allowed: the stack grows downwards and the pointer is lowered before the
    // first store, so 0x20008000 is a usable start on a SAMC21 board.
    if (word_at(image, 0) < f->ramStart || word_at(image, 0) > f->ramEnd) {
        snprintf(text, sizeof text,
                 "its initial stack pointer 0x%08X lies outside the RAM of a %s board (0x%08X-0x%08X): this is not "
                 "a firmware binary for it",
                 word_at(image, 0), f->name, f->ramStart, f->ramEnd);
        return false;
    }
    // The room is what the bootloader leaves: 0x40000 - 0x4000 = 245760 bytes on SAMC21, 0x80000 -
    // 0x10000 = 458752 bytes on SAME5x.
    if (size > f->flashEnd - f->flashStart) {
        snprintf(text, sizeof text, "its %u bytes do not fit the %u bytes of firmware flash of a %s board", size,
                 f->flashEnd - f->flashStart, f->name);
        return false;
    }
    return true;
}

bool image_check(const uint8_t *image, uint32_t size, ImageTarget *target, char (&text)[checkTextSize])
{
    // The target check must pass first: it sets the family used below and makes sure that vector 7
    // can be read.
    if (!image_target_check(image, size, target, text))
        return false;
    const BoardFamily *f = target->family;
    uint32_t v7 = word_at(image, 7);
    // Vector 7 is a flash address, and taking off the flash start turns it into an offset in the
    // image: 0x7000 on SAMC21 gives 0x3000, so the image needs at least 12292 bytes. The range
    // test below rejects an address under the flash start, for which this subtraction wraps.
    uint64_t crcAt = static_cast<uint64_t>(v7) - f->flashStart;
    if (v7 < f->flashStart || v7 > f->flashEnd - 4 || (v7 & 3u) != 0 || crcAt + 4 > size) {
        snprintf(text, sizeof text,
                 "its vector 7 (0x%08X) points at no CRC-32 within its %u bytes, as in a plain Klipper build; "
                 "the bootloader would reject it after erasing the board; %s",
                 v7, size, prepareHint);
        return false;
    }
    // The sum covers the bytes before the CRC word only. Bytes after that word may exist and do
    // not affect the result.
    uint32_t stored, crc = static_cast<uint32_t>(crc32(0, image, static_cast<uInt>(crcAt)));
    memcpy(&stored, image + crcAt, 4);
    if (crc != stored) {
        snprintf(text, sizeof text,
                 "the CRC-32 of its first %u bytes is 0x%08X, but the word after them is 0x%08X: a plain "
                 "Klipper build, or an image changed after it was prepared; %s",
                 static_cast<unsigned>(crcAt), crc, stored, prepareHint);
        return false;
    }
    return true;
}
