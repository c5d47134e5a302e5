// M_CAN bit timing for the tool boards' 48 MHz controller clock, checked against the register
// layout of the SAMC21 / SAME5x data sheets (NBTP, DBTP, TDCR).
#include <gtest/gtest.h>

extern "C" {
#include "canfd_timing.h"
}

namespace {

constexpr uint32_t clock48M = 48000000;

TEST(BitTiming, DefaultRatesGiveTheDataSheetsRegisterValues)
{
    canfd_bit_timing nominal{}, data{};
    ASSERT_EQ(canfd_nominal_timing(clock48M, 1000000, &nominal), 0);
    ASSERT_EQ(canfd_data_timing(clock48M, 4000000, &data), 0);
    // 1 Mbit/s: 48 quanta of 1 clock, 1 + 38 before the sample point (81 %), 9 after, SJW 9:
    // NSJW 8 (bits 25-31), NBRP 0 (16-24), NTSEG1 37 (8-15), NTSEG2 8 (0-6).
    EXPECT_EQ(canfd_nbtp(&nominal), 0x10002508u);
    // 4 Mbit/s: 12 quanta, 1 + 9 before the sample point (83 %), 2 after, SJW 2: DBRP 0 (16-20),
    // DTSEG1 8 (8-12), DTSEG2 1 (4-7), DSJW 1 (0-3); TDC is bit 23.
    EXPECT_EQ(canfd_dbtp(&data, 0), 0x00000811u);
    EXPECT_EQ(canfd_dbtp(&data, 1), 0x00800811u);
    // The secondary sample point at the data phase's: 10 clocks, TDCO bits 8-14.
    EXPECT_EQ(canfd_tdcr(&data), 0x00000A00u);
}

TEST(BitTiming, EveryReachableRateIsExactWithASamplePointNear80Percent)
{
    struct Case {
        uint32_t rate;
        bool data;
    } cases[] = {{125000, false}, {250000, false}, {500000, false}, {1000000, false},
                 {1000000, true}, {2000000, true}, {3000000, true}, {4000000, true}, {6000000, true}};
    for (const Case &c : cases) {
        canfd_bit_timing bt{};
        ASSERT_EQ(c.data ? canfd_data_timing(clock48M, c.rate, &bt) : canfd_nominal_timing(clock48M, c.rate, &bt), 0)
            << c.rate;
        EXPECT_EQ(bt.brp * (1 + bt.tseg1 + bt.tseg2), clock48M / c.rate) << c.rate;
        double sample = double(1 + bt.tseg1) / (1 + bt.tseg1 + bt.tseg2);
        EXPECT_GE(sample, 0.75) << c.rate;
        EXPECT_LE(sample, 0.875) << c.rate;
        EXPECT_LE(bt.tseg1, c.data ? 32u : 256u);
        EXPECT_LE(bt.tseg2, c.data ? 16u : 128u);
        EXPECT_GE(bt.sjw, 1u);
    }
}

TEST(BitTiming, RateTheClockCannotDivideIsRefused)
{
    canfd_bit_timing bt{};
    EXPECT_NE(canfd_data_timing(clock48M, 7000000, &bt), 0);
    EXPECT_NE(canfd_nominal_timing(clock48M, 0, &bt), 0);
    EXPECT_NE(canfd_data_timing(clock48M, 12000000, &bt), 0) << "4 quanta are too few to place a sample point";
}

} // namespace
