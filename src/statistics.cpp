// The statistics of a path that contracts watch, each defined in a file of
// its own.
#include "contract.h"

extern const StatisticKind terminal_kind;
extern const StatisticKind average_kind;
extern const StatisticKind maximum_kind;
extern const StatisticKind minimum_kind;
extern const StatisticKind range_kind;

namespace {

const StatisticKind* const statistic_kinds[] = {&terminal_kind, &average_kind, &maximum_kind,
                                                &minimum_kind, &range_kind};

}  // namespace

const StatisticKind* find_statistic(const char* name) {
  return find_named(statistic_kinds, name);
}
