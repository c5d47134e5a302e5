// Several boards in one run (a tool changer): one child process per board on the one bus, every
// board checked before any is erased, then served side by side, and a summary table.
#pragma once

#include "args.h"

// Runs the batch of options.boards boards; 0 when every board is flashed, else the status of
// the board that failed first.
int batch_main(const UploaderOptions &options);
