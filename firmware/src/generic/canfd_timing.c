// Bit timing of a Bosch M_CAN controller in CAN FD mode
//
// Copyright (C) 2026  The morvaskelding authors
//
// This file may be distributed under the terms of the GNU GPLv3 license.

#include "canfd_timing.h" // canfd_bit_timing

// The smallest prescaler that gives the rate exactly, its bit split
// for a sample point near 80% (CiA 601's advice for CAN FD).
static int
canfd_timing(uint32_t clock, uint32_t rate, uint32_t max_brp
             , uint32_t max_tseg1, uint32_t max_tseg2, uint32_t max_sjw
             , struct canfd_bit_timing *bt)
{
    uint32_t brp;
    if (!rate)
        return -1;
    for (brp = 1; brp <= max_brp; brp++) {
        if (clock % (rate * brp))
            continue;
        uint32_t tq = clock / (rate * brp);
        uint32_t tseg2 = tq / 5, tseg1 = tq - 1 - tseg2;
        if (tq < 8 || tseg1 > max_tseg1 || tseg2 > max_tseg2)
            continue;
        bt->brp = brp;
        bt->tseg1 = tseg1;
        bt->tseg2 = tseg2;
        bt->sjw = tseg2 > max_sjw ? max_sjw : tseg2;
        return 0;
    }
    return -1;
}

int
canfd_nominal_timing(uint32_t clock, uint32_t rate
                     , struct canfd_bit_timing *bt)
{
    return canfd_timing(clock, rate, 512, 256, 128, 128, bt);
}

int
canfd_data_timing(uint32_t clock, uint32_t rate, struct canfd_bit_timing *bt)
{
    return canfd_timing(clock, rate, 32, 32, 16, 16, bt);
}

uint32_t
canfd_nbtp(const struct canfd_bit_timing *bt)
{
    return ((bt->sjw - 1) << MCAN_NBTP_NSJW_POS
            | (bt->brp - 1) << MCAN_NBTP_NBRP_POS
            | (bt->tseg1 - 1) << MCAN_NBTP_NTSEG1_POS
            | (bt->tseg2 - 1) << MCAN_NBTP_NTSEG2_POS);
}

uint32_t
canfd_dbtp(const struct canfd_bit_timing *bt, int tdc)
{
    return ((tdc ? MCAN_DBTP_TDC : 0)
            | (bt->brp - 1) << MCAN_DBTP_DBRP_POS
            | (bt->tseg1 - 1) << MCAN_DBTP_DTSEG1_POS
            | (bt->tseg2 - 1) << MCAN_DBTP_DTSEG2_POS
            | (bt->sjw - 1) << MCAN_DBTP_DSJW_POS);
}

// Transmitter delay compensation: the secondary sample point at the
// data phase's sample point, in clock periods
uint32_t
canfd_tdcr(const struct canfd_bit_timing *bt)
{
    return (bt->brp * (1 + bt->tseg1)) << MCAN_TDCR_TDCO_POS;
}
