// Rows of the benchmark table: figure, how it was measured, result, baseline, target, verdict.
#pragma once

#include <string>

#include "clock.h"

struct UploadRun;

// printf into a string.
std::string text(const char *format, ...) __attribute__((format(printf, 1, 2)));

// | figure | how | result | baseline | target | met |, one line on standard output.
void printRow(const std::string &figure, const std::string &how, const std::string &result,
              const std::string &baseline, const std::string &target, const std::string &met);

// The verdict of a figure measured under emulation, which no target applies to.
extern const char notJudgedVerdict[];

// "yes", or "NO" with how far the figure is off; lowerIsBetter says which side the target bounds.
std::string verdict(double value, double target, bool lowerIsBetter);

// The uploader's serving rate with one-block requests and with long ones, against targetPerSec.
void printUploadRow(const std::string &how, const UploadRun &oneBlock, const UploadRun &longRequests,
                    unsigned longLength, double targetPerSec, bool judged);
