// quorrelby: flashes a Klipper image into a Duet 3 board over CAN FD; see --help.
#include <csignal>

#include "args.h"
#include "batch.h"
#include "prepare.h"
#include "listing.h"
#include "startup.h"

int main(int argc, char **argv)
{
    // A closed pipe on standard output (quorrelby | head) must not end a flash half done: the
    // writes fail instead, and the flash goes on.
    signal(SIGPIPE, SIG_IGN);
    UploaderOptions options;
    int status = parse_args(argc, argv, &options);
    if (status >= 0)
        return status;
    if (options.prepare)
        return image_prepare(options.prepare, options.image);
    if (options.list)
        return list_boards(options.interface);
    if (options.boards > 1)
        return batch_main(options);
    return uploader_main(options);
}
