// Turning a plain Klipper binary into an image Duet's bootloader takes, without risk to the binary.
#include "prepare.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "image_check.h"

namespace {

constexpr uint32_t offsetLimit = 1u << 24; // block messages carry 24-bit offsets and sizes

// 121 is a tool board's address as it ships; another board's is what quorrelby --list shows.
const char nextLine[] = "Next: stop Klipper and the bridge, then flash it with: quorrelby --node 121 --image ";

// Reads the whole regular file at path into bytes; false after a report naming the path.
bool file_to_bytes(const char *path, std::vector<uint8_t> *bytes, struct stat *st)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "%s: %s: give the path of Klipper's build, e.g. out/klipper.bin\n", path, strerror(errno));
        return false;
    }
    bool ok = fstat(fd, st) == 0 && S_ISREG(st->st_mode) && st->st_size >= static_cast<off_t>(vectorWords * 4) &&
              st->st_size < static_cast<off_t>(offsetLimit - 8);
    if (!ok) {
        fprintf(stderr, "%s: not a firmware binary of %zu bytes to %u bytes\n", path, vectorWords * 4, offsetLimit - 8);
        close(fd);
        return false;
    }
    bytes->resize(static_cast<size_t>(st->st_size));
    size_t at = 0;
    for (ssize_t n = 1; at < bytes->size() && n > 0; at += static_cast<size_t>(n > 0 ? n : 0))
        n = read(fd, bytes->data() + at, bytes->size() - at);
    close(fd);
    if (at != bytes->size()) {
        fprintf(stderr, "%s: reading it failed after %zu of %zu bytes: %s\n", path, at, bytes->size(), strerror(errno));
        return false;
    }
    return true;
}

// Writes bytes to a temporary file beside out and renames it to out, so a failure leaves out as
// it was; a symbolic link at out keeps pointing where it did, at the new image.
bool bytes_to_file(const std::vector<uint8_t> &bytes, const char *out)
{
    char target[PATH_MAX];
    struct stat lst;
    std::string path = lstat(out, &lst) == 0 && S_ISLNK(lst.st_mode) && realpath(out, target) ? target : out;
    std::string temp = path + ".XXXXXX";
    int fd = mkstemp(temp.data());
    if (fd < 0) {
        fprintf(stderr, "%s: cannot write beside it: %s%s\n", path.c_str(), strerror(errno),
                errno == EACCES || errno == EPERM ? ": run it with sudo, or write the image elsewhere with --image FILE"
                                                  : "");
        return false;
    }
    bool ok = fchmod(fd, 0644) == 0 && write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
              fsync(fd) == 0;
    ok = close(fd) == 0 && ok && rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) {
        fprintf(stderr, "%s: writing it failed: %s\n", path.c_str(), strerror(errno));
        unlink(temp.c_str());
    }
    return ok;
}

} // namespace

int image_prepare(const char *in, const char *out)
{
    std::vector<uint8_t> image;
    struct stat st, ost;
    if (!file_to_bytes(in, &image, &st))
        return 1;
    if (stat(out, &ost) == 0 && ost.st_dev == st.st_dev && ost.st_ino == st.st_ino) {
        fprintf(stderr,
                "%s is %s itself (the same file, perhaps through a link): writing it would destroy the build; give "
                "--image another path, e.g. --prepare out/klipper.bin --image /opt/klipper.bin\n",
                out, in);
        return 1;
    }
    char why[checkTextSize];
    ImageTarget target;
    uint32_t length = static_cast<uint32_t>(image.size());
    if (!memcmp(image.data(), "\x7F" "ELF", 4)) {
        fprintf(stderr, "%s is an ELF file (klipper.elf), not the binary the board runs: give Klipper's out/klipper.bin; "
                "nothing written\n", in);
        return 1;
    }
    // A prepared image passes the bootloader's whole check: prepared again it would grow by 4
    // bytes of a CRC of its CRC. It is written unchanged.
    bool prepared = image_check(image.data(), length, &target, why);
    if (prepared) {
        if (!bytes_to_file(image, out))
            return 1;
        printf("%s is already prepared (vector 7 at its CRC-32): %s written unchanged, %u bytes for a %s board\n", in,
               out, length, target.family->name);
        printf("%s%s\n", nextLine, out);
        return 0;
    }
    if (!image_target_check(image.data(), length, &target, why)) {
        fprintf(stderr, "%s: %s; nothing written\n", in, why);
        return 1;
    }
    uint32_t padded = (length + 3u) & ~3u;
    uint32_t v7 = target.family->flashStart + padded;
    image.resize(padded + 4, 0);
    memcpy(image.data() + 28, &v7, 4);
    uint32_t crc = static_cast<uint32_t>(crc32(0, image.data(), padded));
    memcpy(image.data() + padded, &crc, 4);
    if (!image_check(image.data(), padded + 4, &target, why)) {
        fprintf(stderr, "%s: prepared, it would still be refused: %s; nothing written\n", in, why);
        return 1;
    }
    if (!bytes_to_file(image, out))
        return 1;
    printf("%s: %u bytes for a %s board%s%s, vector 7 0x%08X, CRC-32 0x%08X\n", out, padded + 4, target.family->name,
           target.chip[0] ? ", Klipper for " : "", target.chip, v7, crc);
    printf("%s%s\n", nextLine, out);
    return 0;
}
