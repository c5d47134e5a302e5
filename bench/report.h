// Rows of the benchmark table: figure, how it was measured, result, baseline, target, verdict.
#pragma once

#include <string>

#include "clock.h"

struct Throughput;
struct UploadRun;

// printf into a string.
std::string text(const char *format, ...) __attribute__((format(printf, 1, 2)));

// | figure | how | result | baseline | target | met |, one line on standard output.
void printRow(const std::string &figure, const std::string &how, const std::string &result,
              const std::string &baseline, const std::string &target, const std::string &met);

// "yes", or "NO" with how far the figure is off; lowerIsBetter says which side the target bounds.
std::string verdict(double value, double target, bool lowerIsBetter);

// A latency figure beside its trivial-relay baseline, judged against the median and p99 targets.
void printLatencyRow(const std::string &figure, const std::string &how, const Latency &bridge,
                     const Latency &floor, double medianTargetUs, double p99TargetUs);

// A sustained rate with its loss count beside the baseline's, judged against targetPerSec and no loss.
void printThroughputRow(const std::string &figure, const std::string &how, const Throughput &bridge,
                        const Throughput &floor, double targetPerSec);

// The uploader's serving rate with one-block requests and with long ones, judged against targetPerSec.
void printUploadRow(const std::string &how, const UploadRun &oneBlock, const UploadRun &longRequests,
                    unsigned longLength, double targetPerSec);
