// quorrelby: flashes a Duet 3 tool board over CAN FD from /opt/klipper.bin.
int main()
{
    return 0;
}
