// quorrelby: flashes a Duet 3 tool board over CAN FD from /opt/klipper.bin; arguments are ignored.
#include "startup.h"

int main()
{
    return uploader_main(firmwarePath, canInterface);
}
