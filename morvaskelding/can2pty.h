// CAN-to-serial path: the MCU's frames reach the host as message blocks; announces are acknowledged.
#pragma once

void *CanRxThread(void *ptr);
