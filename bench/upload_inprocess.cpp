// The uploader's serving loop in a child process over a SEQPACKET pair, this process the board.
//   bench_upload_inprocess [IMAGE_KIB]
#include <cstdlib>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "board.h"
#include "report.h"
#include "startup.h"
#include "state.h"

namespace {

// Serves the image at path on socket as the installed program does, its output thrown away.
[[noreturn]] void uploaderChild(const char *path, int socket)
{
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    setvbuf(stdout, nullptr, _IONBF, 0);
    if (image_open(path, false) != 0)
        _exit(1);
    mcuNode = 1; // the bench's board announces its new firmware from node 1, as --bridge-node 1 says
    _exit(can2update(socket, 0, 100)); // the verdict wait is not what this measures
}

} // namespace

int main(int argc, char *argv[])
{
    size_t kib = argc > 1 ? strtoul(argv[1], nullptr, 10) : 256;
    std::vector<uint8_t> image = testImage(kib * 1024);
    char dir[] = "/tmp/bench_upload.XXXXXX";
    if (!mkdtemp(dir)) {
        perror("mkdtemp");
        return 1;
    }
    std::string path = std::string(dir) + "/klipper.bin";
    FILE *f = fopen(path.c_str(), "wb");
    if (!f || fwrite(image.data(), 1, image.size(), f) != image.size() || fclose(f) != 0) {
        perror(path.c_str());
        return 1;
    }
    UploadRun runs[2];
    const uint32_t lengths[2] = {56, 4096};
    for (int i = 0; i < 2; i++) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
            perror("socketpair");
            return 1;
        }
        pid_t child = fork();
        if (child == 0) {
            close(sv[0]);
            uploaderChild(path.c_str(), sv[1]);
        }
        close(sv[1]);
        runs[i] = boardUpload(sv[0], image, lengths[i]);
        int status = 0;
        waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            runs[i].complete = false;
        close(sv[0]);
    }
    unlink(path.c_str());
    rmdir(dir);
    printUploadRow(text("in-process: uploader library in a child, socketpair; %zu KiB image; stdout to /dev/null", kib),
                   runs[0], runs[1], lengths[1], 20000, true);
    return 0;
}
