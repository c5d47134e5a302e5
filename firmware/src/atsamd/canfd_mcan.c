// The SAMC21 and SAME5x M_CAN controller in CAN FD mode for the bridge
//
// Copyright (C) 2026  The morvaskelding authors
//
// This file may be distributed under the terms of the GNU GPLv3 license.

#include <string.h> // memcpy
#include "autoconf.h" // CONFIG_CANFD_NOMINAL_BITRATE
#include "board/irq.h" // irq_disable
#include "board/misc.h" // timer_read_time
#include "command.h" // DECL_CONSTANT_STR
#include "generic/armcm_boot.h" // armcm_enable_irq
#include "generic/can_fd_support.h" // struct canfd_msg
#include "generic/canfd_serial.h" // canfd_process_frame
#include "generic/canfd_timing.h" // canfd_nbtp
#include "internal.h" // enable_pclock
#include "sched.h" // DECL_INIT


/****************************************************************
 * Pins and controller, as Duet's boards and bootloader use them
 ****************************************************************/

#if CONFIG_CANFD_PINS_PA25_PA24
 DECL_CONSTANT_STR("RESERVE_PINS_CAN", "PA25,PA24");
 #define GPIO_Rx GPIO('A', 25)
 #define GPIO_Tx GPIO('A', 24)
 #define CAN_FUNCTION 'G'
 #define CANx CAN0
 #define CANx_IRQn CAN0_IRQn
 #define CANx_GCLK_ID CAN0_GCLK_ID
 #define MCLK_AHBMASK_CANx MCLK_AHBMASK_CAN0
 _Static_assert(MUX_PA24G_CAN0_TX == CAN_FUNCTION - 'A'
                && MUX_PA25G_CAN0_RX == CAN_FUNCTION - 'A'
                , "CAN0's pin function on PA24/PA25");
#elif CONFIG_CANFD_PINS_PB15_PB14
 DECL_CONSTANT_STR("RESERVE_PINS_CAN", "PB15,PB14");
 #define GPIO_Rx GPIO('B', 15)
 #define GPIO_Tx GPIO('B', 14)
 #define CAN_FUNCTION 'H'
 #define CANx CAN1
 #define CANx_IRQn CAN1_IRQn
 #define CANx_GCLK_ID CAN1_GCLK_ID
 _Static_assert(MUX_PB14H_CAN1_TX == CAN_FUNCTION - 'A'
                && MUX_PB15H_CAN1_RX == CAN_FUNCTION - 'A'
                , "CAN1's pin function on PB14/PB15");
#endif

// The timing helpers pack the chip's own register fields
_Static_assert(MCAN_NBTP_NSJW_POS == CAN_NBTP_NSJW_Pos
               && MCAN_NBTP_NBRP_POS == CAN_NBTP_NBRP_Pos
               && MCAN_NBTP_NTSEG1_POS == CAN_NBTP_NTSEG1_Pos
               && MCAN_NBTP_NTSEG2_POS == CAN_NBTP_NTSEG2_Pos
               && MCAN_DBTP_TDC == CAN_DBTP_TDC
               && MCAN_DBTP_DBRP_POS == CAN_DBTP_DBRP_Pos
               && MCAN_DBTP_DTSEG1_POS == CAN_DBTP_DTSEG1_Pos
               && MCAN_DBTP_DTSEG2_POS == CAN_DBTP_DTSEG2_Pos
               && MCAN_DBTP_DSJW_POS == CAN_DBTP_DSJW_Pos
               && MCAN_TDCR_TDCO_POS == CAN_TDCR_TDCO_Pos
               , "M_CAN bit-timing fields");

// Duet keeps the board's CAN address in the last 16 bytes of the user row
#if CONFIG_MACH_SAMC21
 #define USER_ROW_SIZE 256
#else
 #define USER_ROW_SIZE 512
#endif
#define ADDRESS_RECORD ((const uint8_t *)NVMCTRL_USER + USER_ROW_SIZE - 16)


/****************************************************************
 * Message RAM: one extended filter, 64-byte receive and transmit elements
 ****************************************************************/

struct mcan_element {
    uint32_t id_section;
    uint32_t dlc_section;
    uint32_t data[64 / 4];
};

#define MCAN_XTD (1 << 30)
#define MCAN_FDF (1 << 21)
#define MCAN_BRS (1 << 20)
#define MCAN_DLC_POS 16
#define MCAN_ELEMENT_64_BYTES 7

static struct mcan_msg_ram {
    uint32_t XIDF[2];
    struct mcan_element RXF0[4];
    struct mcan_element TXFIFO[4];
} MSG_RAM;

// The controller takes 16-bit offsets from the start of RAM
#define MSG_RAM_OFFSET(p) ((uint32_t)(p) - HSRAM_ADDR)


/****************************************************************
 * Transmit and receive
 ****************************************************************/

int
canfd_hw_send(const struct canfd_msg *msg)
{
    uint32_t txfqs = CANx->TXFQS.reg;
    if (txfqs & CAN_TXFQS_TFQF)
        // Queue full: the transmit-complete irq wakes the sender again
        return -1;
    uint32_t idx = (txfqs & CAN_TXFQS_TFQPI_Msk) >> CAN_TXFQS_TFQPI_Pos;
    struct mcan_element *e = &MSG_RAM.TXFIFO[idx];
    uint8_t dlc = canfd_len2dlc(msg->len);
    uint8_t data[64];
    memset(data, 0, sizeof(data));
    memcpy(data, msg->data, msg->len);
    e->id_section = (msg->id & CAN_FD_ID_MASK) | MCAN_XTD;
    e->dlc_section = (dlc << MCAN_DLC_POS | MCAN_FDF
                      | (CONFIG_CANFD_BRS ? MCAN_BRS : 0));
    memcpy(e->data, data, canfd_dlc2len(dlc));
    __DMB();
    CANx->TXBAR.reg = 1 << idx;
    return msg->len;
}

// Waits until the transmit queue has room (at most 10 ms: the bus may
// have no other node to take a frame); -1 when not
int
canfd_hw_wait_tx(void)
{
    uint32_t end = timer_read_time() + timer_from_us(10000);
    while (CANx->TXFQS.reg & CAN_TXFQS_TFQF)
        if (!timer_is_before(timer_read_time(), end))
            return -1;
    return 0;
}

void
canfd_irq_handler(void)
{
    uint32_t ir = CANx->IR.reg;
    if (ir & CAN_IR_RF0N) {
        CANx->IR.reg = CAN_IR_RF0N;
        for (;;) {
            uint32_t rxf0s = CANx->RXF0S.reg;
            if (!(rxf0s & CAN_RXF0S_F0FL_Msk))
                break;
            uint32_t idx = (rxf0s & CAN_RXF0S_F0GI_Msk) >> CAN_RXF0S_F0GI_Pos;
            struct mcan_element *e = &MSG_RAM.RXF0[idx];
            struct canfd_msg msg;
            uint32_t ids = e->id_section;
            msg.id = ids & CAN_FD_ID_MASK;
            msg.len = canfd_dlc2len((e->dlc_section >> MCAN_DLC_POS) & 0x0f);
            memcpy(msg.data, e->data, msg.len);
            barrier();
            CANx->RXF0A.reg = idx;
            if (ids & MCAN_XTD)
                canfd_process_frame(&msg);
        }
    }
    if (ir & CAN_IR_TC) {
        CANx->IR.reg = CAN_IR_TC;
        canfd_notify_tx();
    }
}


/****************************************************************
 * Update command: make Duet's bootloader stay, then reset
 ****************************************************************/

// Erases the first flash row (SAMC21) or block (SAME5x) of this image:
// its vector table is gone, so the bootloader asks for a new image.
void
canfd_hw_update_firmware(void)
{
    // Let the answer leave first (at most 100 ms: the bus may be gone)
    uint32_t end = timer_read_time() + timer_from_us(100000);
    while (CANx->TXBRP.reg && timer_is_before(timer_read_time(), end))
        ;
    irq_disable();
#if CONFIG_MACH_SAMC21
    NVMCTRL->ADDR.reg = CONFIG_FLASH_APPLICATION_ADDRESS / 2;
    NVMCTRL->CTRLA.reg = NVMCTRL_CTRLA_CMDEX_KEY | NVMCTRL_CTRLA_CMD_ER;
    while (!(NVMCTRL->INTFLAG.reg & NVMCTRL_INTFLAG_READY))
        ;
#else
    NVMCTRL->ADDR.reg = CONFIG_FLASH_APPLICATION_ADDRESS;
    NVMCTRL->CTRLB.reg = NVMCTRL_CTRLB_CMDEX_KEY | NVMCTRL_CTRLB_CMD_EB;
    while (!(NVMCTRL->STATUS.reg & NVMCTRL_STATUS_READY))
        ;
#endif
    NVIC_SystemReset();
}


/****************************************************************
 * Setup
 ****************************************************************/

static uint8_t
canfd_node(void)
{
    if (!CONFIG_CANFD_NODE_FROM_ADDRESS)
        return CONFIG_CANFD_NODE;
    uint8_t rec[16];
    memcpy(rec, ADDRESS_RECORD, sizeof(rec));
    return canfd_node_from_user_row(rec, CONFIG_CANFD_NODE);
}

void
canfd_mcan_init(void)
{
#if CONFIG_HAVE_SAMD_USB
    // As on Klipper's own CAN driver: the controller runs only while
    // another peripheral is enabled
    enable_pclock(USB_GCLK_ID, ID_USB);
    USB->DEVICE.CTRLA.reg = USB_CTRLA_ENABLE;
#endif
#if CONFIG_MACH_SAMC21
    MCLK->AHBMASK.reg |= MCLK_AHBMASK_CANx;
#endif
    enable_pclock(CANx_GCLK_ID, -1);
    gpio_peripheral(GPIO_Rx, CAN_FUNCTION, 1);
    gpio_peripheral(GPIO_Tx, CAN_FUNCTION, 0);

    uint32_t pclock = get_pclock_frequency(CANx_GCLK_ID);
    struct canfd_bit_timing nominal, data;
    if (canfd_nominal_timing(pclock, CONFIG_CANFD_NOMINAL_BITRATE, &nominal)
        || canfd_data_timing(pclock, CONFIG_CANFD_DATA_BITRATE, &data))
        shutdown("CAN FD bit rate not reachable from the controller's clock");
    uint8_t node = canfd_node();

    CANx->CCCR.reg &= ~CAN_CCCR_CSR;
    while (CANx->CCCR.reg & CAN_CCCR_CSA)
        ;
    CANx->CCCR.reg |= CAN_CCCR_INIT;
    while (!(CANx->CCCR.reg & CAN_CCCR_INIT))
        ;
    CANx->CCCR.reg |= CAN_CCCR_CCE;
    CANx->CCCR.reg |= (CAN_CCCR_FDOE | CAN_CCCR_PXHD
                       | (CONFIG_CANFD_BRS ? CAN_CCCR_BRSE : 0));
    CANx->NBTP.reg = canfd_nbtp(&nominal);
    CANx->DBTP.reg = canfd_dbtp(&data, CONFIG_CANFD_BRS);
    CANx->TDCR.reg = CONFIG_CANFD_BRS ? canfd_tdcr(&data) : 0;

    // Extended frames from the host (node 0) to this node, into FIFO 0;
    // everything else rejected
    MSG_RAM.XIDF[0] = (1 << 29) | canfd_id(0, CAN_FD_HOST_NODE, node, 0, 0);
    MSG_RAM.XIDF[1] = (2u << 30) | 0xff;
    CANx->XIDFC.reg = (CAN_XIDFC_FLESA(MSG_RAM_OFFSET(MSG_RAM.XIDF))
                       | CAN_XIDFC_LSE(1));
    CANx->SIDFC.reg = 0;
    CANx->GFC.reg = (CAN_GFC_ANFS(2) | CAN_GFC_ANFE(2)
                     | CAN_GFC_RRFS | CAN_GFC_RRFE);
    CANx->RXF0C.reg = (MSG_RAM_OFFSET(MSG_RAM.RXF0)
                       | CAN_RXF0C_F0S(ARRAY_SIZE(MSG_RAM.RXF0)));
    CANx->RXESC.reg = CAN_RXESC_F0DS(MCAN_ELEMENT_64_BYTES);
    CANx->TXBC.reg = (MSG_RAM_OFFSET(MSG_RAM.TXFIFO)
                      | CAN_TXBC_TFQS(ARRAY_SIZE(MSG_RAM.TXFIFO)));
    CANx->TXESC.reg = CAN_TXESC_TBDS(MCAN_ELEMENT_64_BYTES);

    CANx->CCCR.reg &= ~CAN_CCCR_CCE;
    CANx->CCCR.reg &= ~CAN_CCCR_INIT;

    armcm_enable_irq(canfd_irq_handler, CANx_IRQn, 1);
    CANx->TXBTIE.reg = (1 << ARRAY_SIZE(MSG_RAM.TXFIFO)) - 1;
    CANx->ILE.reg = CAN_ILE_EINT0;
    CANx->IE.reg = CAN_IE_RF0NE | CAN_IE_TCE;

    canfd_start(node);
}
DECL_INIT(canfd_mcan_init);
