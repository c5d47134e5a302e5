// morvaskelding: relays Klipper's message blocks between a pseudo-terminal and one MCU on CAN FD.
int main()
{
    return 0;
}
