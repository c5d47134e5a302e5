#ifndef __GENERIC_CANFD_TIMING_H
#define __GENERIC_CANFD_TIMING_H
// Bit timing of a Bosch M_CAN controller in CAN FD mode
//
// Copyright (C) 2026  The morvaskelding authors
//
// This file may be distributed under the terms of the GNU GPLv3 license.

#include <stdint.h> // uint32_t

// One phase's timing in time quanta (real values, not register codes)
struct canfd_bit_timing {
    uint32_t brp, tseg1, tseg2, sjw;
};

// M_CAN register fields (NBTP, DBTP, TDCR)
#define MCAN_NBTP_NSJW_POS 25
#define MCAN_NBTP_NBRP_POS 16
#define MCAN_NBTP_NTSEG1_POS 8
#define MCAN_NBTP_NTSEG2_POS 0
#define MCAN_DBTP_TDC (1 << 23)
#define MCAN_DBTP_DBRP_POS 16
#define MCAN_DBTP_DTSEG1_POS 8
#define MCAN_DBTP_DTSEG2_POS 4
#define MCAN_DBTP_DSJW_POS 0
#define MCAN_TDCR_TDCO_POS 8

int canfd_nominal_timing(uint32_t clock, uint32_t rate
                         , struct canfd_bit_timing *bt);
int canfd_data_timing(uint32_t clock, uint32_t rate
                      , struct canfd_bit_timing *bt);
uint32_t canfd_nbtp(const struct canfd_bit_timing *bt);
uint32_t canfd_dbtp(const struct canfd_bit_timing *bt, int tdc);
uint32_t canfd_tdcr(const struct canfd_bit_timing *bt);

#endif // canfd_timing.h
